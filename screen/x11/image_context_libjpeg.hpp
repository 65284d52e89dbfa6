// What the libjpeg image context adds to the JPEG seam.
#pragma once

#include "image_context.hpp"

namespace veyra::screen {

// The lossy compression quality 0 ... 1 on libjpeg's 1 ... 100 scale.
int jpegQuality(double quality);

}  // namespace veyra::screen
