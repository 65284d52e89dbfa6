#include "run.hpp"

#include "fd.hpp"
#include "helper_error.hpp"
#include "text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__APPLE__)
// On macOS the C library hands the environment out through a call; the
// variable itself is left to the program's own link.
#include <crt_externs.h>
#define environ (*_NSGetEnviron())
#else
extern char** environ;
#endif

namespace veyra::helper {
namespace {


// Moves a pipe end above the standard descriptors (launchd may start us with
// them closed, and pipe() would then hand out 0, 1 or 2) and marks it
// close-on-exec so that no other child inherits it.
int aboveStandard(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

RunResult startFailure(const std::string& path, int errnum) {
  return {-1, errorText(SystemError::fromErrno("cannot start " + path, errnum))};
}

}  // namespace

RunResult run(const std::string& path, const std::vector<std::string>& arguments) {
  int ends[2];
  if (::pipe(ends) != 0) return startFailure(path, errno);
  UniqueFd readEnd(aboveStandard(ends[0]));
  UniqueFd writeEnd(aboveStandard(ends[1]));
  if (readEnd.get() < 0 || writeEnd.get() < 0) return startFailure(path, errno);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return startFailure(path, spawned);

  // Our copy of the writing end must go, or end of file never comes.
  writeEnd.reset();

  // Read to end of file before waiting, so a tool that prints more than the
  // pipe holds is never blocked on us.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      wstatus = -1;
      break;
    }
  }
  std::int32_t status = 1;
  if (wstatus != -1 && WIFEXITED(wstatus)) {
    status = WEXITSTATUS(wstatus);
  } else if (wstatus != -1 && WIFSIGNALED(wstatus)) {
    status = 128 + WTERMSIG(wstatus);
  }
  if (!isValidUtf8(bytes)) bytes.clear();
  return {status, std::move(bytes)};
}

}  // namespace veyra::helper
