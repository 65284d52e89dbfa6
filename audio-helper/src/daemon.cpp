#include "daemon.hpp"

#include "emit.hpp"
#include "file_manager.hpp"
#include "helper_error.hpp"
#include "install.hpp"
#include "request_folder.hpp"
#include "run.hpp"
#include "status.hpp"
#include "text.hpp"
#include "values.hpp"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <tuple>

namespace veyra::helper {
namespace {

// A request of 4096 bytes or more is refused without being parsed.
constexpr std::size_t kRequestLimit = 4096;

struct Request {
  std::string id;
  std::string source;
};

bool isCandidate(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "json") == 0;
}

// The conditions in their fixed order; the first that fails makes it invalid.
std::optional<Request> validRequest(int folder, const std::string& name) {
  const ReadResult read = readSmallRegularFile(folder, name, kRequestLimit);
  if (read.status != ReadStatus::ok) return std::nullopt;
  nlohmann::json object = nlohmann::json::parse(read.bytes, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;  // also what a parse failure yields (discarded)
  const auto id = object.find("id");
  if (id == object.end() || !id->is_string()) return std::nullopt;
  const auto source = object.find("source");
  if (source == object.end() || !source->is_string()) return std::nullopt;
  const auto& path = source->get_ref<const std::string&>();
  if (path.empty() || path.front() != '/') return std::nullopt;
  return Request{id->get<std::string>(), path};
}

void restartAudioServer() {
  const ProgramValues& v = values();
  const RunResult kickstart = run(v.tools.launchctl, {"kickstart", "-k", "system/com.apple.audio.coreaudiod"});
  if (kickstart.status != 0) std::ignore = run(v.tools.killall, {"coreaudiod"});
}

}  // namespace

std::string newUuidText() {
  std::random_device device;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const auto word = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4, random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

std::int32_t daemon() {
  const ProgramValues& v = values();
  FileManager& fm = *v.fm;

  if (v.realUserId() != 0) {
    emit({{"ok", false}, {"error", "daemon must run as root"}});
    return 1;
  }

  try {
    fm.createFolder(v.support, true, 0755, 0);
  } catch (const std::exception&) {
    // A missing support folder shows up as a failed staging folder later.
  }

  const UniqueFd folder = openFolderNoFollow(v.requests);
  std::vector<std::string> candidates;
  if (folder) {
    for (auto& name : listFolder(folder.get()).value_or(std::vector<std::string>{}))
      if (isCandidate(name)) candidates.push_back(std::move(name));
  }
  if (candidates.empty()) {
    writeStatus({});
    return 0;
  }

  std::vector<std::pair<std::string, std::string>> ordered;  // (order key, name)
  for (auto& name : candidates) ordered.emplace_back(nameOrderKey(name), std::move(name));
  std::sort(ordered.begin(), ordered.end());

  bool restart = false;
  for (const auto& [key, name] : ordered) {
    const auto request = validRequest(folder.get(), name);
    if (!request) {
      removeEntry(folder.get(), name);
      continue;
    }

    const std::string stagingName = "staging-" + newUuidText();
    const auto staging = v.support / stagingName;
    bool changed = false;
    try {
      fm.createFolder(staging, false, 0700, std::nullopt);
      for (const auto& driver : v.drivers) {
        if (installOne(driver.bundle, driver.identifier, request->source, staging)) changed = true;
      }
      if (changed) restart = true;
      writeStatus({{"id", request->id}, {"ok", true}, {"changed", changed}});
    } catch (...) {
      writeStatus({{"id", request->id}, {"ok", false}, {"changed", false}, {"error", errorText(std::current_exception())}});
    }

    // The support folder is root's; the staging folder's contents come from
    // the requester's bundles and are removed without following links.
    const UniqueFd supportFolder(::open(v.support.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (supportFolder) removeEntry(supportFolder.get(), stagingName);
    removeEntry(folder.get(), name);
  }

  if (restart) restartAudioServer();
  return 0;
}

}  // namespace veyra::helper
