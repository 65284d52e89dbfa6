#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <os/availability.h>

#ifdef __cplusplus
#define IMAGEIO_EXTERN extern "C" __attribute__((visibility("default")))
#else
#define IMAGEIO_EXTERN extern __attribute__((visibility("default")))
#endif

typedef struct CF_BRIDGED_TYPE(id) CGImageDestination* CGImageDestinationRef;

#pragma clang assume_nonnull begin

// A number from 0.0 (most compression) to 1.0 (lossless where the format
// can be).
IMAGEIO_EXTERN const CFStringRef kCGImageDestinationLossyCompressionQuality API_AVAILABLE(macos(10.4));

// Writes `count` images of the type named by the uniform type identifier
// `type` into `data`; the caller releases the destination. Null when the
// type cannot be written.
IMAGEIO_EXTERN CGImageDestinationRef _Nullable CGImageDestinationCreateWithData(CFMutableDataRef data, CFStringRef type,
                                                                                size_t count,
                                                                                CFDictionaryRef _Nullable options)
    API_AVAILABLE(macos(10.4));
IMAGEIO_EXTERN void CGImageDestinationAddImage(CGImageDestinationRef idst, CGImageRef image,
                                               CFDictionaryRef _Nullable properties) API_AVAILABLE(macos(10.4));
// True once every image is encoded into the destination's data.
IMAGEIO_EXTERN bool CGImageDestinationFinalize(CGImageDestinationRef idst) API_AVAILABLE(macos(10.4));

#pragma clang assume_nonnull end
