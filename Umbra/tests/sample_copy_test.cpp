// The IO path's copy loops, called directly: every loop, in both
// directions, at every relative placement of source and destination within
// a cache line and at lengths around its vector and block sizes, must give
// exactly the source (or the source times the gain) and write nothing
// outside the destination.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sample_copy.hpp"

namespace veyra::umbra_test {
namespace {

using namespace veyra::umbra;

TEST(SampleCopy, DirectionKeepsLoadsFromChasingStores) {
  // Where the destination lies relative to the source, modulo 4 KiB.
  struct Case {
    std::uintptr_t destinationAhead;
    CopyDirection direction;
  };
  const Case cases[] = {
      {0, CopyDirection::Upwards},      {4, CopyDirection::Downwards},         {16, CopyDirection::Downwards},
      {2044, CopyDirection::Downwards}, {2048, CopyDirection::Upwards},        {4080, CopyDirection::Upwards},
      {4096, CopyDirection::Upwards},   {4096 + 16, CopyDirection::Downwards},
  };
  alignas(4096) static unsigned char memory[3 * 4096];
  for (const Case& c : cases) {
    SCOPED_TRACE("destination " + std::to_string(c.destinationAhead) + " bytes ahead");
    for (std::uintptr_t base : {std::uintptr_t{0}, std::uintptr_t{12}, std::uintptr_t{4000}}) {
      EXPECT_EQ(copyDirection(memory + base + c.destinationAhead, memory + base), c.direction);
      // The same relation with the destination below the source.
      EXPECT_EQ(copyDirection(memory + base, memory + base + 2 * 4096 - c.destinationAhead % 4096), c.direction);
    }
  }
}

using Loop = std::function<void(Float32*, const Float32*, UInt32)>;
struct NamedLoop {
  std::string name;
  Loop loop;
  Float32 gain;  // 1 for the plain copies
};

std::vector<NamedLoop> loops() {
  constexpr Float32 kGain = 0.375f;
  std::vector<NamedLoop> all;
  for (CopyDirection d : {CopyDirection::Upwards, CopyDirection::Downwards}) {
    const std::string way = d == CopyDirection::Upwards ? " upwards" : " downwards";
    all.push_back(
        {"narrow copy" + way, [d](Float32* o, const Float32* i, UInt32 n) { copySamplesNarrow(o, i, n, d); }, 1.0f});
    all.push_back({"narrow scaled copy" + way,
                   [d](Float32* o, const Float32* i, UInt32 n) { copyScaledSamplesNarrow(o, i, n, kGain, d); }, kGain});
#if defined(__x86_64__)
    if (wideVectorsUsable()) {
      all.push_back(
          {"wide copy" + way, [d](Float32* o, const Float32* i, UInt32 n) { copySamplesWide(o, i, n, d); }, 1.0f});
      all.push_back({"wide scaled copy" + way,
                     [d](Float32* o, const Float32* i, UInt32 n) { copyScaledSamplesWide(o, i, n, kGain, d); }, kGain});
    }
#endif
  }
  // The range in two runs, split at a third of it, as a read in parts is
  // split at the ring's end (the plain copy in two runs is the IO path's
  // own: BlocksSplitAtTheRingsEndMoveExactlyAtEveryBufferPlacement).
  all.push_back({"scaled copy in two runs",
                 [](Float32* o, const Float32* i, UInt32 n) {
                   copyScaledSamples({o, i, n / 3}, {o + n / 3, i + n / 3, n - n / 3}, kGain);
                 },
                 kGain});
  return all;
}

TEST(SampleCopy, EveryLoopCopiesExactlyTheRangeAtEveryPlacement) {
  // Lengths around the vectors (4 and 8 samples) and the blocks (16 and 32),
  // and a 512-frame stereo block with an odd frame more.
  const UInt32 counts[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 1024, 1026};
  constexpr UInt32 kSpan = 1100;  // samples of room around each range
  constexpr UInt32 kMargin = 32;  // samples before the range
  constexpr Float32 kGuard = -7.0f;
  alignas(64) static Float32 source[kSpan];
  alignas(64) static Float32 destination[kSpan];
  for (UInt32 i = 0; i < kSpan; ++i) source[i] = static_cast<Float32>(i) * 1.5f + 0.25f;

  for (const NamedLoop& l : loops()) {
    SCOPED_TRACE(l.name);
    // Both ends at every sample within a 64-byte cache line.
    UInt32 wrong = 0;
    std::string firstWrong;
    for (UInt32 from = 0; from < 16; ++from) {
      for (UInt32 to = 0; to < 16; ++to) {
        for (UInt32 count : counts) {
          for (Float32& s : destination) s = kGuard;
          l.loop(destination + kMargin + to, source + from, count);
          bool exact = true;
          for (UInt32 i = 0; i < kSpan && exact; ++i) {
            const bool inside = i >= kMargin + to && i < kMargin + to + count;
            const Float32 expected = inside ? source[from + i - kMargin - to] * l.gain : kGuard;
            exact = destination[i] == expected;
          }
          if (!exact && wrong++ == 0)
            firstWrong = std::to_string(count) + " samples from sample " + std::to_string(from) + " to sample " +
                         std::to_string(to);
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << "first: " << firstWrong;
  }
}

}  // namespace
}  // namespace veyra::umbra_test
