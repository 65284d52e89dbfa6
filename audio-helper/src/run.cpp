#include "run.hpp"

#include "fd.hpp"
#include "helper_error.hpp"
#include "sys.hpp"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace veyra::helper {
namespace {

using Clock = std::chrono::steady_clock;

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

// The spawn attributes and file actions, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsMade_ = posix_spawn_file_actions_init(&actions_) == 0;
    attributesMade_ = posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actionsMade_) posix_spawn_file_actions_destroy(&actions_);
    if (attributesMade_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Both pipe ends of the child's output; its own process group, so that
  // the whole tool can be ended at once; no blocked signals, and default
  // handling of those the helper may ignore. Returns 0 or the first error.
  int prepare(int output) {
    if (!actionsMade_ || !attributesMade_) return ENOMEM;
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    for (const int result :
         {posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO),
          posix_spawn_file_actions_adddup2(&actions_, output, STDERR_FILENO),
          posix_spawnattr_setflags(&attributes_, flags), posix_spawnattr_setpgroup(&attributes_, 0),
          posix_spawnattr_setsigmask(&attributes_, &none), posix_spawnattr_setsigdefault(&attributes_, &defaults)}) {
      if (result != 0) return result;
    }
    return 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsMade_ = false;
  bool attributesMade_ = false;
};

// Milliseconds left until the deadline for poll(), -1 without one.
int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

std::string limitText(const std::string& path, std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  const std::string amount =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " milliseconds";
  return path + " did not finish within " + amount + " and was ended";
}

}  // namespace

const std::vector<std::string>& toolEnvironment() {
  static const std::vector<std::string> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
  return environment;
}

RunResult run(const std::string& path, const std::vector<std::string>& arguments,
              std::optional<std::chrono::milliseconds> limit) {
  const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();

  int ends[2];
  if (::pipe(ends) != 0) return startFailure(path, errno);
  UniqueFd readEnd(aboveStandard(ends[0]));
  UniqueFd writeEnd(aboveStandard(ends[1]));
  if (readEnd.get() < 0 || writeEnd.get() < 0) return startFailure(path, errno);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : toolEnvironment()) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnSetup setup;
    if (const int prepared = setup.prepare(writeEnd.get()); prepared != 0) return startFailure(path, prepared);
    const int spawned =
        sys::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data());
    if (spawned != 0) return startFailure(path, spawned);
  }

  // Our copy of the writing end must go, or end of file never comes.
  writeEnd.reset();

  // Read to end of file before waiting, so a tool that prints more than the
  // pipe holds is never blocked on us; stop at the deadline.
  std::string bytes;
  bool timedOut = false;
  char buffer[65536];
  for (;;) {
    pollfd ready{readEnd.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, pollTimeout(deadline));
    if (polled < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polled == 0) {
      if (Clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      continue;
    }
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }

  // The tool may have closed its output and still run: wait for it, up to
  // the same deadline.
  int wstatus = 0;
  bool reaped = false;
  while (!timedOut && !reaped) {
    const pid_t waited = ::waitpid(pid, &wstatus, limit ? WNOHANG : 0);
    if (waited == pid) {
      reaped = true;
    } else if (waited < 0 && errno != EINTR) {
      wstatus = -1;
      reaped = true;
    } else if (waited == 0) {
      if (Clock::now() >= deadline)
        timedOut = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (timedOut) {
    // The whole process group: what the tool started goes with it. The tool
    // is not reaped yet, so its group id cannot have been reused.
    std::ignore = ::killpg(pid, SIGKILL);
    while (!reaped) {
      const pid_t waited = ::waitpid(pid, &wstatus, 0);
      reaped = waited == pid || (waited < 0 && errno != EINTR);
    }
    return {128 + SIGKILL, limitText(path, limit.value_or(std::chrono::milliseconds(0)))};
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
