// The file-system and process calls a daemon pass makes, each behind one thin
// wrapper so that a test can make any single one of them fail (or end the
// process on it) and check what the pass leaves behind. Without a fault hook
// each wrapper is the plain call.
#pragma once

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace veyra::helper::sys {

// Asked before every wrapped call with the call's name and what it acts on
// (a path or an entry name, when there is one); true makes the call fail
// with EIO without being made.
using FaultHook = std::function<bool(std::string_view call, std::string_view subject)>;

void setFaultHook(FaultHook hook);

// True (with errno set to EIO) when the hook fails this call.
bool faulted(std::string_view call, std::string_view subject);

inline int open(const char* path, int flags, mode_t mode = 0) {
  return faulted("open", path) ? -1 : ::open(path, flags, mode);
}
inline int openat(int folder, const char* name, int flags, mode_t mode = 0) {
  return faulted("openat", name) ? -1 : ::openat(folder, name, flags, mode);
}
inline int stat(const char* path, struct stat* st) { return faulted("stat", path) ? -1 : ::stat(path, st); }
inline int lstat(const char* path, struct stat* st) { return faulted("lstat", path) ? -1 : ::lstat(path, st); }
inline int fstat(int fd, struct stat* st) { return faulted("fstat", "") ? -1 : ::fstat(fd, st); }
inline int fstatat(int folder, const char* name, struct stat* st, int flags) {
  return faulted("fstatat", name) ? -1 : ::fstatat(folder, name, st, flags);
}
inline ssize_t read(int fd, void* buffer, size_t size) { return faulted("read", "") ? -1 : ::read(fd, buffer, size); }
inline ssize_t write(int fd, const void* buffer, size_t size) {
  return faulted("write", "") ? -1 : ::write(fd, buffer, size);
}
inline int fsync(int fd) { return faulted("fsync", "") ? -1 : ::fsync(fd); }
inline int mkdir(const char* path, mode_t mode) { return faulted("mkdir", path) ? -1 : ::mkdir(path, mode); }
inline int mkdirat(int folder, const char* name, mode_t mode) {
  return faulted("mkdirat", name) ? -1 : ::mkdirat(folder, name, mode);
}
inline int fchown(int fd, uid_t uid, gid_t gid) { return faulted("fchown", "") ? -1 : ::fchown(fd, uid, gid); }
inline int chmod(const char* path, mode_t mode) { return faulted("chmod", path) ? -1 : ::chmod(path, mode); }
inline int fchmod(int fd, mode_t mode) { return faulted("fchmod", "") ? -1 : ::fchmod(fd, mode); }
inline int chown(const char* path, uid_t uid, gid_t gid) {
  return faulted("chown", path) ? -1 : ::chown(path, uid, gid);
}
inline int rename(const char* from, const char* to) { return faulted("rename", from) ? -1 : ::rename(from, to); }
inline int unlink(const char* path) { return faulted("unlink", path) ? -1 : ::unlink(path); }
inline int unlinkat(int folder, const char* name, int flags) {
  return faulted("unlinkat", name) ? -1 : ::unlinkat(folder, name, flags);
}
inline int mkstemp(char* pattern) { return faulted("mkstemp", pattern) ? -1 : ::mkstemp(pattern); }
inline DIR* fdopendir(int fd) { return faulted("fdopendir", "") ? nullptr : ::fdopendir(fd); }
inline int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  // posix_spawn reports its failure as its result, not in errno.
  return faulted("posix_spawn", path) ? EIO : ::posix_spawn(pid, path, actions, attributes, argv, envp);
}

}  // namespace veyra::helper::sys
