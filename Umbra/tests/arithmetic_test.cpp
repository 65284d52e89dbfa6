// The driver's clock, ring and volume arithmetic, called directly: each
// function against a table of values worked out by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "arithmetic.hpp"

namespace veyra::umbra_test {
namespace {

using namespace veyra::umbra;

// The expected ticks are 1e9·numer/denom ticks per second divided by the rate. With 125/3 that is
// 24e6/48000 = 500 ticks per frame. The tolerance is relative, one part in 1e12.
TEST(Arithmetic, HostTicksPerFrame) {
  struct Case {
    UInt32 numer, denom;
    Float64 rate;
    Float64 ticks;
  };
  const Case cases[] = {
      {1, 1, 48000.0, 1e9 / 48000.0},  // nanosecond ticks
      {125, 3, 48000.0, 500.0},        // 24 MHz ticks
      {125, 3, 44100.0, 24e6 / 44100.0}, {125, 3, 8000.0, 3000.0}, {1, 1, 768000.0, 1e9 / 768000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.numer) + "/" + std::to_string(c.denom) + " at " + std::to_string(c.rate));
    EXPECT_NEAR(hostTicksPerFrame({c.numer, c.denom}, c.rate), c.ticks, c.ticks * 1e-12);
  }
}

// The cases fit a linear map from pitch 0..1 to a factor of 1.01 down to 0.99. For example, pitch
// 0.75 gives 1.01 − 0.02·0.75 = 0.995, so 500 ticks become 497.5.
TEST(Arithmetic, AdjustedTicksPerFrameSpansOnePercentEachWay) {
  struct Case {
    Float32 pitch;
    Float64 factor;
  };
  const Case cases[] = {{0.5f, 1.0}, {1.0f, 0.99}, {0.0f, 1.01}, {0.75f, 0.995}, {0.25f, 1.005}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pitch);
    EXPECT_NEAR(adjustedTicksPerFrame(500.0, c.pitch), 500.0 * c.factor, 1e-9);
  }
  // Also checked exactly, so the middle pitch 0.5 leaves the nominal clock without rounding drift.
  EXPECT_EQ(adjustedTicksPerFrame(500.0, 0.5f), 500.0);  // the nominal clock exactly
}

TEST(Arithmetic, PitchIsClampedToItsRange) {
  const Float32 cases[][2] = {{-0.5f, 0.0f}, {0.0f, 0.0f}, {0.3f, 0.3f}, {1.0f, 1.0f}, {1.5f, 1.0f}};
  for (const auto& c : cases) EXPECT_EQ(clampedPitch(c[0]), c[1]) << c[0];
}

// A ring frame is the whole part of the sample time modulo the 65536-frame ring, so 3·65536 + 7
// gives 7. Negative, NaN and infinite times give frame 0.
TEST(Arithmetic, RingFrameOfASampleTime) {
  struct Case {
    Float64 sampleTime;
    UInt32 frame;
  };
  // Past 2^64 the remainder comes from the double itself. 2^64 + 3·2^12 is a multiple of 65536
  // plus 12288, so it lands on 12288.
  const Case cases[] = {
      {-5.0, 0},
      {0.0, 0},
      {0.99, 0},
      {512.5, 512},
      {65535.9, 65535},
      {65536.0, 0},
      {3 * 65536.0 + 7, 7},
      {0x1p52 + 2 * 65536.0 + 9, 9},
      {0x1p64, 0},  // past what a 64-bit integer holds: the remainder of the float
      {0x1p64 + 0x1p12 * 3, 12288},
      {std::numeric_limits<Float64>::quiet_NaN(), 0},
      {-std::numeric_limits<Float64>::infinity(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ringFrame(c.sampleTime), c.frame) << c.sampleTime;
}

// The first part runs up to the ring's end and the rest wraps to frame 0. So 512 frames at 65280
// split into 65536 − 65280 = 256 and 256.
TEST(Arithmetic, RingSplitAtTheRingsEnd) {
  struct Case {
    UInt32 frame, frames;
    UInt32 first, second;
  };
  const Case cases[] = {
      {0, 512, 512, 0},       {65024, 512, 512, 0},  // ends exactly at the ring's end
      {65280, 512, 256, 256}, {65535, 512, 1, 511}, {0, 65536, 65536, 0}, {1, 65536, 65535, 1}, {100, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames at " + std::to_string(c.frame));
    const RingSplit split = ringSplit(c.frame, c.frames);
    EXPECT_EQ(split.firstFrames, c.first);
    EXPECT_EQ(split.secondFrames, c.second);
  }
}

// The scalar cases fit a linear decibel scale from −64 dB at 0 to 0 dB at 1, with the scalar
// clamped. So 0.5 is −32 dB, a gain of 10^(−32/20) ≈ 0.0251. Decibels clamp at 0 dB, and −64 dB or
// lower gives silence.
TEST(Arithmetic, GainOfAWrittenVolume) {
  struct Case {
    const char* what;
    Float32 (*gain)(Float32);
    Float32 written;
    Float32 expected;
  };
  const Case cases[] = {
      {"scalar", gainFromScalar, 0.5f, 0.025118864f},  // -32 dB
      {"scalar", gainFromScalar, 1.0f, 1.0f},         {"scalar", gainFromScalar, 0.0f, 0.0f},
      {"scalar", gainFromScalar, -1.0f, 0.0f},        {"scalar", gainFromScalar, 2.0f, 1.0f},
      {"decibels", gainFromDecibels, 6.0f, 1.0f},     {"decibels", gainFromDecibels, 0.0f, 1.0f},
      {"decibels", gainFromDecibels, -6.0206f, 0.5f}, {"decibels", gainFromDecibels, -63.9f, 0.00063826f},
      {"decibels", gainFromDecibels, -64.0f, 0.0f},   {"decibels", gainFromDecibels, -70.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.written));
    // The tolerance scales with the expected value, so every case that expects 0 must hit it
    // exactly.
    EXPECT_NEAR(c.gain(c.written), c.expected, c.expected * 1e-4f);
  }
}

// Read back on the same linear scale, −6.0206 dB is 1 − 6.0206/64 ≈ 0.90593. A gain at or below
// the silence gain reads as −64 dB and scalar 0.
TEST(Arithmetic, GainReadsBackAsDecibelsAndScalar) {
  struct Case {
    Float32 gain;
    Float32 decibels;
    Float32 scalar;
  };
  const Case cases[] = {
      {1.0f, 0.0f, 1.0f},           {0.5f, -6.0206f, 0.90593f},
      {0.025118864f, -32.0f, 0.5f}, {kVolumeSilenceGain, -64.0f, 0.0f},  // the bottom of the range reads as silence
      {0.0f, -64.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    EXPECT_NEAR(decibelsOfGain(c.gain), c.decibels, 1e-3f);
    EXPECT_NEAR(scalarOfGain(c.gain), c.scalar, 1e-4f);
  }
}

// The table fits dB = −64·(1 − s²), so 0.5 gives −64·0.75 = −48 and 0.25 gives −60. The inverse
// takes the square root back, and out-of-range input is clamped either way.
TEST(Arithmetic, TaperedConversionsClampAndInvertEachOther) {
  struct Case {
    Float32 scalar;
    Float32 decibels;
  };
  const Case cases[] = {{0.0f, -64.0f}, {0.5f, -48.0f}, {0.25f, -60.0f}, {1.0f, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    EXPECT_FLOAT_EQ(taperedDecibelsOfScalar(c.scalar), c.decibels);
    EXPECT_FLOAT_EQ(taperedScalarOfDecibels(c.decibels), c.scalar);
  }
  EXPECT_FLOAT_EQ(taperedDecibelsOfScalar(-1.0f), -64.0f);
  EXPECT_FLOAT_EQ(taperedDecibelsOfScalar(2.0f), 0.0f);
  EXPECT_FLOAT_EQ(taperedScalarOfDecibels(-100.0f), 0.0f);
  EXPECT_FLOAT_EQ(taperedScalarOfDecibels(10.0f), 1.0f);
}

}  // namespace
}  // namespace veyra::umbra_test
