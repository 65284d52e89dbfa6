// The X11 capture service, in this process, against Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "capture.hpp"
#include "serial_queue.hpp"
#include "test_support.hpp"

using namespace veyra::screen;
using namespace veyra::screen_test;

namespace {

// One delivered sample as seen on the frames queue. status stays complete when the sample has no
// status attachment.
struct Seen {
  FrameStatus status = FrameStatus::complete;
  bool hasImage = false;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t leftBgr = 0;  // the pixel a quarter across, a quarter down
  // The pixel three quarters across, a quarter down.
  std::uint32_t rightBgr = 0;
  // Lets a test check which thread delivered the sample.
  std::thread::id thread;
};

// Reads pixel (x, y) from a 32-bit BGRA buffer using bytesPerRow as the row length, and packs it
// as 0xRRGGBB, leaving out the fourth byte. Bytes B 0, G 0, R 0xff give 0xff0000, so results
// compare directly with the painted hex colours.
std::uint32_t bgrAt(const PixelBuffer& p, std::int64_t x, std::int64_t y) {
  const std::uint8_t* px = p.baseAddress + y * p.bytesPerRow + x * 4;
  return std::uint32_t(px[2]) << 16 | std::uint32_t(px[1]) << 8 | px[0];
}

// Records what the stream delivers and reports.
struct Recorder final : StreamOutput, StreamDelegate {
  // Everything needed is copied out of the sample into Seen before the lock is taken. Nothing from
  // the sample is kept after the callback returns.
  void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) override {
    EXPECT_EQ(type, StreamOutputType::screen);
    EXPECT_TRUE(sample.isValid());
    Seen seen;
    seen.hasImage = sample.imageBuffer() != nullptr;
    seen.thread = std::this_thread::get_id();
    const auto* attachments = sample.sampleAttachments();
    // Only the first attachment dictionary is read, as frameIsIncomplete does.
    if (attachments && !attachments->empty())
      if (auto it = attachments->front().find(SCStreamFrameInfoStatus); it != attachments->front().end())
        seen.status = FrameStatus(std::get<std::int64_t>(it->second));
    if (const PixelBuffer* p = sample.imageBuffer()) {
      EXPECT_EQ(p->pixelFormat, kPixelFormat32BGRA);
      seen.width = p->width;
      seen.height = p->height;
      // A quarter down, at a quarter and at three quarters across. On a "halves" painting these
      // points fall in the left and right halves.
      seen.leftBgr = bgrAt(*p, p->width / 4, p->height / 4);
      seen.rightBgr = bgrAt(*p, p->width * 3 / 4, p->height / 4);
    }
    std::lock_guard guard(mutex);
    samples.push_back(seen);
    // Wakes waitFor, which rechecks its predicate with the same mutex held.
    changed.notify_all();
  }
  void didStopWithError(const CaptureError& e) override {
    std::lock_guard guard(mutex);
    error = e;
    changed.notify_all();
  }
  // Waits until `done` holds for what was recorded.
  template <class Predicate>
  bool waitFor(Predicate done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock guard(mutex);
    // Returns false only when the timeout passes with done still false, so an ASSERT on the result
    // reports a timeout.
    return changed.wait_for(guard, timeout, [&] { return done(); });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> samples;
  std::optional<CaptureError> error;
};

struct X11Capture : ::testing::Test {
  struct DisplayEnvironment {
    explicit DisplayEnvironment(const std::string& name) { ::setenv("DISPLAY", name.c_str(), 1); }
    ~DisplayEnvironment() { ::unsetenv("DISPLAY"); }
  };
  VirtualDisplay display{640, 480};
  // Members are built in declaration order, so DISPLAY names the virtual display before the
  // service exists and stays set for the whole test.
  DisplayEnvironment environment{display.name()};
  std::unique_ptr<CaptureService> service = makeCaptureService();
  Recorder recorder;
  std::shared_ptr<SerialQueue> frames = std::make_shared<SerialQueue>("frames");

  // Expects exactly one listed display. When none is listed it returns a default Display, so the
  // test carries on to its own failing checks.
  Display onlyDisplay() {
    auto listed = service->getShareableContent(false, true);
    EXPECT_TRUE(std::holds_alternative<ShareableContent>(listed));
    auto displays = std::get<ShareableContent>(listed).displays;
    EXPECT_EQ(displays.size(), 1u);
    return displays.empty() ? Display{} : displays.front();
  }

  // Fields are given in declaration order: width, height, an interval of 1/fps seconds, queue
  // depth 3, cursor shown, and BGRA pixels.
  static StreamConfiguration configuration(std::int64_t width, std::int64_t height, std::int32_t fps = 50) {
    return StreamConfiguration{width, height, Time{1, fps}, 3, true, kPixelFormat32BGRA};
  }
};

TEST_F(X11Capture, ListsTheScreenAsTheMainDisplay) {
  Display display = onlyDisplay();
  EXPECT_EQ(display.width, 640);
  EXPECT_EQ(display.height, 480);
  EXPECT_EQ(service->mainDisplayID(), display.displayID);
}

TEST_F(X11Capture, DeliversCompleteFramesOnTheQueueAndIdleOnesWhileNothingChanges) {
  // Painted before capture starts, so the very first frame must already show both halves.
  display.paint({"halves", "ff0000", "0000ff"});
  std::thread::id queueThread;
  // Queued before the stream starts. On this serial queue it therefore runs before any sample, and
  // queueThread is set by the time samples are compared.
  frames->async([&] { queueThread = std::this_thread::get_id(); });

  auto stream = service->makeStream(ContentFilter{onlyDisplay(), {}}, configuration(320, 240), recorder);
  ASSERT_TRUE(
      std::holds_alternative<std::monostate>(stream->addStreamOutput(recorder, StreamOutputType::screen, frames)));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(stream->startCapture()));

  // A still display gives one complete frame, then idle ones without pixels.
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.samples.size() >= 4; }));
  {
    // Samples are read with the recorder's mutex held, since the queue thread keeps appending to
    // them.
    std::lock_guard guard(recorder.mutex);
    const Seen& first = recorder.samples.front();
    EXPECT_EQ(first.status, FrameStatus::complete);
    ASSERT_TRUE(first.hasImage);
    EXPECT_EQ(first.width, 320);
    EXPECT_EQ(first.height, 240);
    EXPECT_EQ(first.leftBgr, 0xff0000u);
    EXPECT_EQ(first.rightBgr, 0x0000ffu);
    EXPECT_EQ(first.thread, queueThread);
    // While the display stays still, every sample after the first is idle and carries no image.
    for (std::size_t i = 1; i < recorder.samples.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(recorder.samples[i].status, FrameStatus::idle);
      EXPECT_FALSE(recorder.samples[i].hasImage);
    }
  }

  display.paint({"halves", "00ff00", "ffffff"});
  // Called only with the recorder's mutex held: inside waitFor's predicate and under the guard
  // below.
  const auto completeOnes = [&] {
    std::vector<Seen> complete;
    for (const Seen& seen : recorder.samples)
      if (seen.status == FrameStatus::complete) complete.push_back(seen);
    return complete;
  };
  // The first complete frame is the initial one, so the second complete frame is the first to
  // follow the repaint.
  ASSERT_TRUE(recorder.waitFor([&] { return completeOnes().size() >= 2; }));
  std::lock_guard guard(recorder.mutex);
  const Seen changed = completeOnes()[1];
  EXPECT_TRUE(changed.hasImage);
  EXPECT_EQ(changed.leftBgr, 0x00ff00u);
  EXPECT_EQ(changed.rightBgr, 0xffffffu);
  EXPECT_FALSE(recorder.error);
}

TEST_F(X11Capture, ALostServerStopsTheStreamWithAnError) {
  auto stream = service->makeStream(ContentFilter{onlyDisplay(), {}}, configuration(640, 480), recorder);
  ASSERT_TRUE(
      std::holds_alternative<std::monostate>(stream->addStreamOutput(recorder, StreamOutputType::screen, frames)));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(stream->startCapture()));
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.samples.empty(); }));
  // The virtual display's server goes away while frames are flowing. The stream must then report
  // the loss through didStopWithError with the description below.
  display.kill();
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.error.has_value(); }));
  EXPECT_EQ(recorder.error->localizedDescription, "the connection to the X server was lost");
}

TEST_F(X11Capture, RefusesStreamsItCannotProduce) {
  struct Row {
    const char* name;
    StreamConfiguration configuration;
    std::optional<std::uint32_t> displayID;  // the listed one when empty
    std::optional<StreamOutputType> outputType;
    std::string error;
  };
  // Starts from the valid 320 x 240 configuration and applies one change, so each row differs from
  // it in a single field.
  auto config = [](auto change) {
    StreamConfiguration c = configuration(320, 240);
    change(c);
    return c;
  };
  // Configuration and display problems are refused by startCapture. An unsupported output type is
  // refused earlier, by addStreamOutput, so that row stops there.
  const Row rows[] = {
      {"no height", configuration(1, 0), {}, {}, "frames of 1 x 0 pixels are outside 1 ... 16384 pixels a side"},
      {"too wide",
       configuration(20000, 15000),
       {},
       {},
       "frames of 20000 x 15000 pixels are outside 1 ... 16384 pixels a side"},
      {"other pixel format",
       config([](auto& c) { c.pixelFormat = fourCharCode("420v"); }),
       {},
       {},
       "only 32-bit BGRA frames can be captured"},
      {"no frame interval",
       config([](auto& c) { c.minimumFrameInterval.timescale = 0; }),
       {},
       {},
       "the minimum frame interval is not a time"},
      {"no queue", config([](auto& c) { c.queueDepth = 0; }), {}, {}, "the queue depth must be between 1 and 16"},
      {"unknown display", configuration(320, 240), 12345u, {}, "the display is no longer connected"},
      {"audio output",
       configuration(320, 240),
       {},
       StreamOutputType::audio,
       "this display stream only delivers screen frames"},
  };
  const Display listed = onlyDisplay();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Display display = listed;
    if (row.displayID) display.displayID = *row.displayID;
    auto stream = service->makeStream(ContentFilter{display, {}}, row.configuration, recorder);
    // Rows that test something else register a screen output.
    auto added = stream->addStreamOutput(recorder, row.outputType.value_or(StreamOutputType::screen), frames);
    if (row.outputType) {
      ASSERT_TRUE(std::holds_alternative<CaptureError>(added));
      EXPECT_EQ(std::get<CaptureError>(added).localizedDescription, row.error);
      continue;
    }
    auto started = stream->startCapture();
    ASSERT_TRUE(std::holds_alternative<CaptureError>(started));
    EXPECT_EQ(std::get<CaptureError>(started).localizedDescription, row.error);
  }
  // None of the refused streams delivered a sample.
  EXPECT_TRUE(recorder.samples.empty());
}

// Keeps a copy of every complete frame.
struct FrameCopier final : StreamOutput, StreamDelegate {
  // A frame's visible pixels, with rows packed at width * 4 bytes, so bgrAt indexes without a
  // stride.
  struct Frame {
    std::int64_t width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
    std::uint32_t bgrAt(int x, int y) const {
      const std::uint8_t* px = bgra.data() + (std::size_t(y) * width + x) * 4;
      return std::uint32_t(px[2]) << 16 | std::uint32_t(px[1]) << 8 | px[0];
    }
  };
  void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType) override {
    // A reader slower than the frame rate, so that the frames, idle ones
    // included, keep every slot in turn busy and changes land in all
    // of them.
    std::this_thread::sleep_for(15ms);
    const PixelBuffer* p = sample.imageBuffer();
    // Idle frames carry no image and are skipped, but they still took their 15 ms above.
    if (p == nullptr) return;
    Frame frame{p->width, p->height, {}};
    // A frame is in memory, or made a strip at a time as an encoder reads
    // it.
    for (std::int64_t first = 0; first < p->height; first += FrameRows::kStripRows) {
      // The last strip takes only the rows that are left, so no row past height is requested.
      const std::int64_t count = std::min(FrameRows::kStripRows, p->height - first);
      std::int64_t stride = p->bytesPerRow;
      const std::uint8_t* rows =
          p->baseAddress != nullptr ? p->baseAddress + first * stride : p->rows->rows(first, count, stride);
      ASSERT_NE(rows, nullptr);
      for (std::int64_t y = 0; y < count; ++y)
        frame.bgra.insert(frame.bgra.end(), rows + y * stride, rows + y * stride + p->width * 4);
    }
    std::lock_guard guard(mutex);
    frames.push_back(std::move(frame));
    changed.notify_all();
  }
  void didStopWithError(const CaptureError& e) override {
    std::lock_guard guard(mutex);
    error = e;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Frame> frames;
  std::optional<CaptureError> error;
};

// A display made of filled rectangles, the later ones on top.
struct Painting {
  struct Fill {
    int x, y, width, height;
    std::uint32_t rgb;
  };
  std::vector<Fill> fills;
  // Later fills overwrite earlier ones, so the last fill covering (x, y) wins. Where no fill
  // covers the point the result is 0.
  std::uint32_t at(int x, int y) const {
    std::uint32_t rgb = 0;
    for (const Fill& f : fills)
      if (x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height) rgb = f.rgb;
    return rgb;
  }
  // The 1.5x area average at frame pixel (x, y).
  std::uint32_t scaledAt(int x, int y) const {
    // Each 2 x 2 block of frame pixels comes from a 3 x 3 block of display pixels. Along each axis
    // the even frame pixel weighs the three source pixels 2, 1, 0 and the odd one 0, 1, 2, so the
    // combined weights always total 9.
    const int weights[2][3] = {{2, 1, 0}, {0, 1, 2}};
    std::uint32_t result = 0;
    for (int shift = 0; shift < 24; shift += 8) {
      int sum = 0;
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
          sum += weights[y % 2][r] * weights[x % 2][k] * int(at(x / 2 * 3 + k, y / 2 * 3 + r) >> shift & 0xff);
      // (sum + 4) / 9 rounds to the nearest value. For example, at an even x with one channel
      // reading 255, 0, 0 across the source columns on all three rows, the sum is 3 * 510 = 1530,
      // giving 1534 / 9 = 170.
      result |= std::uint32_t((sum + 4) / 9) << shift;
    }
    return result;
  }
};

TEST(X11CaptureChanges, OnlyWhatChangedIsGrabbedAgainAndEveryFrameShowsTheWholeDisplay) {
  // 480 x 360 to 320 x 240: the 1.5x pass, where changed blocks are
  // grabbed and scaled on their own, into three slots that each must catch
  // up with every change since their own last frame.
  VirtualDisplay display(480, 360);
  ::setenv("DISPLAY", display.name().c_str(), 1);
  auto service = makeCaptureService();
  auto listed = service->getShareableContent(false, true);  // connects to DISPLAY
  ::unsetenv("DISPLAY");
  ASSERT_TRUE(std::holds_alternative<ShareableContent>(listed));
  const Display screen = std::get<ShareableContent>(listed).displays.at(0);
  Painting painting;
  // Painting mirrors what display.paint draws, so the expected frames are computed from it rather
  // than read back from the display.
  painting.fills.push_back({0, 0, 240, 360, 0xff0000});
  painting.fills.push_back({240, 0, 240, 360, 0x0000ff});
  display.paint({"halves", "ff0000", "0000ff"});

  FrameCopier copier;
  auto frames = std::make_shared<SerialQueue>("frames");
  // A 1/100 second interval with three queue slots, against a reader that takes 15 ms per frame.
  auto stream = service->makeStream(ContentFilter{screen, {}},
                                    StreamConfiguration{320, 240, Time{1, 100}, 3, true, kPixelFormat32BGRA}, copier);
  ASSERT_TRUE(
      std::holds_alternative<std::monostate>(stream->addStreamOutput(copier, StreamOutputType::screen, frames)));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(stream->startCapture()));

  // Every frame pixel but those near the cursor in the middle of the screen.
  const auto mismatches = [&](const FrameCopier::Frame& frame) {
    int wrong = 0;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x)
        if ((std::abs(x - 160) > 20 || std::abs(y - 120) > 20) && frame.bgrAt(x, y) != painting.scaledAt(x, y)) ++wrong;
    return wrong;
  };
  // Small changes; then all of it, after which the next changed frames are
  // grabbed whole without asking what changed, and small changes are
  // grabbed on their own again.
  const Painting::Fill changes[] = {
      {31, 17, 20, 10, 0x00ff00}, {100, 50, 7, 40, 0xffffff},   {301, 200, 50, 23, 0x123456},
      {2, 300, 476, 5, 0xffff00}, {40, 40, 1, 1, 0x000000},     {250, 10, 30, 30, 0xff00ff},
      {0, 0, 480, 360, 0x336699}, {5, 5, 9, 9, 0xff0000},       {20, 5, 9, 9, 0x00ff00},
      {35, 5, 9, 9, 0x0000ff},    {50, 5, 9, 9, 0xffffff},      {65, 5, 9, 9, 0x000000},
      {80, 5, 9, 9, 0xff8000},    {95, 5, 9, 9, 0x8000ff},      {110, 5, 9, 9, 0x00ffff},
      {125, 5, 9, 9, 0xffff00},   {400, 330, 80, 30, 0x102030},
  };
  // Step 0 checks the initial halves with no change made. Step n applies changes[n - 1], so the
  // loop runs once more than there are changes.
  for (std::size_t step = 0; step <= std::size(changes); ++step) {
    SCOPED_TRACE("change " + std::to_string(step));
    if (step > 0) {
      const Painting::Fill& f = changes[step - 1];
      // The fill is added to painting before the display is painted, so the expectation already
      // includes the change when a frame first shows it.
      painting.fills.push_back(f);
      char colour[7];
      // %06x gives six lowercase hex digits, so 0x00ff00 becomes "00ff00". Seven bytes leave room
      // for the terminator.
      std::snprintf(colour, sizeof colour, "%06x", f.rgb);
      display.paint({"rect", std::to_string(f.x), std::to_string(f.y), std::to_string(f.width),
                     std::to_string(f.height), colour});
    }
    // The first frame that matches what is on the display now; frames
    // before it may still show the display before the change.
    std::unique_lock guard(copier.mutex);
    // seen persists across calls to the predicate, so each wake checks only the frames added since
    // the last check.
    std::size_t seen = 0;
    const bool shown = copier.changed.wait_for(guard, 10s, [&] {
      for (; seen < copier.frames.size(); ++seen)
        if (mismatches(copier.frames[seen]) == 0) return true;
      return false;
    });
    ASSERT_TRUE(shown) << (copier.frames.empty() ? -1 : mismatches(copier.frames.back()))
                       << " pixels differ in the last frame";
    // Cleared with the lock held, so the next step searches only frames delivered after this
    // match.
    copier.frames.clear();
  }
  // No stop was reported during any step.
  EXPECT_FALSE(copier.error);
}

}  // namespace
