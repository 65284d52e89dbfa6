/*
 * Turns the settings into a running capture stream, and watches standard input for the end of the
 * run. runCaptureTask lists the displays, picks one with chooseDisplay and builds the
 * configuration with makeConfiguration, which checks width and rate and derives the height. It
 * then makes the stream with the sink as its delegate, hands it a serial "frames" queue for the
 * sink's output and starts it. Every failure comes back as a Failure with status 1 and is not
 * acted on here. Program's public constructor reads the settings once and hands them to the
 * private one. watchStandardInput throws input away and exits the process when reading ends.
 */
#include "streamer.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <poll.h>
#include <unistd.h>

#include "arguments.hpp"
#include "serial_queue.hpp"

namespace veyra::screen {

const Display* chooseDisplay(const std::vector<Display>& displays, std::uint32_t mainDisplayID) {
  for (const Display& display : displays)
    if (display.displayID == mainDisplayID) return &display;
  // When the main display is not in the list, the first listed one is used. For example, IDs 5 and
  // 6 with main ID 9 give 5.
  return displays.empty() ? nullptr : &displays.front();
}

std::variant<StreamConfiguration, std::string> makeConfiguration(std::int64_t width, std::int64_t fps,
                                                                 const Display& display) {
  // Zero and negative widths are refused before any division.
  if (width <= 0) return "the frame width must be at least 1 pixel, not " + std::to_string(width);
  // fps becomes the timescale of an interval of 1/fps seconds, which is an int32, so 2147483648
  // and above are refused.
  if (fps <= 0 || fps > std::numeric_limits<std::int32_t>::max())
    return "the frame rate must be between 1 and " + std::to_string(std::numeric_limits<std::int32_t>::max()) +
           " frames per second, not " + std::to_string(fps);
  // In doubles, multiplication first, truncated: the main application
  // relies on getting exactly this height for a given width and display.
  const double height = double(width) * double(display.height) / double(display.width);
  // 2^63 itself is already out of range.
  if (!std::isfinite(height) || height >= 0x1p63 || height < -0x1p63)
    return "a display of " + std::to_string(display.width) + " x " + std::to_string(display.height) +
           " has no frame height for width " + std::to_string(width);
  StreamConfiguration configuration;
  configuration.width = width;
  // The cast truncates toward zero. A width of 640 on a 1728 x 1117 display gives 413.70, stored
  // as 413. A width of 1 on 1920 x 1080 gives 0, which is not refused here.
  configuration.height = std::int64_t(height);
  // The interval is 1/fps seconds, so fps 30 gives {1, 30}.
  configuration.minimumFrameInterval = Time{1, std::int32_t(fps)};
  configuration.queueDepth = kQueueDepth;
  configuration.showsCursor = true;
  configuration.pixelFormat = kPixelFormat32BGRA;
  return configuration;
}

std::optional<Failure> runCaptureTask(CaptureService& service, std::int64_t width, std::int64_t fps, Sink& sink,
                                      std::unique_ptr<Stream>& stream) {
  const auto captureFailed = [](std::string description) {
    return Failure{1, "capture failed: ", std::move(description)};
  };
  auto listed = service.getShareableContent(false, true);
  if (auto* error = std::get_if<CaptureError>(&listed)) return captureFailed(error->localizedDescription);
  // Listing succeeded, so the variant holds the content. An empty display list reaches the null
  // check below.
  const auto& displays = std::get<ShareableContent>(listed).displays;

  const Display* display = chooseDisplay(displays, service.mainDisplayID());
  if (display == nullptr) return Failure{1, "no display", ""};

  auto configured = makeConfiguration(width, fps, *display);
  if (auto* problem = std::get_if<std::string>(&configured)) return captureFailed(*problem);

  auto started = service.makeStream(ContentFilter{*display, {}}, std::get<StreamConfiguration>(configured), sink);
  if (!started) return captureFailed("the capture stream could not be created");
  // A new queue is made for this attempt and passed to the stream as the queue that sink's frames
  // arrive on.
  auto frames = std::make_shared<SerialQueue>(kFramesQueueLabel);
  if (auto added = started->addStreamOutput(sink, StreamOutputType::screen, frames);
      auto* error = std::get_if<CaptureError>(&added))
    return captureFailed(error->localizedDescription);
  if (auto running = started->startCapture(); auto* error = std::get_if<CaptureError>(&running))
    return captureFailed(error->localizedDescription);
  // The caller's slot is written only after capture has started. On every failure path it is left
  // as it was.
  stream = std::move(started);
  return std::nullopt;
}

Program::Program(std::vector<std::string> arguments, std::unique_ptr<ImageContext> context, int outputFd)
    : Program(readSettings(arguments), std::move(arguments), std::move(context), outputFd) {}

// The std::move in the delegating call is only a cast. The vector is actually moved into args
// here, after readSettings has finished reading it.
Program::Program(const Settings& settings, std::vector<std::string>&& arguments,
                 std::unique_ptr<ImageContext>&& context, int outputFd)
    : args(std::move(arguments)),
      width(settings.width),
      fps(settings.fps),
      quality(settings.quality),
      ci(std::move(context)),
      out(outputFd),
      sink(*ci, quality, out, lock) {}

void watchStandardInput(int input) {
  char discarded[4096];
  for (;;) {
    // The bytes are discarded. Only the end of input matters.
    ssize_t got = ::read(input, discarded, sizeof discarded);
    if (got > 0) continue;
    // A read interrupted by a signal is retried rather than taken as the end.
    if (got < 0 && errno == EINTR) continue;
    // Non-blocking input (a parent that opened its pipe so, a terminal
    // left so) has not ended: nothing is there yet.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilReady(input, POLLIN)) continue;
    // End of input, or no readable input at all: either way the main
    // application can no longer tell us to go on.
    ::_exit(0);
  }
}

}  // namespace veyra::screen
