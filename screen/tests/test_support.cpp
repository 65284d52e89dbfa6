#include "test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace veyra::screen::support {

namespace {

using Clock = std::chrono::steady_clock;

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
    if (polled <= 0) return -1;
    ssize_t got = ::read(fd, into, size);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? 0 : got;
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veyra-screen-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& environment, const std::vector<int>& closed) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int childEnds[3] = {in[0], out[1], err[1]};
  for (int stream = 0; stream < 3; ++stream) {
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
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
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
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
  }
}

Child::~Child() {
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
  while (have < count) {
    ssize_t got = readSome(output_, bytes.data() + have, count - have, deadline);
    if (got <= 0) return std::nullopt;
    have += std::size_t(got);
  }
  return bytes;
}

std::optional<std::vector<std::uint8_t>> Child::readRecord(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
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

std::optional<Exit> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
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
  if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

std::vector<std::string> environmentWithDisplay(const std::string& display) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, "DISPLAY=", 8) != 0) environment.emplace_back(*entry);
  if (!display.empty()) environment.push_back("DISPLAY=" + display);
  return environment;
}

VirtualDisplay::VirtualDisplay(int width, int height) : width_(width), height_(height) {
  // Xvfb picks a free display number and tells it on its standard output.
  server_ = std::make_unique<Child>(
      "/usr/bin/Xvfb",
      std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                               std::to_string(width) + "x" + std::to_string(height) + "x24"},
      environmentWithDisplay(""));
  std::string number;
  while (number.empty() || number.back() != '\n') {
    auto byte = server_->readOutput(1, 20s);
    if (!byte) throw std::runtime_error("Xvfb did not start: " + server_->readAllErrors(1s));
    number.push_back(char((*byte)[0]));
  }
  number.pop_back();
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() { kill(); }

void VirtualDisplay::kill() {
  if (!server_) return;
  server_->signal(SIGCONT);
  server_->signal(SIGTERM);
  if (!server_->wait(10s)) server_->signal(SIGKILL);
  server_.reset();
}

void VirtualDisplay::freeze() const { server_->signal(SIGSTOP); }
void VirtualDisplay::thaw() const { server_->signal(SIGCONT); }

void VirtualDisplay::paint(const std::vector<std::string>& args) const {
  Child painter(VEYRA_PAINT_DISPLAY, args, environmentWithDisplay(name_));
  auto exit = painter.wait(20s);
  if (!exit || !exit->exited || exit->code != 0)
    throw std::runtime_error("paint-display failed: " + painter.readAllErrors(1s));
}

std::optional<Picture> decodeJpeg(const std::vector<std::uint8_t>& jpeg, const ScratchDir& scratch) {
  const std::string path = scratch.path() + "/frame.jpg";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
  Child decoder("/usr/bin/djpeg", {"-pnm", path}, environmentWithDisplay(""));
  const auto ppm = decoder.readAllOutput();
  auto exit = decoder.wait();
  if (!exit || !exit->exited || exit->code != 0) return std::nullopt;
  // "P6\n<width> <height>\n255\n" then the pixels.
  std::size_t at = 0;
  int fields = 0;
  Picture picture;
  int maxValue = 0;
  while (fields < 4 && at < ppm.size()) {
    std::string word;
    while (at < ppm.size() && std::isspace(ppm[at])) ++at;
    while (at < ppm.size() && !std::isspace(ppm[at])) word.push_back(char(ppm[at++]));
    if (fields == 0 && word != "P6") return std::nullopt;
    if (fields == 1) picture.width = std::atoi(word.c_str());
    if (fields == 2) picture.height = std::atoi(word.c_str());
    if (fields == 3) maxValue = std::atoi(word.c_str());
    ++fields;
  }
  ++at;
  if (maxValue != 255 || ppm.size() - at != std::size_t(picture.width) * picture.height * 3) return std::nullopt;
  picture.rgb.assign(ppm.begin() + std::ptrdiff_t(at), ppm.end());
  return picture;
}

bool near(const std::array<int, 3>& pixel, std::uint32_t rgb, int tolerance) {
  const int want[3] = {int(rgb >> 16) & 0xff, int(rgb >> 8) & 0xff, int(rgb) & 0xff};
  for (int i = 0; i < 3; ++i)
    if (std::abs(pixel[i] - want[i]) > tolerance) return false;
  return true;
}

}  // namespace veyra::screen::support
