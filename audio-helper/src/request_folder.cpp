#include "request_folder.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace veyra::helper {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// How often a folder's listing is emptied before giving up on it: someone may
// keep adding entries while we remove them.
constexpr int kRemovalRounds = 4;

}  // namespace

UniqueFd openFolderNoFollow(const std::filesystem::path& absolute) {
  if (!absolute.is_absolute() || absolute.native().find('\0') != std::string::npos) return UniqueFd();
  UniqueFd current(::open("/", kFolderFlags));
  for (const auto& component : absolute.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;  // a trailing slash or "/./"
    if (name == "..") return UniqueFd();
    UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags));
    if (!next) return UniqueFd();
    current = std::move(next);
  }
  return current;
}

std::optional<std::vector<std::string>> listFolder(int folder) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  // The duplicate shares its offset with `folder`: start from the beginning.
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

ReadResult readSmallRegularFile(int folder, const std::string& name, std::size_t limit) {
  struct stat entry {};
  if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return {ReadStatus::unreadable, {}};
  if (!S_ISREG(entry.st_mode)) return {ReadStatus::notRegularFile, {}};

  const UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return {errno == ELOOP ? ReadStatus::notRegularFile : ReadStatus::unreadable, {}};
  // The entry may have been swapped between the query and the open: what is
  // read must be the regular file that was examined.
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return {ReadStatus::unreadable, {}};
  if (!S_ISREG(opened.st_mode) || opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino)
    return {ReadStatus::notRegularFile, {}};

  std::string bytes(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(file.get(), bytes.data() + got, limit - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return {ReadStatus::unreadable, {}};
    }
  }
  if (got >= limit) return {ReadStatus::tooLarge, {}};
  bytes.resize(got);
  return {ReadStatus::ok, std::move(bytes)};
}

void removeEntry(int folder, const std::string& name) {
  // Anything but a folder (a link included) goes with one unlink.
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return;

  UniqueFd inner(::openat(folder, name.c_str(), kFolderFlags));
  if (!inner) {
    // Swapped for something else since the unlink: a link or a file now.
    if (errno == ELOOP || errno == ENOTDIR) std::ignore = ::unlinkat(folder, name.c_str(), 0);
    return;
  }
  for (int round = 0; round < kRemovalRounds; ++round) {
    const auto names = listFolder(inner.get());
    if (!names || names->empty()) break;
    for (const auto& child : *names) removeEntry(inner.get(), child);
  }
  inner.reset();
  std::ignore = ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

}  // namespace veyra::helper
