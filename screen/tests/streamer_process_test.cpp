// veyra-screen itself, run as the main application runs it, against a
// virtual display started for each test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "test_support.hpp"

using namespace veyra::screen_test;

namespace {

std::string show(const std::array<int, 3>& p) {
  return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ")";
}

struct Streamer {
  explicit Streamer(const std::vector<std::string>& args, const std::string& display)
      : process(VEYRA_SCREEN_PROGRAM, args, environmentWithDisplay(display)) {}
  Child process;
};

TEST(StreamerProcess, RecordsShowTheDisplayAtTheRequestedSizeUntilInputCloses) {
  struct Row {
    std::vector<std::string> args;
    int width;
    int height;
  };
  const Row rows[] = {
      {{}, 1280, 960},                  // defaults: scaled up
      {{"320", "5", "0.9"}, 320, 240},  // scaled down
      {{"640", "20"}, 640, 480},        // the display's own size: grabbed as it is
  };
  VirtualDisplay display(640, 480);
  ScratchFolder scratch;
  for (const Row& row : rows) {
    SCOPED_TRACE("width " + std::to_string(row.width));
    display.paint({"halves", "ff0000", "0000ff"});
    Streamer streamer(row.args, display.name());

    std::optional<std::vector<std::uint8_t>> first;
    ASSERT_TRUE(readsRecord(streamer.process, first, "the first frame"));
    auto picture = decodeJpeg(*first, scratch);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, row.width);
    EXPECT_EQ(picture->height, row.height);
    // Quarter points, away from the cursor in the middle.
    const int left = row.width / 4, right = row.width * 3 / 4, middle = row.height / 4;
    EXPECT_TRUE(near(picture->at(left, middle), 0xff0000)) << show(picture->at(left, middle));
    EXPECT_TRUE(near(picture->at(right, middle), 0x0000ff)) << show(picture->at(right, middle));

    // A change on the display comes out as the next record.
    display.paint({"halves", "00ff00", "ffffff"});
    std::optional<Picture> changed;
    for (int tries = 0; tries < 3 && !(changed && near(changed->at(left, middle), 0x00ff00)); ++tries) {
      std::optional<std::vector<std::uint8_t>> next;
      ASSERT_TRUE(readsRecord(streamer.process, next, "a frame showing the display's change"));
      changed = decodeJpeg(*next, scratch);
      ASSERT_TRUE(changed);
    }
    EXPECT_TRUE(near(changed->at(left, middle), 0x00ff00)) << show(changed->at(left, middle));
    EXPECT_TRUE(near(changed->at(right, middle), 0xffffff)) << show(changed->at(right, middle));

    streamer.process.closeInput();
    auto exit = streamer.process.wait();
    ASSERT_TRUE(exit) << "still running after its input closed";
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(streamer.process.readAllErrors(), "");
  }
}

TEST(StreamerProcess, TheCursorIsDrawnIntoTheFrames) {
  VirtualDisplay display(640, 480);
  ScratchFolder scratch;
  display.paint({"halves", "ff0000", "ff0000"});
  Streamer streamer({"640"}, display.name());
  std::optional<std::vector<std::uint8_t>> record;
  ASSERT_TRUE(readsRecord(streamer.process, record, "the first frame"));
  auto picture = decodeJpeg(*record, scratch);
  ASSERT_TRUE(picture);
  // The server starts with its cursor in the middle of the screen.
  int notRed = 0;
  for (int y = 230; y < 250; ++y)
    for (int x = 310; x < 330; ++x) notRed += !near(picture->at(x, y), 0xff0000, 40);
  EXPECT_GT(notRed, 10);
  EXPECT_TRUE(near(picture->at(100, 100), 0xff0000));
}

// "-h" or "--help" alone prints the usage without touching any display; with
// more after it, it is a width not in its form and the streamer starts as
// usual (here without a display, so it fails as it would with any width).
TEST(StreamerProcess, AHelpOptionAloneAnswersTheUsage) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;
  } cases[] = {
      {{"--help"}, 0, "usage: veyra-screen [WIDTH [FPS [QUALITY]]]", ""},
      {{"-h"}, 0, "usage: veyra-screen [WIDTH [FPS [QUALITY]]]", ""},
      {{"--help", "10"}, 1, "", "capture failed: cannot reach an X server: DISPLAY is not set\n"},
      {{"1280", "-h"}, 1, "", "capture failed: cannot reach an X server: DISPLAY is not set\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Streamer streamer(c.args, "");
    const auto exit = streamer.process.wait();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, c.status);
    const auto out = streamer.process.readAllOutput();
    EXPECT_EQ(std::string(out.begin(), out.begin() + std::min(out.size(), c.out.size())), c.out);
    EXPECT_EQ(out.empty(), c.out.empty());
    EXPECT_EQ(streamer.process.readAllErrors(), c.err);
  }
}

TEST(StreamerProcess, WithoutAReachableDisplayStartUpFails) {
  // A display whose port is taken but where nobody listens: connections
  // are refused for as long as the socket stays bound, and no other
  // test's server can take the number meanwhile.
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_GT(ntohs(address.sin_port), 6000);
  const std::string gone = "127.0.0.1:" + std::to_string(ntohs(address.sin_port) - 6000);
  struct Row {
    std::string display;
    std::string line;
  };
  const Row rows[] = {
      {"", "capture failed: cannot reach an X server: DISPLAY is not set\n"},
      {gone,
       "capture failed: cannot reach the X server at DISPLAY=\"" + gone + "\": the X server could not be reached\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.display);
    Streamer streamer({}, row.display);
    auto exit = streamer.process.wait();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 1);
    EXPECT_EQ(streamer.process.readAllErrors(), row.line);
    EXPECT_TRUE(streamer.process.readAllOutput().empty());
  }
  close(taken);
}

TEST(StreamerProcess, LosingTheXServerWhileCapturingStopsWithStatusTwo) {
  VirtualDisplay display(320, 240);
  Streamer streamer({"320", "30"}, display.name());
  std::optional<std::vector<std::uint8_t>> first;
  ASSERT_TRUE(readsRecord(streamer.process, first, "the first frame"));
  display.kill();
  auto exit = streamer.process.wait();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 2);
  EXPECT_EQ(streamer.process.readAllErrors(), "stopped: the connection to the X server was lost\n");
  // Whatever followed the first record is whole records only.
  const auto rest = streamer.process.readAllOutput();
  std::size_t at = 0;
  while (at + 4 <= rest.size())
    at += 4 + (std::size_t(rest[at]) << 24 | std::size_t(rest[at + 1]) << 16 | std::size_t(rest[at + 2]) << 8 |
               rest[at + 3]);
  EXPECT_EQ(at, rest.size());
}

TEST(StreamerProcess, LosingTheXServerWhileTheReaderPausesStillStopsWithStatusTwo) {
  // With nobody reading, the frames queue blocks writing a record into the
  // full pipe and the capture waits for a free frame slot; the lost server
  // must still end the program, after at most the stop report's wait for
  // the record being written.
  VirtualDisplay display(640, 480);
  Child painter(VEYRA_PAINT_DISPLAY, {"busy"}, environmentWithDisplay(display.name()));
  Streamer streamer({"640", "100"}, display.name());
  std::optional<std::vector<std::uint8_t>> first;
  ASSERT_TRUE(readsRecord(streamer.process, first, "the first frame"));
  std::this_thread::sleep_for(1s);
  display.kill();
  auto exit = streamer.process.wait(8s);
  ASSERT_TRUE(exit) << "no stop report while the reader pauses";
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 2);
  EXPECT_EQ(streamer.process.readAllErrors(), "stopped: the connection to the X server was lost\n");
}

TEST(StreamerProcess, AStandardStreamClosedAtStartIsNotTakenByTheXConnection) {
  // Each stream closed on its own. The X connection would otherwise get the
  // lowest free descriptor: frames written into it as protocol bytes, the
  // input watcher reading the server's replies, the failure line sent to
  // the server.
  struct Row {
    const char* name;
    int closed;
    bool loseServer;  // after the first record
    int code;
    std::string line;
  };
  const Row rows[] = {
      {"standard input", 0, false, 0, ""},
      {"standard output", 1, false, 2, "stopped: writing a frame to standard output failed: Bad file descriptor\n"},
      {"standard error", 2, true, 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualDisplay display(320, 240);
    Child streamer(VEYRA_SCREEN_PROGRAM, {"320", "30"}, environmentWithDisplay(display.name()), {row.closed});
    if (row.loseServer) {
      std::optional<std::vector<std::uint8_t>> first;
      ASSERT_TRUE(readsRecord(streamer, first, "the first frame"));
      display.kill();
    }
    auto exit = streamer.wait();
    EXPECT_TRUE(exit) << "still running";
    if (!exit) continue;
    EXPECT_TRUE(exit->exited) << "signal " << exit->code;
    EXPECT_EQ(exit->code, row.code);
    if (row.closed != 2) {
      EXPECT_EQ(streamer.readAllErrors(), row.line);
    }
  }
}

TEST(StreamerProcess, ClosingInputBeforeCaptureStartsEndsWithStatusZero) {
  // A frozen server accepts the connection but never answers, so the
  // capture task stays in its listing.
  VirtualDisplay display(320, 240);
  display.freeze();
  Streamer streamer({}, display.name());
  std::this_thread::sleep_for(200ms);
  streamer.process.closeInput();
  auto exit = streamer.process.wait();
  display.thaw();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  EXPECT_TRUE(streamer.process.readAllOutput(1s).empty());
  EXPECT_EQ(streamer.process.readAllErrors(1s), "");
}

TEST(StreamerProcess, AReaderThatClosesItsEndEndsTheStreamer) {
  VirtualDisplay display(320, 240);
  Child painter(VEYRA_PAINT_DISPLAY, {"busy"}, environmentWithDisplay(display.name()));
  Streamer streamer({"320", "30"}, display.name());
  std::optional<std::vector<std::uint8_t>> first;
  ASSERT_TRUE(readsRecord(streamer.process, first, "the first frame"));
  streamer.process.closeOutput();
  auto exit = streamer.process.wait();
  ASSERT_TRUE(exit) << "still running with nobody reading";
  EXPECT_FALSE(exit->exited);
  EXPECT_EQ(exit->code, SIGPIPE);
}

}  // namespace

// A parent may hand over its pipes non-blocking (or a terminal be left so):
// the streamer still waits for its input to end and for its reader to take
// the frames, as on any pipe, rather than taking "try again" for the end of
// input or for a failed write.
TEST(StreamerProcess, NonBlockingStandardStreamsAreWaitedOnAsAnyOther) {
  struct Row {
    const char* name;
    int stream;
    std::chrono::milliseconds pause;  // nobody reads for this long after the first frame
  };
  const Row rows[] = {
      {"standard input", 0, 1s},
      // Long enough for a busy display to fill the pipe many times over.
      {"standard output", 1, 3s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualDisplay display(640, 480);
    Child painter(VEYRA_PAINT_DISPLAY, {"busy"}, environmentWithDisplay(display.name()));
    Child streamer(VEYRA_SCREEN_PROGRAM, {"640", "30"}, environmentWithDisplay(display.name()), {}, {row.stream});
    std::optional<std::vector<std::uint8_t>> record;
    ASSERT_TRUE(readsRecord(streamer, record, "the first frame"));
    std::this_thread::sleep_for(row.pause);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(readsRecord(streamer, record, "the frames after the pause"));
    streamer.closeInput();
    auto exit = streamer.wait();
    ASSERT_TRUE(exit) << "still running after its input closed";
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(streamer.readAllErrors(), "");
  }
}

// Records per second of a display that changes all the time, at three
// requested rates. The band is wide: this holds the pacing (a stream that
// ignores the rate, or keeps another one), not its precision, and must hold
// on a loaded machine, where the reader can be late by a good part of a
// second.
TEST(StreamerProcess, FramesArePacedAtTheRequestedRate) {
  VirtualDisplay display(320, 240);
  Child painter(VEYRA_PAINT_DISPLAY, {"busy"}, environmentWithDisplay(display.name()));
  for (int fps : {2, 5, 10}) {
    SCOPED_TRACE("fps " + std::to_string(fps));
    Streamer streamer({"320", std::to_string(fps)}, display.name());
    std::optional<std::vector<std::uint8_t>> record;
    ASSERT_TRUE(readsRecord(streamer.process, record, "the first frame"));
    const auto start = std::chrono::steady_clock::now();
    // About three seconds' worth.
    const int counted = 3 * fps;
    for (int i = 0; i < counted; ++i)
      ASSERT_TRUE(readsRecord(streamer.process, record, "frame " + std::to_string(i + 2) + " of a busy display"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = counted / seconds;
    EXPECT_GE(rate, fps * 0.5) << counted << " frames in " << seconds << " s";
    EXPECT_LE(rate, fps * 2.0) << counted << " frames in " << seconds << " s";
  }
}

// The quality on the command line reaches the encoder: the same still
// picture at 0.1 and at 0.95.
TEST(StreamerProcess, TheQualityArgumentSetsTheJpegQuality) {
  VirtualDisplay display(640, 480);
  display.paint({"still", "0"});
  std::size_t sizes[2] = {};
  const char* qualities[2] = {"0.1", "0.95"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(qualities[i]);
    Streamer streamer({"640", "10", qualities[i]}, display.name());
    std::optional<std::vector<std::uint8_t>> record;
    ASSERT_TRUE(readsRecord(streamer.process, record, "the first frame"));
    sizes[i] = record->size();
  }
  EXPECT_GT(sizes[1], sizes[0] * 3) << "quality 0.1: " << sizes[0] << " bytes, 0.95: " << sizes[1] << " bytes";
}
