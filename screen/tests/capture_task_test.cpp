/*
 * Tests runCaptureTask, chooseDisplay and makeConfiguration against a scripted capture service.
 * The CaptureTask fixture holds a sink over an encoder that never yields an image, a Script that
 * the service records requests into and takes its errors from, and the stream slot that
 * runCaptureTask fills. run builds a new service over the same script for each call. Tests arrange
 * the script, run, and then check both the returned Failure and what the service was asked for:
 * listing flags, filter, configuration, queue label, output registration and start count.
 */
#include <gtest/gtest.h>

#include "scripted_capture.hpp"
#include "streamer.hpp"

using namespace veyra::screen;
using scripted::Script;
using scripted::ScriptedCaptureService;

namespace {

// An image context for frames that never come.
struct NoImages final : ImageContext {
  // Always returns no image, so this sink could never write a record even if a frame reached it.
  std::optional<std::span<const std::uint8_t>> encodeJpeg(const PixelBuffer&, double) override { return std::nullopt; }
};

struct CaptureTask : ::testing::Test {
  NoImages ci;
  double quality = 0.55;
  FileHandle out{-1};
  OutputLock lock;
  // Declared after ci, quality, out and lock, because the sink keeps references to all four.
  Sink sink{ci, quality, out, lock};
  Script script;
  std::unique_ptr<Stream> stream;

  std::optional<Failure> run(std::int64_t width = 1280, std::int64_t fps = 10) {
    // The service is new on each call but the script is shared, so row loops reset script and
    // stream themselves before each run.
    ScriptedCaptureService service(script);
    return runCaptureTask(service, width, fps, sink, stream);
  }
};

TEST_F(CaptureTask, StartsTheStreamOnTheMainDisplayWithTheConfiguredFrames) {
  // The main display is listed second, so picking simply the first listed display would choose ID
  // 7 and fail the filter check.
  script.displays = {{7, 1728, 1117}, {3, 1920, 1080}};
  script.mainDisplayID = 3;
  // A width of 1920 on a 1920 x 1080 display gives 1920 * 1080 / 1920 = 1080, the display's own
  // height.
  auto failure = run(1920, 30);
  ASSERT_FALSE(failure) << failure->line();

  // Exactly one listing, with the same two flags runCaptureTask passes.
  EXPECT_EQ(script.listings, (std::vector<std::pair<bool, bool>>{{false, true}}));
  ASSERT_TRUE(script.filter);
  EXPECT_EQ(script.filter->display.displayID, 3u);
  EXPECT_TRUE(script.filter->excludedWindows.empty());
  ASSERT_TRUE(script.configuration);
  const StreamConfiguration& config = *script.configuration;
  EXPECT_EQ(config.width, 1920);
  EXPECT_EQ(config.height, 1080);
  // A rate of 30 becomes an interval of 1/30 second.
  EXPECT_EQ(config.minimumFrameInterval.value, 1);
  EXPECT_EQ(config.minimumFrameInterval.timescale, 30);
  EXPECT_EQ(config.queueDepth, 3);
  EXPECT_TRUE(config.showsCursor);
  EXPECT_EQ(config.pixelFormat, 0x42475241u);  // 'BGRA'
  EXPECT_EQ(script.delegate, &sink);
  EXPECT_EQ(script.output, &sink);
  EXPECT_EQ(script.outputType, StreamOutputType::screen);
  ASSERT_TRUE(script.queue);
  EXPECT_EQ(script.queue->label(), "frames");
  EXPECT_EQ(script.starts, 1);
  EXPECT_TRUE(stream);
}

TEST_F(CaptureTask, ChoosesTheMainDisplayElseTheFirstListed) {
  struct Row {
    const char* name;
    std::vector<Display> displays;
    std::uint32_t mainID;
    std::uint32_t chosen;
  };
  const Row rows[] = {
      {"main listed first", {{1, 800, 600}, {2, 1024, 768}}, 1, 1},
      {"main listed second", {{1, 800, 600}, {2, 1024, 768}}, 2, 2},
      {"none matching", {{5, 800, 600}, {6, 1024, 768}}, 9, 5},
      {"no main display at all", {{5, 800, 600}}, 0, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Display* chosen = chooseDisplay(row.displays, row.mainID);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->displayID, row.chosen);
  }
}

TEST_F(CaptureTask, NoDisplayEndsStartUp) {
  // No displays are scripted, so there is nothing for the main display ID to match and no first
  // display to fall back on.
  script.mainDisplayID = 1;
  auto failure = run();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->status, 1);
  EXPECT_EQ(failure->line(), "no display\n");
  // Start-up fails before configuring, so the service never received a configuration.
  EXPECT_FALSE(script.configuration);
  EXPECT_FALSE(stream);
}

TEST_F(CaptureTask, PlatformErrorsEndStartUpWithTheirDescription) {
  struct Row {
    const char* name;
    void (*arrange)(Script&);
    int startsExpected;
  };
  const Row rows[] = {
      {"listing", [](Script& s) { s.listingError = CaptureError{"The user declined"}; }, 0},
      {"adding the output", [](Script& s) { s.addOutputError = CaptureError{"The user declined"}; }, 0},
      {"starting", [](Script& s) { s.startError = CaptureError{"The user declined"}; }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from a fresh script and an empty stream slot, since all rows share one
    // fixture.
    script = Script{};
    stream.reset();
    script.displays = {{1, 800, 600}};
    row.arrange(script);
    auto failure = run();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, 1);
    EXPECT_EQ(failure->line(), "capture failed: The user declined\n");
    // Only the starting row reaches startCapture. A start count of 0 shows that the listing or
    // adding failure stopped the task before it.
    EXPECT_EQ(script.starts, row.startsExpected);
    EXPECT_FALSE(stream);
  }
}

TEST(Configuration, HeightFollowsTheDisplaysAspectTruncated) {
  struct Row {
    std::int64_t width;
    Display display;
    std::int64_t height;
  };
  // 640 * 1117 / 1728 = 413.70 truncates to 413, and 1000 on 3 x 1 gives 333.33, which truncates
  // to 333. 3840 on 1920 x 1080 shows that a width beyond the display's is scaled up, not refused.
  const Row rows[] = {
      {640, {1, 1728, 1117}, 413},  // 413.70...
      {1920, {1, 1920, 1080}, 1080}, {1280, {1, 1920, 1080}, 720}, {1000, {1, 3, 1}, 333},
      {2, {1, 1920, 1080}, 1},       {1, {1, 1920, 1080}, 0},  // left to the capture service to refuse
      {3840, {1, 1920, 1080}, 2160},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + " on " + std::to_string(row.display.width) + "x" +
                 std::to_string(row.display.height));
    auto made = makeConfiguration(row.width, 10, row.display);
    ASSERT_TRUE(std::holds_alternative<StreamConfiguration>(made)) << std::get<std::string>(made);
    EXPECT_EQ(std::get<StreamConfiguration>(made).height, row.height);
  }
}

TEST_F(CaptureTask, RefusesSizesAndRatesTheStreamCannotExpress) {
  struct Row {
    const char* name;
    std::int64_t width;
    std::int64_t fps;
    Display display;
    const char* line;
  };
  // Every row is refused inside makeConfiguration, before makeStream. 640 * 600 / 0 is infinite.
  // INT64_MAX * 2 / 1 is about 1.8e19, which is at or above 2^63.
  const Row rows[] = {
      {"zero width", 0, 10, {1, 800, 600}, "capture failed: the frame width must be at least 1 pixel, not 0\n"},
      {"negative width",
       -640,
       10,
       {1, 800, 600},
       "capture failed: the frame width must be at least 1 pixel, not -640\n"},
      {"zero rate",
       640,
       0,
       {1, 800, 600},
       "capture failed: the frame rate must be between 1 and 2147483647 frames per second, not 0\n"},
      {"rate beyond 32 bits",
       640,
       2147483648,
       {1, 800, 600},
       "capture failed: the frame rate must be between 1 and 2147483647 frames per second, not 2147483648\n"},
      {"display without width",
       640,
       10,
       {1, 0, 600},
       "capture failed: a display of 0 x 600 has no frame height for width 640\n"},
      {"height beyond 64 bits",
       INT64_MAX,
       10,
       {1, 1, 2},
       "capture failed: a display of 1 x 2 has no frame height for width 9223372036854775807\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script = Script{};
    stream.reset();
    script.displays = {row.display};
    auto failure = run(row.width, row.fps);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, 1);
    EXPECT_EQ(failure->line(), row.line);
    // No configuration ever reached the service.
    EXPECT_FALSE(script.configuration);
  }
}

TEST(Configuration, LargestRateAndLargestHeightStillFit) {
  // The largest int32 rate is still accepted. A width of 4 on a 4 x 3 display gives a height of
  // exactly 3.
  auto made = makeConfiguration(4, 2147483647, Display{1, 4, 3});
  ASSERT_TRUE(std::holds_alternative<StreamConfiguration>(made));
  EXPECT_EQ(std::get<StreamConfiguration>(made).minimumFrameInterval.timescale, 2147483647);
  EXPECT_EQ(std::get<StreamConfiguration>(made).height, 3);
}

}  // namespace
