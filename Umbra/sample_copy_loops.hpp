// The IO path's copy loops themselves, as templates over the vector type,
// for sample_copy.cpp to compile at each width and for the IO operation to
// compile into its own code at the width the processor offers, so that a
// block moves without a further call (io.cpp). Each runs upwards or
// downwards through its samples, as copyDirection (sample_copy.hpp) says.
#pragma once

#include <cstdint>

#include "sample_copy.hpp"

namespace veyra::umbra::loops {

typedef Float32 NarrowVector __attribute__((vector_size(16)));
#if defined(__x86_64__)
typedef Float32 WideVector __attribute__((vector_size(32)));
#endif

// Hides a loop's index or pointer from the compiler's view for one turn, so
// that it cannot recognise the loop as a plain copy and hand it to the C
// library, whose copy picks its own order and stalls for some relative
// alignments.
template <typename Index>
[[gnu::always_inline]] inline void hideIndex(Index& i) {
  __asm__("" : "+r"(i));
}

[[gnu::always_inline]] inline void moveSample(Float32* dst, const Float32* src, UInt32 i, const Float32* gain) {
  dst[i] = gain == nullptr ? src[i] : src[i] * *gain;
}

// The same vectors at the samples' own alignment, for loads and stores at
// any sample: the loops need no vector-aligned storage of their own, so the
// functions they are compiled into keep the stack as they find it.
typedef Float32 NarrowVectorAtSample __attribute__((vector_size(16), aligned(4), may_alias));
#if defined(__x86_64__)
typedef Float32 WideVectorAtSample __attribute__((vector_size(32), aligned(4), may_alias));
#endif
template <typename Vector>
struct AtSample;
template <>
struct AtSample<NarrowVector> {
  typedef NarrowVectorAtSample Type;
};
#if defined(__x86_64__)
template <>
struct AtSample<WideVector> {
  typedef WideVectorAtSample Type;
};
#endif

// Vectors pass by reference: a 32-byte vector passed by value would take a
// different calling convention with and without AVX.
template <typename Vector>
[[gnu::always_inline]] inline void loadVector(Vector& v, const Float32* at) {
  v = *reinterpret_cast<const typename AtSample<Vector>::Type*>(at);
}
template <typename Vector>
[[gnu::always_inline]] inline void storeVector(Float32* at, const Vector& v) {
  *reinterpret_cast<typename AtSample<Vector>::Type*>(at) = v;
}

// Four vectors at `dst` and `src`: every load of the block before any of
// its stores, so that within the block too no load follows a store it might
// be taken to depend on.
template <typename Vector>
[[gnu::always_inline]] inline void moveBlock(Float32* dst, const Float32* src, const Float32* gain) {
  constexpr UInt32 kLanes = sizeof(Vector) / sizeof(Float32);
  Vector v0, v1, v2, v3;
  loadVector(v0, src);
  loadVector(v1, src + kLanes);
  loadVector(v2, src + 2 * kLanes);
  loadVector(v3, src + 3 * kLanes);
  if (gain != nullptr) {
    const Vector g = *gain - Vector{};
    v0 *= g;
    v1 *= g;
    v2 *= g;
    v3 *= g;
  }
  storeVector(dst, v0);
  storeVector(dst + kLanes, v1);
  storeVector(dst + 2 * kLanes, v2);
  storeVector(dst + 3 * kLanes, v3);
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
// left, the tail. Downwards the same from the top. The blocks' loop walks
// one pointer on each side, so that a turn is the block's loads and stores
// at fixed offsets, two adds and one branch. A null gain copies the samples
// as they are.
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
    UInt32 i = head + (count - head) / kBlock * kBlock;
    const Float32* from = src + head;
    for (Float32 *to = dst + head, *const end = dst + i; to != end; hideIndex(to)) {
      moveBlock<Vector>(to, from, gain);
      to += kBlock;
      from += kBlock;
    }
    for (; count - i >= kLanes; i += kLanes) moveVector<Vector>(dst, src, i, gain);
    if (i != count) moveVector<Vector>(dst, src, count - kLanes, gain);
  } else {
    const UInt32 top = (kLanes - samplesBeforeBoundary<Vector>(dst + count)) % kLanes;
    if (top != 0) moveVector<Vector>(dst, src, count - kLanes, gain);
    UInt32 i = (count - top) % kBlock;
    const Float32* from = src + (count - top);
    for (Float32 *to = dst + (count - top), *const end = dst + i; to != end; hideIndex(to)) {
      to -= kBlock;
      from -= kBlock;
      moveBlock<Vector>(to, from, gain);
    }
    for (; i >= kLanes;) {
      i -= kLanes;
      moveVector<Vector>(dst, src, i, gain);
    }
    if (i != 0) moveVector<Vector>(dst, src, 0, gain);
  }
}

// Both runs of a block, up to the ring's end and on from its start (the
// second may be empty).
template <typename Vector>
[[gnu::always_inline]] inline void moveRuns(const SampleRun& first, const SampleRun& second, const Float32* gain) {
  moveSamples<Vector>(first.dst, first.src, first.count, gain, copyDirection(first.dst, first.src));
  if (second.count != 0)
    moveSamples<Vector>(second.dst, second.src, second.count, gain, copyDirection(second.dst, second.src));
}

}  // namespace veyra::umbra::loops
