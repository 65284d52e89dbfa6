#include "status.hpp"

#include "emit.hpp"
#include "fd.hpp"
#include "file_manager.hpp"
#include "values.hpp"
#include "version.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace veyra::helper {

bool replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  // mkstemp opens with O_EXCL: a file planted under the temporary name is
  // never written through.
  std::string name = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const UniqueFd file(::mkstemp(name.data()));
  if (!file) return false;
  bool written = ::fchmod(file.get(), mode) == 0;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (written && left > 0) {
    const ssize_t n = ::write(file.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      written = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  written = written && ::fsync(file.get()) == 0;
  if (!written || ::rename(name.c_str(), target.c_str()) != 0) {
    std::ignore = ::unlink(name.c_str());
    return false;
  }
  // Make the rename itself durable.
  const UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) std::ignore = ::fsync(folder.get());
  return true;
}

void writeStatus(const StatusFields& fields) {
  const ProgramValues& v = values();
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [key, value] : fields) {
    std::visit([&, &key = key](const auto& x) { document[key] = x; }, value);
  }
  document["ready"] = true;
  document["helper"] = v.helperVersion;
  document["at"] = std::chrono::duration_cast<std::chrono::seconds>(v.now().time_since_epoch()).count();
  nlohmann::json installed = nlohmann::json::object();
  for (const auto& driver : v.drivers) {
    const auto bundle = v.hal / driver.bundle;
    installed[driver.bundle] = v.fm->exists(bundle) ? version(bundle) : std::string();
  }
  document["installed"] = std::move(installed);

  const auto bytes = serialise(document);
  if (!bytes) return;
  std::ignore = replaceFileAtomically(v.statusURL, *bytes, 0644);
  // Also after a failed write: the file the main application reads must
  // stay readable for it.
  std::ignore = ::chmod(v.statusURL.c_str(), 0644);
}

}  // namespace veyra::helper
