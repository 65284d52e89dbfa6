// Real components for the streamer's tests: a virtual X display and the
// independent JPEG decoder, on top of the shared child processes and scratch
// folders.
#pragma once

#include <gtest/gtest.h>
#include <veyra/test/child.hpp>
#include <veyra/test/scratch_folder.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::screen_test {

using namespace std::chrono_literals;
using veyra::test::Child;
using veyra::test::Exit;
using veyra::test::ScratchFolder;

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
std::optional<Picture> decodeJpeg(const std::vector<std::uint8_t>& jpeg, const ScratchFolder& scratch);

// The next frame record of `streamer` into `record`. When none comes within
// `timeout`, the failure says what was waited for (`awaited`, such as "the
// first frame") and how the streamer stands: still running, or how it
// ended and what it wrote to standard error.
testing::AssertionResult readsRecord(Child& streamer, std::optional<std::vector<std::uint8_t>>& record,
                                     std::string_view awaited, std::chrono::milliseconds timeout = 10s);

// True when every channel is within `tolerance` of `rgb` (0xRRGGBB).
bool near(const std::array<int, 3>& pixel, std::uint32_t rgb, int tolerance = 12);

}  // namespace veyra::screen_test
