// The zero-time-stamp clock (clock.hpp), without a lock.
//
// A time line's three values (the anchor's host time, the stamps counted
// since, and the ticks from the anchor to the latest stamp) live in two
// value sets behind a sequence number. While the sequence is even, set
// (sequence / 2) % 2 is current; while it is odd, a writer is filling the
// other set. A writer takes the odd number with one compare-and-swap from
// the even number it read, so that two writers never fill a set at once,
// and publishes with the next even number. A reader copies the current set
// and knows its copy is whole when the sequence has not moved on far enough
// for a writer to reuse that set.
//
// The IO threads of the devices on a line advance it: one that finds
// another writer busy returns the stamp as it stands, and the next call
// catches up. StartIO and a performed rate change write a line too (an
// anchor, or the start of a line of its own), and are the only writers
// that wait for their turn, for at most one clock step of an IO thread.

#include "clock.hpp"

#include <mach/mach_time.h>

#include <tuple>

#include "arithmetic.hpp"
#include "entry_points.hpp"
#include "state.hpp"

namespace veyra::umbra {

DeviceTicks gDevice_TicksPerFrame[2];

namespace {

struct LineValues {
  UInt64 anchorHostTime;
  UInt64 numberTimeStamps;
  Float64 previousTicks;
};

struct ValueSet {
  std::atomic<UInt64> anchorHostTime{0};
  std::atomic<UInt64> numberTimeStamps{0};
  std::atomic<Float64> previousTicks{0.0};
};

struct TimeLine {
  ValueSet sets[2];
  std::atomic<UInt64> sequence{0};
};

// Two lines are enough: the two devices share one, or each has its own.
TimeLine gClock_Lines[2];
// The line each device's stamps come from: changed, under the state lock,
// only for a device whose IO thread runs no cycle.
std::atomic<UInt32> gDevice_ClockLine[2];

// Acquire loads, so that the sequence number read after them is not read
// before them.
LineValues readSet(const TimeLine& line, UInt64 sequence) {
  const ValueSet& set = line.sets[(sequence >> 1) & 1];
  return {set.anchorHostTime.load(std::memory_order_acquire), set.numberTimeStamps.load(std::memory_order_acquire),
          set.previousTicks.load(std::memory_order_acquire)};
}

void fillSet(TimeLine& line, UInt64 oddSequence, const LineValues& v) {
  ValueSet& set = line.sets[((oddSequence + 1) >> 1) & 1];
  setRelaxed(set.anchorHostTime, v.anchorHostTime);
  setRelaxed(set.numberTimeStamps, v.numberTimeStamps);
  setRelaxed(set.previousTicks, v.previousTicks);
}

// The current values and the even sequence number they belong to.
struct Snapshot {
  LineValues values;
  UInt64 sequence;
  bool stable;  // no writer was busy: values are those of `sequence`
};
Snapshot readLine(const TimeLine& line) {
  for (;;) {
    const UInt64 before = line.sequence.load(std::memory_order_acquire);
    const LineValues values = readSet(line, before);
    const UInt64 after = line.sequence.load(std::memory_order_relaxed);
    // The set read is reused only by the writer after next.
    if (after <= (before & ~UInt64{1}) + 2) return {values, before, before == after && (before & 1) == 0};
  }
}

// Publishes values computed from the snapshot of `evenSequence`, unless
// another writer came first.
bool tryPublish(TimeLine& line, UInt64 evenSequence, const LineValues& values) {
  UInt64 expected = evenSequence;
  if (!line.sequence.compare_exchange_strong(expected, evenSequence + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
    return false;
  fillSet(line, evenSequence + 1, values);
  line.sequence.store(evenSequence + 2, std::memory_order_release);
  return true;
}

// Sets a line's values, waiting for a busy IO thread's step to end.
void publish(TimeLine& line, const LineValues& values) {
  for (;;) {
    const UInt64 sequence = line.sequence.load(std::memory_order_relaxed);
    if ((sequence & 1) == 0 && tryPublish(line, sequence, values)) return;
  }
}

// A line's values as no writer is changing them.
LineValues settledValues(const TimeLine& line) {
  for (;;) {
    const Snapshot snapshot = readLine(line);
    if (snapshot.stable) return snapshot.values;
  }
}

UInt64 ioStarts(UInt32 index) { return index == 0 ? gDevice_IOIsRunning : gDevice2_IOIsRunning; }

}  // namespace

Float64& sampleRateOf(AudioObjectID device) {
  return device == kObject_Device2 ? gDevice2_SampleRate : gDevice_SampleRate;
}

void computeTicksPerFrame() {
  mach_timebase_info_data_t timebase;
  mach_timebase_info(&timebase);
  for (const AudioObjectID device : {kObject_Device, kObject_Device2}) {
    DeviceTicks& ticks = gDevice_TicksPerFrame[deviceIndex(device)];
    const Float64 host = hostTicksPerFrame(timebase, sampleRateOf(device));
    setRelaxed(ticks.host, host);
    setRelaxed(ticks.adjusted, adjustedTicksPerFrame(host, gPitch_Adjust));
  }
}

void applySampleRate(AudioObjectID device, Float64 rate) {
  sampleRateOf(device) = rate;
  computeTicksPerFrame();
  if (ioStarts(deviceIndex(device)) > 0) placeOnClockLine(device);
}

void anchorClock(UInt64 hostTime) {
  // No device runs, so no IO thread reads the lines meanwhile.
  publish(gClock_Lines[0], {hostTime, 0, 0.0});
  for (std::atomic<UInt32>& line : gDevice_ClockLine) setRelaxed(line, UInt32{0});
}

// A device at the other's rate shares its line; one at another rate goes on
// from where the shared line stands, on a line of its own.
void placeOnClockLine(AudioObjectID device) {
  const UInt32 own = deviceIndex(device);
  const UInt32 other = 1 - own;
  if (ioStarts(other) == 0) return;
  const UInt32 otherLine = relaxed(gDevice_ClockLine[other]);
  if (sampleRateOf(device) == sampleRateOf(own == 0 ? kObject_Device2 : kObject_Device)) {
    setRelaxed(gDevice_ClockLine[own], otherLine);
    return;
  }
  if (relaxed(gDevice_ClockLine[own]) != otherLine) return;
  const UInt32 freeLine = 1 - otherLine;
  publish(gClock_Lines[freeLine], settledValues(gClock_Lines[otherLine]));
  setRelaxed(gDevice_ClockLine[own], freeLine);
}

// The latest zero time stamp of the device's time line. The stamp moves on
// by at most one period per call: a caller that comes back late catches up
// one period per call. A period is measured with the device's ticks per
// frame for the clock source selected when it is counted, so a change of
// source or pitch moves only the periods still to come.
OSStatus Umbra_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) UMBRA_REALTIME {
  std::ignore = inClientID;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr)
    return kAudioHardwareIllegalOperationError;

  const UInt32 device = deviceIndex(inDeviceObjectID);
  TimeLine& line = gClock_Lines[relaxed(gDevice_ClockLine[device])];
  const UInt64 now = mach_absolute_time();
  const DeviceTicks& ticks = gDevice_TicksPerFrame[device];
  const Float64 ticksPerFrame =
      relaxed(gClockSource_Value) == kClockSourceItem_Fixed ? relaxed(ticks.host) : relaxed(ticks.adjusted);
  Snapshot clock = readLine(line);
  const Float64 next = clock.values.previousTicks + ticksPerFrame * kZeroTimeStampPeriod;
  if (clock.stable && clock.values.anchorHostTime + static_cast<UInt64>(next) <= now) {
    const LineValues advanced{clock.values.anchorHostTime, clock.values.numberTimeStamps + 1, next};
    // Another writer came first: its stamp stands, whichever it is.
    if (tryPublish(line, clock.sequence, advanced))
      clock.values = advanced;
    else
      clock = readLine(line);
  }
  *outSampleTime = static_cast<Float64>(clock.values.numberTimeStamps) * kZeroTimeStampPeriod;
  *outHostTime = static_cast<UInt64>(clock.values.previousTicks + static_cast<Float64>(clock.values.anchorHostTime));
  *outSeed = 1;  // the time line is never declared discontinuous
  return kAudioHardwareNoError;
}

}  // namespace veyra::umbra
