/*
 * Runs a test's child through posix_spawn with its standard streams on pipes, and reads them under
 * deadlines kept on the steady clock. Every read polls first, so a timeout returns instead of
 * blocking. finish polls both output pipes together so neither can fill and stall the child. wait
 * polls waitpid every 10 ms, and the destructor kills and reaps any child not yet reaped.
 */
#include "veyra/test/child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace veyra::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll would wait forever on a negative timeout; once past the deadline each
// poll returns at once.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Reads what is there within the deadline; 0 on end of file, -1 on timeout.
ssize_t readSome(int fd, void* into, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, remainingMs(deadline));
    if (polled < 0 && errno == EINTR) continue;
    // Zero means the deadline passed; any other poll error is reported as a timeout too.
    if (polled <= 0) return -1;
    ssize_t got = ::read(fd, into, size);
    if (got < 0 && errno == EINTR) continue;
    // A read error other than an interrupt counts as end of file.
    return got < 0 ? 0 : got;
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return environment;
}

std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& variables) {
  std::vector<std::string> environment;
  for (auto& entry : currentEnvironment()) {
    // The name must be followed by '=', so VEYRA_TEST_SUPPORT_A removes "VEYRA_TEST_SUPPORT_A=old"
    // but not "VEYRA_TEST_SUPPORT_AB=kept".
    const bool named = std::any_of(variables.begin(), variables.end(), [&](const auto& variable) {
      return entry.size() > variable.first.size() && entry.compare(0, variable.first.size(), variable.first) == 0 &&
             entry[variable.first.size()] == '=';
    });
    if (!named) environment.push_back(std::move(entry));
  }
  // Replacements go after the kept entries; a variable given nullopt is only removed.
  for (const auto& [name, value] : variables)
    if (value) environment.push_back(name + "=" + *value);
  return environment;
}

namespace {

// A pipe whose ends a spawned child does not inherit. macOS has no pipe2:
// there the flag is set after the pipe is made.
bool cloexecPipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return false;
  return ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& environment, const std::vector<int>& closed,
             const std::vector<int>& nonBlocking) {
  int in[2], out[2], err[2];
  if (!cloexecPipe(in) || !cloexecPipe(out) || !cloexecPipe(err)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's ends: the read end of its input pipe and the write ends of the two output pipes.
  const int childEnds[3] = {in[0], out[1], err[1]};
  // The flag belongs to the open end, which the child's copy shares.
  for (int stream : nonBlocking)
    if (stream >= 0 && stream < 3 && ::fcntl(childEnds[stream], F_SETFL, O_NONBLOCK) != 0)
      throw std::runtime_error("fcntl failed");
  // dup2 clears close-on-exec on the new descriptor, so only descriptors 0 to 2 reach the program
  // while the original pipe ends close at exec.
  for (int stream = 0; stream < 3; ++stream) {
    // A closed stream's pipe is still made and this side keeps its end; the child simply starts
    // without that descriptor.
    if (std::find(closed.begin(), closed.end(), stream) != closed.end())
      posix_spawn_file_actions_addclose(&actions, stream);
    else
      posix_spawn_file_actions_adddup2(&actions, childEnds[stream], stream);
  }
  // The child starts with the default broken-pipe behaviour whatever the
  // test runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The default set is applied only when this flag is set.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // argv[0] is the program's path as given.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // posix_spawn returns the error number instead of setting errno; the path is used as is, with no
  // search.
  int failed = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  if (failed) {
    // Cleared so the destructor does not kill a process that was never started.
    pid_ = -1;
    closeFd(input_);
    closeFd(output_);
    closeFd(errors_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
  }
}

Child::~Child() {
  // Reaping after the kill leaves no zombie behind.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeFd(input_);
  closeFd(output_);
  closeFd(errors_);
}

void Child::closeInput() { closeFd(input_); }
void Child::closeOutput() { closeFd(output_); }

std::optional<std::vector<std::uint8_t>> Child::readOutput(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::uint8_t> bytes(count);
  std::size_t have = 0;
  // A pipe read may return fewer bytes than asked, so it loops until all of them have come.
  while (have < count) {
    ssize_t got = readSome(output_, bytes.data() + have, count - have, deadline);
    // On end of file or timeout, the bytes already read are dropped.
    if (got <= 0) return std::nullopt;
    have += std::size_t(got);
  }
  return bytes;
}

std::optional<std::vector<std::uint8_t>> Child::readRecord(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The length may use the whole timeout and the body gets what is left: with 10 s and 3 s spent
  // on the length, the body gets 7 s. Bytes 0,0,1,0 give a size of 256.
  auto length = readOutput(4, timeout);
  if (!length) return std::nullopt;
  const std::size_t size =
      std::size_t((*length)[0]) << 24 | std::size_t((*length)[1]) << 16 | std::size_t((*length)[2]) << 8 | (*length)[3];
  return readOutput(size, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

std::vector<std::uint8_t> Child::readAllOutput(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::uint8_t> all;
  std::uint8_t chunk[65536];
  // Stops at end of file or at the deadline and returns whatever arrived.
  for (ssize_t got; (got = readSome(output_, chunk, sizeof chunk, deadline)) > 0;)
    all.insert(all.end(), chunk, chunk + got);
  return all;
}

std::string Child::readAllErrors(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string all;
  char chunk[4096];
  for (ssize_t got; (got = readSome(errors_, chunk, sizeof chunk, deadline)) > 0;) all.append(chunk, std::size_t(got));
  return all;
}

Finished Child::finish(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  closeInput();
  Finished finished;
  std::string* into[2] = {&finished.output, &finished.errors};
  int* fds[2] = {&output_, &errors_};
  char chunk[65536];
  while ((*fds[0] >= 0 || *fds[1] >= 0) && Clock::now() < deadline) {
    pollfd ready[2] = {{*fds[0], POLLIN, 0}, {*fds[1], POLLIN, 0}};  // a negative descriptor is skipped
    const int polled = ::poll(ready, 2, remainingMs(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hung-up pipe also sets revents; its read then returns 0 and the descriptor is closed,
      // dropping it from the loop.
      if (ready[i].revents == 0) continue;
      const ssize_t got = ::read(*fds[i], chunk, sizeof chunk);
      // An interrupted read moves on to the other stream; the next poll retries it.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        closeFd(*fds[i]);
      else
        into[i]->append(chunk, std::size_t(got));
    }
  }
  // Waits only for the time left; past the deadline this is one check, and a child still running
  // is killed by the destructor.
  finished.exit = wait(std::chrono::milliseconds(remainingMs(deadline)));
  return finished;
}

std::optional<Exit> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return Exit{true, WEXITSTATUS(status)};
      return Exit{false, WTERMSIG(status)};
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Child::signal(int number) const {
  // Nothing is sent after reaping, since the process id may then belong to another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

}  // namespace veyra::test
