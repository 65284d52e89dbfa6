#include <gtest/gtest.h>

#include <libyuv/scale_argb.h>
#include <random>
#include <vector>

#include "scale_three_to_two.hpp"

using namespace veyra::screen;

namespace {

// Noise in every byte, alpha included, so that any channel, column or row
// blended with the wrong neighbour or weight shows; rows `padding` bytes
// longer than the pixels.
struct Image {
    Image(int width, int height, int padding, std::uint32_t seed)
        : width(width), height(height), stride(width * 4 + padding), bytes(std::size_t(stride) * height) {
        std::mt19937 random(seed);
        for (auto& byte : bytes) byte = std::uint8_t(random());
    }
    int width, height, stride;
    std::vector<std::uint8_t> bytes;
};

TEST(X11Scale, ThreeToTwoGivesExactlyLibyuvsBilinearPixels) {
    if (!scaleThreeToTwo(Image(3, 3, 0, 1).bytes.data(), 12, 3, 3, Image(2, 2, 0, 1).bytes.data(), 8, 2, 2))
        GTEST_SKIP() << "this CPU scales the general way";
    struct Row {
        int srcWidth, srcHeight, srcPadding, dstPadding;
    };
    const Row rows[] = {
        {1920, 1080, 0, 0},   // the usual display
        {3, 3, 0, 0},         // one output pixel pair, all tail
        {45, 6, 0, 0},        // 30 wide: vector blocks and a column tail
        {36, 9, 4, 8},        // 24 wide: row tail of the vector row blend, padded rows
        {2562, 1440, 12, 4},  // 1708 wide, padded rows
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.srcWidth) + " x " + std::to_string(row.srcHeight));
        const Image src(row.srcWidth, row.srcHeight, row.srcPadding, 7);
        const int width = row.srcWidth * 2 / 3, height = row.srcHeight * 2 / 3;
        Image ours(width, height, row.dstPadding, 8);
        Image libyuvs = ours;  // the padding bytes must survive alike
        ASSERT_TRUE(scaleThreeToTwo(src.bytes.data(), src.stride, src.width, src.height, ours.bytes.data(),
                                    ours.stride, width, height));
        ASSERT_EQ(libyuv::ARGBScale(src.bytes.data(), src.stride, src.width, src.height, libyuvs.bytes.data(),
                                    libyuvs.stride, width, height, libyuv::kFilterBilinear),
                  0);
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* a = ours.bytes.data() + std::size_t(y) * ours.stride;
            const std::uint8_t* b = libyuvs.bytes.data() + std::size_t(y) * libyuvs.stride;
            ASSERT_TRUE(std::equal(a, a + ours.stride, b)) << "row " << y;
        }
    }
}

TEST(X11Scale, OtherRatiosAreLeftToTheGeneralScaler) {
    struct Row {
        int srcWidth, srcHeight, dstWidth, dstHeight;
    };
    const Row rows[] = {
        {1920, 1080, 1280, 721}, {1920, 1080, 1281, 720}, {1920, 1080, 960, 540},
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
