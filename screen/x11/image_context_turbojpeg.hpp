// What the TurboJPEG image context adds to the JPEG seam.
#pragma once

#include "image_context.hpp"

namespace veyra::screen {

// The lossy compression quality 0 ... 1 on TurboJPEG's 1 ... 100 scale.
int turboJpegQuality(double quality);

}  // namespace veyra::screen
