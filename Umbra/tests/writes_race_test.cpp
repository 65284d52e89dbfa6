// Property writes and configuration changes racing the IO path: while an IO
// thread runs the device's cycles (zero time stamp, write, read) and another
// asks the mirror device for zero time stamps, other threads write every
// setting the IO path reads without a lock, write rates that the server
// performs from its own thread, perform and abort changes directly, and
// query the properties. Run under ThreadSanitizer, this finds a setting
// read or written outside its lock or atomic; in any build it finds
// deadlocks and refusals of valid calls under contention.

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver.hpp"

namespace veyra::umbra_test {
namespace {

constexpr int kRounds = 2000;
constexpr UInt32 kFrames = 512;

class WritesRace : public testing::TestWithParam<const Build*> {};
INSTANTIATE_TEST_SUITE_P(Builds, WritesRace, testing::ValuesIn(kBuilds), buildName);

TEST_P(WritesRace, WritesAndConfigurationChangesWhileIORuns) {
  Driver d(*GetParam());
  const AudioServerPlugInDriverInterface& c = d.calls();
  const AudioServerPlugInDriverRef ref = d.ref();
  std::atomic<int> refused{0};
  auto expectOK = [&](OSStatus status) {
    if (status != 0) ++refused;
  };

  // The server performs each requested change on the thread that got the
  // request, as it may.
  d.host.onConfigurationChangeRequest([&](AudioObjectID device, UInt64 action) {
    expectOK(c.PerformDeviceConfigurationChange(ref, device, action, nullptr));
  });

  ASSERT_EQ(c.StartIO(ref, kDevice, 0), 0);
  ASSERT_EQ(c.StartIO(ref, kDevice2, 0), 0);
  std::atomic<int> writersLeft{4};
  std::vector<std::thread> threads;

  // The device's IO thread: one cycle after another on a moving host clock.
  threads.emplace_back([&] {
    std::vector<Float32> buffer(kFrames * 2);
    Float64 t = 0;
    for (int cycle = 0; cycle < kRounds || writersLeft.load() > 0; ++cycle, t += kFrames) {
      standin_clock_advance(10000);
      Float64 sampleTime = 0;
      UInt64 hostTime = 0, seed = 0;
      expectOK(c.GetZeroTimeStamp(ref, kDevice, 0, &sampleTime, &hostTime, &seed));
      AudioServerPlugInIOCycleInfo info{};
      info.mInputTime.mSampleTime = t;
      info.mOutputTime.mSampleTime = t;
      info.mCurrentTime.mSampleTime = t;
      for (auto& s : buffer) s = 0.25f;
      expectOK(c.DoIOOperation(ref, kDevice, kOutputStream, 0, kAudioServerPlugInIOOperationWriteMix, kFrames, &info,
                               buffer.data(), nullptr));
      expectOK(c.DoIOOperation(ref, kDevice, kInputStream, 0, kAudioServerPlugInIOOperationReadInput, kFrames, &info,
                               buffer.data(), nullptr));
    }
  });
  // The mirror device's clock.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds || writersLeft.load() > 0; ++i) {
      Float64 sampleTime = 0;
      UInt64 hostTime = 0, seed = 0;
      expectOK(c.GetZeroTimeStamp(ref, kDevice2, 0, &sampleTime, &hostTime, &seed));
    }
  });

  // Volume and mute on both controls of each pair.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      expectOK(d.setValue(i % 2 ? kInputVolume : kOutputVolume, kAudioLevelControlPropertyScalarValue,
                          static_cast<Float32>(i % 10) / 10.0f));
      expectOK(d.setValue(i % 3 ? kOutputVolume : kInputVolume, kAudioLevelControlPropertyDecibelValue,
                          -static_cast<Float32>(i % 70)));
      expectOK(d.setValue(i % 2 ? kInputMute : kOutputMute, kAudioBooleanControlPropertyValue,
                          static_cast<UInt32>(i % 4 == 0)));
    }
    --writersLeft;
  });
  // Pitch, clock source and stream activity.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      expectOK(d.setValue(kPitchAdjust, kAudioStereoPanControlPropertyValue, static_cast<Float32>(i % 7) / 5.0f));
      expectOK(d.setValue(kClockSource, kAudioSelectorControlPropertyCurrentItem, static_cast<UInt32>(i % 3)));
      expectOK(d.setValue(i % 2 ? kInputStream : kOutputStream, kAudioStreamPropertyIsActive,
                          static_cast<UInt32>(i % 5 != 0)));
    }
    --writersLeft;
  });
  // Rates by every way of writing them, and changes performed and aborted
  // directly as well.
  threads.emplace_back([&] {
    const Float64 rates[] = {44100.0, 48000.0, 96000.0, 8000.0, 768000.0};
    for (int i = 0; i < kRounds; ++i) {
      const Float64 rate = rates[i % 5];
      switch (i % 3) {
        case 0:
          expectOK(d.setValue(kDevice, kAudioDevicePropertyNominalSampleRate, rate));
          break;
        case 1:
          expectOK(d.setValue(kDevice2, kAudioDevicePropertyNominalSampleRate, rate));
          break;
        default:
          expectOK(
              d.setValue(i % 2 ? kInputStream : kOutputStream, kAudioStreamPropertyPhysicalFormat, streamFormat(rate)));
          break;
      }
      expectOK(c.PerformDeviceConfigurationChange(ref, i % 2 ? kDevice : kDevice2, 1 + i % 3, nullptr));
      expectOK(c.AbortDeviceConfigurationChange(ref, kDevice, 1 + i % 3, nullptr));
    }
    --writersLeft;
  });
  // What the server asks meanwhile.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      for (const auto& [object, selector, room] :
           {std::tuple{kDevice, UInt32{kAudioDevicePropertyNominalSampleRate}, UInt32{8}},
            std::tuple{kInputStream, UInt32{kAudioStreamPropertyVirtualFormat}, UInt32{40}},
            std::tuple{kOutputVolume, UInt32{kAudioLevelControlPropertyScalarValue}, UInt32{4}},
            std::tuple{kInputVolume, UInt32{kAudioLevelControlPropertyDecibelValue}, UInt32{4}},
            std::tuple{kOutputMute, UInt32{kAudioBooleanControlPropertyValue}, UInt32{4}},
            std::tuple{kPitchAdjust, UInt32{kAudioStereoPanControlPropertyValue}, UInt32{4}},
            std::tuple{kDevice, UInt32{kAudioObjectPropertyControlList}, UInt32{24}}})
        expectOK(d.get(object, selector, room).status);
    }
    --writersLeft;
  });

  for (auto& t : threads) t.join();
  standin_dispatch_wait_idle();
  EXPECT_EQ(refused.load(), 0);

  // Settled, the driver answers as its last writes say.
  d.host.onConfigurationChangeRequest(nullptr);
  ASSERT_EQ(d.setValue(kDevice, kAudioDevicePropertyNominalSampleRate, 88200.0), 0);
  // Each device takes the rate when its own change is performed.
  for (AudioObjectID device : {kDevice, kDevice2}) {
    ASSERT_EQ(c.PerformDeviceConfigurationChange(ref, device, 1, nullptr), 0);
    EXPECT_EQ(d.value<Float64>(device, kAudioDevicePropertyNominalSampleRate), 88200.0);
  }
  ASSERT_EQ(d.setValue(kInputVolume, kAudioLevelControlPropertyScalarValue, 1.0f), 0);
  EXPECT_EQ(d.value<Float32>(kOutputVolume, kAudioLevelControlPropertyDecibelValue), 0.0f);
  EXPECT_EQ(c.StopIO(ref, kDevice, 0), 0);
  EXPECT_EQ(c.StopIO(ref, kDevice2, 0), 0);
}

}  // namespace
}  // namespace veyra::umbra_test
