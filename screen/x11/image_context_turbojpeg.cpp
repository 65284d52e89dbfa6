// JPEG encoding with libjpeg-turbo's TurboJPEG interface. The frames are
// already bitmaps in memory, so there is nothing to render. libyuv turns the
// BGRA pixels into full-range ("JPEG") 4:2:0 planes, faster than the
// encoder's own colour conversion, and the encoder takes the planes as they
// are. The planes and the output buffer are sized once for the frame size
// and reused for every frame.
#include "image_context_turbojpeg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <libyuv/convert_from_argb.h>
#include <turbojpeg.h>
#include <vector>

namespace veyra::screen {

int turboJpegQuality(double quality) {
  // TurboJPEG takes 1 ... 100; anything beyond is bounded here, and a
  // quality that is not a number gets the smallest file.
  if (!(quality > 0.0)) return 1;
  if (quality >= 1.0) return 100;
  return std::max(1, int(std::lround(quality * 100.0)));
}

namespace {

class TurboJpegContext final : public ImageContext {
 public:
  explicit TurboJpegContext(tjhandle encoder) : encoder_(encoder) {}
  ~TurboJpegContext() override {
    tjFree(buffer_);
    tjDestroy(encoder_);
  }
  TurboJpegContext(const TurboJpegContext&) = delete;
  TurboJpegContext& operator=(const TurboJpegContext&) = delete;

  std::optional<std::span<const std::uint8_t>> encodeJpeg(const PixelBuffer& frame, double quality) override {
    constexpr auto kMaxSide = std::int64_t(std::numeric_limits<int>::max());
    if (frame.pixelFormat != kPixelFormat32BGRA || frame.baseAddress == nullptr) return std::nullopt;
    if (frame.width <= 0 || frame.height <= 0 || frame.width > kMaxSide || frame.height > kMaxSide ||
        frame.bytesPerRow < frame.width * 4 || frame.bytesPerRow > kMaxSide)
      return std::nullopt;
    const int width = int(frame.width);
    const int height = int(frame.height);
    if (!sizeFor(width, height)) return std::nullopt;
    // The fourth byte of each pixel is not looked at, so BGRA and BGRX
    // frames encode alike.
    if (libyuv::ARGBToJ420(frame.baseAddress, int(frame.bytesPerRow), planes_[0], strides_[0], planes_[1], strides_[1],
                           planes_[2], strides_[2], width, height) != 0)
      return std::nullopt;
    const unsigned char* planes[3] = {planes_[0], planes_[1], planes_[2]};
    unsigned char* out = buffer_;
    unsigned long size = capacity_;
    if (tjCompressFromYUVPlanes(encoder_, planes, width, strides_, height, TJSAMP_420, &out, &size,
                                turboJpegQuality(quality), TJFLAG_NOREALLOC) != 0)
      return std::nullopt;
    return std::span<const std::uint8_t>(out, size);
  }

 private:
  // Makes the planes and the output buffer fit frames of this size.
  bool sizeFor(int width, int height) {
    if (width == width_ && height == height_) return true;
    width_ = height_ = 0;
    const unsigned long needed = tjBufSize(width, height, TJSAMP_420);
    if (needed > static_cast<unsigned long>(std::numeric_limits<int>::max())) return false;
    if (needed > capacity_) {
      tjFree(buffer_);
      buffer_ = tjAlloc(int(needed));
      capacity_ = buffer_ ? needed : 0;
      if (!buffer_) return false;
    }
    std::size_t total = 0;
    std::size_t sizes[3];
    for (int plane = 0; plane < 3; ++plane) {
      strides_[plane] = tjPlaneWidth(plane, width, TJSAMP_420);
      const int rows = tjPlaneHeight(plane, height, TJSAMP_420);
      if (strides_[plane] <= 0 || rows <= 0) return false;
      sizes[plane] = std::size_t(strides_[plane]) * std::size_t(rows);
      total += sizes[plane];
    }
    yuv_.resize(total);
    planes_[0] = yuv_.data();
    planes_[1] = planes_[0] + sizes[0];
    planes_[2] = planes_[1] + sizes[1];
    width_ = width;
    height_ = height;
    return true;
  }

  tjhandle encoder_;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> yuv_;
  std::uint8_t* planes_[3] = {};
  int strides_[3] = {};
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace

std::unique_ptr<ImageContext> makeImageContext() {
  tjhandle encoder = tjInitCompress();
  if (encoder == nullptr) return nullptr;
  return std::make_unique<TurboJpegContext>(encoder);
}

}  // namespace veyra::screen
