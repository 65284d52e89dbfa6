#include "signal.hpp"

#include <algorithm>
#include <cstdio>

namespace veyra::check {

std::optional<double> Played::timeOf(uint64_t n) const {
  // Blocks are in playing order with rising indices (mod 2^20 for long runs).
  for (const auto& b : blocks) {
    const uint64_t offset = (n + kCodePeriod - b.firstIndex % kCodePeriod) % kCodePeriod;
    if (offset < frames) return b.sampleTime + static_cast<double>(offset);
  }
  return std::nullopt;
}

namespace {

// Silence, or a frame only half of which was written when it was read (one
// channel still silent): both are a read that came too early, a timing
// fault, not a changed sample.
bool silentOrTorn(float left, float right) { return left == 0.0f || right == 0.0f; }

std::string describeFrame(double sampleTime, float left, float right) {
  char text[128];
  std::snprintf(text, sizeof text, "at sample time %.0f: %.9g, %.9g", sampleTime, static_cast<double>(left),
                static_cast<double>(right));
  return text;
}

// Calls each(sampleTime, left, right) for every recorded frame, in order.
template <typename Each>
void frames(const Recorded& r, Each each) {
  for (size_t b = 0; b < r.blocks.size(); ++b)
    for (uint32_t k = 0; k < r.frames; ++k) {
      const size_t at = (b * r.frames + k) * 2;
      if (at + 1 >= r.samples.size()) return;
      each(r.blocks[b].sampleTime + k, r.samples[at], r.samples[at + 1]);
    }
}

// Dropouts: silent frames after the first exact one and before the last.
void countDropouts(const Recorded& r, const std::vector<bool>& exactFlags, Judgement& j) {
  const auto first = std::find(exactFlags.begin(), exactFlags.end(), true);
  const auto last = std::find(exactFlags.rbegin(), exactFlags.rend(), true);
  if (first == exactFlags.end()) return;
  const size_t from = static_cast<size_t>(first - exactFlags.begin());
  const size_t to = exactFlags.size() - static_cast<size_t>(last - exactFlags.rbegin());
  for (size_t i = from; i < to; ++i)
    if (silentOrTorn(r.samples[i * 2], r.samples[i * 2 + 1])) ++j.dropouts;
}

}  // namespace

Judgement judgeExact(const Played& played, const Recorded& recorded) {
  Judgement j;
  std::vector<bool> exactFlags;
  frames(recorded, [&](double t, float left, float right) {
    j.peak = std::max({j.peak, std::fabs(left), std::fabs(right)});
    bool exact = false;
    if (silentOrTorn(left, right)) {
      ++j.silent;
    } else if (const auto n = decode(left); n && right == -left && left == code(*n)) {
      if (const auto when = played.timeOf(*n)) {
        exact = true;
        const double delay = t - *when;
        if (!j.delay) j.delay = delay;
        if (delay != *j.delay) j.delayVaries = true;
      }
    }
    if (!exact && !silentOrTorn(left, right)) {
      if (j.changed++ == 0) j.firstChange = describeFrame(t, left, right);
    }
    if (exact) ++j.exact;
    exactFlags.push_back(exact);
  });
  if (j.exact > 0) j.gainMin = j.gainMax = 1.0;
  countDropouts(recorded, exactFlags, j);
  return j;
}

Judgement judgeScaled(const Played& played, const Recorded& recorded, double delay) {
  Judgement j;
  j.delay = delay;
  std::vector<bool> exactFlags;
  // Which index went out at a sample time: the played blocks in reverse.
  const auto indexAt = [&](double t) -> std::optional<uint64_t> {
    for (const auto& b : played.blocks)
      if (t >= b.sampleTime && t < b.sampleTime + played.frames)
        return b.firstIndex + static_cast<uint64_t>(t - b.sampleTime);
    return std::nullopt;
  };
  frames(recorded, [&](double t, float left, float right) {
    j.peak = std::max({j.peak, std::fabs(left), std::fabs(right)});
    const bool silentFrame = silentOrTorn(left, right);
    bool exact = false;
    if (silentFrame) {
      ++j.silent;
    } else if (const auto n = indexAt(t - delay)) {
      const double expected = code(*n);
      const double gl = left / expected;
      const double gr = -right / expected;
      // Both channels scaled alike, to float rounding.
      if (std::fabs(gl - gr) <= 1e-6 * std::fabs(gl)) {
        exact = true;
        if (j.exact == 0) j.gainMin = j.gainMax = gl;
        j.gainMin = std::min({j.gainMin, gl, gr});
        j.gainMax = std::max({j.gainMax, gl, gr});
      }
    }
    if (!exact && !silentFrame && j.changed++ == 0) j.firstChange = describeFrame(t, left, right);
    if (exact) ++j.exact;
    exactFlags.push_back(exact);
  });
  countDropouts(recorded, exactFlags, j);
  return j;
}

}  // namespace veyra::check
