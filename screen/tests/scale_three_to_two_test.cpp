#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "scale_three_to_two.hpp"

using namespace veyra::screen;

namespace {

// Noise in every byte, alpha included, so that any channel, column or row
// averaged with the wrong neighbour or weight shows; rows `padding` bytes
// longer than the pixels, and the image's memory ends where its last row
// does.
struct Image {
  Image(int width, int height, int padding, std::uint32_t seed)
      : width(width), height(height), stride(width * 4 + padding), bytes(std::size_t(stride) * height) {
    std::mt19937 random(seed);
    for (auto& byte : bytes) byte = std::uint8_t(random());
  }
  int width, height, stride;
  std::vector<std::uint8_t> bytes;
};

// The area average written the plain way: each output byte the mean of the
// 1.5 x 1.5 source pixels it covers, in exact rational arithmetic, rounded to
// nearest.
std::uint8_t areaAverage(const Image& src, int x, int y, int channel) {
  // Thirds of a source pixel covered along one axis by output sample `i`.
  const auto cover = [](int i, int source) {
    const int from = i * 3, to = i * 3 + 3;  // in halves of a source pixel
    return std::max(0, std::min(to, source * 2 + 2) - std::max(from, source * 2));
  };
  int sum = 0;
  for (int sy = y * 3 / 2; sy <= (y * 3 + 2) / 2; ++sy)
    for (int sx = x * 3 / 2; sx <= (x * 3 + 2) / 2; ++sx)
      sum += cover(y, sy) * cover(x, sx) * src.bytes[std::size_t(sy) * src.stride + sx * 4 + channel];
  return std::uint8_t(std::lround(sum / 9.0));
}

TEST(X11Scale, ThreeToTwoAveragesTheAreaEachOutputPixelCovers) {
  if (!scaleThreeToTwo(Image(3, 3, 0, 1).bytes.data(), 12, 3, 3, Image(2, 2, 0, 1).bytes.data(), 8, 2, 2))
    GTEST_SKIP() << "this CPU scales the general way";
  struct Row {
    int srcWidth, srcHeight, srcPadding, dstPadding;
  };
  const Row rows[] = {
      {1920, 1080, 0, 0},   // the usual display
      {3, 3, 0, 0},         // one output pixel pair, all tail
      {45, 6, 0, 0},        // 30 wide: vector blocks and a column tail
      {36, 9, 4, 8},        // 24 wide: vector blocks up to the end of the row, padded rows
      {2562, 1440, 12, 4},  // 1708 wide, padded rows
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.srcWidth) + " x " + std::to_string(row.srcHeight));
    const Image src(row.srcWidth, row.srcHeight, row.srcPadding, 7);
    const int width = row.srcWidth * 2 / 3, height = row.srcHeight * 2 / 3;
    Image ours(width, height, row.dstPadding, 8);
    const Image before = ours;
    ASSERT_TRUE(scaleThreeToTwo(src.bytes.data(), src.stride, src.width, src.height, ours.bytes.data(), ours.stride,
                                width, height));
    int wrong = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < ours.stride; ++x) {
        const std::uint8_t got = ours.bytes[std::size_t(y) * ours.stride + x];
        // Padding bytes stay as they were.
        const std::uint8_t want =
            x < width * 4 ? areaAverage(src, x / 4, y, x % 4) : before.bytes[std::size_t(y) * ours.stride + x];
        if (got != want && ++wrong <= 5)
          ADD_FAILURE() << "(" << x / 4 << ", " << y << ") byte " << x % 4 << ": " << int(got) << " instead of "
                        << int(want);
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(X11Scale, OtherRatiosAreLeftToTheGeneralScaler) {
  struct Row {
    int srcWidth, srcHeight, dstWidth, dstHeight;
  };
  const Row rows[] = {
      {1920, 1080, 1280, 721}, {1920, 1080, 1281, 720},  {1920, 1080, 960, 540},
      {2560, 1440, 1280, 720}, {1920, 1080, 1920, 1080}, {0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.dstWidth) + " x " + std::to_string(row.dstHeight));
    const Image src(std::max(row.srcWidth, 1), std::max(row.srcHeight, 1), 0, 3);
    Image dst(std::max(row.dstWidth, 1), std::max(row.dstHeight, 1), 0, 4);
    const Image before = dst;
    EXPECT_FALSE(scaleThreeToTwo(src.bytes.data(), src.stride, row.srcWidth, row.srcHeight, dst.bytes.data(),
                                 dst.stride, row.dstWidth, row.dstHeight));
    EXPECT_EQ(dst.bytes, before.bytes);
  }
}

}  // namespace
