#include "install.hpp"

#include "fd.hpp"
#include "file_manager.hpp"
#include "helper_error.hpp"
#include "run.hpp"
#include "sys.hpp"
#include "text.hpp"
#include "values.hpp"
#include "version.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <tuple>

namespace veyra::helper {
namespace {

// Tool output in a message is cut to its first 200 user-perceived characters.
constexpr std::size_t kToolOutputCharacters = 200;

std::string toolOutput(const RunResult& result) { return firstCharacters(result.output, kToolOutputCharacters); }

// Whether a folder can be changed by root alone: owned by root, writable by
// no one else (a group that may write must be root's own).
bool onlyRootCanChange(const struct stat& st, const BundleOwner& root) {
  return S_ISDIR(st.st_mode) && st.st_uid == root.user && (st.st_mode & S_IWOTH) == 0 &&
         ((st.st_mode & S_IWGRP) == 0 || st.st_gid == root.group);
}

// The audio plug-in folder is the system's, but nothing promises that a
// fresh system has it: a missing one is made as the system would make it,
// root:wheel 0755. Whoever can change it, or any folder above it, can
// replace what the audio server loads as root, so each of them must be a
// real folder only root can change. The way there is opened one component at
// a time from the root without following a link, and a folder made on the
// way gets its owner and mode on its open descriptor: a link swapped in for
// a name is never followed, and nothing is changed by path. With every
// folder on the way root's alone, the moves into the plug-in folder that
// follow by path meet the same folders.
void preparePlugInFolder() {
  const ProgramValues& v = values();
  const auto refused = [&](const std::filesystem::path& at) {
    if (at == v.hal)
      return HelperError::bad("the audio plug-in folder \"" + v.hal.string() +
                              "\" is not a folder only root can change");
    return HelperError::bad("\"" + at.string() + "\", on the way to the audio plug-in folder \"" + v.hal.string() +
                            "\", is not a folder only root can change");
  };
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const auto below = v.hal.lexically_relative(v.root);
  if (below.empty() || *below.begin() == "..") throw refused(v.hal);

  std::filesystem::path at = v.root;
  UniqueFd current(sys::open(at.c_str(), kFolderFlags));
  struct stat st{};
  if (!current || sys::fstat(current.get(), &st) != 0 || !onlyRootCanChange(st, v.bundleOwner)) throw refused(at);
  for (const auto& component : below) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;
    at /= component;
    if (name == "..") throw refused(at);
    UniqueFd next(sys::openat(current.get(), name.c_str(), kFolderFlags));
    if (!next && errno == ENOENT) {
      // Private until it has its owner, then opened to everyone to read.
      const bool made = sys::mkdirat(current.get(), name.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) throw SystemError::fromErrno("cannot create folder \"" + at.string() + "\"", errno);
      next = UniqueFd(sys::openat(current.get(), name.c_str(), kFolderFlags));
      if (next && made) {
        std::ignore = sys::fchown(next.get(), v.bundleOwner.user, v.bundleOwner.group);
        std::ignore = sys::fchmod(next.get(), 0755);
      }
    }
    if (!next || sys::fstat(next.get(), &st) != 0 || !onlyRootCanChange(st, v.bundleOwner)) throw refused(at);
    current = std::move(next);
  }
}

}  // namespace

bool installOne(const std::string& name, const std::string& identifier, const std::filesystem::path& source,
                const std::filesystem::path& staging) {
  const ProgramValues& v = values();
  FileManager& fm = *v.fm;
  const auto sourceBundle = source / name;
  const auto stagedBundle = staging / name;
  const auto installedBundle = v.hal / name;

  // The main application reads this text as it stands: no path is added
  // (the requester knows the folder it named).
  if (!fm.isFolder(sourceBundle)) throw HelperError::bad(name + " is missing in the request");

  const RunResult copy = run(v.tools.ditto, {sourceBundle.string(), stagedBundle.string()}, v.limits.copy);
  if (copy.status != 0) throw HelperError::bad("copy " + name + ": " + toolOutput(copy));
  // What gets verified and moved must be the copy itself: a link (to the
  // requester's folder) or anything else is refused.
  const auto staged = fm.inspect(stagedBundle);
  if (!staged || !staged->folder) throw HelperError::bad("copy " + name + ": the copy is not a bundle folder");

  // Checked on every call, also when the installed bundle turns out current.
  const RunResult check =
      run(v.tools.codesign, {"--verify", "--strict", "--deep", "-R=" + requirement(identifier), stagedBundle.string()},
          v.limits.verify);
  if (check.status != 0) throw HelperError::bad(name + " is not signed by Ondrel: " + toolOutput(check));

  const bool replacing = fm.exists(installedBundle);
  if (replacing && !newer(version(stagedBundle), version(installedBundle))) return false;

  // The audio server must load files only root can change. The tool's own
  // outcome does not count; the bundle's owner afterwards does: a copy that
  // kept the requester's ownership is never installed.
  preparePlugInFolder();
  std::ignore = run(v.tools.chown, {"-R", "root:wheel", stagedBundle.string()}, v.limits.owner);
  const auto owned = fm.inspect(stagedBundle);
  if (!owned || !owned->folder || owned->owner != v.bundleOwner.user || owned->group != v.bundleOwner.group)
    throw HelperError::bad(name + " is not owned by root:wheel after the change of owner");

  if (!replacing) {
    fm.move(stagedBundle, installedBundle);
    return true;
  }
  // One exchanging rename: the plug-in folder holds the old or the new
  // bundle at every instant, and the old one ends up at the staged path,
  // which goes with the staging folder.
  if (fm.exchange(stagedBundle, installedBundle)) return true;

  // Where the file system cannot exchange: two moves, the old bundle set
  // aside in the staging folder first. Between them the plug-in folder lacks
  // the bundle; a pass that was ended there puts the backup back when the
  // next one starts.
  const auto backup = staging / (name + ".old");
  fm.move(installedBundle, backup);
  try {
    fm.move(stagedBundle, installedBundle);
  } catch (const std::exception& failed) {
    try {
      fm.move(backup, installedBundle);
    } catch (...) {
      // The backup is now the only copy of the old bundle: the caller keeps
      // the staging folder, and the next pass puts it back.
      throw SystemError(errorText(failed) + "; the previous " + name + " is kept at \"" + backup.string() +
                        "\" and is put back by the next pass");
    }
    throw;
  }
  return true;
}

}  // namespace veyra::helper
