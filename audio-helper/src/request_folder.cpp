#include "request_folder.hpp"

#include "sys.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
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
  UniqueFd current(sys::open("/", kFolderFlags));
  for (const auto& component : absolute.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;  // a trailing slash or "/./"
    if (name == "..") return UniqueFd();
    UniqueFd next(sys::openat(current.get(), name.c_str(), kFolderFlags));
    if (!next) return UniqueFd();
    current = std::move(next);
  }
  return current;
}

ReadResult readSmallRegularFile(int folder, const std::string& name, std::size_t limit) {
  struct stat entry{};
  if (sys::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return {ReadStatus::unreadable, {}};
  if (!S_ISREG(entry.st_mode)) return {ReadStatus::notRegularFile, {}};

  const UniqueFd file(sys::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return {errno == ELOOP ? ReadStatus::notRegularFile : ReadStatus::unreadable, {}};
  // The entry may have been swapped between the query and the open: what is
  // read must be the regular file that was examined.
  struct stat opened{};
  if (sys::fstat(file.get(), &opened) != 0) return {ReadStatus::unreadable, {}};
  if (!S_ISREG(opened.st_mode) || opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino)
    return {ReadStatus::notRegularFile, {}};

  std::string bytes(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = sys::read(file.get(), bytes.data() + got, limit - got);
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

namespace {

// One folder on the way down from the folder the removal started in.
struct Level {
  std::string name;
  dev_t device;
  ino_t inode;
  // Times a subfolder of this one was found refilled when it was removed.
  int refills = 0;
};

// Up to `count` names of the entries of an open folder (nothing when it
// cannot be listed).
std::optional<std::vector<std::string>> someEntries(int folder, std::size_t count) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* dir = sys::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  // The duplicate shares its offset with `folder`: start from the beginning.
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (names.size() < count) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> listFolder(int folder) {
  return someEntries(folder, std::numeric_limits<std::size_t>::max());
}

namespace {

// Opens entry `name` of `parent` as a folder without following a link.
UniqueFd openLevel(int parent, const std::string& name, std::vector<Level>& levels) {
  UniqueFd fd(sys::openat(parent, name.c_str(), kFolderFlags));
  struct stat st{};
  if (!fd || sys::fstat(fd.get(), &st) != 0) return UniqueFd();
  levels.push_back({name, st.st_dev, st.st_ino});
  return fd;
}

// Entries listed per look at a folder; the folder is looked at again after
// each subfolder it holds is gone.
constexpr std::size_t kBatch = 256;

}  // namespace

void removeEntry(int folder, const std::string& name) {
  // Anything but a folder (a link included) goes with one unlink.
  if (sys::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return;

  // A folder is emptied depth-first without recursion, holding the
  // descriptor of the current folder only (plus its parent while going up),
  // so any depth is removed with a handful of descriptors. The way back up
  // goes through ".." of the current folder, accepted only when it is the
  // folder that was come down from: a folder renamed away meanwhile ends
  // the removal instead of leading out of the tree. Every turn of the loop
  // removes an entry or goes down a level; a failure that would repeat ends
  // the removal (best effort: what cannot be removed stays).
  std::vector<Level> levels;
  int topRefills = 0;
  UniqueFd current = openLevel(folder, name, levels);
  if (!current) {
    // Swapped for something else since the unlink: a link or a file now.
    if (errno == ELOOP || errno == ENOTDIR) std::ignore = sys::unlinkat(folder, name.c_str(), 0);
    return;
  }
  while (!levels.empty()) {
    const auto names = someEntries(current.get(), kBatch);
    if (!names) return;
    bool descended = false;
    for (const auto& child : *names) {
      if (sys::unlinkat(current.get(), child.c_str(), 0) == 0 || errno == ENOENT) continue;
      UniqueFd inner = openLevel(current.get(), child, levels);
      if (inner) {
        current = std::move(inner);
        descended = true;
        break;
      }
      // Swapped for a non-folder since the unlink: one more try, then give up.
      if ((errno != ELOOP && errno != ENOTDIR) || sys::unlinkat(current.get(), child.c_str(), 0) != 0) return;
    }
    if (descended || !names->empty()) continue;

    // The current folder is empty: go up and remove it.
    const Level done = levels.back();
    levels.pop_back();
    UniqueFd parent;
    int parentFd = folder;
    if (!levels.empty()) {
      parent = UniqueFd(sys::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st{};
      if (!parent || sys::fstat(parent.get(), &st) != 0 || st.st_dev != levels.back().device ||
          st.st_ino != levels.back().inode)
        return;
      parentFd = parent.get();
    }
    current.reset();
    if (sys::unlinkat(parentFd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      // Refilled meanwhile (someone keeps adding entries): empty it again,
      // a bounded number of times per parent.
      int& refills = levels.empty() ? topRefills : levels.back().refills;
      if ((errno != ENOTEMPTY && errno != EEXIST) || ++refills > kRemovalRounds) return;
      if (levels.empty()) {
        current = openLevel(folder, done.name, levels);
        if (!current) return;
        continue;
      }
    }
    if (levels.empty()) return;
    current = std::move(parent);
  }
}

}  // namespace veyra::helper
