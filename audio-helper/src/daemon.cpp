#include "daemon.hpp"

#include "atomic_file.hpp"
#include "emit.hpp"
#include "file_manager.hpp"
#include "helper_error.hpp"
#include "install.hpp"
#include "request.hpp"
#include "request_folder.hpp"
#include "run.hpp"
#include "status.hpp"
#include "sys.hpp"
#include "text.hpp"
#include "values.hpp"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/file.h>
#include <thread>
#include <tuple>

namespace veyra::helper {
namespace {

constexpr std::string_view kStagingPrefix = "staging-";
// Held (flock) for the whole pass, so that two passes never run at once.
constexpr char kLockName[] = "audio-helper.lock";
// Present while an audio-server restart may be owed: from before a request
// can change a bundle until the restart has run (or the request turned out
// to need none).
constexpr char kRestartName[] = "audio-helper.restart";

bool isCandidate(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "json") == 0;
}

// The conditions in their fixed order; the first that fails makes it invalid.
std::optional<Request> validRequest(int folder, const std::string& name) {
  const ReadResult read = readSmallRegularFile(folder, name, kRequestLimit);
  if (read.status != ReadStatus::ok) return std::nullopt;
  return parseRequest(read.bytes);
}

void restartAudioServer() {
  const ProgramValues& v = values();
  const RunResult kickstart =
      run(v.tools.launchctl, {"kickstart", "-k", "system/com.apple.audio.coreaudiod"}, v.limits.restart);
  if (kickstart.status != 0) std::ignore = run(v.tools.killall, {"coreaudiod"}, v.limits.restart);
}

UniqueFd openSupportFolder() {
  return UniqueFd(sys::open(values().support.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

enum class Lock { immediately, afterWaiting, notTaken };

// Takes the pass lock, waiting up to the configured time for a pass that
// holds it. A lock file that cannot be opened at all (no support folder)
// lets the pass run unlocked rather than not at all.
Lock takePassLock(UniqueFd& lock) {
  const ProgramValues& v = values();
  lock = UniqueFd(sys::open((v.support / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return Lock::immediately;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return Lock::immediately;
  const auto deadline = std::chrono::steady_clock::now() + v.lockWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return Lock::afterWaiting;
  }
  return Lock::notTaken;
}

// Whether a staging folder holds the only copy of an installed bundle: its
// backup is there and the plug-in folder lacks it.
bool holdsOnlyCopy(const std::filesystem::path& staging) {
  const ProgramValues& v = values();
  for (const auto& driver : v.drivers) {
    const auto backup = v.fm->inspect(staging / (driver.bundle + ".old"));
    if (backup && backup->folder && !v.fm->exists(v.hal / driver.bundle)) return true;
  }
  return false;
}

bool movedBack(const std::filesystem::path& backup, const std::filesystem::path& place) {
  try {
    values().fm->move(backup, place);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// What a pass that was ended halfway left in the support folder: a set-aside
// bundle whose place in the plug-in folder is empty goes back, then staging
// folders and temporary files go. A staging folder whose backup cannot be put
// back stays for the next pass.
void recoverEndedPass() {
  const ProgramValues& v = values();
  const UniqueFd support = openSupportFolder();
  if (!support) return;
  for (const auto& name : listFolder(support.get()).value_or(std::vector<std::string>{})) {
    if (name.rfind(kStagingPrefix, 0) == 0) {
      const auto staging = v.support / name;
      for (const auto& driver : v.drivers) {
        const auto backup = staging / (driver.bundle + ".old");
        const auto kept = v.fm->inspect(backup);
        // A backup that cannot go back stays the only copy, for the next pass.
        if (kept && kept->folder && !v.fm->exists(v.hal / driver.bundle))
          std::ignore = movedBack(backup, v.hal / driver.bundle);
      }
      if (!holdsOnlyCopy(staging)) removeEntry(support.get(), name);
    } else if (isReplacementTemporary(name)) {
      std::ignore = sys::unlinkat(support.get(), name.c_str(), 0);
    }
  }
}

void markRestartOwed() {
  const ProgramValues& v = values();
  std::ignore = replaceFileAtomically(v.support / kRestartName, "owed\n", 0600);
}

void clearRestartOwed() { std::ignore = sys::unlink((values().support / kRestartName).c_str()); }

bool restartOwed() { return values().fm->inspect(values().support / kRestartName).has_value(); }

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

  // A missing support folder shows up as a failed staging folder later.
  bool supportMade = true;
  try {
    fm.createFolder(v.support, true, 0755, 0);
  } catch (const std::exception&) {
    supportMade = false;
  }

  UniqueFd lock;
  switch (supportMade ? takePassLock(lock) : Lock::immediately) {
    case Lock::immediately:
      break;
    case Lock::afterWaiting:
      emit({{"ok", true}, {"lock", "waited for another pass"}});
      break;
    case Lock::notTaken:
      emit({{"ok", false}, {"error", "another pass still holds the lock; this one did nothing"}});
      return 0;
  }

  recoverEndedPass();
  // A pass ended between its moves and its restart left the restart owed.
  bool restart = restartOwed();

  const UniqueFd folder = openFolderNoFollow(v.requests);
  std::vector<std::string> candidates;
  if (folder) {
    for (auto& name : listFolder(folder.get()).value_or(std::vector<std::string>{}))
      if (isCandidate(name)) candidates.push_back(std::move(name));
  }
  if (candidates.empty()) {
    // Started again by the removal of the last request, or at load: the
    // last request's outcome stays for the main application to read.
    refreshStatus();
    if (restart) {
      restartAudioServer();
      clearRestartOwed();
    }
    return 0;
  }

  std::vector<std::pair<std::string, std::string>> ordered;  // (order key, name)
  ordered.reserve(candidates.size());
  for (auto& name : candidates) ordered.emplace_back(nameOrderKey(name), std::move(name));
  std::sort(ordered.begin(), ordered.end());

  for (const auto& [key, name] : ordered) {
    const auto request = validRequest(folder.get(), name);
    if (!request) {
      removeEntry(folder.get(), name);
      continue;
    }

    const std::string stagingName = std::string(kStagingPrefix) + newUuidText();
    const auto staging = v.support / stagingName;
    bool changed = false;
    // Recorded before anything can change in the plug-in folder, so that a
    // pass ended anywhere from here on leaves the restart owed to the next
    // one (which finds the bundles current and would not restart by itself).
    // Withdrawn below when the request changes nothing that needs it.
    markRestartOwed();
    try {
      fm.createFolder(staging, false, 0700, std::nullopt);
      for (const auto& driver : v.drivers) {
        if (installOne(driver.bundle, driver.identifier, request->source, staging)) changed = true;
      }
      if (changed) restart = true;
      writeStatus({{"id", request->id}, {"ok", true}, {"changed", changed}});
    } catch (...) {
      writeStatus(
          {{"id", request->id}, {"ok", false}, {"changed", false}, {"error", errorText(std::current_exception())}});
    }

    // The support folder is root's; the staging folder's contents come from
    // the requester's bundles and are removed without following links. A
    // staging folder holding the only copy of an old bundle stays, and the
    // next pass puts that bundle back.
    if (!holdsOnlyCopy(staging)) {
      const UniqueFd supportFolder = openSupportFolder();
      if (supportFolder) removeEntry(supportFolder.get(), stagingName);
    }
    removeEntry(folder.get(), name);
    if (!restart) clearRestartOwed();
  }

  if (restart) {
    restartAudioServer();
    clearRestartOwed();
  }
  return 0;
}

}  // namespace veyra::helper
