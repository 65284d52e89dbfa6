// The zero-time-stamp clock: one time line in host ticks, a zero time stamp
// every kZeroTimeStampPeriod frames, taken without a lock on the IO
// threads (clock.cpp).
//
// Each device runs at its own rate: the rate its IO started with, until
// the server performs that device's own rate change (with its IO stopped).
// Both devices share one time line while they run at one rate; while the
// server has performed a new rate on one device and not yet on the other,
// the one whose rate changed continues the time line on a line of its own,
// from the stamp it stood at, and joins the other's line again once their
// rates agree. So no device's stamps ever pace at a rate its IO did not
// start with.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>

#include "object_model.hpp"

namespace veyra::umbra {

// 0 for the device, 1 for the mirror.
inline UInt32 deviceIndex(AudioObjectID device) { return device == kObject_Device ? 0 : 1; }

// A device's rate (gDevice_SampleRate for the device, gDevice2_SampleRate
// for the mirror), under the state lock.
Float64& sampleRateOf(AudioObjectID device);

// Each device's ticks per frame at its rate, and with the pitch
// adjustment: written under the state lock, read by the clock without.
struct DeviceTicks {
  std::atomic<Float64> host{0.0};
  std::atomic<Float64> adjusted{0.0};
};
extern DeviceTicks gDevice_TicksPerFrame[2];

// Under the state lock. Makes a rate the device's own and recomputes its
// ticks per frame; if its IO runs, it moves to the line that suits it.
void applySampleRate(AudioObjectID device, Float64 rate);
// Under the state lock: both devices' ticks per frame from their rates and
// the pitch (at initialisation, and after a pitch write).
void computeTicksPerFrame();

// Under the state lock, from StartIO: anchors a new time line at a host
// time (IO starting from a standstill) ...
void anchorClock(UInt64 hostTime);
// ... or places a device whose IO starts while the other's runs.
void placeOnClockLine(AudioObjectID device);

}  // namespace veyra::umbra
