// CoreVideo, the parts the streamer uses: image and pixel buffers and the
// 32-bit BGRA pixel format. Written from Apple's public documentation.
#pragma once

#include <CoreVideo/CVBuffer.h>
#include <CoreVideo/CVImageBuffer.h>
#include <CoreVideo/CVPixelBuffer.h>
