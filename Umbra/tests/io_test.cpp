// The loopback and its clock, driven as the audio server drives them: IO
// started and stopped per device, zero time stamps on a host clock the test
// moves by hand, and blocks written and read through DoIOOperation at the
// sample times an IO cycle would carry.

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>
#include <standin/control.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"
#include "realtime_guard.hpp"

namespace veyra::umbra_test {
namespace {

constexpr AudioObjectID kDevices[] = {kDevice, kDevice2};

constexpr UInt32 kRead = kAudioServerPlugInIOOperationReadInput;
constexpr UInt32 kWrite = kAudioServerPlugInIOOperationWriteMix;
constexpr UInt32 kRingFrames = 65536;
constexpr UInt32 kPeriod = 16384;
constexpr UInt64 kChangeSampleRate = 1;

// Interleaved stereo samples.
using Block = std::vector<Float32>;

// A block whose every sample differs from its neighbours and from zero.
Block ramp(UInt32 frames, Float32 first) {
  Block b(frames * 2);
  for (size_t i = 0; i < b.size(); ++i) b[i] = first + static_cast<Float32>(i);
  return b;
}

Block silence(UInt32 frames) { return Block(frames * 2, 0.0f); }

// Compares blocks of any length without printing them whole.
void expectSamples(const Block& got, const Block& want) {
  ASSERT_EQ(got.size(), want.size());
  size_t mismatches = 0;
  size_t first = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i] && mismatches++ == 0) first = i;
  }
  EXPECT_EQ(mismatches, 0u) << "first at sample " << first << " (frame " << first / 2 << "): got " << got[first]
                            << ", want " << want[first];
}

AudioServerPlugInIOCycleInfo cycleAt(Float64 inputTime, Float64 outputTime, Float64 currentTime) {
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mInputTime.mSampleTime = inputTime;
  cycle.mOutputTime.mSampleTime = outputTime;
  cycle.mCurrentTime.mSampleTime = currentTime;
  return cycle;
}

// The server's side of IO for one loaded driver.
class IO {
 public:
  explicit IO(const Driver& d) : c_(d.calls()), ref_(d.ref()) {}

  OSStatus start(AudioObjectID device, UInt32 client = 0) const { return c_.StartIO(ref_, device, client); }
  OSStatus stop(AudioObjectID device, UInt32 client = 0) const { return c_.StopIO(ref_, device, client); }

  struct Stamp {
    OSStatus status;
    Float64 sampleTime;
    UInt64 hostTime;
    UInt64 seed;
  };
  Stamp zeroStamp(AudioObjectID device = kDevice) const {
    Stamp s{0, -1.0, 0, 0};
    s.status = c_.GetZeroTimeStamp(ref_, device, 0, &s.sampleTime, &s.hostTime, &s.seed);
    return s;
  }

  OSStatus doIO(AudioObjectID device, AudioObjectID stream, UInt32 operation, UInt32 frames,
                const AudioServerPlugInIOCycleInfo* cycle, void* buffer) const {
    return c_.DoIOOperation(ref_, device, stream, 0, operation, frames, cycle, buffer, nullptr);
  }

  // The mix of a cycle whose current time is the output time unless given.
  OSStatus write(Float64 outputTime, Block block, AudioObjectID device = kDevice) const {
    return writeAt(outputTime, outputTime, std::move(block), device);
  }
  OSStatus writeAt(Float64 outputTime, Float64 currentTime, Block block, AudioObjectID device = kDevice) const {
    const auto cycle = cycleAt(0.0, outputTime, currentTime);
    return doIO(device, kOutputStream, kWrite, static_cast<UInt32>(block.size() / 2), &cycle, block.data());
  }

  // The input of a cycle; the buffer starts out as garbage, as the server's
  // may.
  Block read(Float64 inputTime, UInt32 frames, AudioObjectID device = kDevice) const {
    Block b(frames * 2, -12345.0f);
    const auto cycle = cycleAt(inputTime, 0.0, 0.0);
    EXPECT_EQ(doIO(device, kInputStream, kRead, frames, &cycle, b.data()), 0);
    return b;
  }

 private:
  const AudioServerPlugInDriverInterface& c_;
  AudioServerPlugInDriverRef ref_;
};

// The running flag a device reports to the server: its own starts only.
UInt32 running(const Driver& d, AudioObjectID device) {
  return d.value<UInt32>(device, kAudioDevicePropertyDeviceIsRunning);
}

class Loopback : public testing::TestWithParam<const Build*> {};
INSTANTIATE_TEST_SUITE_P(Builds, Loopback, testing::ValuesIn(kBuilds), buildName);

// ---------------------------------------------------------------------------
// Starting and stopping
// ---------------------------------------------------------------------------

TEST_P(Loopback, EachDeviceCountsItsStartsAndTheLastStopFreesTheRing) {
  Driver d(*GetParam());
  IO io(d);
  Float32 frame[2] = {};
  const auto cycle = cycleAt(0, 0, 0);

  for (AudioObjectID device : kDevices) {
    SCOPED_TRACE(device);
    EXPECT_EQ(io.stop(device), kAudioHardwareIllegalOperationError);
  }
  // Without a running device there is no ring to move audio through.
  EXPECT_EQ(io.doIO(kDevice, kOutputStream, kWrite, 1, &cycle, frame), kAudioHardwareNotRunningError);

  ASSERT_EQ(io.start(kDevice2), 0);
  EXPECT_EQ(running(d, kDevice2), 1u);
  EXPECT_EQ(running(d, kDevice), 0u);
  ASSERT_EQ(io.start(kDevice), 0);
  ASSERT_EQ(io.start(kDevice), 0);
  ASSERT_EQ(io.write(1000, ramp(64, 1.0f)), 0);

  // Stops that leave a device running keep the ring and what it holds.
  EXPECT_EQ(io.stop(kDevice), 0);
  EXPECT_EQ(running(d, kDevice), 1u);
  EXPECT_EQ(io.stop(kDevice), 0);
  EXPECT_EQ(running(d, kDevice), 0u);
  EXPECT_EQ(io.stop(kDevice), kAudioHardwareIllegalOperationError);
  expectSamples(io.read(1000, 64, kDevice2), ramp(64, 1.0f));

  EXPECT_EQ(io.stop(kDevice2), 0);
  EXPECT_EQ(running(d, kDevice2), 0u);
  EXPECT_EQ(io.stop(kDevice2), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(io.doIO(kDevice2, kInputStream, kRead, 1, &cycle, frame), kAudioHardwareNotRunningError);

  // A new start from a standstill brings a fresh ring of silence.
  ASSERT_EQ(io.start(kDevice2), 0);
  expectSamples(io.read(1000, 64, kDevice2), silence(64));
  EXPECT_EQ(io.stop(kDevice2), 0);
}

// Starts count per client: a client stops only what it started, and the
// ring stays while any client of either device runs.
TEST_P(Loopback, EachClientStopsOnlyWhatItStarted) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice, 7), 0);
  ASSERT_EQ(io.start(kDevice, 7), 0);
  ASSERT_EQ(io.start(kDevice2, 8), 0);
  ASSERT_EQ(io.write(1000, ramp(64, 1.0f)), 0);

  struct Stray {
    AudioObjectID device;
    UInt32 client;
  };
  // A client that never started, or started only on the other device.
  for (const Stray& k : {Stray{kDevice, 9}, Stray{kDevice, 8}, Stray{kDevice2, 7}, Stray{kDevice2, 0}}) {
    SCOPED_TRACE(std::to_string(k.device) + " client " + std::to_string(k.client));
    EXPECT_EQ(io.stop(k.device, k.client), kAudioHardwareIllegalOperationError);
  }
  EXPECT_EQ(running(d, kDevice), 1u);
  EXPECT_EQ(running(d, kDevice2), 1u);

  // The mirror's only client leaves; client 7 still runs twice over.
  EXPECT_EQ(io.stop(kDevice2, 8), 0);
  EXPECT_EQ(io.stop(kDevice2, 8), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(running(d, kDevice2), 0u);
  EXPECT_EQ(io.stop(kDevice, 7), 0);
  expectSamples(io.read(1000, 64, kDevice), ramp(64, 1.0f));
  EXPECT_EQ(io.stop(kDevice, 7), 0);
  EXPECT_EQ(running(d, kDevice), 0u);
  EXPECT_EQ(io.stop(kDevice, 7), kAudioHardwareIllegalOperationError);
}

// The IO thread's first pass over a fresh ring takes no page fault: the
// start has already written every page of it.
TEST_P(Loopback, TheFirstPassOverAFreshRingTakesNoPageFault) {
  Driver d(*GetParam());
  IO io(d);
  constexpr UInt32 kFrames = 512;
  Block block = ramp(kFrames, 1.0f);
  for (int round = 0; round < 2; ++round) {  // the first ring, then one after a stop
    SCOPED_TRACE(round);
    ASSERT_EQ(io.start(kDevice), 0);
    // One block first, so that the driver's copy code has run once: its
    // own pages are not the ring's.
    ASSERT_EQ(io.write(0.0, block), 0);
    rusage before{}, after{};
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    OSStatus worst = 0;
    for (UInt32 frame = 0; frame < kRingFrames; frame += kFrames) {
      const auto cycle = cycleAt(0.0, frame, frame);
      const OSStatus status = io.doIO(kDevice, kOutputStream, kWrite, kFrames, &cycle, block.data());
      if (status != 0) worst = status;
    }
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    EXPECT_EQ(worst, 0);
    EXPECT_EQ(after.ru_minflt - before.ru_minflt, 0);
    EXPECT_EQ(after.ru_majflt - before.ru_majflt, 0);
    ASSERT_EQ(io.stop(kDevice), 0);
  }
}

TEST_P(Loopback, EveryIOEntryPointRefusesObjectsOtherThanTheTwoDevices) {
  Driver d(*GetParam());
  IO io(d);
  auto& c = d.calls();
  ASSERT_EQ(io.start(kDevice), 0);
  const auto cycle = cycleAt(0, 0, 0);
  Float32 buffer[16] = {};
  Float64 sampleTime = 0;
  UInt64 hostTime = 0, seed = 0;
  Boolean willDo = 0, inPlace = 0;
  for (AudioObjectID object : {0u, 1u, 2u, 4u, 5u, 7u, 11u, 13u}) {
    SCOPED_TRACE(object);
    const OSStatus bad = kAudioHardwareBadObjectError;
    EXPECT_EQ(io.start(object), bad);
    EXPECT_EQ(io.stop(object), bad);
    EXPECT_EQ(c.GetZeroTimeStamp(d.ref(), object, 0, &sampleTime, &hostTime, &seed), bad);
    EXPECT_EQ(c.WillDoIOOperation(d.ref(), object, 0, kRead, &willDo, &inPlace), bad);
    EXPECT_EQ(c.BeginIOOperation(d.ref(), object, 0, kRead, 8, &cycle), bad);
    EXPECT_EQ(io.doIO(object, kInputStream, kRead, 8, &cycle, buffer), bad);
    EXPECT_EQ(c.EndIOOperation(d.ref(), object, 0, kRead, 8, &cycle), bad);
  }
  for (AudioObjectID device : kDevices) {
    SCOPED_TRACE(device);
    EXPECT_EQ(c.BeginIOOperation(d.ref(), device, 0, kRead, 8, &cycle), 0);
    EXPECT_EQ(c.EndIOOperation(d.ref(), device, 0, kWrite, 8, &cycle), 0);
  }
  EXPECT_EQ(io.stop(kDevice), 0);
}

// A ring that cannot be allocated fails the start and counts nothing, so
// the device does not claim to run and a later start can still succeed.
TEST_P(Loopback, AStartWithoutMemoryForTheRingCountsNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not fail under an address-space limit";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Build& build = *GetParam();
  const auto run = [&build] {
    Driver d(build);
    IO io(d);
    // Leave the process less address space than the ring needs.
    long sizeKiB = 0;
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
      if (key == "VmSize:") {
        status >> sizeKiB;
        break;
      }
    }
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    const rlimit saved = limit;
    limit.rlim_cur = static_cast<rlim_t>(sizeKiB + 64) * 1024;
    setrlimit(RLIMIT_AS, &limit);
    const OSStatus failedStart = io.start(kDevice);
    const OSStatus stopAfterIt = io.stop(kDevice);
    setrlimit(RLIMIT_AS, &saved);
    const UInt32 runningAfterIt = running(d, kDevice);
    const OSStatus laterStart = io.start(kDevice);
    std::fprintf(stderr, "start %d, stop %d, running %u, later start %d\n", static_cast<int>(failedStart),
                 static_cast<int>(stopAfterIt), runningAfterIt, static_cast<int>(laterStart));
    std::_Exit(failedStart == kAudioHardwareUnspecifiedError && stopAfterIt == kAudioHardwareIllegalOperationError &&
                       runningAfterIt == 0 && laterStart == 0
                   ? 0
                   : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
#endif
}

// ---------------------------------------------------------------------------
// The clock
// ---------------------------------------------------------------------------

// On a host clock whose tick lasts 125/3 ns, as on Apple silicon, a frame at
// 48 kHz lasts exactly 500 ticks and a zero-time-stamp period 8192000. The
// ticks per frame are taken at initialisation, so the timebase is set
// before the driver is loaded.
class Clock : public Loopback {
 protected:
  static constexpr UInt64 kTicksPerFrame = 500;
  static constexpr UInt64 kTicksPerPeriod = kTicksPerFrame * kPeriod;

  void SetUp() override { standin_clock_set_timebase(125, 3); }
  void TearDown() override { standin_clock_set_timebase(1, 1); }

  static void expectStamp(const IO::Stamp& s, UInt64 periods, UInt64 hostTime) {
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.sampleTime, static_cast<Float64>(periods * kPeriod));
    EXPECT_EQ(s.hostTime, hostTime);
    EXPECT_EQ(s.seed, 1u);
  }
  // Checks that the period that began at `start`, after `periodsBefore`
  // others, lasts exactly `ticks`.
  static void expectPeriod(const IO& io, UInt64 start, UInt64 ticks, UInt64 periodsBefore) {
    standin_clock_set(start + ticks - 1);
    const IO::Stamp last = io.zeroStamp();
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(last.sampleTime, static_cast<Float64>(periodsBefore * kPeriod));
    EXPECT_EQ(last.hostTime, start);
    standin_clock_set(start + ticks);
    const IO::Stamp next = io.zeroStamp();
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.sampleTime, static_cast<Float64>((periodsBefore + 1) * kPeriod));
    EXPECT_EQ(next.hostTime, start + ticks);
  }
};
INSTANTIATE_TEST_SUITE_P(Builds, Clock, testing::ValuesIn(kBuilds), buildName);

TEST_P(Clock, StampsFollowTheHostClockOnePeriodPerCall) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  const UInt64 anchor = kStartTicks;
  expectStamp(io.zeroStamp(), 0, anchor);

  standin_clock_set(anchor + kTicksPerPeriod - 1);
  expectStamp(io.zeroStamp(), 0, anchor);
  standin_clock_set(anchor + kTicksPerPeriod);
  expectStamp(io.zeroStamp(), 1, anchor + kTicksPerPeriod);
  expectStamp(io.zeroStamp(), 1, anchor + kTicksPerPeriod);

  // Three periods pass unasked: the next calls catch up one period each,
  // and the mirror device is on the same time line.
  standin_clock_set(anchor + 4 * kTicksPerPeriod);
  expectStamp(io.zeroStamp(kDevice), 2, anchor + 2 * kTicksPerPeriod);
  expectStamp(io.zeroStamp(kDevice2), 3, anchor + 3 * kTicksPerPeriod);
  expectStamp(io.zeroStamp(kDevice), 4, anchor + 4 * kTicksPerPeriod);
  expectStamp(io.zeroStamp(kDevice2), 4, anchor + 4 * kTicksPerPeriod);
  EXPECT_EQ(io.stop(kDevice), 0);
}

TEST_P(Clock, OnlyAStartFromAStandstillReanchorsTheClock) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  standin_clock_set(kStartTicks + kTicksPerPeriod);
  expectStamp(io.zeroStamp(), 1, kStartTicks + kTicksPerPeriod);

  // The mirror joins and the device leaves: the clock runs on.
  ASSERT_EQ(io.start(kDevice2), 0);
  ASSERT_EQ(io.stop(kDevice), 0);
  standin_clock_advance(kTicksPerPeriod);
  expectStamp(io.zeroStamp(kDevice2), 2, kStartTicks + 2 * kTicksPerPeriod);

  // After a full stop the next start anchors at the host time of that start
  // and sample times begin again at 0.
  ASSERT_EQ(io.stop(kDevice2), 0);
  standin_clock_advance(12345);
  const UInt64 restart = kStartTicks + 2 * kTicksPerPeriod + 12345;
  ASSERT_EQ(io.start(kDevice2), 0);
  expectStamp(io.zeroStamp(kDevice2), 0, restart);
  standin_clock_set(restart + kTicksPerPeriod);
  expectStamp(io.zeroStamp(kDevice2), 1, restart + kTicksPerPeriod);
  EXPECT_EQ(io.stop(kDevice2), 0);
}

// The zero time stamp never waits: neither on the other device's IO thread
// nor on a start that anchors the clock. Every stamp is whole: one with no
// period counted carries the host time of an anchor.
TEST_P(Clock, ZeroTimeStampsTakeNoLockAndStayWhole) {
  Driver d(*GetParam());
  IO io(d);
  standin_clock_thaw();
  const long locksBefore = realTimeLocks();
  std::atomic<bool> done{false};
  std::vector<UInt64> anchors;
  std::vector<IO::Stamp> seen;

  // Starts from a standstill, each anchoring the clock, and the stamp right
  // after each (no period has passed yet, unless the reader moved it on).
  std::thread starter([&] {
    for (int i = 0; i < 2000; ++i) {
      EXPECT_EQ(io.start(kDevice, 1), 0);
      const IO::Stamp s = io.zeroStamp(kDevice);
      if (s.sampleTime == 0) anchors.push_back(s.hostTime);
      EXPECT_EQ(io.stop(kDevice, 1), 0);
    }
    done = true;
  });
  std::thread reader([&] {
    while (!done) {
      RealTimeSection realTime;
      seen.push_back(io.zeroStamp(kDevice2));
    }
  });
  starter.join();
  reader.join();
  standin_clock_freeze(kStartTicks);

  EXPECT_EQ(realTimeLocks(), locksBefore);
  const std::set<UInt64> anchorSet(anchors.begin(), anchors.end());
  size_t unanchored = 0;
  for (const IO::Stamp& s : seen) {
    EXPECT_EQ(s.status, 0);
    if (s.sampleTime == 0 && s.hostTime != 0 && anchorSet.count(s.hostTime) == 0) ++unanchored;
  }
  // The reader may see an anchor whose own stamp the starter missed; torn
  // stamps would be many.
  EXPECT_LE(unanchored, 2u) << "of " << seen.size();
}

// Needs the pitch and clock source writes of the controls.
TEST_P(Clock, TheAdjustableClockChangesOnlyThePeriodsStillToCome) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  const UInt64 anchor = kStartTicks;
  standin_clock_set(anchor + kTicksPerPeriod);
  expectStamp(io.zeroStamp(), 1, anchor + kTicksPerPeriod);

  // Pitch 0.0 makes an adjustable frame last 1 % longer: 505 ticks. It counts
  // only once the adjustable source is selected.
  ASSERT_EQ(d.setValue<Float32>(kPitchAdjust, kAudioStereoPanControlPropertyValue, 0.0f), 0);
  standin_clock_set(anchor + 2 * kTicksPerPeriod);
  expectStamp(io.zeroStamp(), 2, anchor + 2 * kTicksPerPeriod);

  ASSERT_EQ(d.setValue<UInt32>(kClockSource, kAudioSelectorControlPropertyCurrentItem, 1), 0);
  const UInt64 slowPeriod = 505 * kPeriod;
  const UInt64 third = anchor + 2 * kTicksPerPeriod + slowPeriod;
  standin_clock_set(third - 1);
  expectStamp(io.zeroStamp(), 2, anchor + 2 * kTicksPerPeriod);
  standin_clock_set(third);
  expectStamp(io.zeroStamp(), 3, third);

  // Back on the fixed clock, the next period has the nominal length again.
  ASSERT_EQ(d.setValue<UInt32>(kClockSource, kAudioSelectorControlPropertyCurrentItem, 0), 0);
  standin_clock_set(third + kTicksPerPeriod);
  expectStamp(io.zeroStamp(), 4, third + kTicksPerPeriod);
  EXPECT_EQ(io.stop(kDevice), 0);
}

// Needs the rate, pitch and clock source writes of the devices and controls.
// At 96 kHz a frame lasts 250 ticks.
TEST_P(Clock, ARateAndAPitchRetimeThePeriodsStillToCome) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  UInt64 start = kStartTicks;

  // Requested only: the clock keeps its 48 kHz periods.
  ASSERT_EQ(d.setValue(kDevice, kAudioDevicePropertyNominalSampleRate, 96000.0), 0);
  expectPeriod(io, start, kTicksPerPeriod, 0);
  start += kTicksPerPeriod;

  ASSERT_EQ(d.calls().PerformDeviceConfigurationChange(d.ref(), kDevice, kChangeSampleRate, nullptr), 0);
  expectPeriod(io, start, 250 * kPeriod, 1);
  start += 250 * kPeriod;

  // Pitch 1.5 is clamped to 1.0: the adjustable clock's frame is 0.99 of
  // the nominal one, 247.5 ticks.
  ASSERT_EQ(d.setValue(kPitchAdjust, kAudioStereoPanControlPropertyValue, 1.5f), 0);
  ASSERT_EQ(d.setValue(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32{1}), 0);
  expectPeriod(io, start, 4055040, 2);
  start += 4055040;

  // A rate change carries the pitch over: 0.99 of 500 ticks.
  ASSERT_EQ(d.setValue(kOutputStream, kAudioStreamPropertyVirtualFormat, streamFormat(48000.0)), 0);
  ASSERT_EQ(d.calls().PerformDeviceConfigurationChange(d.ref(), kDevice, kChangeSampleRate, nullptr), 0);
  expectPeriod(io, start, 495 * kPeriod, 3);
  EXPECT_EQ(io.stop(kDevice), 0);
}

// Each pitch write recomputes the adjustable clock from the nominal one:
// 0.0 then 1.0 makes a frame 0.99 of 500 ticks, not 0.99 of 505.
TEST_P(Clock, APitchIsAppliedToTheNominalClockNotTheLastAdjustment) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  ASSERT_EQ(d.setValue(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32{1}), 0);
  ASSERT_EQ(d.setValue(kPitchAdjust, kAudioStereoPanControlPropertyValue, 0.0f), 0);
  ASSERT_EQ(d.setValue(kPitchAdjust, kAudioStereoPanControlPropertyValue, 1.0f), 0);
  expectPeriod(io, kStartTicks, 495 * kPeriod, 0);
  EXPECT_EQ(io.stop(kDevice), 0);
}

TEST_P(Loopback, ZeroTimeStampNeedsAllThreeOutputs) {
  Driver d(*GetParam());
  IO io(d);
  auto& c = d.calls();
  ASSERT_EQ(io.start(kDevice), 0);
  Float64 sampleTime = 0;
  UInt64 hostTime = 0, seed = 0;
  const OSStatus nope = kAudioHardwareIllegalOperationError;
  EXPECT_EQ(c.GetZeroTimeStamp(d.ref(), kDevice, 0, nullptr, &hostTime, &seed), nope);
  EXPECT_EQ(c.GetZeroTimeStamp(d.ref(), kDevice, 0, &sampleTime, nullptr, &seed), nope);
  EXPECT_EQ(c.GetZeroTimeStamp(d.ref(), kDevice, 0, &sampleTime, &hostTime, nullptr), nope);
  EXPECT_EQ(io.stop(kDevice), 0);
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

TEST_P(Loopback, OnlyReadInputAndWriteMixAreDoneAndBothInPlace) {
  Driver d(*GetParam());
  auto& c = d.calls();
  struct Case {
    UInt32 operation;
    Boolean willDo;
  };
  for (const Case& k :
       {Case{kAudioServerPlugInIOOperationReadInput, true}, Case{kAudioServerPlugInIOOperationWriteMix, true},
        Case{kAudioServerPlugInIOOperationThread, false}, Case{kAudioServerPlugInIOOperationCycle, false},
        Case{kAudioServerPlugInIOOperationConvertInput, false}, Case{kAudioServerPlugInIOOperationProcessInput, false},
        Case{kAudioServerPlugInIOOperationProcessOutput, false}, Case{kAudioServerPlugInIOOperationMixOutput, false},
        Case{kAudioServerPlugInIOOperationProcessMix, false}, Case{kAudioServerPlugInIOOperationConvertMix, false}}) {
    for (AudioObjectID device : kDevices) {
      SCOPED_TRACE(fourccText(k.operation) + " on device " + std::to_string(device));
      Boolean willDo = 7, inPlace = 7;
      EXPECT_EQ(c.WillDoIOOperation(d.ref(), device, 0, k.operation, &willDo, &inPlace), 0);
      EXPECT_EQ(willDo, k.willDo);
      EXPECT_EQ(inPlace, true);
      EXPECT_EQ(c.WillDoIOOperation(d.ref(), device, 0, k.operation, nullptr, nullptr), 0);
    }
  }
}

// Blocks the driver cannot take are refused whole: the ring and the
// buffer are left as they were.
TEST_P(Loopback, RefusedBlocksTouchNeitherRingNorBuffer) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  const Block held = ramp(512, 1.0f);
  ASSERT_EQ(io.write(0, held), 0);

  const auto cycle = cycleAt(0, 0, 0);
  Block big(2 * (kRingFrames + 1), 9.0f);
  struct Case {
    const char* name;
    AudioObjectID stream;
    UInt32 operation;
    UInt32 frames;
    const AudioServerPlugInIOCycleInfo* cycle;
    bool buffer;
    OSStatus expected;
  };
  const OSStatus nope = kAudioHardwareIllegalOperationError;
  for (const Case& k : {
           Case{"stream 0", 0, kWrite, 512, &cycle, true, kAudioHardwareBadObjectError},
           Case{"a control for a stream", kInputVolume, kRead, 512, &cycle, true, kAudioHardwareBadObjectError},
           Case{"the device for a stream", kDevice, kWrite, 512, &cycle, true, kAudioHardwareBadObjectError},
           Case{"write longer than the ring", kOutputStream, kWrite, kRingFrames + 1, &cycle, true, nope},
           Case{"read longer than the ring", kInputStream, kRead, kRingFrames + 1, &cycle, true, nope},
           Case{"write without a buffer", kOutputStream, kWrite, 512, &cycle, false, nope},
           Case{"read without a buffer", kInputStream, kRead, 512, &cycle, false, nope},
           Case{"write without cycle times", kOutputStream, kWrite, 512, nullptr, true, nope},
           Case{"read without cycle times", kInputStream, kRead, 512, nullptr, true, nope},
           Case{"empty block without cycle times", kOutputStream, kWrite, 0, nullptr, false, 0},
           Case{"another operation", kOutputStream, kAudioServerPlugInIOOperationMixOutput, 512, &cycle, true, 0},
       }) {
    SCOPED_TRACE(k.name);
    Block buffer = big;
    EXPECT_EQ(io.doIO(kDevice, k.stream, k.operation, k.frames, k.cycle, k.buffer ? buffer.data() : nullptr),
              k.expected);
    expectSamples(buffer, big);
    expectSamples(io.read(0, 512), held);
  }
  EXPECT_EQ(io.stop(kDevice), 0);
}

// ---------------------------------------------------------------------------
// Loopback
// ---------------------------------------------------------------------------

TEST_P(Loopback, WhatEitherDeviceWritesEitherDeviceReads) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  ASSERT_EQ(io.start(kDevice2), 0);
  struct Case {
    AudioObjectID writer;
    AudioObjectID writeStream;
    AudioObjectID reader;
    AudioObjectID readStream;
  };
  Float64 time = 4096;
  Float32 first = 1.0f;
  // The operation, not the stream, decides the direction.
  for (const Case& k :
       {Case{kDevice, kOutputStream, kDevice, kInputStream}, Case{kDevice, kOutputStream, kDevice2, kInputStream},
        Case{kDevice2, kOutputStream, kDevice, kInputStream}, Case{kDevice2, kOutputStream, kDevice2, kInputStream},
        Case{kDevice, kInputStream, kDevice2, kOutputStream}}) {
    SCOPED_TRACE(std::to_string(k.writer) + "/" + std::to_string(k.writeStream) + " to " + std::to_string(k.reader) +
                 "/" + std::to_string(k.readStream));
    Block block = ramp(512, first);
    const auto writeCycle = cycleAt(0, time, time);
    ASSERT_EQ(io.doIO(k.writer, k.writeStream, kWrite, 512, &writeCycle, block.data()), 0);
    Block got(1024, -1.0f);
    const auto readCycle = cycleAt(time, 0, 0);
    ASSERT_EQ(io.doIO(k.reader, k.readStream, kRead, 512, &readCycle, got.data()), 0);
    expectSamples(got, ramp(512, first));
    time += 512;
    first += 10000.0f;
  }
  EXPECT_EQ(io.stop(kDevice), 0);
  EXPECT_EQ(io.stop(kDevice2), 0);
}

// A block lands at its sample time modulo the ring length; the part past
// the ring's end continues at its start. The whole ring is read back in one
// block to see every frame.
TEST_P(Loopback, BlocksWrapAroundTheRingsEnd) {
  struct Case {
    const char* name;
    Float64 outputTime;
    UInt32 frames;
  };
  for (const Case& k : {Case{"split 256 + 256", 65280, 512}, Case{"ends exactly at the ring's end", 65024, 512},
                        Case{"one ring length later", 65536 + 65280, 512}, Case{"a fractional time", 65279.75, 512},
                        Case{"a whole ring's length", 100, kRingFrames}}) {
    SCOPED_TRACE(k.name);
    Driver d(*GetParam());
    IO io(d);
    ASSERT_EQ(io.start(kDevice), 0);
    const Block block = ramp(k.frames, 1.0f);
    ASSERT_EQ(io.write(k.outputTime, block), 0);

    Block want = silence(kRingFrames);
    const auto frame = static_cast<UInt64>(k.outputTime);
    for (UInt32 f = 0; f < k.frames; ++f) {
      const UInt64 at = (frame + f) % kRingFrames;
      want[2 * at] = block[2 * f];
      want[2 * at + 1] = block[2 * f + 1];
    }
    const Float64 end = k.outputTime + k.frames;
    const Float64 ringStart = std::floor((end - kRingFrames) / kRingFrames) * kRingFrames;
    expectSamples(io.read(ringStart, kRingFrames), want);
    // And the block read back at its own time, split the same way.
    expectSamples(io.read(k.outputTime, k.frames), block);
    EXPECT_EQ(io.stop(kDevice), 0);
  }
}

// A block split at the ring's end goes into the ring and back out in two
// runs: from a server buffer at every sample of a cache line, at lengths
// around the copies' vectors and blocks, the write lands exactly and
// touches no frame outside the block, and the read gives it back exactly
// into a buffer at every placement, writing nothing outside it.
TEST_P(Loopback, BlocksSplitAtTheRingsEndMoveExactlyAtEveryBufferPlacement) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  constexpr UInt32 kMargin = 32;  // samples of guard around each buffer
  constexpr Float32 kGuard = -7.0f;
  struct Case {
    UInt32 frames;
    UInt32 beforeEnd;  // frames of the block up to the ring's end
  };
  Float64 lap = 0;
  Float32 first = 1.0f;
  UInt32 wrong = 0;
  std::string firstWrong;
  for (const Case& k : {Case{2, 1}, Case{3, 1}, Case{5, 2}, Case{9, 3}, Case{17, 5}, Case{33, 11}, Case{65, 21},
                        Case{512, 256}, Case{513, 171}}) {
    for (UInt32 at = 0; at < 16; ++at) {
      lap += kRingFrames;
      const Float64 time = lap - k.beforeEnd;
      const Block block = ramp(k.frames, first);
      first += 100000.0f;
      Block out(kMargin + at + 2 * k.frames + kMargin, kGuard);
      std::copy(block.begin(), block.end(), out.begin() + kMargin + at);
      // A block just after it first, so that the frames on both sides can
      // be read back: nothing of the write may land outside its frames.
      const Block after = ramp(64, -first);
      ASSERT_EQ(io.write(time + k.frames, after), 0);
      const auto writeCycle = cycleAt(0, time, time);
      ASSERT_EQ(io.doIO(kDevice, kOutputStream, kWrite, k.frames, &writeCycle, out.data() + kMargin + at), 0);
      const Block around = io.read(time - 64, 64 + k.frames + 64);
      Block want = silence(64);
      want.insert(want.end(), block.begin(), block.end());
      want.insert(want.end(), after.begin(), after.end());

      Block in(kMargin + at + 2 * k.frames + kMargin, kGuard);
      const auto readCycle = cycleAt(time, 0, 0);
      ASSERT_EQ(io.doIO(kDevice, kInputStream, kRead, k.frames, &readCycle, in.data() + kMargin + at), 0);
      Block wantIn(in.size(), kGuard);
      std::copy(block.begin(), block.end(), wantIn.begin() + kMargin + at);
      if ((around != want || in != wantIn) && wrong++ == 0)
        firstWrong = std::to_string(k.frames) + " frames, " + std::to_string(k.beforeEnd) +
                     " before the ring's end, buffer at sample " + std::to_string(at);
    }
  }
  EXPECT_EQ(wrong, 0u) << "first: " << firstWrong;
  EXPECT_EQ(io.stop(kDevice), 0);
}

TEST_P(Loopback, TheRingHoldsOneRingLengthOfHistory) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  ASSERT_EQ(io.write(1000, ramp(512, 1.0f)), 0);
  ASSERT_EQ(io.write(1000 + kRingFrames, ramp(512, 5000.0f)), 0);
  expectSamples(io.read(1000 + kRingFrames, 512), ramp(512, 5000.0f));
  expectSamples(io.read(1000, 512), ramp(512, 5000.0f));
  EXPECT_EQ(io.stop(kDevice), 0);
}

// A write may end at the current sample time; a block that ends before it
// is in the past and is refused without a trace.
TEST_P(Loopback, LateWritesAreRefused) {
  struct Case {
    const char* name;
    Float64 currentPastEnd;  // current sample time minus (output time + frames)
    OSStatus expected;
  };
  for (const Case& k :
       {Case{"current time at the block's start", -512, 0}, Case{"block ends at the current time", 0, 0},
        Case{"half a frame late", 0.5, kAudioHardwareUnspecifiedError},
        Case{"a frame late", 1, kAudioHardwareUnspecifiedError}}) {
    SCOPED_TRACE(k.name);
    Driver d(*GetParam());
    IO io(d);
    ASSERT_EQ(io.start(kDevice), 0);
    const Float64 t = 2048;
    ASSERT_EQ(io.write(t, ramp(512, 1.0f)), 0);
    // A second block over the first one's first half.
    const Float64 second = t - 256;
    EXPECT_EQ(io.writeAt(second, second + 512 + k.currentPastEnd, ramp(512, 9000.0f)), k.expected);
    if (k.expected == 0) {
      expectSamples(io.read(second, 512), ramp(512, 9000.0f));
    } else {
      // Had any of it been written, or the end of the last write moved back,
      // the first block would not read back whole.
      expectSamples(io.read(t, 512), ramp(512, 1.0f));
    }
    EXPECT_EQ(io.stop(kDevice), 0);
  }
}

// A read that reaches past the end of the last write is silence, and the
// first such read after writing zeroes the whole ring, so that a later read
// of those frames does not bring old audio back.
TEST_P(Loopback, ReadsPastTheLastWriteAreSilenceAndClearTheRing) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  expectSamples(io.read(0, 512), silence(512));  // nothing written yet

  const Float64 t = 1000;
  ASSERT_EQ(io.write(t, ramp(512, 1.0f)), 0);
  expectSamples(io.read(t, 512), ramp(512, 1.0f));  // ends exactly at the write's end
  Block earlier = ramp(512, 1.0f);
  earlier.insert(earlier.begin(), {0.0f, 0.0f});
  earlier.resize(1024);
  expectSamples(io.read(t - 1, 512), earlier);  // a frame before: still in the ring

  expectSamples(io.read(t + 1, 512), silence(512));  // one frame past the end
  expectSamples(io.read(t, 512), silence(512));      // the ring was zeroed

  // What is written afterwards is read again.
  ASSERT_EQ(io.write(t + 512, ramp(512, 7000.0f)), 0);
  expectSamples(io.read(t + 512, 512), ramp(512, 7000.0f));
  EXPECT_EQ(io.stop(kDevice), 0);
}

// Both devices write, each at its own output time: a read is silence only
// past the furthest write of either, whichever wrote last.
TEST_P(Loopback, TheSilencePointIsTheFurthestWriteOfEitherDevice) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  ASSERT_EQ(io.start(kDevice2), 0);
  ASSERT_EQ(io.write(1024, ramp(512, 1.0f), kDevice2), 0);  // the mirror's cycle runs ahead
  ASSERT_EQ(io.write(512, ramp(512, 5000.0f), kDevice), 0);
  for (AudioObjectID reader : kDevices) {
    SCOPED_TRACE(reader);
    expectSamples(io.read(1024, 512, reader), ramp(512, 1.0f));
    expectSamples(io.read(512, 512, reader), ramp(512, 5000.0f));
  }
  expectSamples(io.read(1025, 512), silence(512));
  EXPECT_EQ(io.stop(kDevice), 0);
  EXPECT_EQ(io.stop(kDevice2), 0);
}

// What a silent read discards stays discarded whichever device wrote it:
// when the other device's next write starts a new stretch behind the
// discarded blocks, the furthest write is that write's end, and the
// discarded blocks beyond it read as silence.
TEST_P(Loopback, ANewStretchLeavesTheOtherDevicesDiscardedBlocksBehind) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  ASSERT_EQ(io.start(kDevice2), 0);
  ASSERT_EQ(io.write(1024, ramp(512, 1.0f), kDevice2), 0);
  expectSamples(io.read(2048, 512), silence(512));  // past every write: discards
  ASSERT_EQ(io.write(0, ramp(512, 5000.0f), kDevice), 0);
  for (AudioObjectID reader : kDevices) {
    SCOPED_TRACE(reader);
    expectSamples(io.read(0, 512, reader), ramp(512, 5000.0f));
  }
  expectSamples(io.read(1024, 512, kDevice2), silence(512));
  EXPECT_EQ(io.stop(kDevice), 0);
  EXPECT_EQ(io.stop(kDevice2), 0);
}

// A silent read discards what was written before it, and a later stretch
// of writing that skips a cycle (an overload) must not uncover it: the
// skipped frames still hold audio from before the discard, at the same
// ring frames a ring length earlier. Blocks cover 0..70144, a read at
// 71000 is silent, writes at 80000 and 81024 skip 80512..81024, whose
// ring frames last held what was written at 14976.
TEST_P(Loopback, FramesASilentReadDiscardedStayDiscardedAcrossASkippedCycle) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  for (UInt32 t = 0; t < 70144; t += 512) ASSERT_EQ(io.write(t, ramp(512, 1.0f + static_cast<Float32>(t))), 0);
  expectSamples(io.read(71000, 512), silence(512));
  ASSERT_EQ(io.write(80000, ramp(512, 200000.0f)), 0);
  ASSERT_EQ(io.write(81024, ramp(512, 300000.0f)), 0);
  expectSamples(io.read(80512, 512), silence(512));
  // The frames written since read back, also in a block that straddles
  // the skipped cycle.
  expectSamples(io.read(81024, 512), ramp(512, 300000.0f));
  Block straddling = silence(256);
  const Block fresh = ramp(256, 300000.0f);
  straddling.insert(straddling.end(), fresh.begin(), fresh.end());
  expectSamples(io.read(80768, 512), straddling);
  EXPECT_EQ(io.stop(kDevice), 0);
}

// A restart from a standstill begins a new time line: the furthest write
// of the old one is forgotten, so a read past what the new one wrote is
// silence, not the ring's frames as if the old writes still reached there.
// A client joining running IO forgets nothing.
TEST_P(Loopback, OnlyARestartFromAStandstillForgetsTheFurthestWrite) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice, 1), 0);
  ASSERT_EQ(io.write(1000, ramp(512, 1.0f)), 0);
  ASSERT_EQ(io.start(kDevice, 2), 0);
  ASSERT_EQ(io.start(kDevice2), 0);
  expectSamples(io.read(1000, 512, kDevice2), ramp(512, 1.0f));
  ASSERT_EQ(io.write(70000, ramp(512, 9000.0f)), 0);
  ASSERT_EQ(io.stop(kDevice2), 0);
  ASSERT_EQ(io.stop(kDevice, 2), 0);
  ASSERT_EQ(io.stop(kDevice, 1), 0);

  ASSERT_EQ(io.start(kDevice2), 0);
  ASSERT_EQ(io.write(1000, ramp(512, 5000.0f), kDevice2), 0);
  expectSamples(io.read(1100, 512, kDevice2), silence(512));  // past the new line's furthest write
  EXPECT_EQ(io.stop(kDevice2), 0);
}

// After a discard, a block that begins before the new stretch keeps its
// fresh frames: zeros for the frames nothing wrote since, then what the
// lagging device wrote, scaled by the volume.
TEST_P(Loopback, ABlockBeforeANewStretchReadsWhatTheLaggingDeviceWroteScaled) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  ASSERT_EQ(io.start(kDevice2), 0);
  for (UInt32 t = 0; t < 2048; t += 512) ASSERT_EQ(io.write(t, ramp(512, 1.0f)), 0);
  expectSamples(io.read(4096, 512), silence(512));  // discards
  ASSERT_EQ(io.write(3072, ramp(512, 7000.0f)), 0);
  ASSERT_EQ(io.write(2816, ramp(512, 3000.0f), kDevice2), 0);  // the mirror's cycle lags
  ASSERT_EQ(d.setValue<Float32>(kInputVolume, kAudioLevelControlPropertyDecibelValue, 20.0f * std::log10(0.5f)), 0);
  const Block got = io.read(2560, 512, kDevice2);
  Block want = silence(256);
  const Block lagging = ramp(256, 3000.0f);
  want.insert(want.end(), lagging.begin(), lagging.end());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_FLOAT_EQ(got[i], want[i] * 0.5f) << "sample " << i;
  EXPECT_EQ(io.stop(kDevice), 0);
  EXPECT_EQ(io.stop(kDevice2), 0);
}

// Where the ring lies in this process: the one writable mapping that holds
// a block written through the driver, found by its samples. The search reads
// memory that is not the test's own (a sanitizer would flag it), so it is a
// plain loop that the sanitizers leave alone.
__attribute__((no_sanitize("address", "thread"))) const Float32* search(const Float32* from, size_t count,
                                                                        const Block& pattern) {
  for (size_t i = 0; i + pattern.size() <= count; ++i) {
    size_t j = 0;
    while (j < pattern.size() && from[i + j] == pattern[j]) ++j;
    if (j == pattern.size()) return from + i;
  }
  return nullptr;
}

const Float32* findRing(const Block& pattern) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    // The ring is 512 KiB, alone or merged with neighbouring allocations;
    // a sanitizer's vast shadow mappings are skipped.
    if (perms[0] != 'r' || perms[1] != 'w' || end - start < (512ul << 10) || end - start > (256ul << 20)) continue;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address read from the process's own map
    const auto* found = search(reinterpret_cast<const Float32*>(start), (end - start) / sizeof(Float32), pattern);
    if (found != nullptr) return found;
  }
  return nullptr;
}

// The IO thread touches no more of the ring than the block it moves: a
// silent read after writing does not sweep the ring, yet what was written
// before it does not come back.
TEST_P(Loopback, ASilentReadLeavesTheRingBeyondItsBlockAlone) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  // Samples no other memory of the test holds once the block is gone.
  Block block(4096 * 2);
  for (size_t i = 0; i < block.size(); ++i) block[i] = 1e-30f * static_cast<Float32>(i + 1) + 12345.678f;
  ASSERT_EQ(io.write(32768, block), 0);
  const Block pattern(block.begin(), block.begin() + 64);
  const Float32* ring = findRing(pattern);
  ASSERT_NE(ring, nullptr);
  std::fill(block.begin(), block.end(), 0.0f);

  expectSamples(io.read(40000, 512), silence(512));  // past the write
  EXPECT_EQ(search(ring, pattern.size(), pattern), ring) << "the ring was swept";
  expectSamples(io.read(32768, 512), silence(512));
  EXPECT_EQ(io.stop(kDevice), 0);
}

// ---------------------------------------------------------------------------
// Volume and mute, written by the server on the controls
// ---------------------------------------------------------------------------

// Needs the volume writes of the controls. The level written on either
// control, in either unit, is the one gain that both devices' reads are
// scaled by; the ring keeps what was written, and full gain is exact.
TEST_P(Loopback, VolumeScalesWhatBothDevicesReadButNotTheRing) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  ASSERT_EQ(io.start(kDevice2), 0);
  const Block block = ramp(512, -400.0f);
  ASSERT_EQ(io.write(0, block), 0);

  struct Case {
    const char* name;
    AudioObjectID control;
    UInt32 selector;
    Float32 written;
    Float32 gain;
  };
  for (const Case& k : {
           Case{"scalar 0.5 is -32 dB, a gain of 10^-1.6", kOutputVolume, kAudioLevelControlPropertyScalarValue, 0.5f,
                0.025118864f},
           Case{"-6.0206 dB is a gain of 0.5, within float rounding", kOutputVolume,
                kAudioLevelControlPropertyDecibelValue, 20.0f * std::log10(0.5f), 0.5f},
           Case{"full volume on the other control", kInputVolume, kAudioLevelControlPropertyScalarValue, 1.0f, 1.0f},
       }) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(d.setValue<Float32>(k.control, k.selector, k.written), 0);
    for (AudioObjectID device : kDevices) {
      SCOPED_TRACE(device);
      const Block got = io.read(0, 512, device);
      if (k.gain == 1.0f) {
        expectSamples(got, block);
        continue;
      }
      ASSERT_EQ(got.size(), block.size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_FLOAT_EQ(got[i], block[i] * k.gain) << "sample " << i;
    }
  }
  EXPECT_EQ(io.stop(kDevice), 0);
  EXPECT_EQ(io.stop(kDevice2), 0);
}

// Needs the mute writes of the controls.
TEST_P(Loopback, MuteSilencesReadsAndClearsWhatWasWritten) {
  Driver d(*GetParam());
  IO io(d);
  ASSERT_EQ(io.start(kDevice), 0);
  const Float64 t = 512;
  ASSERT_EQ(io.write(t, ramp(512, 1.0f)), 0);

  ASSERT_EQ(d.setValue<UInt32>(kInputMute, kAudioBooleanControlPropertyValue, 1), 0);
  expectSamples(io.read(t, 512), silence(512));
  expectSamples(io.read(t, 512, kDevice2), silence(512));

  // While muted, output goes on being written and each silent read clears it.
  ASSERT_EQ(io.write(t + 512, ramp(512, 3000.0f)), 0);
  expectSamples(io.read(t + 512, 512), silence(512));

  // Unmuted (on the other control), nothing of that comes back; what is
  // written from now on does.
  ASSERT_EQ(d.setValue<UInt32>(kOutputMute, kAudioBooleanControlPropertyValue, 0), 0);
  expectSamples(io.read(t, 512), silence(512));
  expectSamples(io.read(t + 512, 512), silence(512));
  ASSERT_EQ(io.write(t + 1024, ramp(512, 6000.0f)), 0);
  expectSamples(io.read(t + 1024, 512), ramp(512, 6000.0f));
  EXPECT_EQ(io.stop(kDevice), 0);
}

}  // namespace
}  // namespace veyra::umbra_test
