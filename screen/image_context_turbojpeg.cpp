// JPEG encoding with libjpeg-turbo's TurboJPEG interface. The frames are
// already bitmaps in memory, so there is nothing to render: the pixels go
// straight to the encoder, 4:2:0 like the platform's own JPEG writer, into an
// output buffer sized once for the frame size and reused for every frame.
#include "image_context_turbojpeg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <turbojpeg.h>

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
        const unsigned long needed = tjBufSize(width, height, TJSAMP_420);
        if (needed > static_cast<unsigned long>(std::numeric_limits<int>::max())) return std::nullopt;
        if (needed > capacity_) {
            tjFree(buffer_);
            buffer_ = tjAlloc(int(needed));
            capacity_ = buffer_ ? needed : 0;
            if (!buffer_) return std::nullopt;
        }
        unsigned char* out = buffer_;
        unsigned long size = capacity_;
        // The fourth byte of each pixel is not looked at, so BGRA and BGRX
        // frames encode alike.
        if (tjCompress2(encoder_, frame.baseAddress, width, int(frame.bytesPerRow), height, TJPF_BGRX, &out, &size,
                        TJSAMP_420, turboJpegQuality(quality), TJFLAG_NOREALLOC) != 0)
            return std::nullopt;
        return std::span<const std::uint8_t>(out, size);
    }

private:
    tjhandle encoder_;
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
