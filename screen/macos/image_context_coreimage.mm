// Rendering and JPEG encoding by the platform: the frame's pixel buffer
// becomes a CoreImage image, the `ci` context renders its full extent into a
// bitmap (on the graphics processor where it can), and ImageIO encodes the
// bitmap as JPEG into growable data at the lossy compression quality given
// on the command line, bounded to 0 ... 1. Each frame gets fresh objects; the JPEG data is kept
// only until the next frame, as the seam promises.
#import <CoreImage/CoreImage.h>
#import <Foundation/Foundation.h>
#include <CoreFoundation/CoreFoundation.h>
#include <ImageIO/ImageIO.h>

#include <memory>
#include <type_traits>

#include "image_context.hpp"
#include "jpeg_quality.hpp"

namespace veyra::screen {
namespace {

struct ReleaseCF {
  void operator()(const void* object) const { CFRelease(object); }
};
template <class Ref>
using Owned = std::unique_ptr<std::remove_pointer_t<Ref>, ReleaseCF>;

class CoreImageContext final : public ImageContext {
 public:
  explicit CoreImageContext(CIContext* context) : ci_(context) {}

  std::optional<std::span<const std::uint8_t>> encodeJpeg(const PixelBuffer& frame, double quality) override {
    jpeg_ = nil;
    auto pixels = static_cast<CVPixelBufferRef>(const_cast<void*>(frame.platformBuffer));
    if (pixels == nullptr) return std::nullopt;
    CIImage* image = [[CIImage alloc] initWithCVPixelBuffer:pixels];
    const Owned<CGImageRef> bitmap([ci_ createCGImage:image fromRect:image.extent]);
    if (!bitmap) return std::nullopt;

    NSMutableData* data = [[NSMutableData alloc] init];
    // ImageIO names the format by its uniform type identifier.
    const Owned<CGImageDestinationRef> destination(
        CGImageDestinationCreateWithData((__bridge CFMutableDataRef)data, CFSTR("public.jpeg"), 1, nullptr));
    if (!destination) return std::nullopt;
    // ImageIO documents 0.0 ... 1.0 only: bounded as every backend bounds it.
    NSDictionary* properties =
        @{(__bridge NSString*)kCGImageDestinationLossyCompressionQuality : @(boundedJpegQuality(quality))};
    CGImageDestinationAddImage(destination.get(), bitmap.get(), (__bridge CFDictionaryRef)properties);
    if (!CGImageDestinationFinalize(destination.get())) return std::nullopt;

    jpeg_ = data;
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.bytes), data.length);
  }

 private:
  CIContext* ci_;
  NSMutableData* jpeg_ = nil;
};

}  // namespace

std::unique_ptr<ImageContext> makeImageContext() {
  // Software rendering off: the graphics processor may render.
  CIContext* context = [CIContext contextWithOptions:@{kCIContextUseSoftwareRenderer : @NO}];
  if (context == nil) return nullptr;
  return std::make_unique<CoreImageContext>(context);
}

}  // namespace veyra::screen
