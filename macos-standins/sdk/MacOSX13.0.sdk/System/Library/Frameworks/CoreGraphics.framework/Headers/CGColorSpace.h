#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CGBase.h>

// Names of the system's colour spaces, as ScreenCaptureKit and CoreImage
// take them.
CG_EXTERN const CFStringRef kCGColorSpaceSRGB API_AVAILABLE(macos(10.5));
