#include "status.hpp"

#include "atomic_file.hpp"
#include "emit.hpp"
#include "file_manager.hpp"
#include "request_folder.hpp"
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
namespace {

// A status document is a few hundred bytes; an id comes from a request
// under 4096 bytes, an error names at most a path and 200 characters of tool
// output. Anything this large is not ours.
constexpr std::size_t kStatusLimit = 64 * 1024;

}  // namespace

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
  // The mode is set on the new file's descriptor before the rename puts it
  // in place. After a failed replacement nothing is changed by path: what
  // sits at the status file's name may be a link, and a change of mode
  // there would reach whatever it points to.
  std::ignore = replaceFileAtomically(v.statusURL, *bytes, 0644);
}

std::optional<StatusFields> requestOutcome(std::string_view document) {
  const auto parsed = nlohmann::json::parse(document, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto id = parsed.find("id");
  const auto ok = parsed.find("ok");
  const auto changed = parsed.find("changed");
  const auto error = parsed.find("error");
  if (id == parsed.end() || !id->is_string() || ok == parsed.end() || !ok->is_boolean() || changed == parsed.end() ||
      !changed->is_boolean())
    return std::nullopt;
  StatusFields fields{{"id", id->get<std::string>()}, {"ok", ok->get<bool>()}, {"changed", changed->get<bool>()}};
  // Success: no error. Failure: an error, and nothing changed.
  if (ok->get<bool>()) {
    if (error != parsed.end()) return std::nullopt;
  } else {
    if (error == parsed.end() || !error->is_string() || changed->get<bool>()) return std::nullopt;
    fields.emplace("error", error->get<std::string>());
  }
  return fields;
}

void refreshStatus() {
  const ProgramValues& v = values();
  StatusFields kept;
  // The support folder is root's; the file is still read as the request
  // files are, without following a link and only up to a bound.
  const UniqueFd folder = openFolderNoFollow(v.statusURL.parent_path());
  if (folder) {
    const ReadResult read = readSmallRegularFile(folder.get(), v.statusURL.filename().string(), kStatusLimit);
    if (read.status == ReadStatus::ok) kept = requestOutcome(read.bytes).value_or(StatusFields{});
  }
  writeStatus(kept);
}

}  // namespace veyra::helper
