// Both devices' IO on threads of their own, as the audio server runs it,
// while other threads start and stop IO, write volume, mute, pitch and clock
// source through the controls, and move the host clock. Under
// ThreadSanitizer this shows that everything the IO path shares with the
// rest of the driver is read and written without a data race.
//
// The ring's samples are the one exception, by design: both IO threads copy
// them as plain floats without ordering (a read that overlaps a write of the
// same frames sees old or new samples), so that the copy loops stay
// vectorised. The driver marks those loops as a designed race for the
// sanitizer; the two IO threads overlap for real, ring operations included.

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>
#include <standin/control.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"

namespace veyra::umbra_test {
namespace {

constexpr int kCycles = 3000;
constexpr UInt32 kFrames = 512;

class IOThreads : public testing::TestWithParam<const Build*> {};
INSTANTIATE_TEST_SUITE_P(Builds, IOThreads, testing::ValuesIn(kBuilds), buildName);

TEST_P(IOThreads, RunAlongsideStartsStopsAndControlChanges) {
  Driver d(*GetParam());
  const auto& c = d.calls();
  const AudioServerPlugInDriverRef ref = d.ref();
  // The server starts a device before its IO thread runs and stops it after;
  // these starts hold both devices running whatever the other threads do.
  ASSERT_EQ(c.StartIO(ref, kDevice, 0), 0);
  ASSERT_EQ(c.StartIO(ref, kDevice2, 0), 0);

  std::atomic<int> ioRunning{2};
  std::atomic<int> failures{0};
  const auto expectOK = [&failures](OSStatus status) {
    if (status != 0) ++failures;
  };

  const auto ioCycles = [&](AudioObjectID device, Float32 level) {
    std::vector<Float32> out(kFrames * 2, level), in(kFrames * 2);
    Float64 time = 0;
    for (int i = 0; i < kCycles; ++i) {
      Float64 sampleTime = 0;
      UInt64 hostTime = 0, seed = 0;
      expectOK(c.GetZeroTimeStamp(ref, device, 0, &sampleTime, &hostTime, &seed));
      Boolean willDo = false, inPlace = false;
      expectOK(c.WillDoIOOperation(ref, device, 0, kAudioServerPlugInIOOperationWriteMix, &willDo, &inPlace));
      AudioServerPlugInIOCycleInfo cycle{};
      cycle.mIOCycleCounter = static_cast<UInt64>(i);
      cycle.mNominalIOBufferFrameSize = kFrames;
      cycle.mInputTime.mSampleTime = time;
      cycle.mOutputTime.mSampleTime = time;
      cycle.mCurrentTime.mSampleTime = time;
      expectOK(c.BeginIOOperation(ref, device, 0, kAudioServerPlugInIOOperationCycle, kFrames, &cycle));
      expectOK(c.DoIOOperation(ref, device, kOutputStream, 0, kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle,
                               out.data(), nullptr));
      expectOK(c.DoIOOperation(ref, device, kInputStream, 0, kAudioServerPlugInIOOperationReadInput, kFrames, &cycle,
                               in.data(), nullptr));
      expectOK(c.EndIOOperation(ref, device, 0, kAudioServerPlugInIOOperationCycle, kFrames, &cycle));
      time += kFrames;
    }
    --ioRunning;
  };

  std::vector<std::thread> threads;
  threads.emplace_back(ioCycles, kDevice, 0.25f);
  threads.emplace_back(ioCycles, kDevice2, -0.5f);

  // Other clients come and go on both devices.
  threads.emplace_back([&] {
    while (ioRunning > 0) {
      expectOK(c.StartIO(ref, kDevice2, 0));
      expectOK(c.StartIO(ref, kDevice, 0));
      expectOK(c.StopIO(ref, kDevice2, 0));
      expectOK(c.StopIO(ref, kDevice, 0));
    }
  });
  // The server writes the controls as users move them.
  threads.emplace_back([&] {
    for (int i = 0; ioRunning > 0; ++i) {
      expectOK(d.setValue<Float32>(i % 2 ? kInputVolume : kOutputVolume, kAudioLevelControlPropertyScalarValue,
                                   static_cast<Float32>(i % 11) / 10.0f));
      expectOK(d.setValue<UInt32>(i % 2 ? kInputMute : kOutputMute, kAudioBooleanControlPropertyValue, i % 3 == 0));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; ioRunning > 0; ++i) {
      expectOK(
          d.setValue<Float32>(kPitchAdjust, kAudioStereoPanControlPropertyValue, static_cast<Float32>(i % 5) / 4.0f));
      expectOK(d.setValue<UInt32>(kClockSource, kAudioSelectorControlPropertyCurrentItem, i % 2));
    }
  });
  // Host time passes, a few periods at a time.
  threads.emplace_back([&] {
    while (ioRunning > 0) {
      standin_clock_advance(3000000);
      std::this_thread::yield();
    }
  });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(c.StopIO(ref, kDevice, 0), 0);
  EXPECT_EQ(c.StopIO(ref, kDevice2, 0), 0);
}

}  // namespace
}  // namespace veyra::umbra_test
