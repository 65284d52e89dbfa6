/*
 * Carries out FileManager's operations through the sys wrappers: the queries answer false or
 * nothing on any failure, while move, exchange and createFolder throw SystemError naming the paths
 * and the errno description. The queries treat a path holding a NUL byte as absent, since the C
 * calls would see only the part before it.
 */
#include "file_manager.hpp"

#include "exchange.hpp"
#include "helper_error.hpp"
#include "sys.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace veyra::helper {
namespace {

bool hasNul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// Makes exactly one folder and throws when mkdir fails; chmod and chown afterwards are best
// effort, and an absent owner or group is passed as -1, which chown leaves unchanged.
void makeOne(const std::filesystem::path& path, mode_t mode, std::optional<uid_t> owner, std::optional<gid_t> group) {
  if (sys::mkdir(path.c_str(), mode) != 0)
    throw SystemError::fromErrno("cannot create folder \"" + path.string() + "\"", errno);
  // mkdir applies the umask; the folder gets exactly what was asked.
  std::ignore = sys::chmod(path.c_str(), mode);
  if (owner || group)
    std::ignore =
        sys::chown(path.c_str(), owner.value_or(static_cast<uid_t>(-1)), group.value_or(static_cast<gid_t>(-1)));
}

}  // namespace

FileManager& FileManager::shared() {
  static FileManager manager;
  return manager;
}

bool FileManager::exists(const std::filesystem::path& path) {
  struct stat st{};
  return !hasNul(path) && sys::stat(path.c_str(), &st) == 0;
}

bool FileManager::isFolder(const std::filesystem::path& path) {
  struct stat st{};
  return !hasNul(path) && sys::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void FileManager::move(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string what = "cannot move \"" + from.string() + "\" to \"" + to.string() + "\"";
  struct stat st{};
  // Both ends lie in folders only root can write, so nothing can appear at
  // the destination between this test and the rename.
  if (sys::lstat(to.c_str(), &st) == 0) throw SystemError::fromErrno(what, EEXIST);
  // The lstat test above keeps the move from replacing an item, and a dangling link also counts as
  // occupied; rename alone would overwrite an existing file at the destination.
  if (sys::rename(from.c_str(), to.c_str()) != 0) throw SystemError::fromErrno(what, errno);
}

std::optional<ItemInfo> FileManager::inspect(const std::filesystem::path& path) {
  struct stat st{};
  if (hasNul(path) || sys::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return ItemInfo{S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), st.st_uid, st.st_gid};
}

bool FileManager::exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  switch (exchangePaths(a.c_str(), b.c_str())) {
    case ExchangeResult::done:
      return true;
    case ExchangeResult::unsupported:
      return false;
    case ExchangeResult::failed:
      break;
  }
  // errno is saved before the message is built, since building the strings may change it.
  const int errnum = errno;
  throw SystemError::fromErrno("cannot exchange \"" + a.string() + "\" and \"" + b.string() + "\"", errnum);
}

void FileManager::createFolder(const std::filesystem::path& path, bool intermediates, mode_t mode,
                               std::optional<uid_t> owner, std::optional<gid_t> group) {
  if (!intermediates) {
    makeOne(path, mode, owner, group);
    return;
  }
  // An existing folder returns untouched, keeping its mode and owner; for /a/b/c with only /a
  // present, the recursion makes /a/b, then /a/b/c, each with the same mode, owner and group.
  if (isFolder(path)) return;
  const auto parent = path.parent_path();
  // The root's parent is itself and a single relative name has an empty parent; both end the
  // recursion.
  if (!parent.empty() && parent != path) createFolder(parent, true, mode, owner, group);
  try {
    makeOne(path, mode, owner, group);
  } catch (const SystemError&) {
    if (!isFolder(path)) throw;  // made by someone else meanwhile is fine
  }
}

}  // namespace veyra::helper
