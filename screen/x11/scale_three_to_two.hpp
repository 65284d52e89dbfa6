// The 1.5x reduction of BGRA frames (1920 x 1080 to 1280 x 720, 3840 x 2160
// to 2560 x 1440), done in under half the CPU time libyuv's general bilinear
// scaler takes at that ratio, with exactly the pixels libyuv's
// ARGBScale(..., kFilterBilinear) produces: at 3:2 every output pixel blends
// the same two fixed source positions, so the per-pixel position arithmetic
// and gathers of the general scaler collapse into one shuffle.
#pragma once

#include <cstdint>

namespace veyra::screen {

// Scales `src` (srcWidth x srcHeight) to `dst` (dstWidth x dstHeight) when
// the sizes are exactly 3:2 on both axes and this CPU has the vector
// instructions for it; returns false without touching `dst` otherwise, and
// the caller scales the general way.
bool scaleThreeToTwo(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight, std::uint8_t* dst,
                     int dstStride, int dstWidth, int dstHeight);

}  // namespace veyra::screen
