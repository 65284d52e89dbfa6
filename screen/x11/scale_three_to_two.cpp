// What libyuv's bilinear downscaler computes at exactly 3:2, written out.
//
// Its source positions start half a step in, less half a pixel: output
// column i samples source x = 0.25 + 1.5 i, so even columns 2k blend source
// pixels 3k and 3k+1 at fraction 1/4, odd columns 2k+1 blend 3k+1 and 3k+2
// at 3/4; rows alike. It blends rows first, with 8-bit fractions and
// rounding, (a (256 - f) + b f + 128) >> 8, which at f = 64 and 192 is
// (3a + b + 2) >> 2 and (a + 3b + 2) >> 2; then columns, with 7-bit
// fractions, truncated: (a (127 - f) + b f) >> 7 at f = 32 and 96. Each
// byte (blue, green, red, alpha) is blended on its own.
#include "scale_three_to_two.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veyra::screen {
namespace {

// One source row blended from two: `near` weighs three quarters.
void blendRowsTail(const std::uint8_t* near, const std::uint8_t* far, std::uint8_t* out, int from, int bytes) {
    for (int i = from; i < bytes; ++i) out[i] = std::uint8_t((3 * near[i] + far[i] + 2) >> 2);
}

// Output pixels `from` ... `width` - 1 (an even start) of one row from the
// row-blended source.
void blendColumnsTail(const std::uint8_t* row, std::uint8_t* out, int from, int width) {
    for (int pair = from / 2; pair < width / 2; ++pair) {
        const std::uint8_t* s = row + pair * 12;
        std::uint8_t* d = out + pair * 8;
        for (int c = 0; c < 4; ++c) {
            d[c] = std::uint8_t((s[c] * 95 + s[c + 4] * 32) >> 7);
            d[c + 4] = std::uint8_t((s[c + 4] * 31 + s[c + 8] * 96) >> 7);
        }
    }
}

#if defined(__x86_64__)

// (3a + b + 2) >> 2 is the rounded average of `a` and the truncated average
// of `a` and `b`, so no widening to 16 bits is needed. The source rows come
// fresh from the X server and are read once, so each is fetched from memory
// while the rows before it are blended: `ahead` bytes on is where the next
// output row but one reads (0 when there is none).
__attribute__((target("avx2"))) inline __m256i blendRows32(const std::uint8_t* near, const std::uint8_t* far) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(near));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(far));
    const __m256i truncated =
        _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
    return _mm256_avg_epu8(a, truncated);
}

__attribute__((target("avx2"))) int blendRowsAvx2(const std::uint8_t* near, const std::uint8_t* far,
                                                  std::uint8_t* out, int bytes, std::ptrdiff_t ahead) {
    int i = 0;
    for (; i + 64 <= bytes; i += 64) {
        if (ahead != 0) {
            _mm_prefetch(reinterpret_cast<const char*>(near + i + ahead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(far + i + ahead), _MM_HINT_T0);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), blendRows32(near + i, far + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32), blendRows32(near + i + 32, far + i + 32));
    }
    for (; i + 32 <= bytes; i += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), blendRows32(near + i, far + i));
    return i;
}

// Two output pairs, one per 128-bit lane: each lane takes the three source
// pixels of its pair, laid out as (left, right) byte pairs for the
// multiply-add. Reads 4 bytes past the last source pixel it uses.
__attribute__((target("avx2"))) inline __m256i blendPairs(const std::uint8_t* first, const std::uint8_t* second) {
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 4, 8, 5, 9, 6, 10, 7, 11,  //
                                           0, 4, 1, 5, 2, 6, 3, 7, 4, 8, 5, 9, 6, 10, 7, 11);
    const __m256i weights = _mm256_setr_epi8(95, 32, 95, 32, 95, 32, 95, 32, 31, 96, 31, 96, 31, 96, 31, 96,  //
                                             95, 32, 95, 32, 95, 32, 95, 32, 31, 96, 31, 96, 31, 96, 31, 96);
    __m256i v = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first)));
    v = _mm256_inserti128_si256(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
    return _mm256_srli_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(v, pairs), weights), 7);
}

// Eight output pixels at a time; `row` has room for the over-read.
__attribute__((target("avx2"))) int blendColumnsAvx2(const std::uint8_t* row, std::uint8_t* out, int width) {
    int i = 0;
    for (; i + 8 <= width; i += 8) {
        const std::uint8_t* s = row + std::ptrdiff_t(i) * 6;
        // Pairs 0 and 2 in one register, 1 and 3 in the other, so that the
        // lane-wise pack puts them back in order.
        const __m256i even = blendPairs(s, s + 24);
        const __m256i odd = blendPairs(s + 12, s + 36);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::ptrdiff_t(i) * 4), _mm256_packus_epi16(even, odd));
    }
    return i;
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

#else

int blendRowsAvx2(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, int, std::ptrdiff_t) { return 0; }
int blendColumnsAvx2(const std::uint8_t*, std::uint8_t*, int) { return 0; }
bool haveAvx2() { return false; }

#endif

}  // namespace

bool scaleThreeToTwo(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight, std::uint8_t* dst,
                     int dstStride, int dstWidth, int dstHeight) {
    if (!haveAvx2()) return false;
    if (dstWidth < 2 || dstHeight < 2 || std::int64_t(srcWidth) * 2 != std::int64_t(dstWidth) * 3 ||
        std::int64_t(srcHeight) * 2 != std::int64_t(dstHeight) * 3)
        return false;
    const int rowBytes = srcWidth * 4;
    // The column pass reads a little past the end of the blended row.
    thread_local std::vector<std::uint8_t> blended;
    blended.resize(std::size_t(rowBytes) + 16);
    for (int j = 0; j < dstHeight; ++j) {
        // Even rows blend source rows 3m (near) and 3m+1, odd rows 3m+2
        // (near) and 3m+1.
        const int middle = j / 2 * 3 + 1;
        const std::uint8_t* near = src + std::ptrdiff_t(j % 2 == 0 ? middle - 1 : middle + 1) * srcStride;
        const std::uint8_t* far = src + std::ptrdiff_t(middle) * srcStride;
        const std::ptrdiff_t ahead = j + 2 < dstHeight ? std::ptrdiff_t(3) * srcStride : 0;
        blendRowsTail(near, far, blended.data(), blendRowsAvx2(near, far, blended.data(), rowBytes, ahead),
                      rowBytes);
        std::uint8_t* out = dst + std::ptrdiff_t(j) * dstStride;
        blendColumnsTail(blended.data(), out, blendColumnsAvx2(blended.data(), out, dstWidth), dstWidth);
    }
    return true;
}

}  // namespace veyra::screen
