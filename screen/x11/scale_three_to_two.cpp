// The 1.5x reduction by area averaging, written out.
//
// Every output pixel covers 1.5 x 1.5 source pixels: along each axis, output
// sample 2k takes source sample 3k whole and half of 3k+1, output sample
// 2k+1 the other half of 3k+1 and 3k+2 whole, so with weights (2, 1, 0) and
// (0, 1, 2) over the three, out of 3. Each 3 x 3 block of source pixels thus
// gives one 2 x 2 block of output pixels on its own, every output byte being
// the weighted sum of nine source bytes (weights 4, 2, 2, 1, out of 9),
// rounded once. Each byte (blue, green, red, alpha) is averaged on its own.
#include "scale_three_to_two.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veyra::screen {
namespace {

constexpr int kWeights[2][3] = {{2, 1, 0}, {0, 1, 2}};

// Output pixels `from` ... `width` - 1 (an even start) of the two output rows
// made from source rows `rows[0..2]`.
void areaTail(const std::uint8_t* const rows[3], std::uint8_t* const out[2], int from, int width) {
  for (int x = from; x < width; ++x) {
    const int column = x / 2 * 3;
    for (int half = 0; half < 2; ++half)
      for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (int r = 0; r < 3; ++r)
          for (int k = 0; k < 3; ++k) sum += kWeights[half][r] * kWeights[x % 2][k] * rows[r][(column + k) * 4 + c];
        // A ninth is never exactly a half, so this rounds to nearest.
        out[half][x * 4 + c] = std::uint8_t((sum + 4) / 9);
      }
  }
}

#if defined(__x86_64__)

// The horizontal weighted sums (2a + b, b + 2c per byte, 16 bits each) of two
// output pixel pairs, one per 128-bit lane: each lane takes the three source
// pixels of its pair, laid out as (left, right) byte pairs for the
// multiply-add. Reads 16 bytes from each of `first` and `second`, each
// loaded into both lanes (a load without a shuffle) and the two blended; the
// pair of the high lane starts `Skip` bytes into its 16, so that the last
// pair of a row can be read without reading past it.
template <int Skip>
__attribute__((target("avx2"))) inline __m256i sumPairs(const std::uint8_t* first, const std::uint8_t* second) {
  constexpr char k = Skip;
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 4, 8, 5, 9, 6, 10, 7, 11,        //
                                         k + 0, k + 4, k + 1, k + 5, k + 2, k + 6, k + 3, k + 7,  //
                                         k + 4, k + 8, k + 5, k + 9, k + 6, k + 10, k + 7, k + 11);
  const __m256i weights = _mm256_setr_epi8(2, 1, 2, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 2, 1, 2,  //
                                           2, 1, 2, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 2, 1, 2);
  const __m256i low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first)));
  const __m256i high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(second)));
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(_mm256_blend_epi32(low, high, 0xf0), pairs), weights);
}

// Sums of at most 2295 divided by 9 and rounded to nearest: (v * 3641 +
// 2^14) >> 15 is v / 9 within 0.008, and a ninth's remainder is never closer
// than 1/18 to a half.
__attribute__((target("avx2"))) inline __m256i ninth(__m256i sums) {
  return _mm256_mulhrs_epi16(sums, _mm256_set1_epi16(3641));
}

// Eight output pixels of both output rows at a time, from twelve source
// pixels (48 bytes) of each source row; returns where the tail starts.
__attribute__((target("avx2"))) int areaAvx2(const std::uint8_t* const rows[3], std::uint8_t* const out[2], int width,
                                             std::ptrdiff_t ahead) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const std::ptrdiff_t at = std::ptrdiff_t(x) * 6;
    const std::uint8_t* s0 = rows[0] + at;
    const std::uint8_t* s1 = rows[1] + at;
    const std::uint8_t* s2 = rows[2] + at;
    if (ahead != 0) {
      _mm_prefetch(reinterpret_cast<const char*>(s0 + ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(s1 + ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(s2 + ahead), _MM_HINT_T0);
    }
    // Pairs 0 and 2 in the even registers, 1 and 3 in the odd ones, so
    // that the lane-wise pack puts them back in order.
    // The last pair's 12 bytes are read as the end of the 16 from byte 32.
    const __m256i even1 = sumPairs<0>(s1, s1 + 24), odd1 = sumPairs<4>(s1 + 12, s1 + 32);
    const __m256i even0 = sumPairs<0>(s0, s0 + 24), odd0 = sumPairs<4>(s0 + 12, s0 + 32);
    const __m256i topEven = ninth(_mm256_add_epi16(_mm256_add_epi16(even0, even0), even1));
    const __m256i topOdd = ninth(_mm256_add_epi16(_mm256_add_epi16(odd0, odd0), odd1));
    const __m256i even2 = sumPairs<0>(s2, s2 + 24), odd2 = sumPairs<4>(s2 + 12, s2 + 32);
    const __m256i bottomEven = ninth(_mm256_add_epi16(_mm256_add_epi16(even2, even2), even1));
    const __m256i bottomOdd = ninth(_mm256_add_epi16(_mm256_add_epi16(odd2, odd2), odd1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + std::ptrdiff_t(x) * 4),
                        _mm256_packus_epi16(topEven, topOdd));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + std::ptrdiff_t(x) * 4),
                        _mm256_packus_epi16(bottomEven, bottomOdd));
  }
  return x;
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

#else

int areaAvx2(const std::uint8_t* const[3], std::uint8_t* const[2], int, std::ptrdiff_t) { return 0; }
bool haveAvx2() { return false; }

#endif

}  // namespace

bool canScaleThreeToTwo() { return haveAvx2(); }

void ThreeToTwoRows::setSource(const std::uint8_t* source, int sourceStride, int width, int height) {
  source_ = source;
  sourceStride_ = sourceStride;
  width_ = width;
  height_ = height;
  strip_.resize(std::size_t(width) * 4 * std::size_t(kStripRows));
}

const std::uint8_t* ThreeToTwoRows::rows(std::int64_t first, std::int64_t count, std::int64_t& bytesPerRow) {
  // Whole 2 x 2 blocks of output, from whole 3 x 3 blocks of the grab: the
  // strips start on even rows, and the frame's height is even.
  if (first < 0 || count < 2 || count > kStripRows || first % 2 != 0 || count % 2 != 0 || first + count > height_)
    return nullptr;
  const int sourceRows = int(count) / 2 * 3;
  const std::uint8_t* from = source_ + std::ptrdiff_t(first / 2 * 3) * sourceStride_;
  if (!scaleThreeToTwo(from, sourceStride_, width_ / 2 * 3, sourceRows, strip_.data(), width_ * 4, width_, int(count)))
    return nullptr;
  bytesPerRow = std::int64_t(width_) * 4;
  return strip_.data();
}

bool scaleThreeToTwo(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight, std::uint8_t* dst,
                     int dstStride, int dstWidth, int dstHeight) {
  if (!haveAvx2()) return false;
  if (dstWidth < 2 || dstHeight < 2 || std::int64_t(srcWidth) * 2 != std::int64_t(dstWidth) * 3 ||
      std::int64_t(srcHeight) * 2 != std::int64_t(dstHeight) * 3)
    return false;
  for (int j = 0; j < dstHeight; j += 2) {
    const std::uint8_t* block = src + std::ptrdiff_t(j / 2) * 3 * srcStride;
    const std::uint8_t* const rows[3] = {block, block + srcStride, block + 2 * std::ptrdiff_t(srcStride)};
    std::uint8_t* const out[2] = {dst + std::ptrdiff_t(j) * dstStride, dst + std::ptrdiff_t(j + 1) * dstStride};
    // The source comes fresh from the X server and is read once, so the
    // next block of rows is fetched while this one is averaged.
    const std::ptrdiff_t ahead = j + 2 < dstHeight ? std::ptrdiff_t(3) * srcStride : 0;
    areaTail(rows, out, areaAvx2(rows, out, dstWidth, ahead), dstWidth);
  }
  return true;
}

}  // namespace veyra::screen
