// ImageIO, the parts the streamer uses: an image destination that encodes
// into memory. Written from Apple's public documentation.
#pragma once

#include <ImageIO/CGImageDestination.h>
