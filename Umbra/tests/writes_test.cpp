// Property writes of the devices, streams and controls, and the
// configuration changes they ask the server for. Everything goes through the
// driver's interface table as the server calls it; what a write did is read
// back through the property queries and the recording host.

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"

namespace veyra::umbra_test {
namespace {

// The action codes of the driver's configuration-change requests, compared by requests() and
// passed back by perform() and abort(). Only the rate action is ever asked of the mirror device.
// Performing the two pitch actions shows or hides the pitch control in the device's control list.
constexpr UInt64 kChangeSampleRate = 1;
constexpr UInt64 kChangeEnablePitch = 2;
constexpr UInt64 kChangeDisablePitch = 3;

// The float writes are fed NaN and the infinities. The tables below expect NaN to be refused by
// volume and pitch writes, while either infinity is accepted and clamped to the nearer end of the
// range.
constexpr Float32 kNaN = std::numeric_limits<Float32>::quiet_NaN();
constexpr Float32 kInf = std::numeric_limits<Float32>::infinity();

// What a change announcement looks like: object and selectors, all global,
// element main.
struct Notice {
  // The object that posted the PropertiesChanged call the notice was built from.
  AudioObjectID object;
  // Selectors keep the order the driver listed them in, so two notices compare equal only if that
  // order matches too, e.g. scalar before decibels on a volume control.
  std::vector<UInt32> selectors;
  // The defaulted comparison checks the object and then the selector vectors element by element,
  // including their lengths.
  bool operator==(const Notice&) const = default;
};

// gtest finds this overload by argument-dependent lookup because it sits in the namespace of
// Notice. A failed comparison then prints selectors as four-character codes instead of raw
// numbers.
void PrintTo(const Notice& n, std::ostream* os) {
  *os << "object " << n.object << ":";
  for (UInt32 s : n.selectors) *os << " " << fourccText(s);
}

// Each test builds a fresh Driver for one entry of kBuilds, so nothing written in one test is seen
// by another.
class Writes : public testing::TestWithParam<const Build*> {
 protected:
  Driver d{*GetParam()};

  // Lets queued work items run, then returns the notices and the
  // configuration-change requests made since the last call.
  std::vector<Notice> notices() {
    // Waiting first lets the queued work items post their calls. Without it, a notice made on a
    // work item could be missing here and turn up only in a later read.
    standin_dispatch_wait_idle();
    std::vector<Notice> out;
    // This reads what the recording host holds; tests call forget() beforehand when they want only
    // the calls of the next step.
    for (const HostCall& c : d.host.calls(HostCall::PropertiesChanged)) {
      Notice n{c.object, {}};
      for (const auto& a : c.addresses) {
        // A non-global scope or a non-main element fails the test, but the selector is still
        // collected so that the comparison of the whole notice still runs.
        EXPECT_EQ(a.mScope, kAudioObjectPropertyScopeGlobal);
        EXPECT_EQ(a.mElement, kAudioObjectPropertyElementMain);
        n.selectors.push_back(a.mSelector);
      }
      out.push_back(n);
    }
    return out;
  }
  // The actions asked of the device. A rate change alters the IO of both
  // devices, so each rate request for the device comes with one for the
  // mirror; nothing else is asked of the mirror.
  std::vector<UInt64> requests() {
    standin_dispatch_wait_idle();
    std::vector<UInt64> out;
    // Counts the mirror's requests so they can be matched with the device's. Two rate writes, for
    // example, give out = {1, 1} and mirrorRates = 2.
    size_t mirrorRates = 0;
    for (const HostCall& c : d.host.calls(HostCall::RequestConfigurationChange)) {
      if (c.object == kDevice2) {
        EXPECT_EQ(c.action, kChangeSampleRate) << "only a rate change concerns the mirror";
        ++mirrorRates;
        continue;
      }
      // A request for any object other than the two devices fails here and is still kept in the
      // list.
      EXPECT_EQ(c.object, kDevice);
      out.push_back(c.action);
    }
    // Only the counts are matched, not the order or the interleaving, because the requests for the
    // two devices may arrive in either order.
    EXPECT_EQ(mirrorRates, static_cast<size_t>(std::count(out.begin(), out.end(), kChangeSampleRate)))
        << "every rate change is asked of both devices";
    return out;
  }
  void forget() {
    // Waiting before the clear keeps work items still queued from recording after it and leaking
    // into the next check.
    standin_dispatch_wait_idle();
    d.host.clearCalls();
  }

  OSStatus perform(UInt64 action, AudioObjectID device = kDevice) {
    // Passes no change info, unlike a replay of a recorded request, which passes that request's
    // own changeInfo, as the later tests do.
    return d.calls().PerformDeviceConfigurationChange(d.ref(), device, action, nullptr);
  }
  OSStatus abort(UInt64 action, AudioObjectID device = kDevice) {
    return d.calls().AbortDeviceConfigurationChange(d.ref(), device, action, nullptr);
  }

  Float64 nominalRate(AudioObjectID device = kDevice) {
    // The device's rate as the property query reports it, not the recorded request.
    return d.value<Float64>(device, kAudioDevicePropertyNominalSampleRate);
  }
  Float64 formatRate(AudioObjectID stream, UInt32 selector) {
    // The rate inside a stream's full format; expectRates reads it through both format selectors.
    return d.value<AudioStreamBasicDescription>(stream, selector).mSampleRate;
  }
  // Every place the nominal rate shows: both devices, both streams, both
  // formats. Each device changes its rate when its own change is performed;
  // the streams show the device's.
  void expectRates(Float64 device, Float64 mirror) {
    // The two devices are checked on their own. Right after a perform on kDevice alone,
    // expectRates(44100, 48000) holds while the streams already show 44100.
    EXPECT_EQ(nominalRate(kDevice), device);
    EXPECT_EQ(nominalRate(kDevice2), mirror);
    for (AudioObjectID stream : {kInputStream, kOutputStream})
      for (UInt32 selector : {kAudioStreamPropertyVirtualFormat, kAudioStreamPropertyPhysicalFormat})
        EXPECT_EQ(formatRate(stream, selector), device) << stream << " " << fourccText(selector);
  }
  // Used where both devices have performed, or neither has.
  void expectRateEverywhere(Float64 rate) { expectRates(rate, rate); }
  Float32 decibels(AudioObjectID control = kInputVolume) {
    // Defaults to the input volume; the tests below expect both volume controls to report one
    // level.
    return d.value<Float32>(control, kAudioLevelControlPropertyDecibelValue);
  }
  Float32 scalar(AudioObjectID control = kInputVolume) {
    return d.value<Float32>(control, kAudioLevelControlPropertyScalarValue);
  }
  std::vector<AudioObjectID> controls(AudioObjectID device) {
    // First asks for the size, then asks for exactly that many bytes, as the server would.
    UInt32 size = 0;
    EXPECT_EQ(d.size(device, kAudioObjectPropertyControlList, &size), 0);
    const Answer a = d.get(device, kAudioObjectPropertyControlList, size);
    EXPECT_EQ(a.status, 0);
    // A refusal, or an answer claiming more bytes than were asked for, gives an empty list.
    // Callers comparing it with an expected list then fail visibly.
    if (a.status != 0 || a.size > size) return {};
    // The element count is the byte count over the ID size: 24 bytes give 6 IDs, 20 bytes give 5.
    std::vector<AudioObjectID> out(a.size / sizeof(AudioObjectID));
    if (!out.empty()) std::memcpy(out.data(), a.bytes.data(), a.size);
    return out;
  }
  int listsPitch(AudioObjectID device) {
    int n = 0;
    // Counts occurrences instead of testing for presence, so a pitch control listed twice shows as
    // 2 and does not pass as listed.
    for (AudioObjectID c : controls(device)) n += c == kPitchAdjust;
    return n;
  }
};

// Each Writes test runs once per entry of kBuilds and is named by buildName.
INSTANTIATE_TEST_SUITE_P(Builds, Writes, testing::ValuesIn(kBuilds), buildName);

// ---------------------------------------------------------------------------
// Refused writes: the selector is checked first, then the size, then the
// value, and a refused write changes, announces and requests nothing.
// ---------------------------------------------------------------------------

TEST_P(Writes, ChecksSelectorThenSizeThenValue) {
  const Float64 rate22050 = 22050.0;
  const Float64 rate44100 = 44100.0;
  const UInt32 one = 1;
  const Float32 half = 0.5f;
  const Float32 nan = kNaN;
  // Both the channel count and the rate are wrong here. The table expects the unsupported-format
  // error rather than illegal operation, so the shape of a format is judged before its rate.
  AudioStreamBasicDescription monoBadRate = streamFormat(22050.0);
  monoBadRate.mChannelsPerFrame = 1;
  // A well-formed format at a rate the driver refuses; it isolates the rate check from the shape
  // check.
  const AudioStreamBasicDescription badRate = streamFormat(22050.0);
  const AudioStreamBasicDescription good = streamFormat(96000.0);
  // Zeroed bytes for oversized payloads. The largest size any row claims is 56, within the array's
  // 64.
  const UInt8 big[64] = {};

  struct Case {
    const char* name;
    AudioObjectID object;
    UInt32 selector;
    const void* data;
    UInt32 size;
    OSStatus expected;
  };
  // Short names keep each row on one line. The expected status of each row shows which check
  // refuses first. "other selector, wrong size" gives unknown property, so the selector comes
  // before the size. "invalid rate in 4 bytes" gives bad size, so the size comes before the value.
  const OSStatus who = kAudioHardwareUnknownPropertyError;
  const OSStatus siz = kAudioHardwareBadPropertySizeError;
  const OSStatus nope = kAudioHardwareIllegalOperationError;
  const OSStatus obj = kAudioHardwareBadObjectError;
  const OSStatus dat = kAudioDeviceUnsupportedFormatError;
  // Rows do not depend on each other, because every one is refused and a refused write changes
  // nothing. Null data with a correct size counts as a value failure and gives illegal operation.
  const Case cases[] = {
      {"plug-in", kPlugIn, kAudioObjectPropertyName, &one, 4, who},
      {"object 0", 0, kAudioDevicePropertyNominalSampleRate, &rate44100, 8, obj},
      {"object 13", 13, kAudioDevicePropertyNominalSampleRate, &rate44100, 8, obj},
      {"device: other selector, wrong size", kDevice, kAudioObjectPropertyName, &one, 4, who},
      {"device: settable elsewhere only", kDevice, kAudioStreamPropertyIsActive, &one, 4, who},
      {"device: rate in 4 bytes", kDevice, kAudioDevicePropertyNominalSampleRate, &one, 4, siz},
      {"device: rate in 16 bytes", kDevice, kAudioDevicePropertyNominalSampleRate, big, 16, siz},
      {"device: invalid rate in 4 bytes", kDevice2, kAudioDevicePropertyNominalSampleRate, &rate22050, 4, siz},
      {"device: 22050", kDevice, kAudioDevicePropertyNominalSampleRate, &rate22050, 8, nope},
      {"mirror: 22050", kDevice2, kAudioDevicePropertyNominalSampleRate, &rate22050, 8, nope},
      {"device: no data", kDevice, kAudioDevicePropertyNominalSampleRate, nullptr, 8, nope},
      {"stream: direction", kInputStream, kAudioStreamPropertyDirection, &one, 4, who},
      {"stream: format list", kOutputStream, kAudioStreamPropertyAvailableVirtualFormats, &good, 40, who},
      {"stream: format in 39 bytes", kInputStream, kAudioStreamPropertyVirtualFormat, &good, 39, siz},
      {"stream: format in 56 bytes", kOutputStream, kAudioStreamPropertyPhysicalFormat, big, 56, siz},
      {"stream: mono at 22050", kInputStream, kAudioStreamPropertyVirtualFormat, &monoBadRate, 40, dat},
      {"stream: 22050", kOutputStream, kAudioStreamPropertyPhysicalFormat, &badRate, 40, nope},
      {"stream: no format", kOutputStream, kAudioStreamPropertyVirtualFormat, nullptr, 40, nope},
      {"stream: activity in 8 bytes", kInputStream, kAudioStreamPropertyIsActive, big, 8, siz},
      {"stream: activity without data", kInputStream, kAudioStreamPropertyIsActive, nullptr, 4, nope},
      {"volume: range", kInputVolume, kAudioLevelControlPropertyDecibelRange, big, 16, who},
      {"volume: conversion", kOutputVolume, kAudioLevelControlPropertyConvertScalarToDecibels, &half, 4, who},
      {"volume: mute selector", kOutputVolume, kAudioBooleanControlPropertyValue, &one, 4, who},
      {"volume: scalar in 8 bytes", kInputVolume, kAudioLevelControlPropertyScalarValue, big, 8, siz},
      {"volume: decibels in 2 bytes", kOutputVolume, kAudioLevelControlPropertyDecibelValue, &half, 2, siz},
      {"volume: NaN scalar", kInputVolume, kAudioLevelControlPropertyScalarValue, &nan, 4, nope},
      {"volume: NaN decibels", kOutputVolume, kAudioLevelControlPropertyDecibelValue, &nan, 4, nope},
      {"volume: no data", kOutputVolume, kAudioLevelControlPropertyDecibelValue, nullptr, 4, nope},
      {"mute: volume selector", kInputMute, kAudioLevelControlPropertyScalarValue, &half, 4, who},
      {"mute: 1 byte", kOutputMute, kAudioBooleanControlPropertyValue, &one, 1, siz},
      {"mute: no data", kOutputMute, kAudioBooleanControlPropertyValue, nullptr, 4, nope},
      {"pitch: scope", kPitchAdjust, kAudioControlPropertyScope, &one, 4, who},
      {"pitch: 8 bytes", kPitchAdjust, kAudioStereoPanControlPropertyValue, big, 8, siz},
      {"pitch: NaN", kPitchAdjust, kAudioStereoPanControlPropertyValue, &nan, 4, nope},
      {"clock: items", kClockSource, kAudioSelectorControlPropertyAvailableItems, &one, 4, who},
      {"clock: item name", kClockSource, kAudioSelectorControlPropertyItemName, &one, 4, who},
      {"clock: 0 bytes", kClockSource, kAudioSelectorControlPropertyCurrentItem, &one, 0, siz},
      {"clock: no data", kClockSource, kAudioSelectorControlPropertyCurrentItem, nullptr, 4, nope},
  };
  for (const Case& k : cases) {
    // Names the row in any failure message, since the loop otherwise reports only the shared line.
    SCOPED_TRACE(k.name);
    EXPECT_EQ(d.set(k.object, k.selector, k.data, k.size), k.expected);
  }
  // Nothing at all is announced after every row was refused.
  EXPECT_TRUE(notices().empty());
  // No configuration change was asked for either, not even for the well-sized rate writes that
  // were refused.
  EXPECT_TRUE(requests().empty());
  // With no rate recorded, performing the rate action is refused with the bad-object error. After
  // a recorded write, even of the current rate, the same call succeeds.
  EXPECT_EQ(perform(kChangeSampleRate), kAudioHardwareBadObjectError) << "no rate was recorded";
  // The values at load: 48000 everywhere, full volume, mute off, pitch 0.5, clock item 0, input
  // stream active.
  expectRateEverywhere(48000.0);
  EXPECT_EQ(scalar(), 1.0f);
  EXPECT_EQ(d.value<UInt32>(kInputMute, kAudioBooleanControlPropertyValue), 0u);
  EXPECT_EQ(d.value<Float32>(kPitchAdjust, kAudioStereoPanControlPropertyValue), 0.5f);
  EXPECT_EQ(d.value<UInt32>(kClockSource, kAudioSelectorControlPropertyCurrentItem), 0u);
  EXPECT_EQ(d.value<UInt32>(kInputStream, kAudioStreamPropertyIsActive), 1u);
}

TEST_P(Writes, AStreamTakesOnlyTwoChannelPackedFloat) {
  struct Case {
    const char* name;
    void (*spoil)(AudioStreamBasicDescription&);
  };
  const Case cases[] = {
      {"format ID", [](AudioStreamBasicDescription& f) { f.mFormatID = fourcc("aac "); }},
      {"big-endian", [](AudioStreamBasicDescription& f) { f.mFormatFlags |= kAudioFormatFlagIsBigEndian; }},
      {"integer",
       [](AudioStreamBasicDescription& f) {
         // Replaces the flags outright with signed integer and keeps them packed, so the sample
         // type is the only fault.
         f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
       }},
      {"non-interleaved", [](AudioStreamBasicDescription& f) { f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved; }},
      {"bytes per packet", [](AudioStreamBasicDescription& f) { f.mBytesPerPacket = 16; }},
      {"frames per packet", [](AudioStreamBasicDescription& f) { f.mFramesPerPacket = 2; }},
      {"bytes per frame", [](AudioStreamBasicDescription& f) { f.mBytesPerFrame = 4; }},
      {"one channel", [](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 1; }},
      {"16 bits", [](AudioStreamBasicDescription& f) { f.mBitsPerChannel = 16; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh valid format for each row, so each spoil is the only fault in its row.
    AudioStreamBasicDescription f = streamFormat(44100.0);
    k.spoil(f);
    // 44100 itself is accepted, as the reserved-field write below shows, so each refusal comes
    // from the one spoiled field.
    EXPECT_EQ(d.setValue(kInputStream, kAudioStreamPropertyVirtualFormat, f), kAudioDeviceUnsupportedFormatError);
  }
  // None of the refused formats asked for a change.
  EXPECT_TRUE(requests().empty());

  // The reserved field is not looked at.
  AudioStreamBasicDescription reserved = streamFormat(44100.0);
  // Any reserved value is accepted. The write asks for a rate change only because 44100 differs
  // from the loaded 48000.
  reserved.mReserved = 7;
  EXPECT_EQ(d.setValue(kOutputStream, kAudioStreamPropertyPhysicalFormat, reserved), 0);
  EXPECT_EQ(requests(), std::vector<UInt64>{kChangeSampleRate});
}

// ---------------------------------------------------------------------------
// The nominal rate: recorded, asked for, made current by the server.
// ---------------------------------------------------------------------------

TEST_P(Writes, ARateTakesEffectOnlyWhenTheChangeIsPerformed) {
  // The write only records the rate and asks the server for the change; nothing visible moves yet.
  EXPECT_EQ(d.setValue(kDevice, kAudioDevicePropertyNominalSampleRate, 44100.0), 0);
  EXPECT_EQ(requests(), std::vector<UInt64>{kChangeSampleRate});
  // The driver posts no notice for a rate write; the tests expect the server to announce the rate
  // after performing the change.
  EXPECT_TRUE(notices().empty()) << "the server announces the rate once it performed the change";
  expectRateEverywhere(48000.0);

  // Performing on kDevice moves kDevice and both streams to 44100; the mirror keeps 48000 until
  // its own perform.
  EXPECT_EQ(perform(kChangeSampleRate), 0);
  expectRates(44100.0, 48000.0);  // the mirror's own change is still to come
  EXPECT_EQ(perform(kChangeSampleRate, kDevice2), 0);
  expectRateEverywhere(44100.0);

  // The request stays stored: performing it again changes nothing.
  EXPECT_EQ(perform(kChangeSampleRate, kDevice2), 0);
  expectRateEverywhere(44100.0);
  // Neither perform posted a notice of its own.
  EXPECT_TRUE(notices().empty());
}

TEST_P(Writes, EveryWayOfWritingARateAsksTheSameOfTheServer) {
  struct Case {
    const char* name;
    AudioObjectID object;
    UInt32 selector;
    Float64 rate;
  };
  // Every rate differs from the one before it, so each row is a real change and asks for one.
  const Case cases[] = {
      {"device", kDevice, kAudioDevicePropertyNominalSampleRate, 8000.0},
      {"mirror device", kDevice2, kAudioDevicePropertyNominalSampleRate, 768000.0},
      {"input virtual format", kInputStream, kAudioStreamPropertyVirtualFormat, 96000.0},
      {"input physical format", kInputStream, kAudioStreamPropertyPhysicalFormat, 16000.0},
      {"output virtual format", kOutputStream, kAudioStreamPropertyVirtualFormat, 352800.0},
      {"output physical format", kOutputStream, kAudioStreamPropertyPhysicalFormat, 44100.0},
  };
  // The rate every place shows after both devices performed; it starts at the loaded 48000.
  Float64 current = 48000.0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Clears the record so requests() sees only this row's device and mirror pair.
    forget();
    // The device selector takes a bare Float64, while the stream selectors take a whole format
    // built at that rate.
    const OSStatus status = k.selector == kAudioDevicePropertyNominalSampleRate
                                ? d.setValue(k.object, k.selector, k.rate)
                                : d.setValue(k.object, k.selector, streamFormat(k.rate));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(requests(), std::vector<UInt64>{kChangeSampleRate});  // names the device, see requests()
    EXPECT_TRUE(notices().empty());
    expectRateEverywhere(current);
    // Performing on the device first leaves the mirror at the previous rate, which expectRates
    // checks before the mirror performs.
    EXPECT_EQ(perform(kChangeSampleRate), 0);
    expectRates(k.rate, current);
    EXPECT_EQ(perform(kChangeSampleRate, kDevice2), 0);
    current = k.rate;
    expectRateEverywhere(current);
  }
}

TEST_P(Writes, TheCurrentRateAsksForNothingButIsRecorded) {
  // Both writes equal the current rate, one through a device and one through a stream format, so
  // neither asks for anything.
  EXPECT_EQ(d.setValue(kDevice, kAudioDevicePropertyNominalSampleRate, 48000.0), 0);
  EXPECT_EQ(d.setValue(kInputStream, kAudioStreamPropertyVirtualFormat, streamFormat(48000.0)), 0);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(notices().empty());
  // Recorded all the same: performing it now is no error.
  EXPECT_EQ(perform(kChangeSampleRate), 0);
  expectRateEverywhere(48000.0);
}

TEST_P(Writes, ALaterRateReplacesAnEarlierRequestAndAbortKeepsIt) {
  // The mirror's write replaces the device's: one recorded rate is shared by both devices.
  EXPECT_EQ(d.setValue(kDevice, kAudioDevicePropertyNominalSampleRate, 44100.0), 0);
  EXPECT_EQ(d.setValue(kDevice2, kAudioDevicePropertyNominalSampleRate, 96000.0), 0);
  // Each write asks once of the device; requests() also checks the two mirror requests that pair
  // with them.
  EXPECT_EQ(requests(), (std::vector<UInt64>{kChangeSampleRate, kChangeSampleRate}));

  // Abort drops nothing: the next perform still applies 96000, the later of the two writes, and
  // not 44100.
  EXPECT_EQ(abort(kChangeSampleRate), 0);
  expectRateEverywhere(48000.0);
  EXPECT_EQ(perform(kChangeSampleRate), 0);
  expectRates(96000.0, 48000.0);
  EXPECT_EQ(perform(kChangeSampleRate, kDevice2), 0);
  expectRateEverywhere(96000.0);

  // A refused rate leaves the recorded one alone.
  EXPECT_EQ(d.setValue(kDevice, kAudioDevicePropertyNominalSampleRate, 22050.0), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(perform(kChangeSampleRate), 0);
  expectRateEverywhere(96000.0);
}

TEST_P(Writes, PerformAndAbortAnswerOnlyForTheDevices) {
  // The plug-in, the box, a stream, a control and two IDs the driver does not answer for. None of
  // them is a device, so each is refused before the action is looked at.
  for (AudioObjectID object : {kPlugIn, kBox, kInputStream, kClockSource, AudioObjectID{0}, AudioObjectID{13}}) {
    SCOPED_TRACE(object);
    EXPECT_EQ(perform(kChangeEnablePitch, object), kAudioHardwareBadObjectError);
    EXPECT_EQ(abort(kChangeEnablePitch, object), kAudioHardwareBadObjectError);
  }
  // The refused enable-pitch performs did not list the pitch control.
  EXPECT_EQ(listsPitch(kDevice), 0);

  // Actions the driver never asks for are no error and change nothing.
  for (UInt64 action : {UInt64{0}, UInt64{4}, ~UInt64{0}}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(perform(action), 0);
    EXPECT_EQ(perform(action, kDevice2), 0);
    EXPECT_EQ(abort(action, kDevice2), 0);
  }
  expectRateEverywhere(48000.0);
  EXPECT_EQ(listsPitch(kDevice), 0);
}

// ---------------------------------------------------------------------------
// Settings that take effect at once.
// ---------------------------------------------------------------------------

// The written value is turned into one linear gain; what the controls
// report is read back from it.
TEST_P(Writes, VolumeWritesBecomeOneLinearGain) {
  struct Case {
    const char* name;
    UInt32 selector;
    Float32 written;
    Float32 decibels;  // what the controls then report
    Float32 scalar;
  };
  // Short names keep the table rows on one line.
  const UInt32 sv = kAudioLevelControlPropertyScalarValue;
  const UInt32 dv = kAudioLevelControlPropertyDecibelValue;
  // The expected pairs follow scalar = 1 + dB / 64 over -64..0 dB, clamped at both ends. -6 dB
  // gives 1 - 6/64 = 0.90625, and -63.9 dB gives 0.1/64 = 0.0015625. A scalar below 0 or above 1,
  // infinite or not, lands on the nearer end.
  const Case cases[] = {
      {"scalar 0.5 is -32 dB", sv, 0.5f, -32.0f, 0.5f},
      {"scalar 0.25 is -48 dB", sv, 0.25f, -48.0f, 0.25f},
      {"scalar 0 is silence", sv, 0.0f, -64.0f, 0.0f},
      {"negative scalar is silence", sv, -0.5f, -64.0f, 0.0f},
      {"-infinity scalar is silence", sv, -kInf, -64.0f, 0.0f},
      {"scalar 1 is full", sv, 1.0f, 0.0f, 1.0f},
      {"scalar 2 is capped", sv, 2.0f, 0.0f, 1.0f},
      {"infinite scalar is capped", sv, kInf, 0.0f, 1.0f},
      {"-6 dB", dv, -6.0f, -6.0f, 0.90625f},
      {"-63.9 dB is just above silence", dv, -63.9f, -63.9f, 0.0015625f},
      {"-64 dB is silence", dv, -64.0f, -64.0f, 0.0f},
      {"-70 dB is silence", dv, -70.0f, -64.0f, 0.0f},
      {"+6 dB is full", dv, 6.0f, 0.0f, 1.0f},
      {"0 dB is full", dv, 0.0f, 0.0f, 1.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Start away from the expected gain so that every write is a change.
    ASSERT_EQ(d.setValue(kOutputVolume, dv, k.decibels == -20.0f ? -30.0f : -20.0f), 0);
    // Written through the input control only; the loop below expects the output control to report
    // the same level.
    ASSERT_EQ(d.setValue(kInputVolume, k.selector, k.written), 0);
    for (AudioObjectID control : {kInputVolume, kOutputVolume}) {
      // The tolerances allow for the rounding of the conversion. The ends of the range are checked
      // exactly in the next test.
      EXPECT_NEAR(decibels(control), k.decibels, 1e-4f);
      EXPECT_NEAR(scalar(control), k.scalar, 1e-5f);
    }
  }
}

TEST_P(Writes, TheGainsOfTheEdgesAreExact) {
  // Silence and full gain are stored exactly: the IO path multiplies by them.
  ASSERT_EQ(d.setValue(kInputVolume, kAudioLevelControlPropertyDecibelValue, -64.0f), 0);
  // Compared exactly, not within a tolerance: a gain only near 0 or 1 would leak sound or scale
  // samples on the IO path.
  EXPECT_EQ(decibels(), -64.0f);
  EXPECT_EQ(scalar(), 0.0f);
  ASSERT_EQ(d.setValue(kInputVolume, kAudioLevelControlPropertyScalarValue, 1.0f), 0);
  EXPECT_EQ(decibels(), 0.0f);
  EXPECT_EQ(scalar(), 1.0f);
}

// Both controls of the pair report the one level, so a change is announced
// on both: the one written first.
TEST_P(Writes, VolumeIsOneLevelAnnouncedOnBothControls) {
  // Full gain at load: writing it announces nothing.
  forget();
  // +6 dB clamps to 0 dB, which equals the loaded full level, so it is no change. The same goes
  // for scalar 1 on the output control.
  EXPECT_EQ(d.setValue(kInputVolume, kAudioLevelControlPropertyDecibelValue, 6.0f), 0);
  EXPECT_EQ(d.setValue(kOutputVolume, kAudioLevelControlPropertyScalarValue, 1.0f), 0);
  EXPECT_TRUE(notices().empty());

  // The first real change. It is announced on the written control first, then on its partner, each
  // with scalar before decibels.
  ASSERT_EQ(d.setValue(kInputVolume, kAudioLevelControlPropertyScalarValue, 0.5f), 0);
  const std::vector<Notice> input{
      {kInputVolume, {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue}},
      {kOutputVolume, {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue}}};
  EXPECT_EQ(notices(), input);
  EXPECT_EQ(scalar(kOutputVolume), scalar(kInputVolume));
  EXPECT_NEAR(decibels(kOutputVolume), -32.0f, 1e-4f);

  // The same gain again, by either control and in either unit, is no change.
  forget();
  // Scalar 0.5 and -32 dB are the same level, so none of these three writes, through either
  // control and in either unit, announces.
  EXPECT_EQ(d.setValue(kInputVolume, kAudioLevelControlPropertyScalarValue, 0.5f), 0);
  EXPECT_EQ(d.setValue(kOutputVolume, kAudioLevelControlPropertyScalarValue, 0.5f), 0);
  EXPECT_EQ(d.setValue(kOutputVolume, kAudioLevelControlPropertyDecibelValue, -32.0f), 0);
  EXPECT_TRUE(notices().empty());

  // Written through the output control, so the output control is announced first this time.
  ASSERT_EQ(d.setValue(kOutputVolume, kAudioLevelControlPropertyDecibelValue, -6.0f), 0);
  const std::vector<Notice> output{
      {kOutputVolume, {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue}},
      {kInputVolume, {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue}}};
  EXPECT_EQ(notices(), output);
  EXPECT_NEAR(decibels(kInputVolume), -6.0f, 1e-4f);
  // Volume writes ask for no configuration change.
  EXPECT_TRUE(requests().empty());
}

TEST_P(Writes, MuteIsOneStateAnnouncedOnBothControls) {
  forget();
  // Any nonzero value means muted: 2 is stored and reported as 1 on both controls.
  EXPECT_EQ(d.setValue(kInputMute, kAudioBooleanControlPropertyValue, UInt32{2}), 0);
  EXPECT_EQ(notices(), (std::vector<Notice>{{kInputMute, {kAudioBooleanControlPropertyValue}},
                                            {kOutputMute, {kAudioBooleanControlPropertyValue}}}));
  EXPECT_EQ(d.value<UInt32>(kInputMute, kAudioBooleanControlPropertyValue), 1u);
  EXPECT_EQ(d.value<UInt32>(kOutputMute, kAudioBooleanControlPropertyValue), 1u);

  forget();
  // 1 and a value with only the top bit set are both nonzero, so both match the muted state and
  // announce nothing.
  EXPECT_EQ(d.setValue(kInputMute, kAudioBooleanControlPropertyValue, UInt32{1}), 0);
  EXPECT_EQ(d.setValue(kOutputMute, kAudioBooleanControlPropertyValue, UInt32{0x80000000}), 0);
  EXPECT_TRUE(notices().empty());

  // Zero unmutes. The control written is announced first, then its partner.
  EXPECT_EQ(d.setValue(kOutputMute, kAudioBooleanControlPropertyValue, UInt32{0}), 0);
  EXPECT_EQ(notices(), (std::vector<Notice>{{kOutputMute, {kAudioBooleanControlPropertyValue}},
                                            {kInputMute, {kAudioBooleanControlPropertyValue}}}));
  EXPECT_EQ(d.value<UInt32>(kInputMute, kAudioBooleanControlPropertyValue), 0u);
  EXPECT_TRUE(requests().empty());
}

TEST_P(Writes, EachStreamHasItsOwnActivity) {
  forget();
  // Only the written stream changes; the output stream stays active.
  EXPECT_EQ(d.setValue(kInputStream, kAudioStreamPropertyIsActive, UInt32{0}), 0);
  EXPECT_EQ(notices(), (std::vector<Notice>{{kInputStream, {kAudioStreamPropertyIsActive}}}));
  EXPECT_EQ(d.value<UInt32>(kInputStream, kAudioStreamPropertyIsActive), 0u);
  EXPECT_EQ(d.value<UInt32>(kOutputStream, kAudioStreamPropertyIsActive), 1u);

  forget();
  // The input is already inactive, and 7, being nonzero, matches the output's active state, so
  // neither write announces.
  EXPECT_EQ(d.setValue(kInputStream, kAudioStreamPropertyIsActive, UInt32{0}), 0);
  EXPECT_EQ(d.setValue(kOutputStream, kAudioStreamPropertyIsActive, UInt32{7}), 0);
  EXPECT_TRUE(notices().empty());

  // Each stream announces on its own, in the order written; 3 counts as active.
  EXPECT_EQ(d.setValue(kOutputStream, kAudioStreamPropertyIsActive, UInt32{0}), 0);
  EXPECT_EQ(d.setValue(kInputStream, kAudioStreamPropertyIsActive, UInt32{3}), 0);
  EXPECT_EQ(notices(), (std::vector<Notice>{{kOutputStream, {kAudioStreamPropertyIsActive}},
                                            {kInputStream, {kAudioStreamPropertyIsActive}}}));
  EXPECT_EQ(d.value<UInt32>(kInputStream, kAudioStreamPropertyIsActive), 1u);
  EXPECT_EQ(d.value<UInt32>(kOutputStream, kAudioStreamPropertyIsActive), 0u);
  EXPECT_TRUE(requests().empty());
}

TEST_P(Writes, PitchIsClampedAndAnnouncedWhenItChanges) {
  struct Case {
    Float32 written;
    Float32 stored;
    bool announced;
  };
  // Rows run in order and the state carries over, starting from the loaded 0.5. Values clamp to
  // 0..1: 1.5 stores 1 and announces, +inf is then already 1 and announces nothing. -0.0 compares
  // equal to 0, so it is no change either.
  const Case cases[] = {
      {0.5f, 0.5f, false}, {1.5f, 1.0f, true},   {1.0f, 1.0f, false},  {kInf, 1.0f, false},
      {-3.0f, 0.0f, true}, {-kInf, 0.0f, false}, {-0.0f, 0.0f, false}, {0.25f, 0.25f, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.written);
    forget();
    EXPECT_EQ(d.setValue(kPitchAdjust, kAudioStereoPanControlPropertyValue, k.written), 0);
    EXPECT_EQ(d.value<Float32>(kPitchAdjust, kAudioStereoPanControlPropertyValue), k.stored);
    const std::vector<Notice> expected =
        k.announced ? std::vector<Notice>{{kPitchAdjust, {kAudioStereoPanControlPropertyValue}}}
                    : std::vector<Notice>{};
    EXPECT_EQ(notices(), expected);
  }
  EXPECT_TRUE(requests().empty()) << "the pitch asks for no configuration change";
}

TEST_P(Writes, ClockSourceCarriesItsActionToTheServer) {
  struct Case {
    UInt32 written;
    UInt32 stored;
    std::vector<UInt64> requested;
  };
  // Rows run in order from item 0, and any nonzero write stores item 1. Only a move between 0 and
  // 1 asks for an action: 0 to 1 asks to enable pitch, 1 to 0 asks to disable it. Writing
  // 0xFFFFFFFF while at 1 asks for nothing.
  const Case cases[] = {
      {0, 0, {}},          {5, 1, {kChangeEnablePitch}},  {1, 1, {}},
      {0xFFFFFFFF, 1, {}}, {0, 0, {kChangeDisablePitch}}, {1, 1, {kChangeEnablePitch}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.written);
    forget();
    EXPECT_EQ(d.setValue(kClockSource, kAudioSelectorControlPropertyCurrentItem, k.written), 0);
    EXPECT_EQ(d.value<UInt32>(kClockSource, kAudioSelectorControlPropertyCurrentItem), k.stored);
    EXPECT_EQ(requests(), k.requested);
    const std::vector<Notice> expected =
        k.requested.empty() ? std::vector<Notice>{}
                            : std::vector<Notice>{{kClockSource, {kAudioSelectorControlPropertyCurrentItem}}};
    // A notice goes out exactly when an action is asked for, that is, when the stored item
    // changed.
    EXPECT_EQ(notices(), expected);
  }
  // Only performing the change shows the pitch control.
  EXPECT_EQ(listsPitch(kDevice), 0);
  EXPECT_EQ(perform(kChangeEnablePitch), 0);
  EXPECT_EQ(listsPitch(kDevice), 1);
  // Performing the disable action with the mirror named still removes the pitch control from the
  // device's list.
  EXPECT_EQ(perform(kChangeDisablePitch, kDevice2), 0);
  EXPECT_EQ(listsPitch(kDevice), 0);
}

// The server may perform two pitch requests in either order, the older
// one last; the pitch control ends listed as the last clock source written
// asks, and a later change still takes effect.
TEST_P(Writes, TwoClockSourceChangesEndAtTheLastWrittenInEitherOrder) {
  struct Case {
    const char* name;
    std::vector<UInt32> written;
    bool reversed;
    int listed;
  };
  // Each row writes a series of clock items and then replays the recorded requests, either in
  // order or newest first. The expected listing follows the last item written.
  for (const Case& k : {Case{"adjustable then fixed, in order", {1, 0}, false, 0},
                        Case{"adjustable then fixed, reversed", {1, 0}, true, 0},
                        Case{"three, reversed", {1, 0, 1}, true, 1}, Case{"three, in order", {1, 0, 1}, false, 1}}) {
    SCOPED_TRACE(k.name);
    // From the fixed clock with the pitch control hidden.
    ASSERT_EQ(d.setValue(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32{0}), 0);
    ASSERT_EQ(perform(kChangeDisablePitch), 0);
    forget();
    for (UInt32 item : k.written)
      ASSERT_EQ(d.setValue(kClockSource, kAudioSelectorControlPropertyCurrentItem, item), 0);
    standin_dispatch_wait_idle();
    // Read straight from the host, not through requests(), so that each request can be replayed
    // with its own object and changeInfo.
    std::vector<HostCall> asked = d.host.calls(HostCall::RequestConfigurationChange);
    ASSERT_EQ(asked.size(), k.written.size());
    // Reversed, the oldest request is performed last. With {1, 0} that is the enable action, yet
    // the control must still end hidden.
    if (k.reversed) std::reverse(asked.begin(), asked.end());
    for (const HostCall& c : asked)
      EXPECT_EQ(d.calls().PerformDeviceConfigurationChange(d.ref(), c.object, c.action, c.changeInfo), 0);
    UInt32 size = 0;
    EXPECT_EQ(d.size(kDevice, kAudioObjectPropertyControlList, &size), 0);
    // The list is 24 bytes (six IDs) with the pitch control and 20 bytes (five IDs) without it.
    EXPECT_EQ(size, k.listed ? 24u : 20u);
  }
}

// The requests of an earlier rate write, performed after a later write took
// effect, apply no rate: the rate changes only with a request of the latest
// write, so no device runs at a rate whose own request is still to come.
TEST_P(Writes, OnlyTheLatestRateWritesRequestsApplyARate) {
  EXPECT_EQ(d.setValue(kDevice, kAudioDevicePropertyNominalSampleRate, 44100.0), 0);
  EXPECT_EQ(d.setValue(kDevice2, kAudioDevicePropertyNominalSampleRate, 96000.0), 0);
  standin_dispatch_wait_idle();
  const std::vector<HostCall> asked = d.host.calls(HostCall::RequestConfigurationChange);
  // Two writes, each asked of both devices, make four requests.
  ASSERT_EQ(asked.size(), 4u);
  const auto performAsked = [&](const HostCall& c) {
    return d.calls().PerformDeviceConfigurationChange(d.ref(), c.object, c.action, c.changeInfo);
  };
  // The two requests of each write name both devices.
  for (const HostCall& c : asked) EXPECT_EQ(c.action, kChangeSampleRate);
  // Groups the requests by their changeInfo; the two requests of one write share the same value.
  const auto ofWrite = [&](void* info) {
    std::vector<HostCall> out;
    for (const HostCall& c : asked)
      if (c.changeInfo == info) out.push_back(c);
    return out;
  };
  // The work items of the two writes run in either order; the later write
  // carries the higher number.
  void* earlier = asked.front().changeInfo;
  void* later = asked.front().changeInfo;
  // The smallest and the largest changeInfo, compared as integers, pick out the earlier and the
  // later write, whatever order their work items posted the requests in.
  for (const HostCall& c : asked) {
    if (reinterpret_cast<uintptr_t>(c.changeInfo) < reinterpret_cast<uintptr_t>(earlier)) earlier = c.changeInfo;
    if (reinterpret_cast<uintptr_t>(c.changeInfo) > reinterpret_cast<uintptr_t>(later)) later = c.changeInfo;
  }
  const std::vector<HostCall> first = ofWrite(earlier);
  const std::vector<HostCall> second = ofWrite(later);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  // Both devices perform the earlier write's requests, and no rate moves, because a later write
  // exists.
  for (const HostCall& c : first) EXPECT_EQ(performAsked(c), 0);
  expectRateEverywhere(48000.0);
  // Which device comes last depends on the posting order, so the expected rates follow the object
  // the performed request names.
  EXPECT_EQ(performAsked(second.back()), 0);
  // Only the device the request names takes the rate.
  if (second.back().object == kDevice)
    expectRates(96000.0, 48000.0);
  else
    expectRates(48000.0, 96000.0);
  // The other device's request of the same write completes the change, and both devices then show
  // 96000.
  EXPECT_EQ(performAsked(second.front()), 0);
  expectRateEverywhere(96000.0);
}

// ---------------------------------------------------------------------------
// The server's side of the configuration change, end to end.
// ---------------------------------------------------------------------------

// The server performs each change the driver asks for, as it would, and the
// driver's answers follow. The request never comes on the writing thread:
// the server may call back into the driver while answering it.
TEST_P(Writes, TheServerPerformsEveryChangeTheDriverAsksFor) {
  // The writer's thread ID, so the handler can tell whether a request arrived on the thread that
  // did the write.
  const std::thread::id writer = std::this_thread::get_id();
  std::atomic<int> onWriter{0};
  std::atomic<int> failed{0};
  // Acts as the server: it performs each request as soon as it arrives, passing no change info,
  // and counts refusals.
  d.host.onConfigurationChangeRequest([&](AudioObjectID device, UInt64 action) {
    if (std::this_thread::get_id() == writer) ++onWriter;
    if (d.calls().PerformDeviceConfigurationChange(d.ref(), device, action, nullptr) != 0) ++failed;
  });

  // One format write asks of both devices. Waiting idle lets the handler perform both before the
  // rates are read.
  EXPECT_EQ(d.setValue(kOutputStream, kAudioStreamPropertyVirtualFormat, streamFormat(44100.0)), 0);
  standin_dispatch_wait_idle();
  expectRateEverywhere(44100.0);

  // A write through the mirror moves the device and both streams as well.
  EXPECT_EQ(d.setValue(kDevice2, kAudioDevicePropertyNominalSampleRate, 192000.0), 0);
  standin_dispatch_wait_idle();
  expectRateEverywhere(192000.0);

  using Ids = std::vector<AudioObjectID>;
  const Ids mirrorControls{kInputVolume, kInputMute, kOutputVolume, kOutputMute};
  // The loaded list without the pitch control. When the pitch control is shown, it goes in just
  // before the clock source.
  EXPECT_EQ(controls(kDevice), (Ids{kInputVolume, kInputMute, kOutputVolume, kOutputMute, kClockSource}));
  EXPECT_EQ(d.setValue(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32{1}), 0);
  standin_dispatch_wait_idle();
  EXPECT_EQ(controls(kDevice), (Ids{kInputVolume, kInputMute, kOutputVolume, kOutputMute, kPitchAdjust, kClockSource}));
  // The mirror never lists the pitch control or the clock source, whatever the clock writes do.
  EXPECT_EQ(controls(kDevice2), mirrorControls);
  EXPECT_EQ(d.setValue(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32{0}), 0);
  standin_dispatch_wait_idle();
  EXPECT_EQ(controls(kDevice), (Ids{kInputVolume, kInputMute, kOutputVolume, kOutputMute, kClockSource}));
  EXPECT_EQ(controls(kDevice2), mirrorControls);

  // Performing the requests did not remove them from the record: two rate requests, one enable,
  // one disable.
  EXPECT_EQ(requests(),
            (std::vector<UInt64>{kChangeSampleRate, kChangeSampleRate, kChangeEnablePitch, kChangeDisablePitch}));
  // Every request came from a work item, not from inside the write call.
  EXPECT_EQ(onWriter.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace veyra::umbra_test
