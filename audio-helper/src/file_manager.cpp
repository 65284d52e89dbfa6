#include "file_manager.hpp"

#include "helper_error.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace veyra::helper {
namespace {

bool hasNul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

void makeOne(const std::filesystem::path& path, mode_t mode, std::optional<uid_t> owner) {
  if (::mkdir(path.c_str(), mode) != 0)
    throw SystemError::fromErrno("cannot create folder \"" + path.string() + "\"", errno);
  // mkdir applies the umask; the folder gets exactly what was asked.
  std::ignore = ::chmod(path.c_str(), mode);
  if (owner) std::ignore = ::chown(path.c_str(), *owner, static_cast<gid_t>(-1));
}

}  // namespace

FileManager& FileManager::shared() {
  static FileManager manager;
  return manager;
}

bool FileManager::exists(const std::filesystem::path& path) {
  struct stat st {};
  return !hasNul(path) && ::stat(path.c_str(), &st) == 0;
}

bool FileManager::isFolder(const std::filesystem::path& path) {
  struct stat st {};
  return !hasNul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void FileManager::move(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string what = "cannot move \"" + from.string() + "\" to \"" + to.string() + "\"";
  struct stat st {};
  // Both ends lie in folders only root can write, so nothing can appear at
  // the destination between this test and the rename.
  if (::lstat(to.c_str(), &st) == 0) throw SystemError::fromErrno(what, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) throw SystemError::fromErrno(what, errno);
}

void FileManager::createFolder(const std::filesystem::path& path, bool intermediates, mode_t mode,
                               std::optional<uid_t> owner) {
  if (!intermediates) {
    makeOne(path, mode, owner);
    return;
  }
  if (isFolder(path)) return;
  const auto parent = path.parent_path();
  if (!parent.empty() && parent != path) createFolder(parent, true, mode, owner);
  try {
    makeOne(path, mode, owner);
  } catch (const SystemError&) {
    if (!isFolder(path)) throw;  // made by someone else meanwhile is fine
  }
}

}  // namespace veyra::helper
