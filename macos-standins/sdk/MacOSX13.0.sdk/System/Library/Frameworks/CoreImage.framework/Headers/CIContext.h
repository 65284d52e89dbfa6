#pragma once

#import <Foundation/Foundation.h>
#include <CoreGraphics/CoreGraphics.h>
#import <CoreImage/CIImage.h>

#ifdef __cplusplus
#define CORE_IMAGE_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define CORE_IMAGE_EXPORT extern __attribute__((visibility("default")))
#endif

NS_ASSUME_NONNULL_BEGIN

typedef NSString* CIContextOption;

// A boolean: true asks for rendering on the processor instead of the
// graphics processor.
CORE_IMAGE_EXPORT CIContextOption const kCIContextUseSoftwareRenderer;

API_AVAILABLE(macos(10.4))
@interface CIContext : NSObject
+ (CIContext*)contextWithOptions:(nullable NSDictionary<CIContextOption, id>*)options;
// The caller releases the bitmap; null when the rectangle is empty or too
// large to render.
- (nullable CGImageRef)createCGImage:(CIImage*)image fromRect:(CGRect)fromRect CF_RETURNS_RETAINED;
@end

NS_ASSUME_NONNULL_END
