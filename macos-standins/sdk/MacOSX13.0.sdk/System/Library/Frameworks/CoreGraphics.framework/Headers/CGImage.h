#pragma once

#include <CoreGraphics/CGBase.h>

typedef struct CF_BRIDGED_TYPE(id) CGImage* CGImageRef;

#pragma clang assume_nonnull begin
// Null is allowed and does nothing.
CG_EXTERN void CGImageRelease(CGImageRef _Nullable image) API_AVAILABLE(macos(10.0));
#pragma clang assume_nonnull end
