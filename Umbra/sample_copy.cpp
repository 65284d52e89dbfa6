// The IO path's copy loops (sample_copy_loops.hpp) as functions
// (sample_copy.hpp): one loop per direction, at the narrow vectors every
// processor of the family has (16 bytes) and, on x86-64, at 32-byte vectors
// when the processor and the system offer them.

#include "sample_copy.hpp"

#include <cstdint>

#include "sample_copy_loops.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace veyra::umbra {
namespace {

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
#endif

using loops::moveRuns;
using loops::moveSamples;
using loops::NarrowVector;
#if defined(__x86_64__)
using loops::WideVector;
#endif

}  // namespace

#if defined(__x86_64__)
// Settled when the server loads the driver, long before any IO thread runs.
const bool gCopy_WideVectors = detectWideVectors();
#endif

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
#endif

namespace {

#if defined(__x86_64__)
__attribute__((target("avx"))) void copyScaledRunsWide(const SampleRun& first, const SampleRun& second, Float32 gain) {
  moveRuns<WideVector>(first, second, &gain);
}
#endif
void copyScaledRunsNarrow(const SampleRun& first, const SampleRun& second, Float32 gain) {
  moveRuns<NarrowVector>(first, second, &gain);
}

}  // namespace

void copyScaledSamples(const SampleRun& first, const SampleRun& second, Float32 gain) UMBRA_REALTIME {
#if defined(__x86_64__)
  if (wideVectorsUsable()) return copyScaledRunsWide(first, second, gain);
#endif
  copyScaledRunsNarrow(first, second, gain);
}

}  // namespace veyra::umbra
