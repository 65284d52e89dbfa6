#include <gtest/gtest.h>

#include <libyuv/convert_from_argb.h>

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

// Full-range 4:2:0 planes with rows `padding` samples longer than the
// samples, filled with a sentinel that must survive past the samples.
struct Planes {
  static constexpr std::uint8_t kSentinel = 0xa5;
  Planes(int width, int height, int padding)
      : width(width),
        height(height),
        lumaStride(width + padding),
        chromaStride(width / 2 + padding),
        luma(std::size_t(lumaStride) * height, kSentinel),
        blue(std::size_t(chromaStride) * (height / 2), kSentinel),
        red(blue) {}
  int width, height, lumaStride, chromaStride;
  std::vector<std::uint8_t> luma, blue, red;
};

// How far a plane sample is from the BT.601 full-range colour of the area
// average, in exact arithmetic; ours rounds once from fixed point, so at
// most a little over half a step.
struct ColourReference {
  const Image& src;
  double mean(int x, int y, int channel) const {  // of output pixel (x, y)
    return areaSum(x, y, channel) / 9.0;
  }
  int areaSum(int x, int y, int channel) const {
    const int weights[2][3] = {{2, 1, 0}, {0, 1, 2}};
    int sum = 0;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k)
        sum += weights[y % 2][r] * weights[x % 2][k] *
               src.bytes[std::size_t(y / 2 * 3 + r) * src.stride + (x / 2 * 3 + k) * 4 + channel];
    return sum;
  }
  double luma(int x, int y) const { return 0.114 * mean(x, y, 0) + 0.587 * mean(x, y, 1) + 0.299 * mean(x, y, 2); }
  // Of the 2 x 2 block of output pixels at (2 bx, 2 by): the plain mean of
  // the 3 x 3 source pixels under it.
  double blockMean(int bx, int by, int channel) const {
    int sum = 0;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) sum += src.bytes[std::size_t(by * 3 + r) * src.stride + (bx * 3 + k) * 4 + channel];
    return sum / 9.0;
  }
  double blue(int bx, int by) const {
    return 128 + 0.5 * blockMean(bx, by, 0) - 0.331264 * blockMean(bx, by, 1) - 0.168736 * blockMean(bx, by, 2);
  }
  double red(int bx, int by) const {
    return 128 - 0.081312 * blockMean(bx, by, 0) - 0.418688 * blockMean(bx, by, 1) + 0.5 * blockMean(bx, by, 2);
  }
};

// Mismatches of `planes` against the reference, padding included; reports
// the first few.
int colourMismatches(const Planes& planes, const ColourReference& want) {
  constexpr double kTolerance = 0.6;
  int wrong = 0;
  const auto check = [&](const char* plane, int x, int y, int width, std::uint8_t got, double expected) {
    const bool bad = x < width ? std::abs(got - expected) > kTolerance : got != Planes::kSentinel;
    if (bad && ++wrong <= 5)
      ADD_FAILURE() << plane << " (" << x << ", " << y << "): " << int(got) << " instead of "
                    << (x < width ? expected : Planes::kSentinel);
  };
  for (int y = 0; y < planes.height; ++y)
    for (int x = 0; x < planes.lumaStride; ++x)
      check("luma", x, y, planes.width, planes.luma[std::size_t(y) * planes.lumaStride + x],
            x < planes.width ? want.luma(x, y) : 0);
  for (int y = 0; y < planes.height / 2; ++y)
    for (int x = 0; x < planes.chromaStride; ++x) {
      const std::size_t at = std::size_t(y) * planes.chromaStride + x;
      check("blue difference", x, y, planes.width / 2, planes.blue[at], x < planes.width / 2 ? want.blue(x, y) : 0);
      check("red difference", x, y, planes.width / 2, planes.red[at], x < planes.width / 2 ? want.red(x, y) : 0);
    }
  return wrong;
}

TEST(X11Scale, ThreeToTwoPlanesHoldTheColoursOfTheAreaAverage) {
  struct Row {
    int srcWidth, srcHeight, srcPadding, dstPadding;
  };
  const Row rows[] = {
      {1920, 1080, 0, 0},   // the usual display
      {3, 3, 0, 0},         // one block, all tail
      {45, 6, 0, 3},        // 30 wide: less than one vector block
      {150, 9, 4, 8},       // 100 wide: vector blocks and a tail
      {96, 3, 0, 0},        // 64 wide: vector blocks up to the end of the row
      {2562, 1440, 12, 4},  // 1708 wide, padded rows
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.srcWidth) + " x " + std::to_string(row.srcHeight));
    const Image src(row.srcWidth, row.srcHeight, row.srcPadding, 11);
    Planes ours(row.srcWidth * 2 / 3, row.srcHeight * 2 / 3, row.dstPadding);
    ASSERT_TRUE(scaleThreeToTwoPlanes(src.bytes.data(), src.stride, src.width, src.height, ours.luma.data(),
                                      ours.lumaStride, ours.blue.data(), ours.red.data(), ours.chromaStride, ours.width,
                                      ours.height));
    EXPECT_EQ(colourMismatches(ours, ColourReference{src}), 0);
  }
}

// The one pass beside the two it replaces: the BGRA frame scaled by the
// 1.5x pass, then converted by libyuv as the encoder converts frames in
// memory. The one pass rounds once where the two round twice, and libyuv
// weighs colours in 8 bits (even flat colours, which the scaling keeps,
// come out one step apart), so samples may differ by one step, never more.
TEST(X11Scale, ThreeToTwoPlanesAreTheTwoPassResultWithinItsRounding) {
  if (!canScaleThreeToTwo()) GTEST_SKIP() << "this CPU scales the general way";
  struct Row {
    const char* name;
    int srcWidth, srcHeight;
    std::uint32_t seed;  // 0: flat colours in blocks, else noise
  };
  const Row rows[] = {
      {"the usual display, noise", 1920, 1080, 21},
      {"one block, all tail", 3, 3, 22},
      {"less than one vector block", 45, 6, 23},
      {"vector blocks and a tail", 150, 9, 24},
      {"vector blocks up to the end of the row", 96, 3, 25},
      {"flat colours", 1920, 48, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Image src(row.srcWidth, row.srcHeight, 0, row.seed);
    if (row.seed == 0)
      for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x)
          for (int c = 0; c < 4; ++c)
            src.bytes[std::size_t(y) * src.stride + x * 4 + c] = std::uint8_t((x / 48 * 37 + y / 24 * 91) * (c + 3));
    const int width = row.srcWidth * 2 / 3, height = row.srcHeight * 2 / 3;
    Planes fused(width, height, 0), twoPass(width, height, 0);
    ASSERT_TRUE(scaleThreeToTwoPlanes(src.bytes.data(), src.stride, src.width, src.height, fused.luma.data(),
                                      fused.lumaStride, fused.blue.data(), fused.red.data(), fused.chromaStride, width,
                                      height));
    std::vector<std::uint8_t> scaled(std::size_t(width) * height * 4);
    ASSERT_TRUE(
        scaleThreeToTwo(src.bytes.data(), src.stride, src.width, src.height, scaled.data(), width * 4, width, height));
    ASSERT_EQ(libyuv::ARGBToJ420(scaled.data(), width * 4, twoPass.luma.data(), twoPass.lumaStride, twoPass.blue.data(),
                                 twoPass.chromaStride, twoPass.red.data(), twoPass.chromaStride, width, height),
              0);
    const auto largestDifference = [](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
      int largest = 0;
      for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
      return largest;
    };
    EXPECT_LE(largestDifference(fused.luma, twoPass.luma), 1);
    EXPECT_LE(largestDifference(fused.blue, twoPass.blue), 1);
    EXPECT_LE(largestDifference(fused.red, twoPass.red), 1);
  }
}

// A grey ramp stays grey and every level keeps its value: a colour cast or
// a lost step would show on every screen.
TEST(X11Scale, ThreeToTwoPlanesKeepGreyGrey) {
  Image src(768, 3, 0, 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 768; ++x)
      for (int c = 0; c < 3; ++c) src.bytes[std::size_t(y) * src.stride + x * 4 + c] = std::uint8_t(x / 3);
  Planes ours(512, 2, 0);
  ASSERT_TRUE(scaleThreeToTwoPlanes(src.bytes.data(), src.stride, 768, 3, ours.luma.data(), ours.lumaStride,
                                    ours.blue.data(), ours.red.data(), ours.chromaStride, 512, 2));
  for (int x = 0; x < 512; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(ours.luma[std::size_t(x)], x / 2);
    EXPECT_EQ(ours.luma[std::size_t(512 + x)], x / 2);
    if (x % 2 == 0) {
      EXPECT_EQ(ours.blue[std::size_t(x / 2)], 128);
      EXPECT_EQ(ours.red[std::size_t(x / 2)], 128);
    }
  }
}

// The planes of a frame asked for a strip at a time, as the encoder asks,
// come from the right rows of the grab.
TEST(X11Scale, AGrabReadAsPlanesAStripAtATimeIsTheWholeFrame) {
  const Image src(1920, 1080, 0, 5);
  ThreeToTwoRows strips;
  strips.setSource(src.bytes.data(), src.stride, 1280, 720);
  ASSERT_TRUE(strips.makesPlanes());
  Planes ours(1280, 720, 0);
  for (int first = 0; first < 720; first += int(FrameRows::kStripRows))
    ASSERT_TRUE(strips.planes(first, FrameRows::kStripRows, ours.luma.data() + std::size_t(first) * 1280, 1280,
                              ours.blue.data() + std::size_t(first / 2) * 640,
                              ours.red.data() + std::size_t(first / 2) * 640, 640));
  EXPECT_EQ(colourMismatches(ours, ColourReference{src}), 0);
  // A strip outside the frame, or one not on a block row, is refused.
  EXPECT_FALSE(strips.planes(720, 16, ours.luma.data(), 1280, ours.blue.data(), ours.red.data(), 640));
  EXPECT_FALSE(strips.planes(3, 16, ours.luma.data(), 1280, ours.blue.data(), ours.red.data(), 640));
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
    Planes planes(std::max(row.dstWidth, 2), std::max(row.dstHeight, 2), 0);
    const Planes untouched = planes;
    EXPECT_FALSE(scaleThreeToTwoPlanes(src.bytes.data(), src.stride, row.srcWidth, row.srcHeight, planes.luma.data(),
                                       planes.lumaStride, planes.blue.data(), planes.red.data(), planes.chromaStride,
                                       row.dstWidth, row.dstHeight));
    EXPECT_EQ(planes.luma, untouched.luma);
    EXPECT_EQ(planes.blue, untouched.blue);
  }
}

}  // namespace
