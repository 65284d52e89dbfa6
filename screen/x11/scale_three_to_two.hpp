// The 1.5x reduction of BGRA frames (1920 x 1080 to 1280 x 720, 3840 x 2160
// to 2560 x 1440) by true area averaging: each output pixel is the mean of
// the 1.5 x 1.5 source pixels it covers, rounded once. At this ratio libyuv's
// box filter falls back to bilinear, whose fixed 3/4 : 1/4 blends keep half
// the aliasing of the grab and cost the JPEG picture 2-3 dB against the
// area-averaged picture; this pass reads the grab once and takes less time
// than libyuv's bilinear scaler.
#pragma once

#include <cstdint>
#include <vector>

#include "capture.hpp"

namespace veyra::screen {

// Scales `src` (srcWidth x srcHeight) to `dst` (dstWidth x dstHeight) when
// the sizes are exactly 3:2 on both axes and this CPU has the vector
// instructions for it; returns false without touching `dst` otherwise, and
// the caller scales the general way. Reads no byte outside the rows' pixels.
bool scaleThreeToTwo(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight, std::uint8_t* dst,
                     int dstStride, int dstWidth, int dstHeight);

// The same reduction straight to full-range ("JPEG") 4:2:0 planes, each
// sample rounded once from the area sums (BT.601 weights): `dstHeight` luma
// rows of `dstWidth` samples and `dstHeight` / 2 rows of `dstWidth` / 2
// samples of each chroma plane. The chroma of a 2 x 2 block of output
// pixels is the plain mean of the 3 x 3 source pixels it covers. Returns
// false without touching the planes when the sizes are not exactly 3:2;
// vector instructions are used where this CPU has them. Reads no byte
// outside the rows' pixels and writes none past a row's samples.
bool scaleThreeToTwoPlanes(const std::uint8_t* src, std::int64_t srcStride, int srcWidth, int srcHeight,
                           std::uint8_t* luma, std::int64_t lumaStride, std::uint8_t* blueDifference,
                           std::uint8_t* redDifference, std::int64_t chromaStride, int dstWidth, int dstHeight);

// Whether this CPU has what scaleThreeToTwo needs.
bool canScaleThreeToTwo();

// A grab's rows scaled by 1.5x a strip at a time, as an encoder asks for
// them: the grab is read once, and the scaled strip is still in the cache
// when it is encoded. Needs canScaleThreeToTwo().
class ThreeToTwoRows final : public FrameRows {
 public:
  // The rows of `source` (3/2 the frame's size on both axes), which stays
  // as it is while they are asked for.
  void setSource(const std::uint8_t* source, int sourceStride, int width, int height);
  const std::uint8_t* rows(std::int64_t first, std::int64_t count, std::int64_t& bytesPerRow) override;
  bool makesPlanes() const override { return true; }
  bool planes(std::int64_t first, std::int64_t count, std::uint8_t* luma, std::int64_t lumaStride,
              std::uint8_t* blueDifference, std::uint8_t* redDifference, std::int64_t chromaStride) override;

 private:
  const std::uint8_t* source_ = nullptr;
  int sourceStride_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> strip_;
};

}  // namespace veyra::screen
