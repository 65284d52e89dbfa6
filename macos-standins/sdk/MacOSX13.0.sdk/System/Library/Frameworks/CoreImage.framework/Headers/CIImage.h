#pragma once

#import <Foundation/Foundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <CoreVideo/CoreVideo.h>

NS_ASSUME_NONNULL_BEGIN

API_AVAILABLE(macos(10.4))
@interface CIImage : NSObject
- (instancetype)initWithCVPixelBuffer:(CVPixelBufferRef)pixelBuffer API_AVAILABLE(macos(10.11));
+ (CIImage*)imageWithCVPixelBuffer:(CVPixelBufferRef)pixelBuffer API_AVAILABLE(macos(10.11));
// The image's bounds in working space; the whole pixel buffer for an image
// made from one.
@property(readonly) CGRect extent;
@end

NS_ASSUME_NONNULL_END
