// Real components for the streamer's tests: a virtual X display, child
// processes with pipes, a scratch folder, and the independent JPEG decoder.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace veyra::screen::support {

using namespace std::chrono_literals;

// A scratch folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Exit {
  bool exited = false;  // false: killed by a signal
  int code = -1;        // exit status or signal number
};

// A child process; its standard streams are pipes, except those listed in
// `closed` (0, 1, 2), which it starts without.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& environment,
        const std::vector<int>& closed = {});
  ~Child();  // kills what is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void closeInput();
  void closeOutput();
  // Exactly `count` bytes of standard output, or nullopt on its end or when
  // they do not come within `timeout`.
  std::optional<std::vector<std::uint8_t>> readOutput(std::size_t count, std::chrono::milliseconds timeout);
  // One frame record's JPEG.
  std::optional<std::vector<std::uint8_t>> readRecord(std::chrono::milliseconds timeout = 10s);
  // All of standard output up to its end.
  std::vector<std::uint8_t> readAllOutput(std::chrono::milliseconds timeout = 10s);
  std::string readAllErrors(std::chrono::milliseconds timeout = 10s);
  // The exit, or nullopt if the child still runs after `timeout`.
  std::optional<Exit> wait(std::chrono::milliseconds timeout = 10s);
  void signal(int number) const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  bool reaped_ = false;
};

// The environment of this process with DISPLAY set to `display`, or without
// DISPLAY when it is empty.
std::vector<std::string> environmentWithDisplay(const std::string& display);

// Xvfb on a display number of its own choosing, 24 bits deep, stopped at the
// end.
class VirtualDisplay {
 public:
  VirtualDisplay(int width, int height);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"
  int width() const { return width_; }
  int height() const { return height_; }
  void kill();
  void freeze() const;
  void thaw() const;
  // Runs paint-display with `args` on this display and waits for it.
  void paint(const std::vector<std::string>& args) const;

 private:
  std::unique_ptr<Child> server_;
  std::string name_;
  int width_;
  int height_;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    const std::size_t i = (std::size_t(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Decodes `jpeg` with djpeg, a decoder of its own, in `scratch`.
std::optional<Picture> decodeJpeg(const std::vector<std::uint8_t>& jpeg, const ScratchDir& scratch);

// True when every channel is within `tolerance` of `rgb` (0xRRGGBB).
bool near(const std::array<int, 3>& pixel, std::uint32_t rgb, int tolerance = 12);

}  // namespace veyra::screen::support
