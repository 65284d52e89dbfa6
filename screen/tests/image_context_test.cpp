#include <gtest/gtest.h>

#include <cmath>

#include "image_context_turbojpeg.hpp"
#include "test_support.hpp"

using namespace veyra::screen;
using namespace veyra::screen_test;

namespace {

TEST(TurboJpegQuality, LossyQualityMapsOntoTheEncodersScaleAndIsBounded) {
  struct Row {
    double quality;
    int expected;
  };
  const Row rows[] = {
      {0.55, 55}, {0.0, 1},   {1.0, 100}, {0.004, 1},      {0.994, 99},    {0.996, 100},
      {-3.0, 1},  {7.0, 100}, {NAN, 1},   {INFINITY, 100}, {-INFINITY, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quality);
    EXPECT_EQ(turboJpegQuality(row.quality), row.expected);
  }
}

// A BGRA frame: blue on the left, red on the right, rows `padding` bytes
// longer than the pixels, and the fourth byte left at zero as X leaves it.
struct Frame {
  Frame(int width, int height, int padding) : bytes(std::size_t(width * 4 + padding) * height) {
    pixels = PixelBuffer{bytes.data(), width, height, width * 4 + padding, kPixelFormat32BGRA};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        std::uint8_t* p = bytes.data() + std::size_t(y) * pixels.bytesPerRow + x * 4;
        p[x < width / 2 ? 0 : 2] = 255;
      }
  }
  std::vector<std::uint8_t> bytes;
  PixelBuffer pixels;
};

TEST(TurboJpegContext, EncodesBgraFramesThatAnotherDecoderReadsBack) {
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
    EXPECT_TRUE(near(picture->at(10, 20), 0x0000ff));
    EXPECT_TRUE(near(picture->at(85, 20), 0xff0000));
  }
}

TEST(TurboJpegContext, HigherQualityGivesLargerImages) {
  Frame frame(128, 128, 0);
  for (std::size_t i = 0; i < frame.bytes.size(); ++i) frame.bytes[i] = std::uint8_t((i * 2654435761u) >> 13);
  auto ci = makeImageContext();
  auto low = ci->encodeJpeg(frame.pixels, 0.2);
  ASSERT_TRUE(low);
  const std::size_t lowSize = low->size();
  auto high = ci->encodeJpeg(frame.pixels, 0.95);
  ASSERT_TRUE(high);
  EXPECT_GT(high->size(), lowSize * 2);
}

TEST(TurboJpegContext, RefusesFramesItCannotRead) {
  auto ci = makeImageContext();
  Frame frame(16, 16, 0);
  struct Row {
    const char* name;
    PixelBuffer pixels;
  };
  PixelBuffer base = frame.pixels;
  auto with = [&](auto change) {
    PixelBuffer p = base;
    change(p);
    return p;
  };
  const Row rows[] = {
      {"other pixel format", with([](PixelBuffer& p) { p.pixelFormat = fourCharCode("420v"); })},
      {"rows shorter than the pixels", with([](PixelBuffer& p) { p.bytesPerRow = 60; })},
      {"no pixels", with([](PixelBuffer& p) { p.baseAddress = nullptr; })},
      {"no width", with([](PixelBuffer& p) { p.width = 0; })},
      {"negative height", with([](PixelBuffer& p) { p.height = -16; })},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(ci->encodeJpeg(row.pixels, 0.55));
  }
  EXPECT_TRUE(ci->encodeJpeg(base, 0.55));
}

}  // namespace
