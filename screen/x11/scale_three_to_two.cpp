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

// Full-range ("JPEG") colours of the BT.601 weights, in 16-bit fixed point
// and applied to the unrounded sums above, so that each sample is rounded
// once. Blue, green, red. Luma takes one output pixel's sum (out of 9):
// 0.114, 0.587 and 0.299 x 2^16 / 9; grey stays grey at every level.
constexpr int kLuma[3] = {830, 4274, 2177};
// Each chroma sample covers a 2 x 2 block of output pixels, whose weights
// add up to 4 over each pixel of its 3 x 3 source block: the difference
// takes the four sums together (out of 36), 0.5, -0.331264 and -0.168736
// (blue), -0.081312, -0.418688 and 0.5 (red) x 2^16 / 36, each set adding
// up to nothing, so that grey has no colour.
constexpr int kBlueDifference[3] = {910, -603, -307};
constexpr int kRedDifference[3] = {-148, -762, 910};
constexpr int kRound = 1 << 15;
constexpr int kChromaZero = (128 << 16) + kRound;

// Output pixels `from` ... `width` - 1 (an even start; `width` even) of the
// two luma rows and the chroma row made from source rows `rows[0..2]`.
void planesTail(const std::uint8_t* const rows[3], std::uint8_t* const luma[2], std::uint8_t* blueDifference,
                std::uint8_t* redDifference, int from, int width) {
  for (int x = from; x < width; x += 2) {
    const int column = x / 2 * 3;
    int block[3] = {};
    for (int half = 0; half < 2; ++half)
      for (int side = 0; side < 2; ++side) {
        int y = kRound;
        for (int c = 0; c < 3; ++c) {
          int sum = 0;
          for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) sum += kWeights[half][r] * kWeights[side][k] * rows[r][(column + k) * 4 + c];
          y += kLuma[c] * sum;
          block[c] += sum;
        }
        luma[half][x + side] = std::uint8_t(y >> 16);
      }
    int cb = kChromaZero, cr = kChromaZero;
    for (int c = 0; c < 3; ++c) {
      cb += kBlueDifference[c] * block[c];
      cr += kRedDifference[c] * block[c];
    }
    blueDifference[x / 2] = std::uint8_t(cb >> 16);
    redDifference[x / 2] = std::uint8_t(cr >> 16);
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

// Eight output pixels of both rows in the encoder's colours, from the same
// sums as areaAvx2: their luma as 32-bit values in order, and the chroma of
// their four 2 x 2 blocks, per 128-bit lane (blue difference, blue
// difference, red difference, red difference) of blocks (0, 1) and (2, 3).
struct ColourStep {
  __m256i top, bottom, chroma;
};

template <int Blue, int Green, int Red>
__attribute__((target("avx2"))) inline __m256i weights() {
  return _mm256_setr_epi16(Blue, Green, Red, 0, Blue, Green, Red, 0, Blue, Green, Red, 0, Blue, Green, Red, 0);
}

__attribute__((target("avx2"))) inline ColourStep colourStep(const std::uint8_t* s0, const std::uint8_t* s1,
                                                             const std::uint8_t* s2) {
  const __m256i luma = weights<kLuma[0], kLuma[1], kLuma[2]>();
  const __m256i round = _mm256_set1_epi32(kRound);
  // As in areaAvx2: pairs 0 and 2 in the even registers, 1 and 3 in the
  // odd ones; each lane holds a pair's left and right pixel, four 16-bit
  // sums (blue, green, red, alpha) each.
  const __m256i even1 = sumPairs<0>(s1, s1 + 24), odd1 = sumPairs<4>(s1 + 12, s1 + 32);
  const __m256i even0 = sumPairs<0>(s0, s0 + 24), odd0 = sumPairs<4>(s0 + 12, s0 + 32);
  const __m256i topEven = _mm256_add_epi16(_mm256_add_epi16(even0, even0), even1);
  const __m256i topOdd = _mm256_add_epi16(_mm256_add_epi16(odd0, odd0), odd1);
  ColourStep step;
  // (blue, green) and (red, alpha) weighed in pairs, then the two added:
  // the horizontal add of an even and an odd register puts pixels 0 ... 3
  // in the low lane and 4 ... 7 in the high one, in order.
  step.top = _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(topEven, luma), _mm256_madd_epi16(topOdd, luma)), round),
      16);
  const __m256i even2 = sumPairs<0>(s2, s2 + 24), odd2 = sumPairs<4>(s2 + 12, s2 + 32);
  const __m256i bottomEven = _mm256_add_epi16(_mm256_add_epi16(even2, even2), even1);
  const __m256i bottomOdd = _mm256_add_epi16(_mm256_add_epi16(odd2, odd2), odd1);
  step.bottom = _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(bottomEven, luma), _mm256_madd_epi16(bottomOdd, luma)),
                       round),
      16);
  // A block's four sums: top and bottom here, then its left and right
  // pixel, which sit in the two halves of a lane: blocks 0 and 1 in the
  // low lane, 2 and 3 in the high one.
  const __m256i blockEven = _mm256_add_epi16(topEven, bottomEven);
  const __m256i blockOdd = _mm256_add_epi16(topOdd, bottomOdd);
  const __m256i blocks =
      _mm256_add_epi16(_mm256_unpacklo_epi64(blockEven, blockOdd), _mm256_unpackhi_epi64(blockEven, blockOdd));
  const __m256i blues =
      _mm256_madd_epi16(blocks, weights<kBlueDifference[0], kBlueDifference[1], kBlueDifference[2]>());
  const __m256i reds = _mm256_madd_epi16(blocks, weights<kRedDifference[0], kRedDifference[1], kRedDifference[2]>());
  step.chroma = _mm256_srli_epi32(_mm256_add_epi32(_mm256_hadd_epi32(blues, reds), _mm256_set1_epi32(kChromaZero)), 16);
  return step;
}

// 16 samples in order from the 32-bit ones of two steps, in the low lane.
__attribute__((target("avx2"))) inline __m128i packSixteen(__m256i a, __m256i b) {
  const __m256i words = _mm256_packs_epi32(a, b);
  const __m256i bytes = _mm256_packus_epi16(words, words);
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// 16 output pixels of both luma rows and 8 chroma samples at a time, from
// 24 source pixels (96 bytes) of each source row; returns where the tail
// starts.
__attribute__((target("avx2"))) int planesAvx2(const std::uint8_t* const rows[3], std::uint8_t* const luma[2],
                                               std::uint8_t* blueDifference, std::uint8_t* redDifference, int width,
                                               std::ptrdiff_t ahead) {
  // Held in locals: the stores below could otherwise alias the arrays.
  const std::uint8_t *s0 = rows[0], *s1 = rows[1], *s2 = rows[2];
  std::uint8_t *top = luma[0], *bottom = luma[1];
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const std::ptrdiff_t at = std::ptrdiff_t(x) * 6;
    if (ahead != 0) {
      _mm_prefetch(reinterpret_cast<const char*>(s0 + at + ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(s0 + at + ahead + 64), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(s1 + at + ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(s1 + at + ahead + 64), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(s2 + at + ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(s2 + at + ahead + 64), _MM_HINT_T0);
    }
    const ColourStep left = colourStep(s0 + at, s1 + at, s2 + at);
    const ColourStep right = colourStep(s0 + at + 48, s1 + at + 48, s2 + at + 48);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(top + x), packSixteen(left.top, right.top));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bottom + x), packSixteen(left.bottom, right.bottom));
    // Per lane (blue, blue, red, red) of blocks (0, 1), (2, 3) and of
    // (4, 5), (6, 7): in order, blues in the low half, reds in the high.
    const __m128i chroma = _mm_shuffle_epi8(packSixteen(left.chroma, right.chroma),
                                            _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(blueDifference + x / 2), chroma);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(redDifference + x / 2), _mm_unpackhi_epi64(chroma, chroma));
  }
  return x;
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

#else

int areaAvx2(const std::uint8_t* const[3], std::uint8_t* const[2], int, std::ptrdiff_t) { return 0; }
int planesAvx2(const std::uint8_t* const[3], std::uint8_t* const[2], std::uint8_t*, std::uint8_t*, int,
               std::ptrdiff_t) {
  return 0;
}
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

bool ThreeToTwoRows::planes(std::int64_t first, std::int64_t count, std::uint8_t* luma, std::int64_t lumaStride,
                            std::uint8_t* blueDifference, std::uint8_t* redDifference, std::int64_t chromaStride) {
  if (first < 0 || count < 2 || count > kStripRows || first % 2 != 0 || count % 2 != 0 || first + count > height_)
    return false;
  const std::uint8_t* from = source_ + std::ptrdiff_t(first / 2 * 3) * sourceStride_;
  return scaleThreeToTwoPlanes(from, sourceStride_, width_ / 2 * 3, int(count) / 2 * 3, luma, lumaStride,
                               blueDifference, redDifference, chromaStride, width_, int(count));
}

bool scaleThreeToTwoPlanes(const std::uint8_t* src, std::int64_t srcStride, int srcWidth, int srcHeight,
                           std::uint8_t* luma, std::int64_t lumaStride, std::uint8_t* blueDifference,
                           std::uint8_t* redDifference, std::int64_t chromaStride, int dstWidth, int dstHeight) {
  if (dstWidth < 2 || dstHeight < 2 || std::int64_t(srcWidth) * 2 != std::int64_t(dstWidth) * 3 ||
      std::int64_t(srcHeight) * 2 != std::int64_t(dstHeight) * 3)
    return false;
  const bool vectors = haveAvx2();
  for (int j = 0; j < dstHeight; j += 2) {
    const std::uint8_t* block = src + std::ptrdiff_t(j / 2) * 3 * srcStride;
    const std::uint8_t* const rows[3] = {block, block + srcStride, block + 2 * srcStride};
    std::uint8_t* const out[2] = {luma + std::ptrdiff_t(j) * lumaStride, luma + std::ptrdiff_t(j + 1) * lumaStride};
    std::uint8_t* cb = blueDifference + std::ptrdiff_t(j / 2) * chromaStride;
    std::uint8_t* cr = redDifference + std::ptrdiff_t(j / 2) * chromaStride;
    // As in scaleThreeToTwo, the next block of rows is fetched meanwhile.
    const std::ptrdiff_t ahead = j + 2 < dstHeight ? std::ptrdiff_t(3) * srcStride : 0;
    const int done = vectors ? planesAvx2(rows, out, cb, cr, dstWidth, ahead) : 0;
    planesTail(rows, out, cb, cr, done, dstWidth);
  }
  return true;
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
