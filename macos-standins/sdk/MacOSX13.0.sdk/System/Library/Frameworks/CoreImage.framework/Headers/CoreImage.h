// CoreImage, the parts the streamer uses: an image over a pixel buffer and a
// context that renders it into a bitmap. Written from Apple's public
// documentation.
#pragma once

#import <CoreImage/CIImage.h>
#import <CoreImage/CIContext.h>
