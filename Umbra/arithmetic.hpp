// The driver's arithmetic as pure functions: the clock's ticks per frame,
// a sample time's place in the ring, and the volume's conversions between
// linear gain, decibels and the control's scalar. They read no state and
// take no lock, so the IO path may call them, and the tests check them
// directly against tables of values.
#pragma once

#include <mach/mach_time.h>

#include <cmath>

#include "object_model.hpp"

namespace veyra::umbra {

// ---------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------

// Host ticks per frame at a nominal rate, from the host clock's timebase
// (one tick lasts numer / denom nanoseconds).
inline Float64 hostTicksPerFrame(const mach_timebase_info_data_t& timebase, Float64 sampleRate) {
  return (static_cast<Float64>(timebase.denom) / static_cast<Float64>(timebase.numer)) * 1000000000.0 / sampleRate;
}

// The adjustable clock: pitch 0.0 makes a frame last 1 % longer, 1.0 makes
// it 1 % shorter, 0.5 leaves the nominal rate.
inline Float64 adjustedTicksPerFrame(Float64 hostTicks, Float32 pitch) {
  return std::fma(hostTicks / 100.0 * -2.0, static_cast<Float64>(pitch) - 0.5, hostTicks);
}

// A written pitch, clamped to the control's range. NaN is the caller's to
// refuse.
inline Float32 clampedPitch(Float32 written) { return written < 0.0f ? 0.0f : written > 1.0f ? 1.0f : written; }

// ---------------------------------------------------------------------------
// Ring
// ---------------------------------------------------------------------------

// The ring frame of a sample time: whole frames (a negative time counts as
// 0) modulo the ring length, so times kRingBufferFrames apart share a frame.
// The whole frame of a sample time (a negative time counts as 0; beyond
// 64 bits, modulo 2^64, which keeps its ring frame).
inline UInt64 frameIndex(Float64 sampleTime) {
  if (!(sampleTime > 0.0)) return 0;
  if (sampleTime >= 0x1p64) return static_cast<UInt64>(std::fmod(sampleTime, 0x1p64));
  return static_cast<UInt64>(sampleTime);
}
inline UInt32 ringFrame(Float64 sampleTime) { return static_cast<UInt32>(frameIndex(sampleTime) % kRingBufferFrames); }

// A block of frames at a ring frame: the part up to the ring's end, then the
// rest from the ring's start (none when the block fits).
struct RingSplit {
  UInt32 firstFrames;
  UInt32 secondFrames;
};
inline RingSplit ringSplit(UInt32 frame, UInt32 frames) {
  const UInt32 toEnd = kRingBufferFrames - frame;
  if (frames > toEnd) return {toEnd, frames - toEnd};
  return {frames, 0};
}

// ---------------------------------------------------------------------------
// Volume
// ---------------------------------------------------------------------------

// The one linear gain maps onto decibels by 20 log10, and onto the control's
// scalar by a straight line from -64 dB (scalar 0) to 0 dB (scalar 1). Gains
// at or below the gain of -64 dB read as silence.
inline constexpr Float32 kScalarPerDecibel = 1.0f / (kVolumeMaxDecibels - kVolumeMinDecibels);  // 0.015625

inline Float32 decibelsOfGain(Float32 gain) {
  if (gain <= kVolumeSilenceGain) return kVolumeMinDecibels;
  return 20.0f * log10f(gain);
}

inline Float32 scalarOfGain(Float32 gain) {
  return gain <= kVolumeSilenceGain ? 0.0f : (decibelsOfGain(gain) - kVolumeMinDecibels) * kScalarPerDecibel;
}

// Linear gain of a volume written as a scalar: the scalar maps linearly
// onto the decibel range, the way the control reports it.
inline Float32 gainFromScalar(Float32 scalar) {
  const Float32 decibels = std::fma(scalar, kVolumeMaxDecibels - kVolumeMinDecibels, kVolumeMinDecibels);
  if (decibels <= kVolumeMinDecibels) return 0.0f;
  return std::fmin(std::pow(10.0f, decibels / 20.0f), 1.0f);
}

// Linear gain of a volume written in decibels; the bottom of the range is
// silence, not its -64 dB gain.
inline Float32 gainFromDecibels(Float32 decibels) {
  if (decibels <= kVolumeMinDecibels) return 0.0f;
  if (decibels > kVolumeMaxDecibels) return 1.0f;
  return std::pow(10.0f, decibels / 20.0f);
}

// The control's two conversion properties follow a square-law taper between
// scalar and decibels, clamping what they are given to the range.
inline Float32 taperedDecibelsOfScalar(Float32 scalar) {
  if (scalar < 0.0f) scalar = 0.0f;
  if (scalar > 1.0f) scalar = 1.0f;
  return fmaf(scalar * scalar, kVolumeMaxDecibels - kVolumeMinDecibels, kVolumeMinDecibels);
}

inline Float32 taperedScalarOfDecibels(Float32 decibels) {
  if (decibels < kVolumeMinDecibels) decibels = kVolumeMinDecibels;
  if (decibels > kVolumeMaxDecibels) decibels = kVolumeMaxDecibels;
  return sqrtf((decibels - kVolumeMinDecibels) * kScalarPerDecibel);
}

}  // namespace veyra::umbra
