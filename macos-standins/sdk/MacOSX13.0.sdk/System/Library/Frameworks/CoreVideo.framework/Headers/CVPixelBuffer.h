/*
 * Declares pixel buffers as image buffers, the 32-bit BGRA format code, and getters for a buffer's
 * width and height in pixels and its format code.
 */
#pragma once

#include <CoreVideo/CVImageBuffer.h>

typedef CVImageBufferRef CVPixelBufferRef;

// Pixel formats are four-character codes.
enum {
  kCVPixelFormatType_32BGRA = 0x42475241,  // 'BGRA'
};

#pragma clang assume_nonnull begin
CV_EXPORT size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer) API_AVAILABLE(macos(10.4));
CV_EXPORT size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer) API_AVAILABLE(macos(10.4));
CV_EXPORT OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer) API_AVAILABLE(macos(10.4));
#pragma clang assume_nonnull end
