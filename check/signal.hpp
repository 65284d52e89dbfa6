// The known signal veyra-check plays and how a recording of it is judged.
//
// Frame n of the signal carries its own index: the left sample is
// code(n) = (n mod 2^20 + 1) / 2^21, exact in 32-bit float, the right one
// -code(n). A recorded frame therefore says which played frame it is, so
// the delay between playing and recording, a changed sample (not a code, or
// channels that disagree), a gain and a dropout can all be read off the
// recording without knowing the server's timing in advance.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veyra::check {

constexpr uint64_t kCodePeriod = uint64_t{1} << 20;
constexpr double kCodeScale = 1.0 / static_cast<double>(uint64_t{1} << 21);

inline float code(uint64_t n) { return static_cast<float>(static_cast<double>(n % kCodePeriod + 1) * kCodeScale); }

// The played index (mod 2^20) a left sample stands for at gain 1, or
// nothing when it is no code.
inline std::optional<uint64_t> decode(float left) {
  const double units = static_cast<double>(left) / kCodeScale;
  const double rounded = std::nearbyint(units);
  if (rounded < 1 || rounded > static_cast<double>(kCodePeriod) || units != rounded) return std::nullopt;
  return static_cast<uint64_t>(rounded) - 1;
}

// One block as an IO proc saw it.
struct Block {
  double sampleTime = 0;    // of the block's first frame (input time for a recording, output time for playing)
  uint64_t firstIndex = 0;  // playing: the signal index of the first frame
};

// What was played: blocks of `frames` frames, consecutive indices.
struct Played {
  uint32_t frames = 0;
  std::vector<Block> blocks;
  // The sample time at which index n went out, if it was played.
  std::optional<double> timeOf(uint64_t n) const;
};

// A recording: interleaved stereo samples, `frames` per block.
struct Recorded {
  uint32_t frames = 0;
  std::vector<Block> blocks;
  std::vector<float> samples;
};

struct Judgement {
  uint64_t exact = 0;           // frames that are the played frame, bit for bit (scaled by the gain)
  uint64_t changed = 0;         // non-silent frames that are not
  uint64_t dropouts = 0;        // silent frames between the first and the last exact one
  uint64_t silent = 0;          // all silent frames
  std::optional<double> delay;  // recording time minus playing time, when one delay holds for all
  bool delayVaries = false;
  double gainMin = 0, gainMax = 0;  // over the exact frames
  float peak = 0;                   // largest magnitude recorded
  std::string firstChange;          // where and what, for the report
};

// At unity gain: every non-silent frame must be a code whose right channel
// is its negation, played at one fixed delay before it was recorded.
Judgement judgeExact(const Played& played, const Recorded& recorded);
// At another gain: the frame played `delay` before each recorded one,
// scaled by one gain for all of them (within float rounding).
Judgement judgeScaled(const Played& played, const Recorded& recorded, double delay);

}  // namespace veyra::check
