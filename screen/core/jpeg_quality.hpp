// The lossy compression quality as a JPEG encoder takes it. The command line
// accepts any floating-point number; encoders document 0 ... 1 and behave
// as they please outside it, so every backend bounds it the same way: a
// quality that is not a number, or at or below 0, is the lowest (the
// smallest file), at or above 1 the highest.
#pragma once

namespace veyra::screen {

constexpr double boundedJpegQuality(double quality) {
  if (!(quality > 0.0)) return 0.0;  // also NaN
  if (quality >= 1.0) return 1.0;
  return quality;
}

}  // namespace veyra::screen
