// The registration stand-in for systems without ServiceManagement. The state
// lives in the file "audio-helper-registration" in the support folder, so it
// lasts between runs: absent means not registered, otherwise it holds the
// state's number. Registering enables at once (there is no user to approve),
// unregistering what is not registered fails as the platform does, and the
// settings page has nothing to open.
#include "service.hpp"

#include "atomic_file.hpp"
#include "file_manager.hpp"
#include "helper_error.hpp"
#include "values.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace veyra::helper {
namespace {

class StandInService final : public DaemonService {
 public:
  StandInService(std::string plistName, std::filesystem::path stateFile)
      : plistName_(std::move(plistName)), stateFile_(std::move(stateFile)) {}

  std::optional<ServiceStatus> status() override {
    std::ifstream in(stateFile_);
    if (!in) return ServiceStatus::notRegistered;
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;  // damaged: no state at all
    return static_cast<ServiceStatus>(value);
  }

  void registerService() override {
    values().fm->createFolder(stateFile_.parent_path(), true, 0755, std::nullopt);
    if (!replaceFileAtomically(stateFile_, "1", 0644))
      throw SystemError::fromErrno("cannot register " + plistName_, errno ? errno : EIO);
  }

  void unregisterService() override {
    if (status() == ServiceStatus::notRegistered)
      throw SystemError("cannot unregister " + plistName_ + ": the launch daemon is not registered");
    if (::unlink(stateFile_.c_str()) != 0 && errno != ENOENT)
      throw SystemError::fromErrno("cannot unregister " + plistName_, errno);
  }

 private:
  std::string plistName_;
  std::filesystem::path stateFile_;
};

class StandInServiceManagement final : public ServiceManagement {
 public:
  std::unique_ptr<DaemonService> daemonServiceWithPlistName(const std::string& plistName) override {
    return std::make_unique<StandInService>(plistName, values().support / "audio-helper-registration");
  }
  void openSystemSettingsLoginItems() override {}
};

}  // namespace

std::unique_ptr<ServiceManagement> makeServiceManagement() { return std::make_unique<StandInServiceManagement>(); }

}  // namespace veyra::helper
