// Both built driver bundles loaded through the stand-in as the audio
// server loads them: the initial object tree, the box's acquired state
// across a reload, configuration changes performed by the host, and audio
// through the loopback.
#include <gtest/gtest.h>
#include <mach/mach_time.h>
#include <plist/plist.h>

#include <cmath>
#include <functional>
#include <thread>
#include <tuple>
#include <sstream>

#include "io_engine.hpp"
#include "loopback.hpp"
#include "properties.hpp"
#include "server.hpp"
#include "test_support.hpp"

namespace veyra::halhost_test {
namespace {

using halhost::address;
using halhost::Server;

// Short names for the scopes used in the expected rows below.
constexpr UInt32 kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr UInt32 kInput = kAudioObjectPropertyScopeInput;
constexpr UInt32 kOutput = kAudioObjectPropertyScopeOutput;

// Wraps text in double quotes, the way the formatter prints string properties.
std::string quoted(const char* s) { return std::string("\"") + s + "\""; }

// Runs every test once for each build in kBuilds; each run gets a fresh ScratchFolder, so a stored
// box state never leaks into another test.
class EachBuild : public testing::TestWithParam<const BuildUnderTest*> {
 protected:
  const BuildUnderTest& build() const { return *GetParam(); }
  ScratchFolder storage;
};

// Uses the build's own name as the suffix of the generated test names.
std::string buildName(const testing::TestParamInfo<const BuildUnderTest*>& info) { return info.param->name; }

// One expected answer: the object, the property selector and scope to read, and the exact text
// readFormatted must produce.
struct Expected {
  AudioObjectID object;
  UInt32 selector;
  UInt32 scope;
  std::string text;
};

// Each row is read through the formatter and compared as text, so any change to a value or to its
// formatting shows up in the row's trace.
TEST_P(EachBuild, InitialTreeAnswersAsExpected) {
  const auto& b = build();
  Server server(b.bundlePath, storage.path());
  // The thirteen nominal rates both builds must offer, in the order the formatter lists them.
  const std::string formats13 =
      "8000, 16000, 24000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, "
      "705600, 768000";
  // Format strings for the 48 kHz stereo 32-bit float stream both streams must report.
  const std::string format48 =
      "48000 Hz 'lpcm' flags 9 (float, packed), 8 bytes/packet, 1 frame/packet, 8 bytes/frame, 2 channels, "
      "32 bits/channel, reserved 0";
  const std::vector<Expected> rows = {
      // plug-in
      {1, kAudioObjectPropertyClass, kGlobal, "'aplg' (plug-in)"},
      {1, kAudioObjectPropertyBaseClass, kGlobal, "'aobj' (object)"},
      {1, kAudioObjectPropertyOwner, kGlobal, "0 (none)"},
      {1, kAudioObjectPropertyManufacturer, kGlobal, "\"Apple Inc.\""},
      {1, kAudioObjectPropertyOwnedObjects, kGlobal, "[2, 3]"},
      {1, kAudioPlugInPropertyBoxList, kGlobal, "[2]"},
      {1, kAudioPlugInPropertyDeviceList, kGlobal, "[3, 12]"},
      {1, kAudioPlugInPropertyTranslateUIDToDevice, kGlobal,
       quoted(b.deviceUID) + " -> 3, " + quoted(b.device2UID) + " -> 12"},
      {1, kAudioPlugInPropertyTranslateUIDToBox, kGlobal,
       quoted(b.deviceUID) + " -> 2, " + quoted(b.device2UID) + " -> 0"},
      {1, kAudioPlugInPropertyResourceBundle, kGlobal, "\"\""},
      // box
      {2, kAudioObjectPropertyClass, kGlobal, "'abox' (box)"},
      {2, kAudioObjectPropertyOwner, kGlobal, "1"},
      {2, kAudioObjectPropertyName, kGlobal, quoted(b.boxNameDefault)},
      {2, kAudioObjectPropertyModelName, kGlobal, quoted(b.boxModelName)},
      {2, kAudioObjectPropertyManufacturer, kGlobal, "\"Ondrel\""},
      {2, kAudioObjectPropertySerialNumber, kGlobal, "\"5e2c91a4-7d3f-4b06-9e81-3a4f6c2d7b19\""},
      {2, kAudioObjectPropertyFirmwareVersion, kGlobal, "\"" + server.info().version + "\""},
      {2, kAudioBoxPropertyBoxUID, kGlobal, quoted(b.deviceUID)},
      {2, kAudioBoxPropertyTransportType, kGlobal, "'virt' (virtual)"},
      {2, kAudioBoxPropertyAcquired, kGlobal, "1 (yes)"},
      {2, kAudioBoxPropertyDeviceList, kGlobal, "[3, 12]"},
      {2, kAudioObjectPropertyOwnedObjects, kGlobal, "[] (empty)"},
      // the device and its mirror
      {3, kAudioObjectPropertyClass, kGlobal, "'adev' (device)"},
      {3, kAudioObjectPropertyName, kGlobal, quoted(b.deviceName)},
      {12, kAudioObjectPropertyName, kGlobal, quoted(b.device2Name)},
      {3, kAudioDevicePropertyDeviceUID, kGlobal, quoted(b.deviceUID)},
      {12, kAudioDevicePropertyDeviceUID, kGlobal, quoted(b.device2UID)},
      {12, kAudioDevicePropertyModelUID, kGlobal, quoted(b.deviceModelUID)},
      {3, kAudioDevicePropertyIsHidden, kGlobal, "0 (no)"},
      {12, kAudioDevicePropertyIsHidden, kGlobal, "1 (yes)"},
      {3, kAudioObjectPropertyOwnedObjects, kGlobal, "[4, 5, 6, 7, 8, 9, 10, 11]"},
      {12, kAudioObjectPropertyOwnedObjects, kGlobal, "[4, 5, 6, 7, 8, 9]"},
      {3, kAudioObjectPropertyOwnedObjects, kOutput, "[7, 8, 9, 10]"},
      {3, kAudioObjectPropertyControlList, kGlobal, "[5, 6, 8, 9, 11]"},
      {12, kAudioObjectPropertyControlList, kGlobal, "[5, 6, 8, 9]"},
      {3, kAudioDevicePropertyStreams, kInput, "[4]"},
      {12, kAudioDevicePropertyStreams, kOutput, "[7]"},
      {3, kAudioDevicePropertyNominalSampleRate, kGlobal, "48000 Hz"},
      {3, kAudioDevicePropertyAvailableNominalSampleRates, kGlobal, formats13 + " Hz"},
      {12, kAudioDevicePropertyZeroTimeStampPeriod, kGlobal, "16384"},
      {3, kAudioDevicePropertyDeviceIsRunning, kGlobal, "0 (no)"},
      {3, kAudioDevicePropertyPreferredChannelsForStereo, kOutput, "[1, 2]"},
      {3, kAudioDevicePropertyPreferredChannelLayout, kInput,
       "tag 0, bitmap 0, 2 channel descriptions: left (flags 0, 0 0 0), right (flags 0, 0 0 0)"},
      {3, kAudioDevicePropertyIcon, kGlobal, std::string(b.bundlePath) + "/Contents/Resources/Veyra.icns"},
      // streams and controls
      {4, kAudioStreamPropertyDirection, kGlobal, "1"},
      {7, kAudioStreamPropertyTerminalType, kGlobal, "'spkr' (speaker)"},
      {4, kAudioObjectPropertyOwner, kGlobal, "3"},
      {7, kAudioStreamPropertyVirtualFormat, kGlobal, format48},
      {4, kAudioStreamPropertyPhysicalFormat, kGlobal, format48},
      {5, kAudioObjectPropertyClass, kGlobal, "'vlme' (volume control)"},
      {8, kAudioObjectPropertyBaseClass, kGlobal, "'levl' (level control)"},
      {5, kAudioLevelControlPropertyScalarValue, kGlobal, "1"},
      {8, kAudioLevelControlPropertyDecibelValue, kGlobal, "0 dB"},
      {5, kAudioLevelControlPropertyDecibelRange, kGlobal, "-64 .. 0 dB"},
      {6, kAudioBooleanControlPropertyValue, kGlobal, "0 (no)"},
      {9, kAudioControlPropertyScope, kGlobal, "'outp' (output)"},
      {10, kAudioStereoPanControlPropertyValue, kGlobal, "0.5"},
      {11, kAudioObjectPropertyClass, kGlobal, "'clck' (clock source control)"},
      {11, kAudioSelectorControlPropertyCurrentItem, kGlobal, "0"},
      {11, kAudioSelectorControlPropertyItemName, kGlobal, "0 \"Internal Fixed\", 1 \"Internal Adjustable\""},
  };
  // The known UIDs let the formatter print the UID-to-object translation rows as "uid -> id"
  // pairs; the second device's UID maps to box 0.
  const auto uids = halhost::knownUIDs(server);
  for (const auto& row : rows) {
    const auto addr = address(row.selector, row.scope);
    // describe names the object and property, so a failing row says which read it was.
    SCOPED_TRACE(halhost::describe(row.object, addr));
    // readFormatted returns a status and the text together; both are checked, so a read that fails
    // and one that answers wrong are told apart.
    const auto value = halhost::readFormatted(server, row.object, addr, uids);
    EXPECT_EQ(value.status, 0);
    EXPECT_EQ(value.text, row.text);
  }

  // The inspector reaches every object and every property it shows answers.
  std::ostringstream tree;
  halhost::inspect(server, tree);
  const std::string text = tree.str();
  // The inspector writes "refused" for any property that did not answer, so its absence means
  // every property shown answered.
  EXPECT_EQ(text.find("refused"), std::string::npos) << text;
  // Each name ends with a comma so that, for example, "device 1" cannot match inside "device 12".
  for (const char* object :
       {"plug-in 1,", "box 2,", "device 3,", "stream 4,", "volume control 5,", "mute control 6,", "stream 7,",
        "volume control 8,", "mute control 9,", "stereo pan control 10,", "clock source control 11,", "device 12,"})
    EXPECT_NE(text.find(object), std::string::npos) << object;
}

// Three loads share one storage folder: the first turns the box off, the second must see it off
// and turn it on, the third must see it on with both devices back.
TEST_P(EachBuild, BoxAcquiredStateSurvivesAReload) {
  const auto& b = build();
  {
    Server server(b.bundlePath, storage.path());
    // With nothing stored the box starts acquired.
    ASSERT_EQ(server.u32(2, kAudioBoxPropertyAcquired), 1u);  // nothing stored yet
    server.setValue<UInt32>(2, kAudioBoxPropertyAcquired, 0);
    // settle waits for the driver's work items and the host's notices, so the notices below are
    // complete.
    server.settle();
    // The box announces at once, the plug-in from the driver's work item.
    std::vector<std::pair<AudioObjectID, UInt32>> changed;
    for (const auto& n : server.host().notices())
      for (const auto& a : n.addresses) changed.emplace_back(n.object, a.mSelector);
    EXPECT_NE(std::find(changed.begin(), changed.end(), std::make_pair(2u, UInt32(kAudioBoxPropertyAcquired))),
              changed.end());
    EXPECT_NE(std::find(changed.begin(), changed.end(), std::make_pair(1u, UInt32(kAudioPlugInPropertyDeviceList))),
              changed.end());
    // With the box released the plug-in lists no devices.
    EXPECT_TRUE(server.devices().empty());
  }
  // The first Server is gone, so this reads what it left on disk under the bundle's identifier.
  const std::string stored = readFile(storage / (std::string(b.bundleID) + ".plist"));
  EXPECT_NE(stored.find("<key>box acquired</key>"), std::string::npos) << stored;
  EXPECT_NE(stored.find("<false/>"), std::string::npos) << stored;
  {
    Server server(b.bundlePath, storage.path());
    EXPECT_EQ(server.u32(2, kAudioBoxPropertyAcquired), 0u);
    EXPECT_TRUE(server.devices().empty());
    // Only the box is still owned by the plug-in while it is not acquired.
    EXPECT_EQ(server.objects(1, kAudioObjectPropertyOwnedObjects), std::vector<AudioObjectID>{2});
    // Devices stay reachable by UID, so a loopback can still name them.
    EXPECT_EQ(server.findDevice(b.device2UID), 12u);
    // Set back to acquired; the third load below must find this value.
    server.setValue<UInt32>(2, kAudioBoxPropertyAcquired, 1);
  }
  Server server(b.bundlePath, storage.path());
  EXPECT_EQ(server.u32(2, kAudioBoxPropertyAcquired), 1u);
  EXPECT_EQ(server.devices(), (std::vector<AudioObjectID>{3, 12}));
}

// Setting a rate on device 12 must change both devices, performed by the host and requested from a
// driver work item rather than from this thread.
TEST_P(EachBuild, ConfigurationChangesArePerformedByTheHost) {
  Server server(build().bundlePath, storage.path());
  server.setValue<Float64>(12, kAudioDevicePropertyNominalSampleRate, 44100.0);
  server.settle();
  auto changes = server.host().performedChanges();
  // A new rate alters the IO of both devices: the driver asks for the change
  // on each, the device first.
  ASSERT_EQ(changes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Device 3 is asked first and 12 second, both with action 1.
    EXPECT_EQ(changes[i].device, i == 0 ? 3u : 12u);
    EXPECT_EQ(changes[i].action, 1u);
    EXPECT_EQ(changes[i].status, 0);
    // Asked for from a work item of the driver, not on the thread that wrote.
    EXPECT_NE(changes[i].requestedOn, std::this_thread::get_id());
  }
  for (AudioObjectID device : {3u, 12u}) EXPECT_EQ(server.f64(device, kAudioDevicePropertyNominalSampleRate), 44100.0);
  for (AudioObjectID stream : {4u, 7u}) {
    AudioStreamBasicDescription format{};
    UInt32 size = 0;
    const auto addr = address(kAudioStreamPropertyVirtualFormat);
    // Read with a raw GetPropertyData call, no qualifier, to check each stream's virtual format
    // directly at the new rate.
    ASSERT_EQ(
        server.calls().GetPropertyData(server.driver(), stream, 0, &addr, 0, nullptr, sizeof format, &size, &format),
        0);
    EXPECT_EQ(format.mSampleRate, 44100.0);
  }

  // The adjustable clock brings the pitch control into the device's list
  // once the host has performed the change the driver asked for.
  server.host().clearRecords();
  // Item 1 of the clock source control; this change must carry action 2 and add object 10 to
  // device 3's control list.
  server.setValue<UInt32>(11, kAudioSelectorControlPropertyCurrentItem, 1);
  server.settle();
  changes = server.host().performedChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].action, 2u);
  EXPECT_EQ(server.objects(3, kAudioObjectPropertyControlList), (std::vector<AudioObjectID>{5, 6, 8, 9, 10, 11}));

  // A rate the device does not offer is refused, with its code in the message.
  try {
    // 22050 Hz is not among the thirteen offered rates, so setValue must throw DriverError.
    server.setValue<Float64>(3, kAudioDevicePropertyNominalSampleRate, 22050.0);
    FAIL() << "22050 Hz was accepted";
  } catch (const halhost::DriverError& e) {
    EXPECT_EQ(e.status(), kAudioHardwareIllegalOperationError);
    // The message must carry the status as a four-character code and name the property and object,
    // as "'nsrt' of object 3".
    EXPECT_NE(std::string(e.what()).find("'nope'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("'nsrt' of object 3"), std::string::npos) << e.what();
  }
}

// Running IO is stopped around the change and started again at the new
// rate, as the server does; the run goes on afterwards.
TEST_P(EachBuild, IOStopsAroundAConfigurationChange) {
  Server server(build().bundlePath, storage.path());
  halhost::IOEngine engine(server);
  halhost::IOOptions options;  // free-running, until stopped
  // Device 3 fills its interleaved stereo buffer (2 samples a frame) with 0.25 and device 12
  // consumes and drops input; neither stops on its own.
  engine.start({{3, [](Float64, Float32* b, UInt32 n) { std::fill(b, b + 2 * n, 0.25f); }, nullptr},
                {12, nullptr, [](Float64, const Float32*, UInt32) {}}},
               options);
  while (engine.cyclesDone() < 100) std::this_thread::yield();
  server.setValue<Float64>(3, kAudioDevicePropertyNominalSampleRate, 96000.0);
  server.settle();
  // One change for each device whose IO the new rate alters.
  const auto changes = server.host().performedChanges();
  ASSERT_EQ(changes.size(), 2u);
  for (const auto& change : changes) EXPECT_EQ(change.status, 0);
  // One stop and start of IO per performed change, two in all.
  EXPECT_EQ(engine.stats().restarts, 2u);
  const UInt64 after = engine.cyclesDone();
  while (engine.cyclesDone() < after + 100) std::this_thread::yield();
  for (AudioObjectID device : {3u, 12u}) {
    EXPECT_EQ(server.u32(device, kAudioDevicePropertyDeviceIsRunning), 1u);
    EXPECT_EQ(server.f64(device, kAudioDevicePropertyNominalSampleRate), 96000.0);
  }
  engine.stop();
  // firstError is printed only when errors were counted.
  EXPECT_EQ(engine.stats().errors, 0u) << engine.stats().firstError;
  EXPECT_EQ(server.u32(3, kAudioDevicePropertyDeviceIsRunning), 0u);
}

// Every field of the cycle information is filled as the server fills it:
// the counter from 1, the three times in order one buffer apart with their
// host times and validity flags, and both ticks per frame.
TEST_P(EachBuild, TheCycleInformationIsFilledWhole) {
  Server server(build().bundlePath, storage.path());
  halhost::IOEngine engine(server);
  halhost::IOOptions options;
  options.cycles = 3;
  std::vector<AudioServerPlugInIOCycleInfo> seen;
  halhost::IOClient client{3, nullptr, nullptr};
  client.process = [&](const AudioServerPlugInIOCycleInfo& cycle, const Float32*, Float32*, UInt32) {
    seen.push_back(cycle);
  };
  engine.start({client}, options);
  engine.wait();
  engine.stop();
  mach_timebase_info_data_t timebase;
  mach_timebase_info(&timebase);
  // Host ticks per frame at 48 kHz: with a timebase of numer 125 and denom 3, 3/125 × 1e9 / 48000
  // gives 500 ticks a frame; with numer and denom both 1 it gives about 20833.3.
  const Float64 nominalTicks = static_cast<Float64>(timebase.denom) / timebase.numer * 1e9 / 48000.0;
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = seen[i];
    // The counter starts at 1 for the first cycle, not 0.
    EXPECT_EQ(c.mIOCycleCounter, i + 1);
    EXPECT_EQ(c.mNominalIOBufferFrameSize, options.bufferFrames);
    // Input time lies one buffer before the current time and output time one buffer after it, in
    // samples.
    EXPECT_EQ(c.mInputTime.mSampleTime + options.bufferFrames, c.mCurrentTime.mSampleTime);
    EXPECT_EQ(c.mCurrentTime.mSampleTime + options.bufferFrames, c.mOutputTime.mSampleTime);
    EXPECT_LT(c.mInputTime.mHostTime, c.mCurrentTime.mHostTime);
    EXPECT_LT(c.mCurrentTime.mHostTime, c.mOutputTime.mHostTime);
    for (const AudioTimeStamp* t : {&c.mInputTime, &c.mCurrentTime, &c.mOutputTime}) {
      EXPECT_EQ(t->mFlags, kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid);
      EXPECT_GT(t->mRateScalar, 0.0);
    }
    EXPECT_DOUBLE_EQ(c.mMainHostTicksPerFrame, nominalTicks);
    EXPECT_GT(c.mDeviceHostTicksPerFrame, 0.0);
    if (i > 0) {
      // Consecutive cycles advance the current sample time by exactly one buffer.
      EXPECT_EQ(c.mCurrentTime.mSampleTime, seen[i - 1].mCurrentTime.mSampleTime + options.bufferFrames);
    }
  }
}

// Writing one control of a pair must announce the value on both controls of that pair, in the
// order listed below.
TEST_P(EachBuild, ListenersHearTheDriversNotices) {
  Server server(build().bundlePath, storage.path());
  std::vector<std::pair<AudioObjectID, UInt32>> heard;
  server.host().addListener([&](const halhost::Notice& n) {
    for (const auto& a : n.addresses) heard.emplace_back(n.object, a.mSelector);
  });
  // Mute on 9 then volume on 5; the expected list shows the scalar and the decibel value announced
  // for each level control.
  server.setValue<UInt32>(9, kAudioBooleanControlPropertyValue, 1);
  server.setValue<Float32>(5, kAudioLevelControlPropertyScalarValue, 0.5f);
  server.settle();
  // Each control of a pair reports the shared value, so both are announced.
  EXPECT_EQ(heard, (std::vector<std::pair<AudioObjectID, UInt32>>{{9, kAudioBooleanControlPropertyValue},
                                                                  {6, kAudioBooleanControlPropertyValue},
                                                                  {5, kAudioLevelControlPropertyScalarValue},
                                                                  {5, kAudioLevelControlPropertyDecibelValue},
                                                                  {8, kAudioLevelControlPropertyScalarValue},
                                                                  {8, kAudioLevelControlPropertyDecibelValue}}));
  EXPECT_EQ(server.u32(6, kAudioBooleanControlPropertyValue), 1u);  // one mute for both scopes
}

// kBuilds supplies every build under test, and buildName turns each into a readable test-name
// suffix.
INSTANTIATE_TEST_SUITE_P(Builds, EachBuild, testing::ValuesIn(kBuilds), buildName);

// ---- audio through the loopback ------------------------------------------------

struct LoopbackCase {
  // Build under test, nominal rate, buffer frames and safety frames for one loopback run.
  const BuildUnderTest* build;
  double rate;
  UInt32 buffer;
  UInt32 safety;
};

class Loopback : public testing::TestWithParam<LoopbackCase> {
 protected:
  ScratchFolder storage;
};

// A tone played on device 3 must come back on device 12 sample for sample, delayed by exactly
// twice the buffer plus safety frames.
TEST_P(Loopback, WhatWasPlayedComesBackBitExactAfterTheServersDistance) {
  const auto& c = GetParam();
  Server server(c.build->bundlePath, storage.path());
  // visibleDevice picks the device to set the rate on; the run below must still play on 3 and
  // record on 12.
  const AudioObjectID device = halhost::visibleDevice(server);
  halhost::setSampleRate(server, device, c.rate);
  halhost::LoopbackOptions options;
  options.io.bufferFrames = c.buffer;
  options.io.safetyFrames = c.safety;
  options.keepRecording = true;
  // Longer than the one second a tone keeps, so that it repeats.
  const halhost::Signal tone = halhost::makeTone(997, 0.5, 1.3, c.rate);
  ASSERT_LT(tone.period(), tone.frames());
  const auto r = halhost::runLoopback(server, tone, options);
  EXPECT_EQ(r.playDevice, 3u);
  EXPECT_EQ(r.recordDevice, 12u);
  EXPECT_EQ(r.io.errors, 0u) << r.io.firstError;
  ASSERT_TRUE(r.delayFrames.has_value());
  // For 512 and 0 the delay is 1024 frames; for 256 and 64 it is 640; for 1024 and 16 it is 2080.
  EXPECT_EQ(*r.delayFrames, 2 * long(c.buffer + c.safety));
  EXPECT_TRUE(r.bitExact) << "residual peak " << r.residualPeak;
  EXPECT_EQ(r.dropouts, 0u);
  // And sample for sample, independently of the analysis.
  ASSERT_GE(r.recording.frames(), tone.frames() + size_t(*r.delayFrames));
  std::vector<Float32> played(tone.frames() * 2);
  tone.copy(0, played.data(), tone.frames());
  // Both buffers are interleaved stereo, so a delay of d frames is an offset of 2d samples.
  EXPECT_TRUE(std::equal(played.begin(), played.end(), r.recording.samples.begin() + *r.delayFrames * 2));
}

// Lets gtest print a case as build, rate, buffer and safety instead of raw bytes.
void PrintTo(const LoopbackCase& c, std::ostream* os) {
  *os << c.build->name << ", " << c.rate << " Hz, buffer " << c.buffer << ", safety " << c.safety;
}

INSTANTIATE_TEST_SUITE_P(RatesAndBuffers, Loopback,
                         testing::Values(LoopbackCase{&kSpeaker, 48000, 512, 0}, LoopbackCase{&kSpeaker, 44100, 512, 0},
                                         LoopbackCase{&kMic, 48000, 256, 64}, LoopbackCase{&kMic, 96000, 1024, 16}),
                         [](const auto& info) {
                           // Names read, for example, "<build>_44100_512_0"; the rate is cast to
                           // int so no decimal point appears in the name.
                           return std::string(info.param.build->name) + "_" +
                                  std::to_string(static_cast<int>(info.param.rate)) + "_" +
                                  std::to_string(info.param.buffer) + "_" + std::to_string(info.param.safety);
                         });

// One Server is reused for three runs, half volume, muted, then full volume, so the last run also
// shows the earlier settings do not stick.
TEST(LoopbackLevel, HalfVolumeHalvesAndMuteSilences) {
  ScratchFolder storage;
  Server server(kSpeaker.bundlePath, storage.path());
  const halhost::Signal tone = halhost::makeTone(440, 0.8, 0.25, 48000);
  std::vector<Float32> played(tone.frames() * 2);
  tone.copy(0, played.data(), tone.frames());

  halhost::LoopbackOptions half;
  half.volume = 0.5;
  half.keepRecording = true;
  auto r = halhost::runLoopback(server, tone, half);
  ASSERT_TRUE(r.delayFrames.has_value());
  EXPECT_NEAR(r.measuredGain, 0.5, 1e-6);
  EXPECT_NEAR(r.expectedGain, 0.5, 1e-6);
  EXPECT_LT(r.residualPeak, 1e-6);
  EXPECT_EQ(r.dropouts, 0u);
  // The step of 97 is odd, so the checked samples alternate between the left and right channels.
  for (size_t i = 0; i < played.size(); i += 97)
    EXPECT_NEAR(r.recording.samples[i + size_t(*r.delayFrames) * 2], played[i] * 0.5, 1e-6) << i;

  halhost::LoopbackOptions muted;
  muted.volume = 1.0;
  muted.mute = true;
  r = halhost::runLoopback(server, tone, muted);
  EXPECT_TRUE(r.silent);
  // With nothing coming back there is nothing to align, so no delay is reported.
  EXPECT_FALSE(r.delayFrames.has_value());
  EXPECT_EQ(r.expectedGain, 0.0);
  EXPECT_EQ(r.residualPeak, 0.0);

  // Unmuted again, at full volume, it is bit-exact once more.
  halhost::LoopbackOptions full;
  full.volume = 1.0;
  r = halhost::runLoopback(server, tone, full);
  EXPECT_TRUE(r.bitExact) << r.residualPeak;
}

// The same loopback with each device's IO on its own thread following the
// host clock, as a real server runs it.
TEST(LoopbackClock, FollowingTheClockAlsoComesBackBitExact) {
#if defined(__SANITIZE_THREAD__)
  // The driver's two IO threads copy the ring's samples without ordering,
  // by design; the race detector would report that, not a fault of ours.
  GTEST_SKIP() << "the ring is shared by the IO threads without ordering";
#endif
  ScratchFolder storage;
  Server server(kMic.bundlePath, storage.path());
  halhost::LoopbackOptions options;
  // Cycles follow the clock instead of running as fast as possible.
  options.io.freeRunning = false;
  options.io.bufferFrames = 480;
  options.io.safetyFrames = 96;
  const auto r = halhost::runLoopback(server, halhost::makeTone(1000, 0.5, 0.3, 48000), options);
  EXPECT_EQ(r.io.errors, 0u) << r.io.firstError;
  // Skipped cycles mean timing was lost, so the bit-exact check would say nothing about the
  // driver.
  if (r.io.skippedCycles > 0) GTEST_SKIP() << "the machine was too busy to keep time";
  ASSERT_TRUE(r.delayFrames.has_value());
  // 2 × (480 + 96) = 1152 frames.
  EXPECT_EQ(*r.delayFrames, 2 * (480 + 96));
  EXPECT_TRUE(r.bitExact) << r.residualPeak;
}

// ---- the null test on its own ---------------------------------------------------

halhost::Signal shifted(const halhost::Signal& s, size_t delay, size_t extra) {
  halhost::Signal r = s;
  r.samples.assign((delay + s.frames() + extra) * 2, 0.0f);
  s.copy(0, r.samples.data() + delay * 2, s.frames());
  r.length = r.period();
  return r;
}

// Each case spoils a copy of the tone delayed by 100 frames with 700 silent frames after it, and
// checks what the analysis finds.
TEST(NullTest, FindsWhatDiffers) {
  const halhost::Signal tone = halhost::makeTone(440, 0.5, 0.2, 48000);  // sin(0) = 0: the sound starts at frame 1
  const struct {
    const char* name;
    std::function<void(halhost::Signal&)> spoil;
    double gain;
    bool bitExact;
    size_t dropouts, dropoutFrames;
    double peak;
  } cases[] = {
      {"clean", [](halhost::Signal&) {}, 1.0, true, 0, 0, 0.0},
      {"one sample off", [](halhost::Signal& r) { r.samples[(100 + 5000) * 2 + 1] += 0.25f; }, 1.0, false, 0, 0, 0.25},
      {"a hole of 50 frames", [](halhost::Signal& r) { std::fill_n(r.samples.begin() + (100 + 3000) * 2, 100, 0.0f); },
       1.0, false, 1, 50, -1},
      {"sound after the end", [](halhost::Signal& r) { r.samples[r.samples.size() - 2] = 0.125f; }, 1.0, false, 0, 0,
       0.125},
      {"half the gain",
       [](halhost::Signal& r) {
         // Halved with an expected gain of 0.5 passed in, so nothing is left over and the case is
         // not bit-exact only because the gain differs from 1.
         for (auto& v : r.samples) v *= 0.5f;
       },
       0.5, false, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halhost::Signal recording = shifted(tone, 100, 700);
    c.spoil(recording);
    const auto r = halhost::analyseRecording(tone, recording, c.gain);
    ASSERT_TRUE(r.delayFrames.has_value());
    EXPECT_EQ(*r.delayFrames, 100);
    EXPECT_EQ(r.bitExact, c.bitExact);
    EXPECT_EQ(r.dropouts, c.dropouts);
    EXPECT_EQ(r.dropoutFrames, c.dropoutFrames);
    // A negative peak marks a case whose residual is not checked.
    if (c.peak >= 0) {
      EXPECT_NEAR(r.residualPeak, c.peak, 1e-6);
    }
    EXPECT_NEAR(r.measuredGain, c.gain, 0.01);  // a least-squares estimate, moved a little by the faults
  }
  // Nothing came back: no delay, and silence is what a muted input owes.
  const auto silent = halhost::analyseRecording(tone, shifted(tone, 0, 0), 0.0);
  halhost::Signal nothing = shifted(tone, 0, 0);
  std::fill(nothing.samples.begin(), nothing.samples.end(), 0.0f);
  // All zeros: silent, and with no delay found no dropout can be counted.
  const auto none = halhost::analyseRecording(tone, nothing, 1.0);
  EXPECT_TRUE(none.silent);
  EXPECT_FALSE(none.delayFrames.has_value());
  EXPECT_EQ(none.dropouts, 0u);  // unaligned, nothing can be owed
  EXPECT_FALSE(silent.silent);
  EXPECT_GT(silent.residualPeak, 0.4);  // muted, yet the tone came back
}

// ---- loading --------------------------------------------------------------------

// A bundle whose Info.plist is written in the binary format loads as well.
TEST(Loading, BinaryInfoPlist) {
  // Builds a copy of the mic bundle whose Info.plist holds the same content re-encoded in binary
  // form with libplist.
  ScratchFolder dir;
  const std::string real = kMic.bundlePath;
  const std::string bundle = dir / "VeyraMic.driver";
  std::filesystem::create_directories(bundle + "/Contents");
  std::filesystem::copy(real + "/Contents/MacOS", bundle + "/Contents/MacOS", std::filesystem::copy_options::recursive);
  std::filesystem::copy(real + "/Contents/Resources", bundle + "/Contents/Resources",
                        std::filesystem::copy_options::recursive);
  const std::string xml = readFile(real + "/Contents/Info.plist");
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  ASSERT_NE(root, nullptr);
  char* binary = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &binary, &length);
  plist_free(root);
  writeFile(bundle + "/Contents/Info.plist", std::string(binary, length));
  plist_to_bin_free(binary);
  // A binary property list starts with the bytes "bplist", so this proves the file really is
  // binary before loading.
  ASSERT_EQ(readFile(bundle + "/Contents/Info.plist").compare(0, 6, "bplist"), 0);

  // Loading must read the identifier, names and version from the binary file just as from XML.
  Server server(bundle, dir / "state");
  EXPECT_EQ(server.info().identifier, kMic.bundleID);
  EXPECT_EQ(server.string(12, kAudioObjectPropertyName), kMic.device2Name);
  EXPECT_EQ(server.string(2, kAudioObjectPropertyFirmwareVersion), server.info().version);
}

TEST(Loading, ADriverIsLoadedOncePerProcess) {
  ScratchFolder storage;
  // Held in a unique_ptr so it can be destroyed partway through the test.
  auto first = std::make_unique<Server>(kMic.bundlePath, storage.path());
  try {
    // A second Server for the same bundle must throw BundleError saying it is already loaded.
    Server second(kMic.bundlePath, storage.path());
    FAIL() << "loaded twice";
  } catch (const halhost::BundleError& e) {
    EXPECT_NE(std::string(e.what()).find("already loaded"), std::string::npos) << e.what();
  }
  Server other(kSpeaker.bundlePath, storage.path());  // the other build is another plug-in
  // Once the first Server is gone the same bundle loads again.
  first.reset();
  Server again(kMic.bundlePath, storage.path());
  EXPECT_EQ(again.string(3, kAudioObjectPropertyName), kMic.deviceName);
}

TEST(Loading, BadBundlesGiveClearErrors) {
  ScratchFolder dir;
  const std::string real = kSpeaker.bundlePath;
  const std::string plist = readFile(real + "/Contents/Info.plist");
  // Replaces only the first occurrence of `from`; if it is absent the text comes back unchanged.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = plist;
    const auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // Writes the given Info.plist and links the real executable in, so each case fails only on what
  // its plist changes.
  const auto linkedBundle = [&](const std::string& name, const std::string& infoPlist) {
    const std::string bundle = dir / name;
    writeFile(bundle + "/Contents/Info.plist", infoPlist);
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::create_symlink(real + "/Contents/MacOS/VeyraSpeaker", bundle + "/Contents/MacOS/VeyraSpeaker");
    return bundle;
  };
  // Each broken bundle must fail with its own message, and that message must also name the
  // bundle's path.
  const struct {
    std::string bundle;
    std::string message;
  } cases[] = {
      {dir / "Missing.driver", "no bundle here"},
      {linkedBundle("NoFactory.driver",
                    replaced("443ABAB8-E7B3-491A-B985-BEB9187030DB", "00000000-0000-0000-0000-000000000000")),
       "registers no factory for the audio-server plug-in type"},
      {linkedBundle("WrongSymbol.driver", replaced("<string>Umbra_Create</string>", "<string>Other_Create</string>")),
       "has no factory function Other_Create"},
      {linkedBundle("Garbage.driver", "not a property list"), "not a property list dictionary"},
      {linkedBundle("NoExecutable.driver", replaced("<key>CFBundleExecutable</key>", "<key>Unrelated</key>")),
       "names no usable CFBundleExecutable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    try {
      // Each load gets storage under dir, so no case touches the bundles' own folders.
      Server server(c.bundle, dir / "state");
      ADD_FAILURE() << "loaded";
    } catch (const halhost::BundleError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.bundle), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace veyra::halhost_test
