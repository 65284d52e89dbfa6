// The IO path's two copy loops: the server's mix into the ring, and the ring
// scaled by the volume into the server's buffer. Both run on the real-time IO
// thread: they allocate nothing, take no lock and call nothing.
//
// Their speed must not depend on where the server's buffer lies relative to
// the ring. A core issues a copy's loads well ahead of its stores; when a
// load lands on the same place within a 4 KiB page as a store still in
// flight (only the address bits below 4 KiB are compared at first), the core
// takes the load for one that depends on that store and holds it back,
// again on every iteration: a copy whose stores run a little ahead of its
// loads modulo 4 KiB runs many times slower than one whose stores trail
// behind. The ring's place and the server's buffer's place both move with
// the sample time, so no placement of the ring avoids this; instead each
// copy runs through its samples upwards or downwards, whichever keeps its
// loads from chasing its stores. The choice is made once per copy from the
// two addresses.
//
// The loops move whole vectors of their own rather than leaving the copy to
// the compiler, which would hand it to the C library's copy: that copy
// chooses its own order and instructions, and some of its paths stall for
// some relative alignments.
#pragma once

#include <cstdint>

#include "entry_points.hpp"  // UMBRA_REALTIME

namespace veyra::umbra {

// Which way a copy walks through its samples.
enum class CopyDirection { Upwards, Downwards };

// The direction in which a copy from `src` to `dst` cannot stall on its own
// stores: upwards when the destination lies at or just behind the source
// modulo 4 KiB, downwards when it lies just ahead. Half a page either way
// is far beyond the distance a core's loads run ahead of its stores.
inline CopyDirection copyDirection(const void* dst, const void* src) {
  constexpr std::uintptr_t kPage = 4096;
  const std::uintptr_t ahead = (reinterpret_cast<std::uintptr_t>(dst) - reinterpret_cast<std::uintptr_t>(src)) % kPage;
  return ahead != 0 && ahead < kPage / 2 ? CopyDirection::Downwards : CopyDirection::Upwards;
}

// One run of samples: `count` samples from `src` to `dst`, two ranges that
// do not overlap.
struct SampleRun {
  Float32* dst;
  const Float32* src;
  UInt32 count;
};

// A block moves between the server's buffer and the ring in at most two
// runs, up to the ring's end and on from its start (the second may be
// empty). copyScaledSamples moves both at the widest vectors the processor
// offers, multiplied by `gain`, each in the direction copyDirection gives
// for it. The IO operation's common case compiles the same loops into its
// own code (sample_copy_loops.hpp); this serves its rare turn, a read in
// parts, on the IO thread and keeping its promise not to wait.
void copyScaledSamples(const SampleRun& first, const SampleRun& second, Float32 gain) UMBRA_REALTIME;

// The loops at each vector width, in a given direction, for the tests to
// reach every one of them on any processor. The wide loops exist only where
// the processor may offer wider vectors than every processor of its family
// has (x86-64), and may be called only when wideVectorsUsable() is true.
void copySamplesNarrow(Float32* dst, const Float32* src, UInt32 count, CopyDirection direction);
void copyScaledSamplesNarrow(Float32* dst, const Float32* src, UInt32 count, Float32 gain, CopyDirection direction);
#if defined(__x86_64__)
void copySamplesWide(Float32* dst, const Float32* src, UInt32 count, CopyDirection direction);
void copyScaledSamplesWide(Float32* dst, const Float32* src, UInt32 count, Float32 gain, CopyDirection direction);
// Whether the processor and the system offer the wide vectors, settled
// when the driver is loaded.
extern const bool gCopy_WideVectors;
inline bool wideVectorsUsable() { return gCopy_WideVectors; }
#else
inline bool wideVectorsUsable() { return false; }
#endif

}  // namespace veyra::umbra
