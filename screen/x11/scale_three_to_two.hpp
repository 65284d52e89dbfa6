// The 1.5x reduction of BGRA frames (1920 x 1080 to 1280 x 720, 3840 x 2160
// to 2560 x 1440) by true area averaging: each output pixel is the mean of
// the 1.5 x 1.5 source pixels it covers, rounded once. At this ratio libyuv's
// box filter falls back to bilinear, whose fixed 3/4 : 1/4 blends keep half
// the aliasing of the grab and cost the JPEG picture 2-3 dB against the
// area-averaged picture; this pass reads the grab once and takes less time
// than libyuv's bilinear scaler.
#pragma once

#include <cstdint>

namespace veyra::screen {

// Scales `src` (srcWidth x srcHeight) to `dst` (dstWidth x dstHeight) when
// the sizes are exactly 3:2 on both axes and this CPU has the vector
// instructions for it; returns false without touching `dst` otherwise, and
// the caller scales the general way. Reads no byte outside the rows' pixels.
bool scaleThreeToTwo(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight, std::uint8_t* dst,
                     int dstStride, int dstWidth, int dstHeight);

}  // namespace veyra::screen
