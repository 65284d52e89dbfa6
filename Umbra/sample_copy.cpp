// The IO path's copy loops (sample_copy.hpp): one loop per direction, at
// the narrow vectors every processor of the family has (16 bytes) and, on
// x86-64, at 32-byte vectors when the processor and the system offer them.

#include "sample_copy.hpp"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace veyra::umbra {
namespace {

typedef Float32 NarrowVector __attribute__((vector_size(16)));
#if defined(__x86_64__)
typedef Float32 WideVector __attribute__((vector_size(32)));
#endif

// Hides the loop index from the compiler's view for one turn, so that it
// cannot recognise the loop as a plain copy and hand it to the C library,
// whose copy picks its own order and stalls for some relative alignments.
[[gnu::always_inline]] inline void hideIndex(UInt32& i) { __asm__("" : "+r"(i)); }

[[gnu::always_inline]] inline void moveSample(Float32* dst, const Float32* src, UInt32 i, const Float32* gain) {
  dst[i] = gain == nullptr ? src[i] : src[i] * *gain;
}

// Vectors pass by reference: a 32-byte vector passed by value would take a
// different calling convention with and without AVX.
template <typename Vector>
[[gnu::always_inline]] inline void loadVector(Vector& v, const Float32* at) {
  __builtin_memcpy(&v, at, sizeof v);
}
template <typename Vector>
[[gnu::always_inline]] inline void storeVector(Float32* at, const Vector& v) {
  __builtin_memcpy(at, &v, sizeof v);
}

// Four vectors at sample i: every load of the block before any of its
// stores, so that within the block too no load follows a store it might be
// taken to depend on.
template <typename Vector>
[[gnu::always_inline]] inline void moveBlock(Float32* dst, const Float32* src, UInt32 i, const Float32* gain) {
  constexpr UInt32 kLanes = sizeof(Vector) / sizeof(Float32);
  Vector v0, v1, v2, v3;
  loadVector(v0, src + i);
  loadVector(v1, src + i + kLanes);
  loadVector(v2, src + i + 2 * kLanes);
  loadVector(v3, src + i + 3 * kLanes);
  if (gain != nullptr) {
    const Vector g = *gain - Vector{};
    v0 *= g;
    v1 *= g;
    v2 *= g;
    v3 *= g;
  }
  storeVector(dst + i, v0);
  storeVector(dst + i + kLanes, v1);
  storeVector(dst + i + 2 * kLanes, v2);
  storeVector(dst + i + 3 * kLanes, v3);
}

// One vector at sample i.
template <typename Vector>
[[gnu::always_inline]] inline void moveVector(Float32* dst, const Float32* src, UInt32 i, const Float32* gain) {
  Vector v;
  loadVector(v, src + i);
  if (gain != nullptr) v *= *gain - Vector{};
  storeVector(dst + i, v);
}

// How many samples from `dst` onwards come before the first sample on a
// vector boundary. A destination off the samples' own alignment never
// reaches one.
template <typename Vector>
[[gnu::always_inline]] inline UInt32 samplesBeforeBoundary(const Float32* dst) {
  const auto address = reinterpret_cast<std::uintptr_t>(dst);
  if (address % sizeof(Float32) != 0) return 0;
  return static_cast<UInt32>((sizeof(Vector) - address % sizeof(Vector)) % sizeof(Vector) / sizeof(Float32));
}

// The blocks store at the destination's vector boundaries: a store that
// straddles two cache lines costs about two. The samples before the first
// boundary and after the last go as one vector each, overlapping the
// blocks (the samples are stored twice, the same both times), not one at a
// time. Upwards: the head, the blocks from the bottom, the whole vectors
// left, the tail. Downwards the same from the top. A null gain copies the
// samples as they are.
template <typename Vector>
[[gnu::always_inline]] inline void moveSamples(Float32* __restrict dst, const Float32* __restrict src, UInt32 count,
                                               const Float32* gain, CopyDirection direction) {
  constexpr UInt32 kLanes = sizeof(Vector) / sizeof(Float32);
  constexpr UInt32 kBlock = 4 * kLanes;
  if (count < kLanes) {
    for (UInt32 i = 0; i < count; ++i) {
      const UInt32 at = direction == CopyDirection::Upwards ? i : count - 1 - i;
      moveSample(dst, src, at, gain);
      hideIndex(i);
    }
    return;
  }
  if (direction == CopyDirection::Upwards) {
    const UInt32 head = samplesBeforeBoundary<Vector>(dst);
    if (head != 0) moveVector<Vector>(dst, src, 0, gain);
    UInt32 i = head;
    for (; count - i >= kBlock; i += kBlock) {
      moveBlock<Vector>(dst, src, i, gain);
      hideIndex(i);
    }
    for (; count - i >= kLanes; i += kLanes) moveVector<Vector>(dst, src, i, gain);
    if (i != count) moveVector<Vector>(dst, src, count - kLanes, gain);
  } else {
    const UInt32 top = (kLanes - samplesBeforeBoundary<Vector>(dst + count)) % kLanes;
    if (top != 0) moveVector<Vector>(dst, src, count - kLanes, gain);
    UInt32 i = count - top;
    for (; i >= kBlock; hideIndex(i)) {
      i -= kBlock;
      moveBlock<Vector>(dst, src, i, gain);
    }
    for (; i >= kLanes;) {
      i -= kLanes;
      moveVector<Vector>(dst, src, i, gain);
    }
    if (i != 0) moveVector<Vector>(dst, src, 0, gain);
  }
}

#if defined(__x86_64__)
// 32-byte vectors need the processor's AVX and a system that saves the
// 32-byte registers on a thread switch.
bool detectWideVectors() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  constexpr unsigned kSseAndAvxState = 0x6;
  return (low & kSseAndAvxState) == kSseAndAvxState;
}
// Settled when the server loads the driver, long before any IO thread runs.
const bool kWideVectors = detectWideVectors();
#endif

}  // namespace

void copySamplesNarrow(Float32* dst, const Float32* src, UInt32 count, CopyDirection direction) {
  moveSamples<NarrowVector>(dst, src, count, nullptr, direction);
}
void copyScaledSamplesNarrow(Float32* dst, const Float32* src, UInt32 count, Float32 gain, CopyDirection direction) {
  moveSamples<NarrowVector>(dst, src, count, &gain, direction);
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void copySamplesWide(Float32* dst, const Float32* src, UInt32 count,
                                                    CopyDirection direction) {
  moveSamples<WideVector>(dst, src, count, nullptr, direction);
}
__attribute__((target("avx"))) void copyScaledSamplesWide(Float32* dst, const Float32* src, UInt32 count, Float32 gain,
                                                          CopyDirection direction) {
  moveSamples<WideVector>(dst, src, count, &gain, direction);
}
bool wideVectorsUsable() { return kWideVectors; }
#else
bool wideVectorsUsable() { return false; }
#endif

namespace {

// Both runs of a block in one call: a block split at the ring's end pays
// for one call and one choice of vector width, not two.
template <typename Vector>
[[gnu::always_inline]] inline void moveRuns(const SampleRun& first, const SampleRun& second, const Float32* gain) {
  moveSamples<Vector>(first.dst, first.src, first.count, gain, copyDirection(first.dst, first.src));
  if (second.count != 0)
    moveSamples<Vector>(second.dst, second.src, second.count, gain, copyDirection(second.dst, second.src));
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void copyRunsWide(const SampleRun& first, const SampleRun& second) {
  moveRuns<WideVector>(first, second, nullptr);
}
__attribute__((target("avx"))) void copyScaledRunsWide(const SampleRun& first, const SampleRun& second, Float32 gain) {
  moveRuns<WideVector>(first, second, &gain);
}
#endif
void copyRunsNarrow(const SampleRun& first, const SampleRun& second) { moveRuns<NarrowVector>(first, second, nullptr); }
void copyScaledRunsNarrow(const SampleRun& first, const SampleRun& second, Float32 gain) {
  moveRuns<NarrowVector>(first, second, &gain);
}

}  // namespace

void copySamples(const SampleRun& first, const SampleRun& second) UMBRA_REALTIME {
#if defined(__x86_64__)
  if (kWideVectors) return copyRunsWide(first, second);
#endif
  copyRunsNarrow(first, second);
}

void copyScaledSamples(const SampleRun& first, const SampleRun& second, Float32 gain) UMBRA_REALTIME {
#if defined(__x86_64__)
  if (kWideVectors) return copyScaledRunsWide(first, second, gain);
#endif
  copyScaledRunsNarrow(first, second, gain);
}

}  // namespace veyra::umbra
