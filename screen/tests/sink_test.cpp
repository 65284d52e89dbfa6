/*
 * Tests the sink that receives capture samples, encodes screen frames to JPEG through an
 * ImageContext and writes each one to an output handle as a record: a four-byte big-endian length
 * followed by the JPEG bytes. Scripted samples and a scripted encoder decide what each call sees,
 * and an in-memory file or a pipe catches what gets written. The record writer is also tested on
 * its own against pipes that are too small, grow, or are non-blocking. Stop reports and failed
 * writes end the process with status 2 and a single line on standard error, so those cases run as
 * death tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "sink.hpp"

using namespace veyra::screen;
using namespace std::chrono_literals;

namespace {

// By default it describes a valid sample that holds an image and has no attachments; each table
// row turns off only what it is testing.
struct ScriptedSample final : SampleBuffer {
  bool valid = true;
  std::optional<PixelBuffer> image = PixelBuffer{nullptr, 4, 2, 16, kPixelFormat32BGRA};
  std::optional<std::vector<AttachmentDictionary>> attachments;

  bool isValid() const override { return valid; }
  // Points into the optional, or is null once a row has reset it.
  const PixelBuffer* imageBuffer() const override { return image ? &*image : nullptr; }
  const std::vector<AttachmentDictionary>* sampleAttachments() const override {
    return attachments ? &*attachments : nullptr;
  }
};

// Hands out `jpeg` as the encoding of every frame, or fails when it is empty,
// and remembers the qualities it was asked for.
struct ScriptedImageContext final : ImageContext {
  // Four bytes, so a recorded frame is exactly 0, 0, 0, 4 followed by these.
  std::vector<std::uint8_t> jpeg{0xff, 0xd8, 0xff, 0xd9};
  std::vector<double> qualities;
  // The span points into `jpeg`, so it stays valid only until a test changes `jpeg` again.
  std::optional<std::span<const std::uint8_t>> encodeJpeg(const PixelBuffer&, double quality) override {
    qualities.push_back(quality);
    if (jpeg.empty()) return std::nullopt;
    return std::span<const std::uint8_t>(jpeg);
  }
};

// Standard output stand-in: an anonymous in-memory file.
struct MemoryFile {
  // A real descriptor, so the sink writes with the same calls it would use on standard output.
  int fd = memfd_create("out", 0);
  ~MemoryFile() { close(fd); }
  std::vector<std::uint8_t> bytes() const {
    // Seeking to the end gives the size but leaves the offset there; later writes still land at
    // the end, and pread reads from offset 0 without moving the offset.
    std::vector<std::uint8_t> all(std::size_t(lseek(fd, 0, SEEK_END)));
    EXPECT_EQ(pread(fd, all.data(), all.size(), 0), ssize_t(all.size()));
    return all;
  }
};

// The sink is declared last so that the encoder, quality, output and lock it is built from already
// exist; the quality test changes `quality` after construction and still expects the new value, so
// the sink reads it on each frame.
struct SinkTest : ::testing::Test {
  ScriptedImageContext ci;
  double quality = 0.55;
  MemoryFile file;
  FileHandle out{file.fd};
  OutputLock lock;
  Sink sink{ci, quality, out, lock};
};

// A one-entry attachment dictionary that holds a status value under the frame-status key.
AttachmentDictionary statusOf(AttachmentValue value) { return {{std::string(SCStreamFrameInfoStatus), value}}; }

TEST_F(SinkTest, OnlyCompleteAndStartedScreenFramesBecomeRecords) {
  using Attachments = std::optional<std::vector<AttachmentDictionary>>;
  struct Row {
    const char* name;
    StreamOutputType type;
    bool valid;
    bool hasImage;
    Attachments attachments;
    bool encodes;
    bool recorded;
  };
  // Has a key, but not the status key.
  const AttachmentDictionary noStatus{{"SCStreamFrameInfoDisplayTime", std::int64_t(12345)}};
  // Statuses 0 and 4 encode, while 1, 2, 5 and -1 do not; a frame with no attachments, an empty
  // list, a status that is not an integer, or a status only in the second dictionary is still
  // recorded. The "empty first dictionary" row, for example, carries status 1 in its second entry
  // and is still written, so only the first dictionary counts.
  const Row rows[] = {
      {"complete frame", StreamOutputType::screen, true, true, std::vector{statusOf(std::int64_t(0))}, true, true},
      {"audio sample", StreamOutputType::audio, true, true, std::vector{statusOf(std::int64_t(0))}, false, false},
      {"invalid sample", StreamOutputType::screen, false, true, std::nullopt, false, false},
      {"no image", StreamOutputType::screen, true, false, std::nullopt, false, false},
      {"idle frame", StreamOutputType::screen, true, true, std::vector{statusOf(std::int64_t(1))}, false, false},
      {"started frame", StreamOutputType::screen, true, true, std::vector{statusOf(std::int64_t(4))}, true, true},
      {"started without image", StreamOutputType::screen, true, false, std::vector{statusOf(std::int64_t(4))}, false,
       false},
      {"stopped frame", StreamOutputType::screen, true, true, std::vector{statusOf(std::int64_t(5))}, false, false},
      {"blank frame", StreamOutputType::screen, true, true, std::vector{statusOf(std::int64_t(2))}, false, false},
      {"negative status", StreamOutputType::screen, true, true, std::vector{statusOf(std::int64_t(-1))}, false, false},
      {"no attachments", StreamOutputType::screen, true, true, std::nullopt, true, true},
      {"empty attachments", StreamOutputType::screen, true, true, std::vector<AttachmentDictionary>{}, true, true},
      {"empty first dictionary", StreamOutputType::screen, true, true,
       std::vector{AttachmentDictionary{}, statusOf(std::int64_t(1))}, true, true},
      {"no status entry", StreamOutputType::screen, true, true, std::vector{noStatus}, true, true},
      {"status as text", StreamOutputType::screen, true, true, std::vector{statusOf(std::string("idle"))}, true, true},
      {"status as fraction", StreamOutputType::screen, true, true, std::vector{statusOf(1.0)}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Truncating and rewinding the file before each row makes the comparison see only that row's
    // bytes.
    ASSERT_EQ(ftruncate(file.fd, 0), 0);
    ASSERT_EQ(lseek(file.fd, 0, SEEK_SET), 0);
    ci.qualities.clear();
    ScriptedSample sample;
    sample.valid = row.valid;
    if (!row.hasImage) sample.image.reset();
    sample.attachments = row.attachments;

    sink.didOutputSampleBuffer(sample, row.type);

    EXPECT_EQ(ci.qualities.size(), row.encodes ? 1u : 0u);
    // A recorded frame is the length 4 as four big-endian bytes, then the four encoded bytes.
    const auto expected =
        row.recorded ? std::vector<std::uint8_t>{0, 0, 0, 4, 0xff, 0xd8, 0xff, 0xd9} : std::vector<std::uint8_t>{};
    EXPECT_EQ(file.bytes(), expected);
  }
}

TEST_F(SinkTest, AFrameThatFailsToEncodeIsDroppedAndTheNextOneGoesOut) {
  ScriptedSample sample;
  // An empty `jpeg` makes the scripted encoder return nothing, so this frame fails to encode.
  ci.jpeg.clear();
  sink.didOutputSampleBuffer(sample, StreamOutputType::screen);
  EXPECT_TRUE(file.bytes().empty());
  ci.jpeg = {1, 2, 3};
  // The earlier failure did not stop the sink: this frame is written as 0, 0, 0, 3 followed by its
  // three bytes.
  sink.didOutputSampleBuffer(sample, StreamOutputType::screen);
  EXPECT_EQ(file.bytes(), (std::vector<std::uint8_t>{0, 0, 0, 3, 1, 2, 3}));
}

TEST_F(SinkTest, QualityReachesTheEncoderUnchanged) {
  ScriptedSample sample;
  // Values outside 0..1 and infinity are expected to reach the encoder unclamped.
  const double qualities[] = {0.55, 0.0, 1.0, -3.0, 7.5, INFINITY};
  for (double q : qualities) {
    quality = q;
    sink.didOutputSampleBuffer(sample, StreamOutputType::screen);
  }
  // NaN is checked on its own, because NaN never compares equal and EXPECT_EQ could not match it.
  quality = NAN;
  sink.didOutputSampleBuffer(sample, StreamOutputType::screen);
  ASSERT_EQ(ci.qualities.size(), std::size(qualities) + 1);
  for (std::size_t i = 0; i < std::size(qualities); ++i) EXPECT_EQ(ci.qualities[i], qualities[i]);
  EXPECT_TRUE(std::isnan(ci.qualities.back()));
}

TEST_F(SinkTest, RecordIsTheBigEndianLengthThenTheJpeg) {
  // 70000 is 0x00011170, which needs three length bytes; the i * 7 pattern wraps around, so a
  // shifted or reordered byte shows.
  ci.jpeg.resize(70000);
  for (std::size_t i = 0; i < ci.jpeg.size(); ++i) ci.jpeg[i] = std::uint8_t(i * 7);
  ScriptedSample sample;
  sink.didOutputSampleBuffer(sample, StreamOutputType::screen);
  sink.didOutputSampleBuffer(sample, StreamOutputType::screen);
  const auto bytes = file.bytes();
  ASSERT_EQ(bytes.size(), 2 * (4 + 70000u));
  // The second record starts at 4 + 70000 = 70004.
  for (std::size_t record : {0u, 70004u}) {
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + record, bytes.begin() + record + 4),
              (std::vector<std::uint8_t>{0x00, 0x01, 0x11, 0x70}));
    EXPECT_TRUE(std::equal(ci.jpeg.begin(), ci.jpeg.end(), bytes.begin() + record + 4));
  }
}

TEST(RecordLength, MostSignificantByteFirst) {
  struct Row {
    std::uint32_t length;
    std::array<std::uint8_t, 4> bytes;
  };
  // For example, 256 is 0x00000100, giving 0, 0, 1, 0, and 0xffffffff is the largest length the
  // field holds.
  const Row rows[] = {
      {70000, {0x00, 0x01, 0x11, 0x70}},
      {255, {0, 0, 0, 0xff}},
      {256, {0, 0, 1, 0}},
      {0xffffffff, {0xff, 0xff, 0xff, 0xff}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    EXPECT_EQ(recordLength(row.length), row.bytes);
  }
}

TEST(RecordOutput, AJpegBeyondTheLengthFieldIsRefusedWithoutWriting) {
  MemoryFile file;
  OutputLock lock;
  // Never read: the size alone refuses it.
  const std::span<const std::uint8_t> huge(reinterpret_cast<const std::uint8_t*>(&file), std::size_t(1) << 32);
  EXPECT_EQ(writeRecord(FileHandle(file.fd), lock, huge).outcome, RecordOutcome::tooLarge);
  EXPECT_TRUE(file.bytes().empty());
}

TEST(RecordOutput, APartialWriteIsCarriedOnUntilTheWholeRecordIsOut) {
  // A pipe takes a record larger than it may grow to in many partial
  // writes while the reader keeps up.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Larger than kMaxPipeBytes, so even a pipe at its largest size cannot take the record in one
  // write.
  std::vector<std::uint8_t> jpeg(kMaxPipeBytes + 300000);
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = std::uint8_t(i % 251);
  std::vector<std::uint8_t> received;
  // Reads 1000 bytes at a time until end of file, which comes only once the write end is closed
  // below.
  std::thread reader([&] {
    std::uint8_t chunk[1000];
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;)
      received.insert(received.end(), chunk, chunk + got);
  });
  OutputLock lock;
  EXPECT_EQ(writeRecord(FileHandle(ends[1]), lock, jpeg).outcome, RecordOutcome::written);
  // Closing the write end gives the reader end of file, so the join can return.
  close(ends[1]);
  reader.join();
  close(ends[0]);
  ASSERT_EQ(received.size(), 4 + jpeg.size());
  EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), received.begin() + 4));
}

TEST(RecordOutput, ThePipeGrowsToTakeARecordInOneWriteAndNeverShrinks) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Linux reports the pipe's current capacity in bytes.
  const int before = fcntl(ends[1], F_GETPIPE_SZ);
  ASSERT_GT(before, 0);
  // Nobody reads until both records are out. Should a write have to wait
  // for the reader, the test would wait with it: a reader comes after a
  // few seconds then and takes everything, and the checks below fail.
  std::promise<void> allOut;
  std::thread lateReader([&ends, out = allOut.get_future()] {
    if (out.wait_for(5s) == std::future_status::ready) return;
    std::uint8_t chunk[4096];
    while (read(ends[0], chunk, sizeof chunk) > 0) {}
  });
  const std::vector<std::uint8_t> small(100, 7);
  // Three times the current capacity, so this record fits in one write only if the pipe grows.
  std::vector<std::uint8_t> large(std::size_t(before) * 3);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = std::uint8_t(i % 251);
  OutputLock lock;
  EXPECT_EQ(writeRecord(FileHandle(ends[1]), lock, small).outcome, RecordOutcome::written);
  // A 104-byte record must not change the capacity.
  EXPECT_EQ(fcntl(ends[1], F_GETPIPE_SZ), before);
  EXPECT_EQ(writeRecord(FileHandle(ends[1]), lock, large).outcome, RecordOutcome::written);
  allOut.set_value();
  lateReader.join();
  // Two 4-byte headers and both payloads, 8 + 100 + 3 × before bytes, sat in the pipe at once with
  // no reader, so the capacity must have reached at least that.
  EXPECT_GE(fcntl(ends[1], F_GETPIPE_SZ), int(8 + small.size() + large.size()));
  close(ends[1]);
  // One byte larger than expected, so any extra data would raise `got` above the expected total.
  std::vector<std::uint8_t> received(8 + small.size() + large.size() + 1);
  std::size_t got = 0;
  for (ssize_t n; (n = read(ends[0], received.data() + got, received.size() - got)) > 0;) got += std::size_t(n);
  close(ends[0]);
  ASSERT_EQ(got, 8 + small.size() + large.size());
  EXPECT_TRUE(std::equal(small.begin(), small.end(), received.begin() + 4));
  EXPECT_TRUE(std::equal(large.begin(), large.end(), received.begin() + 8 + std::ptrdiff_t(small.size())));
}

TEST(RecordOutput, ANonBlockingOutputWaitsForItsReaderInsteadOfFailing) {
  // The pipe handed over non-blocking, a record larger than it can ever
  // grow to, and a reader that comes only once the pipe is full.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // With O_NONBLOCK set, a write to a full pipe returns EAGAIN instead of waiting; writeRecord
  // must still deliver the whole record.
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  std::vector<std::uint8_t> jpeg(kMaxPipeBytes * 3);
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = std::uint8_t(i % 251);
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    // Sleeps 300 ms so the pipe is full before any reading starts.
    std::this_thread::sleep_for(300ms);
    std::uint8_t chunk[1000];
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;)
      received.insert(received.end(), chunk, chunk + got);
  });
  OutputLock lock;
  const RecordResult result = writeRecord(FileHandle(ends[1]), lock, jpeg);
  close(ends[1]);
  reader.join();
  close(ends[0]);
  // On failure the errno saved in the result is printed as text.
  EXPECT_EQ(result.outcome, RecordOutcome::written) << std::strerror(result.error);
  ASSERT_EQ(received.size(), 4 + jpeg.size());
  EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), received.begin() + 4));
}

using SinkDeathTest = SinkTest;

TEST_F(SinkDeathTest, StopReportWritesOneLineAndEndsWithStatusTwo) {
  // The call runs in a child process, and its standard error must be exactly this one line.
  EXPECT_EXIT(sink.didStopWithError(CaptureError{"the display went away"}), ::testing::ExitedWithCode(2),
              "^stopped: the display went away\n$");
}

TEST_F(SinkDeathTest, AnOutputThatCannotBeWrittenEndsTheStream) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FileHandle readEnd(ends[0]);  // writing there fails with EBADF
  // Every write through the read end fails, so the first frame ends the process with that error's
  // text.
  Sink broken(ci, quality, readEnd, lock);
  ScriptedSample sample;
  EXPECT_EXIT(broken.didOutputSampleBuffer(sample, StreamOutputType::screen), ::testing::ExitedWithCode(2),
              "^stopped: writing a frame to standard output failed: Bad file descriptor\n$");
  close(ends[0]);
  close(ends[1]);
}

TEST_F(SinkDeathTest, AStopDuringAFrameEndsTheOutputOnARecordBoundary) {
  // Large records keep the frames queue in the middle of a write most of
  // the time, so a stop report that did not wait for the record would
  // leave a cut one behind.
  ci.jpeg.assign(8u << 20, 0x5a);
  // The frame thread loops forever and is detached; the child polls the file size every 10 ms, up
  // to 1000 times, then waits 5 ms more before the stop report ends the process.
  EXPECT_EXIT(
      {
        std::thread frames([&] {
          ScriptedSample sample;
          for (;;) sink.didOutputSampleBuffer(sample, StreamOutputType::screen);
        });
        frames.detach();
        // Stop once the output is under way, whatever the machine's speed.
        struct stat written{};
        for (int i = 0; i < 1000 && written.st_size == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          fstat(file.fd, &written);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sink.didStopWithError(CaptureError{"gone"});
      },
      ::testing::ExitedWithCode(2), "^stopped: gone\n$");

  const auto bytes = file.bytes();
  std::size_t at = 0;
  int records = 0;
  // Each header is read big-endian; every length must equal the JPEG size, and no record may run
  // past the end of the file.
  while (at + 4 <= bytes.size()) {
    const std::size_t length = std::size_t(bytes[at]) << 24 | std::size_t(bytes[at + 1]) << 16 |
                               std::size_t(bytes[at + 2]) << 8 | bytes[at + 3];
    ASSERT_EQ(length, ci.jpeg.size()) << "record " << records;
    ASSERT_LE(at + 4 + length, bytes.size()) << "record " << records << " was cut";
    at += 4 + length;
    ++records;
  }
  // Nothing, not even part of a header, may follow the last whole record.
  EXPECT_EQ(at, bytes.size());
  EXPECT_GT(records, 0);
}

}  // namespace
