/*
 * Runs the outside programs the streamer's tests rely on: an Xvfb server for each virtual display,
 * the paint-display helper, and djpeg to turn a frame record back into RGB pixels. Each one is a
 * Child process whose DISPLAY is set or removed through environmentWithDisplay. Every wait has a
 * time limit, so a helper that sticks fails the test instead of hanging it. readsRecord and near
 * turn a missing frame or a colour mismatch into readable gtest messages.
 */
#include "test_support.hpp"

#include <veyra/test/files.hpp>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace veyra::screen_test {

std::vector<std::string> environmentWithDisplay(const std::string& display) {
  return veyra::test::environmentWith(
      {{"DISPLAY", display.empty() ? std::nullopt : std::optional<std::string>(display)}});
}

VirtualDisplay::VirtualDisplay(int width, int height) : width_(width), height_(height) {
  // Xvfb picks a free display number and tells it on its standard output.
  server_ = std::make_unique<Child>(
      "/usr/bin/Xvfb",
      std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                               std::to_string(width) + "x" + std::to_string(height) + "x24"},
      environmentWithDisplay(""));
  std::string number;
  // With -displayfd 1, Xvfb writes its display number and a newline to standard output. Reading
  // one byte at a time stops right at that newline.
  while (number.empty() || number.back() != '\n') {
    auto byte = server_->readOutput(1, 20s);
    // Each byte may take up to 20 s. A timeout or early end reports what Xvfb wrote to standard
    // error.
    if (!byte) throw std::runtime_error("Xvfb did not start: " + server_->readAllErrors(1s));
    number.push_back(char((*byte)[0]));
  }
  // Drops the newline, so "99\n" gives the name ":99".
  number.pop_back();
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() { kill(); }

void VirtualDisplay::kill() {
  if (!server_) return;
  // A server stopped by freeze only acts on SIGTERM once it is continued. Without SIGCONT, the 10
  // s wait would always run out.
  server_->signal(SIGCONT);
  server_->signal(SIGTERM);
  if (!server_->wait(10s)) server_->signal(SIGKILL);
  // A null server_ makes later calls to kill, including the one in the destructor, return at once.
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

std::optional<Picture> decodeJpeg(const std::vector<std::uint8_t>& jpeg, const ScratchFolder& scratch) {
  const auto path = scratch / "frame.jpg";
  veyra::test::writeFile(path, std::string(jpeg.begin(), jpeg.end()));
  Child decoder("/usr/bin/djpeg", {"-pnm", path.string()}, environmentWithDisplay(""));
  // The output is drained before the wait, so a picture larger than the pipe cannot keep djpeg
  // blocked in its write.
  const auto ppm = decoder.readAllOutput();
  auto exit = decoder.wait();
  if (!exit || !exit->exited || exit->code != 0) return std::nullopt;
  // "P6\n<width> <height>\n255\n" then the pixels.
  std::size_t at = 0;
  int fields = 0;
  Picture picture;
  int maxValue = 0;
  // Takes four whitespace-separated words in order: the magic, the width, the height and the
  // maximum value.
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
  // Skips the single whitespace byte that separates the maximum value from the pixels.
  ++at;
  // A 640 x 480 picture needs exactly 921600 bytes after the header. Any other count, or a maximum
  // other than 255, gives nothing.
  if (maxValue != 255 || ppm.size() - at != std::size_t(picture.width) * picture.height * 3) return std::nullopt;
  picture.rgb.assign(ppm.begin() + std::ptrdiff_t(at), ppm.end());
  return picture;
}

testing::AssertionResult readsRecord(Child& streamer, std::optional<std::vector<std::uint8_t>>& record,
                                     std::string_view awaited, std::chrono::milliseconds timeout) {
  record = streamer.readRecord(timeout);
  if (record) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure();
  failure << "no frame record came within " << timeout.count() << " ms while waiting for " << awaited << "; ";
  // The short wait tells a streamer that has ended from one that is only slow. When it was killed,
  // exit->code holds the signal number.
  if (auto exit = streamer.wait(100ms))
    failure << "the streamer " << (exit->exited ? "exited with status " : "was killed by signal ") << exit->code;
  else
    failure << "the streamer still runs";
  const std::string errors = streamer.readAllErrors(200ms);
  return failure << ", standard error: " << (errors.empty() ? "(nothing)" : testing::PrintToString(errors));
}

bool near(const std::array<int, 3>& pixel, std::uint32_t rgb, int tolerance) {
  // Splits 0xRRGGBB into channels, so 0x00ff00 becomes {0, 255, 0}. Each channel is then compared
  // on its own.
  const int want[3] = {int(rgb >> 16) & 0xff, int(rgb >> 8) & 0xff, int(rgb) & 0xff};
  for (int i = 0; i < 3; ++i)
    if (std::abs(pixel[i] - want[i]) > tolerance) return false;
  return true;
}

}  // namespace veyra::screen_test
