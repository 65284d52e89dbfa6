// The capture-service seam: the handful of operations the streamer needs from
// the platform's screen capture, shaped after ScreenCaptureKit so that its
// backend drops in unchanged. Backends live in their own files, picked in
// CMake: capture_x11.cpp (RandR displays, MIT-SHM grabs, XFixes cursor, Damage
// for idle frames) here, capture_screencapturekit.mm on macOS.
//
// Everything above this header -- the display choice, the configuration, the
// frame filter and the record output -- is the same on every system.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veyra::screen {

class SerialQueue;

// What the platform says went wrong, already in words for the user.
struct CaptureError {
  std::string localizedDescription;
};

// One display the capture service can record. Sizes are in points; on a
// display without scaling a point is a pixel.
struct Display {
  std::uint32_t displayID = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct ShareableContent {
  std::vector<Display> displays;
};

// A rational time value: `value` / `timescale` seconds.
struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
};

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// 32 bits per pixel, bytes in memory order blue, green, red, alpha.
inline constexpr std::uint32_t kPixelFormat32BGRA = fourCharCode("BGRA");

struct StreamConfiguration {
  std::int64_t width = 0;
  std::int64_t height = 0;
  Time minimumFrameInterval;
  int queueDepth = 0;
  bool showsCursor = false;
  std::uint32_t pixelFormat = 0;
};

// The whole of one display, less the listed windows.
struct ContentFilter {
  Display display;
  std::vector<std::uint32_t> excludedWindows;
};

enum class StreamOutputType : int { screen = 0, audio = 1 };

// Status of a delivered frame, under SCStreamFrameInfoStatus.
enum class FrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

// The rows of a frame, made only as an encoder asks for them: a capture that
// still has to scale its grab hands the encoder this rather than a finished
// picture, so that each strip is scaled, converted and encoded while it is in
// the cache, and no frame-sized picture lies between the grab and the JPEG.
class FrameRows {
 public:
  // Rows are asked for from the top down, this many at a time (the last
  // strip may be shorter): one row of JPEG blocks at 4:2:0.
  static constexpr std::int64_t kStripRows = 16;

  virtual ~FrameRows() = default;
  // Rows `first` ... `first` + `count` - 1 of the frame, in its pixel
  // format, `bytesPerRow` apart; valid until the next call. `first` is a
  // multiple of kStripRows and `count` at most kStripRows.
  virtual const std::uint8_t* rows(std::int64_t first, std::int64_t count, std::int64_t& bytesPerRow) = 0;

  // Whether `planes` gives the rows in the encoder's colours. A frame
  // scaled on the way can convert as it scales, from sums it has at hand,
  // and skip the BGRA rows in between.
  virtual bool makesPlanes() const { return false; }
  // Rows `first` ... `first` + `count` - 1 as full-range ("JPEG") 4:2:0
  // planes: `count` luma rows of the frame's width, `lumaStride` apart,
  // and (`count` + 1) / 2 rows of each chroma plane, (width + 1) / 2
  // samples each, `chromaStride` apart; nothing past a row's samples is
  // written. Asked for as `rows` is; false when the rows cannot be had.
  virtual bool planes(std::int64_t /*first*/, std::int64_t /*count*/, std::uint8_t* /*luma*/,
                      std::int64_t /*lumaStride*/, std::uint8_t* /*blueDifference*/, std::uint8_t* /*redDifference*/,
                      std::int64_t /*chromaStride*/) {
    return false;
  }
};

// The pixels of one frame. They stay valid and unchanged until the output's
// handler for that frame returns.
struct PixelBuffer {
  // The pixels in memory, or null where only the platform's image context
  // reads them (through `platformBuffer`) or they are made as they are read
  // (through `rows`).
  const std::uint8_t* baseAddress = nullptr;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bytesPerRow = 0;
  std::uint32_t pixelFormat = 0;
  // The platform's own buffer (a CVPixelBufferRef on macOS), handed to the
  // platform's image context as it is; null elsewhere.
  const void* platformBuffer = nullptr;
  // Where `baseAddress` is null: the rows, made on request; null elsewhere.
  FrameRows* rows = nullptr;
};

// A value in a sample's attachment dictionary. The service decides what it
// puts there, so readers must cope with any of these under any key.
using AttachmentValue = std::variant<std::int64_t, double, std::string>;
using AttachmentDictionary = std::map<std::string, AttachmentValue, std::less<>>;

inline constexpr std::string_view SCStreamFrameInfoStatus = "SCStreamFrameInfoStatus";

// One delivered sample: usually a screen frame, with its attachments.
class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;
  virtual bool isValid() const = 0;
  // The frame's pixels, or null when the sample carries none.
  virtual const PixelBuffer* imageBuffer() const = 0;
  // The per-sample attachment dictionaries, or null when there are none.
  virtual const std::vector<AttachmentDictionary>* sampleAttachments() const = 0;
};

// Receives the stream's samples, one at a time, on the queue given with it.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) = 0;
};

// Told when the stream stops with an error; called on a thread of the
// service's own.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void didStopWithError(const CaptureError& error) = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Samples of `type` go to `output` on `queue`, which the stream keeps
  // alive. Returns an error instead when the output cannot be added.
  virtual std::variant<std::monostate, CaptureError> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                                                     std::shared_ptr<SerialQueue> queue) = 0;
  // Returns once capture runs, or with the reason it cannot.
  virtual std::variant<std::monostate, CaptureError> startCapture() = 0;
};

class CaptureService {
 public:
  virtual ~CaptureService() = default;
  virtual std::variant<ShareableContent, CaptureError> getShareableContent(bool excludeDesktopWindows,
                                                                           bool onScreenWindowsOnly) = 0;
  // The display the user treats as the main one (0 when there is none).
  virtual std::uint32_t mainDisplayID() = 0;
  virtual std::unique_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                             StreamDelegate& delegate) = 0;
};

// The platform's capture service; defined by the backend file built in.
std::unique_ptr<CaptureService> makeCaptureService();

}  // namespace veyra::screen
