// The JPEG seam: turns one captured frame into one complete JPEG image. On
// macOS a CoreImage context renders the frame and ImageIO encodes it
// (image_context_coreimage.mm); here libjpeg-turbo encodes the BGRA pixels,
// or the rows the capture makes as they are read, directly and a strip at a
// time (image_context_libjpeg.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "capture.hpp"

namespace veyra::screen {

class ImageContext {
 public:
  virtual ~ImageContext() = default;
  // Encodes `frame` at the lossy compression quality `quality` (0 ... 1;
  // values outside it are passed on unchanged and bounded by the encoder).
  // The bytes stay valid until the next call on this context; nullopt means
  // the frame could not be rendered or encoded and is to be dropped.
  virtual std::optional<std::span<const std::uint8_t>> encodeJpeg(const PixelBuffer& frame, double quality) = 0;
};

// The platform's image context, or null when it cannot be made; defined by
// the backend file built in.
std::unique_ptr<ImageContext> makeImageContext();

}  // namespace veyra::screen
