#include "status.hpp"

#include "atomic_file.hpp"
#include "emit.hpp"
#include "file_manager.hpp"
#include "sys.hpp"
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
  std::ignore = sys::chmod(v.statusURL.c_str(), 0644);
}

}  // namespace veyra::helper
