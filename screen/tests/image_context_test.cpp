/*
 * Tests the libjpeg image context: how a lossy quality between 0 and 1 becomes the encoder's 1 to
 * 100 scale, and that BGRA frames encode into JPEGs another decoder reads back. A frame comes
 * either as rows in memory or through a FrameRows source that hands out strips. The two paths must
 * give the same bytes, the strips must be asked for top down, and a failing strip must drop only
 * its own frame. Frames that cannot be read must be refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "image_context_libjpeg.hpp"
#include "test_support.hpp"

using namespace veyra::screen;
using namespace veyra::screen_test;

namespace {

TEST(JpegQuality, LossyQualityMapsOntoTheEncodersScaleAndIsBounded) {
  struct Row {
    double quality;
    int expected;
  };
  // The rows show quality times 100 rounded to nearest and held to 1..100: 0.994 gives 99.4 and so
  // 99, 0.996 gives 100, and 0.004 rounds to 0 and is raised to 1. NaN goes to the low end.
  const Row rows[] = {
      {0.55, 55}, {0.0, 1},   {1.0, 100}, {0.004, 1},      {0.994, 99},    {0.996, 100},
      {-3.0, 1},  {7.0, 100}, {NAN, 1},   {INFINITY, 100}, {-INFINITY, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quality);
    EXPECT_EQ(jpegQuality(row.quality), row.expected);
  }
}

// A BGRA frame: blue on the left, red on the right, rows `padding` bytes
// longer than the pixels, and the fourth byte left at zero as X leaves it.
struct Frame {
  // Rows are width * 4 + padding bytes long, so a 64-byte padding makes the encoder step by
  // bytesPerRow rather than by the width.
  Frame(int width, int height, int padding) : bytes(std::size_t(width * 4 + padding) * height) {
    pixels = PixelBuffer{bytes.data(), width, height, width * 4 + padding, kPixelFormat32BGRA};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        std::uint8_t* p = bytes.data() + std::size_t(y) * pixels.bytesPerRow + x * 4;
        // Byte 0 is blue and byte 2 red in BGRA; for width 96, x 0..47 is blue, so x 10 reads back
        // as 0x0000ff and x 85 as 0xff0000.
        p[x < width / 2 ? 0 : 2] = 255;
      }
  }
  std::vector<std::uint8_t> bytes;
  PixelBuffer pixels;
};

TEST(JpegContext, EncodesBgraFramesThatAnotherDecoderReadsBack) {
  ScratchFolder scratch;
  auto ci = makeImageContext();
  ASSERT_TRUE(ci);
  for (int padding : {0, 64}) {
    SCOPED_TRACE(padding);
    Frame frame(96, 40, padding);
    auto jpeg = ci->encodeJpeg(frame.pixels, 0.9);
    ASSERT_TRUE(jpeg);
    auto picture = decodeJpeg({jpeg->begin(), jpeg->end()}, scratch);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 96);
    EXPECT_EQ(picture->height, 40);
    // JPEG is lossy, so colours are checked away from the middle edge and not for exact equality.
    EXPECT_TRUE(near(picture->at(10, 20), 0x0000ff));
    EXPECT_TRUE(near(picture->at(85, 20), 0xff0000));
  }
}

TEST(JpegContext, HigherQualityGivesLargerImages) {
  Frame frame(128, 128, 0);
  // Busy bytes give the encoder detail that a low quality throws away; a flat picture would change
  // size little between qualities.
  for (std::size_t i = 0; i < frame.bytes.size(); ++i) frame.bytes[i] = std::uint8_t((i * 2654435761u) >> 13);
  auto ci = makeImageContext();
  auto low = ci->encodeJpeg(frame.pixels, 0.2);
  ASSERT_TRUE(low);
  const std::size_t lowSize = low->size();
  auto high = ci->encodeJpeg(frame.pixels, 0.95);
  ASSERT_TRUE(high);
  EXPECT_GT(high->size(), lowSize * 2);
}

TEST(JpegContext, RefusesFramesItCannotRead) {
  auto ci = makeImageContext();
  Frame frame(16, 16, 0);
  struct Row {
    const char* name;
    PixelBuffer pixels;
  };
  // Each row changes one field of a frame that is shown below to encode, so each refusal comes
  // from that one change.
  PixelBuffer base = frame.pixels;
  auto with = [&](auto change) {
    PixelBuffer p = base;
    change(p);
    return p;
  };
  const Row rows[] = {
      {"other pixel format", with([](PixelBuffer& p) { p.pixelFormat = fourCharCode("420v"); })},
      {"rows shorter than the pixels", with([](PixelBuffer& p) { p.bytesPerRow = 60; })},
      {"no pixels and no rows", with([](PixelBuffer& p) { p.baseAddress = nullptr; })},
      {"no width", with([](PixelBuffer& p) { p.width = 0; })},
      {"negative height", with([](PixelBuffer& p) { p.height = -16; })},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(ci->encodeJpeg(row.pixels, 0.55));
  }
  EXPECT_TRUE(ci->encodeJpeg(base, 0.55));
}

// Hands out a frame's rows a strip at a time, each copied into a buffer of
// just that strip (so that reading past it is caught), and checks that they
// are asked for from the top down; answers null from strip `failAt` on.
struct StripRows final : FrameRows {
  explicit StripRows(const PixelBuffer& frame, std::int64_t failAt = -1) : frame(frame), failAt(failAt) {}
  const std::uint8_t* rows(std::int64_t first, std::int64_t count, std::int64_t& bytesPerRow) override {
    EXPECT_EQ(first, next);
    // Only the last strip may be shorter than kStripRows.
    EXPECT_TRUE(count == kStripRows || first + count == frame.height) << first << " + " << count;
    // next is moved on before a failing strip returns null, so a test can see how far the encoder
    // got.
    next = first + count;
    if (first / kStripRows == failAt) return nullptr;
    // Strips are tightly packed whatever the frame's padding, so the encoder must use the row
    // length this call hands back.
    bytesPerRow = frame.width * 4;
    strip.assign(std::size_t(count * bytesPerRow), 0);
    for (std::int64_t y = 0; y < count; ++y)
      std::memcpy(strip.data() + y * bytesPerRow, frame.baseAddress + (first + y) * frame.bytesPerRow,
                  std::size_t(bytesPerRow));
    return strip.data();
  }
  PixelBuffer frame;
  std::int64_t failAt;
  std::int64_t next = 0;
  std::vector<std::uint8_t> strip;
};

// The frame marker's sampling factors of a baseline JPEG, "" when it has none.
std::string baselineSampling(std::span<const std::uint8_t> jpeg) {
  // Starts past the two-byte start-of-image marker. Each segment's big-endian length counts itself
  // but not its two marker bytes, hence the step of 2 + length.
  for (std::size_t at = 2; at + 4 <= jpeg.size();) {
    if (jpeg[at] != 0xff) return "";
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (marker == 0xc0 && at + 2 + length <= jpeg.size()) {
      std::string sampling;
      // In a baseline frame segment, at + 9 holds the component count, and each component takes 3
      // bytes from at + 10, with its sampling factors second. "22 11 11 " is the first component
      // sampled twice as finely both ways as the other two.
      for (int component = 0; component < jpeg[at + 9]; ++component) {
        char factors[8];
        std::snprintf(factors, sizeof factors, "%02x ", jpeg[at + 11 + component * 3]);
        sampling += factors;
      }
      return sampling;
    }
    // The scan follows 0xda, so no frame segment is looked for past it.
    if (marker == 0xda) return "";
    at += 2 + length;
  }
  return "";
}

TEST(JpegContext, AFrameReadAStripAtATimeEncodesAsTheSameFrameInMemory) {
  struct Size {
    int width, height, padding;
  };
  // Whole strips and blocks, and sizes that end in part of one.
  const Size sizes[] = {{96, 40, 0}, {33, 17, 64}, {1, 1, 0}, {1280, 720, 0}, {18, 30, 4}};
  auto ci = makeImageContext();
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    Frame frame(size.width, size.height, size.padding);
    for (std::size_t i = 0; i < frame.bytes.size(); ++i)
      frame.bytes[i] = std::uint8_t(((i * 2654435761u) >> 13) & 0x3f) + std::uint8_t(i % 97);
    auto inMemory = ci->encodeJpeg(frame.pixels, 0.55);
    ASSERT_TRUE(inMemory);
    // Copied, so that the comparison does not rest on the first result staying valid through the
    // second encode.
    const std::vector<std::uint8_t> expected(inMemory->begin(), inMemory->end());
    EXPECT_EQ(baselineSampling(expected), "22 11 11 ");

    StripRows strips(frame.pixels);
    // No base address and no row length: the encoder can only get pixels through rows().
    PixelBuffer made{nullptr, size.width, size.height, 0, kPixelFormat32BGRA};
    made.rows = &strips;
    auto stripped = ci->encodeJpeg(made, 0.55);
    ASSERT_TRUE(stripped);
    EXPECT_EQ(strips.next, size.height);
    EXPECT_TRUE(std::equal(stripped->begin(), stripped->end(), expected.begin(), expected.end()));
  }
}

TEST(JpegContext, AFrameWhoseRowsCannotBeHadIsDroppedAndTheNextEncodes) {
  ScratchFolder scratch;
  auto ci = makeImageContext();
  Frame frame(64, 48, 0);
  // Strip 1, the second, fails; next reaching 32 shows that this strip ended at row 32 and that
  // nothing after it was asked for.
  StripRows failing(frame.pixels, 1);
  PixelBuffer made{nullptr, 64, 48, 0, kPixelFormat32BGRA};
  made.rows = &failing;
  EXPECT_FALSE(ci->encodeJpeg(made, 0.55));
  EXPECT_EQ(failing.next, 32);  // no strip asked for after the one that failed

  // The same context must still encode a whole frame after the failed one.
  StripRows working(frame.pixels);
  made.rows = &working;
  auto jpeg = ci->encodeJpeg(made, 0.55);
  ASSERT_TRUE(jpeg);
  auto picture = decodeJpeg({jpeg->begin(), jpeg->end()}, scratch);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(near(picture->at(10, 20), 0x0000ff));
  EXPECT_TRUE(near(picture->at(50, 20), 0xff0000));
}

}  // namespace
