// JPEG encoding with libjpeg-turbo through libjpeg's raw-data entry, a strip
// of 16 rows (one row of 4:2:0 blocks) at a time. The frames are bitmaps in
// memory or rows made on request (FrameRows), so there is nothing to render:
// each strip is fetched, turned into full-range ("JPEG") 4:2:0 planes by
// libyuv, faster than the encoder's own colour conversion, and handed to the
// encoder while it is still in the cache. Rows that are scaled on the way
// come as planes already (FrameRows::planes), converted as they are scaled. Nothing frame-sized is made on the
// way; the strip planes and the output buffer are sized once for the frame
// size and reused for every frame.
//
// The encoder is set up as TurboJPEG sets it up for planes (baseline,
// Huffman tables of the standard, the fast DCT below quality 96), except for
// the luma quantisation table, which is shaped for screen content (below).
#include "image_context_libjpeg.hpp"

#include "jpeg_quality.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h uses FILE without including it
#include <cstring>
#include <jpeglib.h>
#include <libyuv/convert_from_argb.h>
#include <limits>
#include <vector>

namespace veyra::screen {

int jpegQuality(double quality) {
  // libjpeg takes 1 ... 100: the bounded quality on that scale, its lowest 1.
  return std::max(1, int(std::lround(boundedJpegQuality(quality) * 100.0)));
}

namespace {

constexpr int kStripRows = int(FrameRows::kStripRows);

// The luma quantisation table at quality 50, in natural order, scaled for
// other qualities as libjpeg scales its own. The table of the JPEG standard
// was made for photographs and quantises the high frequencies hardest, where
// text and the sharp edges of windows and icons carry much of their detail.
// This one is a quarter the standard's shape and three quarters flat (19.3 +
// 0.4 x the standard's step), with the standard's DC step, so that smooth
// gradients keep their steps: at the same JPEG size it keeps more of a
// desktop (on bench-screen's still pictures at quality 0.55, SSIM 0.9695
// against 0.9654 and PSNR 33.8 against 32.4 dB, 1% smaller). Chroma keeps
// the standard's table.
constexpr unsigned int kScreenLuma[DCTSIZE2] = {
    16, 24, 23, 26, 29, 35, 40, 44,  //
    24, 24, 25, 27, 30, 42, 43, 41,  //
    25, 24, 26, 29, 35, 42, 47, 42,  //
    25, 26, 28, 31, 40, 54, 51, 44,  //
    26, 28, 34, 42, 46, 63, 60, 50,  //
    29, 33, 41, 45, 52, 61, 64, 56,  //
    39, 45, 50, 54, 60, 68, 67, 60,  //
    48, 56, 57, 58, 64, 59, 60, 59,  //
};
static_assert(kStripRows == 2 * DCTSIZE, "a strip is one row of 4:2:0 blocks");

// libjpeg reports a failure by calling error_exit, which must not return;
// it jumps back to the encode that is under way.
struct Errors {
  jpeg_error_mgr manager;  // first, so that libjpeg's pointer is ours too
  std::jmp_buf jump;
};

[[noreturn]] void jumpBack(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->jump, 1); }
// Warnings and traces: nothing of the encoder's goes to standard error.
void quiet(j_common_ptr, int) {}

// The JPEG goes into a growable buffer of ours, kept from frame to frame.
struct Destination {
  jpeg_destination_mgr manager;  // first, as above
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;

  static Destination& of(j_compress_ptr cinfo) { return *reinterpret_cast<Destination*>(cinfo->dest); }
  static void start(j_compress_ptr cinfo) {
    Destination& d = of(cinfo);
    d.manager.next_output_byte = d.bytes.data();
    d.manager.free_in_buffer = d.bytes.size();
  }
  static boolean grow(j_compress_ptr cinfo) {
    Destination& d = of(cinfo);
    const std::size_t full = d.bytes.size();
    d.bytes.resize(full * 2);
    d.manager.next_output_byte = d.bytes.data() + full;
    d.manager.free_in_buffer = d.bytes.size() - full;
    return TRUE;
  }
  static void finish(j_compress_ptr cinfo) {
    Destination& d = of(cinfo);
    d.used = d.bytes.size() - d.manager.free_in_buffer;
  }
};

class LibjpegContext final : public ImageContext {
 public:
  LibjpegContext() {
    cinfo_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = jumpBack;
    errors_.manager.emit_message = quiet;
    destination_.manager.init_destination = Destination::start;
    destination_.manager.empty_output_buffer = Destination::grow;
    destination_.manager.term_destination = Destination::finish;
  }
  ~LibjpegContext() override {
    if (created_) jpeg_destroy_compress(&cinfo_);
  }
  LibjpegContext(const LibjpegContext&) = delete;
  LibjpegContext& operator=(const LibjpegContext&) = delete;

  bool create() {
    if (setjmp(errors_.jump) != 0) return false;
    jpeg_create_compress(&cinfo_);
    created_ = true;
    cinfo_.dest = &destination_.manager;
    return true;
  }

  std::optional<std::span<const std::uint8_t>> encodeJpeg(const PixelBuffer& frame, double quality) override {
    // JPEG's own limit on a side.
    constexpr std::int64_t kMaxSide = JPEG_MAX_DIMENSION;
    constexpr auto kMaxStride = std::int64_t(std::numeric_limits<int>::max());
    if (frame.pixelFormat != kPixelFormat32BGRA || (frame.baseAddress == nullptr && frame.rows == nullptr))
      return std::nullopt;
    if (frame.width <= 0 || frame.height <= 0 || frame.width > kMaxSide || frame.height > kMaxSide) return std::nullopt;
    if (frame.baseAddress != nullptr && (frame.bytesPerRow < frame.width * 4 || frame.bytesPerRow > kMaxStride))
      return std::nullopt;
    sizeFor(int(frame.width), int(frame.height));
    if (!compress(frame, jpegQuality(quality))) return std::nullopt;
    return std::span<const std::uint8_t>(destination_.bytes.data(), destination_.used);
  }

 private:
  // Makes the strip planes fit frames of this size. libjpeg reads whole
  // blocks, so the rows are padded to a multiple of 16 luma samples (8
  // chroma samples).
  void sizeFor(int width, int height) {
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    chromaWidth_ = (width + 1) / 2;
    lumaStride_ = (width + 15) / 16 * 16;
    chromaStride_ = (chromaWidth_ + 7) / 8 * 8;
    luma_.assign(std::size_t(lumaStride_) * kStripRows, 0);
    for (auto& plane : chroma_) plane.assign(std::size_t(chromaStride_) * (kStripRows / 2), 0);
    // A first guess at the JPEG's size; it grows when a frame needs more.
    if (destination_.bytes.size() < std::size_t(width) * std::size_t(height) / 2 + 4096)
      destination_.bytes.resize(std::size_t(width) * std::size_t(height) / 2 + 4096);
  }

  // The BGRA rows of the strip `first` ... `first` + `count` - 1 turned
  // into the strip planes; false when the frame's rows cannot be had.
  bool convertStrip(const PixelBuffer& frame, int first, int count) {
    const std::uint8_t* bgra = nullptr;
    std::int64_t stride = 0;
    if (frame.baseAddress != nullptr) {
      bgra = frame.baseAddress + std::ptrdiff_t(first) * frame.bytesPerRow;
      stride = frame.bytesPerRow;
    } else {
      bgra = frame.rows->rows(first, count, stride);
      if (bgra == nullptr || stride < frame.width * 4 || stride > std::numeric_limits<int>::max()) return false;
    }
    // The fourth byte of each pixel is not looked at, so BGRA and BGRX
    // frames encode alike.
    return libyuv::ARGBToJ420(bgra, int(stride), luma_.data(), lumaStride_, chroma_[0].data(), chromaStride_,
                              chroma_[1].data(), chromaStride_, width_, count) == 0;
  }

  // Brings the strip `first` ... `first` + `count` - 1 into the strip
  // planes, from the frame's own planes where it makes them, and hands it
  // to the encoder; false when the frame's rows cannot be had.
  bool writeStrip(const PixelBuffer& frame, int first, int count) {
    if (frame.rows != nullptr && frame.rows->makesPlanes()) {
      if (!frame.rows->planes(first, count, luma_.data(), lumaStride_, chroma_[0].data(), chroma_[1].data(),
                              chromaStride_))
        return false;
    } else if (!convertStrip(frame, first, count)) {
      return false;
    }
    // Past the right and bottom edge the encoder sees the edge repeated,
    // as libjpeg's own downsampling pads, so that the padding costs few
    // bits and the same frame always gives the same bytes.
    const int chromaRows = (count + 1) / 2;
    if (width_ < lumaStride_)
      for (int row = 0; row < count; ++row) {
        std::uint8_t* line = luma_.data() + std::ptrdiff_t(row) * lumaStride_;
        std::memset(line + width_, line[width_ - 1], std::size_t(lumaStride_ - width_));
      }
    if (chromaWidth_ < chromaStride_)
      for (auto& plane : chroma_)
        for (int row = 0; row < chromaRows; ++row) {
          std::uint8_t* line = plane.data() + std::ptrdiff_t(row) * chromaStride_;
          std::memset(line + chromaWidth_, line[chromaWidth_ - 1], std::size_t(chromaStride_ - chromaWidth_));
        }
    JSAMPROW lumaRows[kStripRows];
    JSAMPROW chromaRows0[kStripRows / 2];
    JSAMPROW chromaRows1[kStripRows / 2];
    for (int row = 0; row < kStripRows; ++row)
      lumaRows[row] = luma_.data() + std::ptrdiff_t(std::min(row, count - 1)) * lumaStride_;
    for (int row = 0; row < kStripRows / 2; ++row) {
      const std::ptrdiff_t at = std::ptrdiff_t(std::min(row, chromaRows - 1)) * chromaStride_;
      chromaRows0[row] = chroma_[0].data() + at;
      chromaRows1[row] = chroma_[1].data() + at;
    }
    JSAMPARRAY planes[3] = {lumaRows, chromaRows0, chromaRows1};
    return jpeg_write_raw_data(&cinfo_, planes, kStripRows) == kStripRows;
  }

  // One frame through the encoder. Between the setjmp and its end nothing
  // lives that a jump back would have to destroy.
  bool compress(const PixelBuffer& frame, int quality) {
    if (setjmp(errors_.jump) != 0) {
      jpeg_abort_compress(&cinfo_);
      return false;
    }
    cinfo_.image_width = JDIMENSION(width_);
    cinfo_.image_height = JDIMENSION(height_);
    cinfo_.input_components = 3;
    cinfo_.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo_);
    jpeg_set_quality(&cinfo_, quality, TRUE);
    jpeg_add_quant_table(&cinfo_, 0, kScreenLuma, jpeg_quality_scaling(quality), TRUE);
    cinfo_.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
    cinfo_.raw_data_in = TRUE;
    cinfo_.comp_info[0].h_samp_factor = cinfo_.comp_info[0].v_samp_factor = 2;
    for (int component = 1; component < 3; ++component)
      cinfo_.comp_info[component].h_samp_factor = cinfo_.comp_info[component].v_samp_factor = 1;
    jpeg_start_compress(&cinfo_, TRUE);
    for (int first = 0; first < height_; first += kStripRows)
      if (!writeStrip(frame, first, std::min(kStripRows, height_ - first))) {
        jpeg_abort_compress(&cinfo_);
        return false;
      }
    jpeg_finish_compress(&cinfo_);
    return true;
  }

  jpeg_compress_struct cinfo_{};
  Errors errors_{};
  Destination destination_{};
  bool created_ = false;
  int width_ = 0;
  int height_ = 0;
  int chromaWidth_ = 0;
  int lumaStride_ = 0;
  int chromaStride_ = 0;
  std::vector<std::uint8_t> luma_;
  std::vector<std::uint8_t> chroma_[2];
};

}  // namespace

std::unique_ptr<ImageContext> makeImageContext() {
  auto context = std::make_unique<LibjpegContext>();
  if (!context->create()) return nullptr;
  return context;
}

}  // namespace veyra::screen
