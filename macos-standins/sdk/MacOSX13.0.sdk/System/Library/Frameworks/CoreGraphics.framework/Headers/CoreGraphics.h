// CoreGraphics, the parts the streamer uses: geometry, the main display's ID,
// window IDs, bitmap images and colour-space names. Written from Apple's public documentation.
#pragma once

#include <CoreGraphics/CGBase.h>
#include <CoreGraphics/CGGeometry.h>
#include <CoreGraphics/CGImage.h>
#include <CoreGraphics/CGColorSpace.h>
#include <CoreGraphics/CGDirectDisplay.h>
#include <CoreGraphics/CGWindow.h>
