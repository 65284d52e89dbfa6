// The client side of the audio hardware against both built bundles: the
// system object, translated object IDs, owned references, listeners and IO
// procs following the host clock.
#include <CoreAudio/AudioHardware.h>
#include <standin/control.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "hal_client.hpp"
#include "test_support.hpp"

namespace veyra::halhost_test {
namespace {

AudioObjectPropertyAddress global(UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { halclient::resetSystem({{kSpeaker.bundlePath, kMic.bundlePath}, scratch_.path()}); }
  void TearDown() override { halclient::shutdownSystem(); }

  static AudioObjectID device(const char* uid) {
    CFStringRef text = CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8);
    AudioObjectID found = kAudioObjectUnknown;
    UInt32 size = sizeof found;
    const auto addr = global(kAudioHardwarePropertyTranslateUIDToDevice);
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &addr, sizeof text, &text, &size, &found), 0);
    CFRelease(text);
    return found;
  }
  static UInt32 u32(AudioObjectID object, UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal) {
    UInt32 value = 0;
    UInt32 size = sizeof value;
    const auto addr = global(selector, scope);
    EXPECT_EQ(AudioObjectGetPropertyData(object, &addr, 0, nullptr, &size, &value), 0);
    return value;
  }
  static std::vector<AudioObjectID> list(AudioObjectID object, UInt32 selector,
                                         UInt32 scope = kAudioObjectPropertyScopeGlobal) {
    const auto addr = global(selector, scope);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(object, &addr, 0, nullptr, &size), 0);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    EXPECT_EQ(AudioObjectGetPropertyData(object, &addr, 0, nullptr, &size, ids.data()), 0);
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
  }

  ScratchFolder scratch_;
};

TEST_F(ClientTest, TheSystemListsVisibleDevicesAndTranslatesEveryUID) {
  const auto devices = list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  for (const auto* build : kBuilds) {
    SCOPED_TRACE(build->name);
    const AudioObjectID visible = device(build->deviceUID);
    const AudioObjectID mirror = device(build->device2UID);
    ASSERT_NE(visible, kAudioObjectUnknown);
    ASSERT_NE(mirror, kAudioObjectUnknown);
    EXPECT_NE(visible, mirror);
    // The hidden mirror is found by its UID only.
    EXPECT_EQ(std::count(devices.begin(), devices.end(), visible), 1);
    EXPECT_EQ(std::count(devices.begin(), devices.end(), mirror), 0);
    EXPECT_EQ(u32(mirror, kAudioDevicePropertyIsHidden), 1u);
    EXPECT_EQ(u32(visible, kAudioObjectPropertyClass), static_cast<UInt32>(kAudioDeviceClassID));
    // Object IDs in values are the client's: the streams belong to the
    // device they were listed by, and their owner is a device of this system.
    for (AudioObjectID stream : list(visible, kAudioDevicePropertyStreams)) {
      EXPECT_EQ(u32(stream, kAudioObjectPropertyClass), static_cast<UInt32>(kAudioStreamClassID));
      EXPECT_EQ(u32(stream, kAudioObjectPropertyOwner), visible);
    }
  }
  EXPECT_EQ(device("NoSuch_UID"), kAudioObjectUnknown);
  EXPECT_EQ(list(kAudioObjectSystemObject, kAudioHardwarePropertyBoxList).size(), 2u);
  EXPECT_TRUE(halclient::loadErrors().empty());
}

TEST_F(ClientTest, RefusesWhatNamesNothing) {
  const auto name = global(kAudioObjectPropertyName);
  UInt32 value = 0;
  UInt32 size = sizeof value;
  struct Case {
    AudioObjectID object;
    OSStatus expected;
  };
  for (const Case c :
       {Case{0, kAudioHardwareBadObjectError}, Case{12, kAudioHardwareBadObjectError},
        Case{0x10000 + 99, kAudioHardwareBadObjectError}, Case{0x90000 + 3, kAudioHardwareBadObjectError}}) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(AudioObjectGetPropertyData(c.object, &name, 0, nullptr, &size, &value), c.expected);
  }
  const auto unknown = global(0x7a7a7a7a);  // 'zzzz'
  EXPECT_FALSE(AudioObjectHasProperty(kAudioObjectSystemObject, &unknown));
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &unknown, 0, nullptr, &size, &value),
            kAudioHardwareUnknownPropertyError);
  const auto translate = global(kAudioHardwarePropertyTranslateUIDToDevice);
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, 0, nullptr, &size, &value),
            kAudioHardwareBadPropertySizeError);
  AudioDeviceIOProcID id = nullptr;
  EXPECT_EQ(AudioDeviceCreateIOProcID(
                device(kSpeaker.deviceUID) + 1,
                [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return 0; },
                nullptr, &id),
            kAudioHardwareBadDeviceError);
}

// Every CoreFoundation value is the client's to release, constant or made:
// a loop of reads and releases leaves no object behind and frees none twice.
TEST_F(ClientTest, StringValuesAreTheClientsToRelease) {
  const AudioObjectID visible = device(kSpeaker.deviceUID);
  const long before = standin_cf_live_objects();
  for (int round = 0; round < 3; ++round) {
    for (UInt32 selector : {kAudioObjectPropertyName, kAudioObjectPropertyManufacturer, kAudioDevicePropertyDeviceUID,
                            kAudioDevicePropertyModelUID}) {
      CFStringRef value = nullptr;
      UInt32 size = sizeof value;
      const auto addr = global(selector);
      ASSERT_EQ(AudioObjectGetPropertyData(visible, &addr, 0, nullptr, &size, &value), 0);
      ASSERT_NE(value, nullptr);
      CFRelease(value);
    }
  }
  EXPECT_EQ(standin_cf_live_objects(), before);
}

// A rate write is answered at once; the change is announced once performed,
// on the notification thread, to listeners of that property (or of every
// property) on that device only.
TEST_F(ClientTest, ARateChangeIsAnnouncedToItsListeners) {
  struct Heard {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::pair<AudioObjectID, UInt32>> calls;
    std::thread::id thread;
  } heard;
  const auto listener = [](AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                           void* data) -> OSStatus {
    auto& h = *static_cast<Heard*>(data);
    std::lock_guard lock(h.mutex);
    for (UInt32 i = 0; i < count; ++i) h.calls.emplace_back(object, addresses[i].mSelector);
    h.thread = std::this_thread::get_id();
    h.wake.notify_all();
    return 0;
  };
  const AudioObjectID speaker = device(kSpeaker.deviceUID);
  const AudioObjectID mic = device(kMic.deviceUID);
  const auto rate = global(kAudioDevicePropertyNominalSampleRate);
  const auto anything = AudioObjectPropertyAddress{
      kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard};
  ASSERT_EQ(AudioObjectAddPropertyListener(speaker, &rate, listener, &heard), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(mic, &anything, listener, &heard), 0);

  const Float64 wanted = 96000;
  ASSERT_EQ(AudioObjectSetPropertyData(speaker, &rate, 0, nullptr, sizeof wanted, &wanted), 0);
  {
    std::unique_lock lock(heard.mutex);
    ASSERT_TRUE(heard.wake.wait_for(lock, std::chrono::seconds(10), [&] { return !heard.calls.empty(); }));
    EXPECT_EQ(heard.calls.front(), std::make_pair(speaker, static_cast<UInt32>(kAudioDevicePropertyNominalSampleRate)));
    EXPECT_NE(heard.thread, std::this_thread::get_id());
  }
  Float64 now = 0;
  UInt32 size = sizeof now;
  EXPECT_EQ(AudioObjectGetPropertyData(speaker, &rate, 0, nullptr, &size, &now), 0);
  EXPECT_EQ(now, wanted);

  // Writing the rate it has changes nothing and announces nothing.
  ASSERT_EQ(AudioObjectSetPropertyData(speaker, &rate, 0, nullptr, sizeof wanted, &wanted), 0);
  ASSERT_EQ(AudioObjectRemovePropertyListener(speaker, &rate, listener, &heard), 0);
  EXPECT_EQ(AudioObjectRemovePropertyListener(speaker, &rate, listener, &heard), kAudioHardwareIllegalOperationError);
  std::lock_guard lock(heard.mutex);
  for (const auto& [object, selector] : heard.calls) EXPECT_EQ(object, speaker);
  EXPECT_EQ(heard.calls.size(), 1u);
}

// What an IO proc sees of each cycle.
struct Recording {
  std::mutex mutex;
  std::vector<Float64> cycleTimes;  // inNow's sample time
  std::vector<Float32> input;       // the left channel of every cycle's input
  Float32 value = 0;                // what the proc writes into every output sample
  std::atomic<UInt64> calls{0};
};

OSStatus recordingProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp*,
                       AudioBufferList* output, const AudioTimeStamp*, void* data) {
  auto& r = *static_cast<Recording*>(data);
  {
    std::lock_guard lock(r.mutex);
    r.cycleTimes.push_back(now->mSampleTime);
    const auto* in = static_cast<const Float32*>(input->mBuffers[0].mData);
    for (UInt32 i = 0; i < input->mBuffers[0].mDataByteSize / sizeof(Float32); i += 2) r.input.push_back(in[i]);
  }
  auto* out = static_cast<Float32*>(output->mBuffers[0].mData);
  for (UInt32 i = 0; i < output->mBuffers[0].mDataByteSize / sizeof(Float32); ++i) out[i] = r.value;
  r.calls.fetch_add(1);
  return 0;
}

// Each cycle moves on by whole buffers of 512 frames: one, or more when a
// thread woke so late under load that cycles were lost, as on an overloaded
// server.
void expectWholeBuffersApart(const std::vector<Float64>& cycleTimes) {
  for (size_t i = 1; i < cycleTimes.size(); ++i) {
    const Float64 step = cycleTimes[i] - cycleTimes[i - 1];
    EXPECT_TRUE(step >= 512.0 && std::fmod(step, 512.0) == 0.0) << "cycle " << i << " moved on by " << step;
  }
}

bool waitForCalls(const Recording& r, UInt64 calls) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (r.calls.load() < calls)
    if (std::chrono::steady_clock::now() > until)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

// Two procs on the device are mixed into its output; the mirror's proc
// hears the sum, and the device keeps running when one proc stops.
TEST_F(ClientTest, ProcsOfOneDeviceAreMixedAndHeardOnTheMirror) {
  const AudioObjectID visible = device(kSpeaker.deviceUID);
  const AudioObjectID mirror = device(kSpeaker.device2UID);
  Recording a, b, heard;
  a.value = 0.25f;
  b.value = 0.5f;
  AudioDeviceIOProcID ida = nullptr, idb = nullptr, idm = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(visible, recordingProc, &a, &ida), 0);
  ASSERT_EQ(AudioDeviceCreateIOProcID(visible, recordingProc, &b, &idb), 0);
  ASSERT_EQ(AudioDeviceCreateIOProcID(mirror, recordingProc, &heard, &idm), 0);
  EXPECT_NE(ida, idb);
  ASSERT_EQ(AudioDeviceStart(visible, ida), 0);
  ASSERT_EQ(AudioDeviceStart(visible, idb), 0);
  ASSERT_EQ(AudioDeviceStart(mirror, idm), 0);
  EXPECT_EQ(u32(visible, kAudioDevicePropertyDeviceIsRunning), 1u);
  ASSERT_TRUE(waitForCalls(heard, 20));
  ASSERT_EQ(AudioDeviceStop(visible, ida), 0);
  const UInt64 bCalls = b.calls.load();
  ASSERT_TRUE(waitForCalls(b, bCalls + 5));
  EXPECT_EQ(u32(visible, kAudioDevicePropertyDeviceIsRunning), 1u);
  ASSERT_EQ(AudioDeviceStop(visible, idb), 0);
  ASSERT_EQ(AudioDeviceStop(mirror, idm), 0);
  EXPECT_EQ(u32(visible, kAudioDevicePropertyDeviceIsRunning), 0u);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(visible, ida), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(visible, idb), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(mirror, idm), 0);

  std::lock_guard lock(heard.mutex);
  EXPECT_NE(std::count(heard.input.begin(), heard.input.end(), 0.75f), 0);
  // What the mirror hears, silence aside, goes through the procs' stages in
  // order: a alone (when b's start came a few cycles after a's), both mixed,
  // then b alone after a stopped.
  const std::vector<Float32> stages{0.25f, 0.75f, 0.5f};
  size_t stage = 0;
  for (Float32 v : heard.input) {
    if (v == 0.0f) continue;
    const auto found = std::find(stages.begin() + static_cast<std::ptrdiff_t>(stage), stages.end(), v);
    ASSERT_NE(found, stages.end()) << v << " heard out of order or never played";
    stage = static_cast<size_t>(found - stages.begin());
  }
  expectWholeBuffersApart(heard.cycleTimes);
}

// A change names one device: it is stopped and started again around the
// change, while the mirror's IO runs on untouched, as on the real server.
// The clock source's change concerns the device alone (a rate change is
// asked of both devices).
TEST_F(ClientTest, OnlyTheDeviceAChangeNamesIsRestarted) {
  const AudioObjectID visible = device(kMic.deviceUID);
  const AudioObjectID mirror = device(kMic.device2UID);
  AudioObjectID clockSource = kAudioObjectUnknown;
  for (AudioObjectID control : list(visible, kAudioObjectPropertyControlList))
    if (u32(control, kAudioObjectPropertyClass) == kAudioClockSourceControlClassID) clockSource = control;
  ASSERT_NE(clockSource, kAudioObjectUnknown);
  const size_t controlsBefore = list(visible, kAudioObjectPropertyControlList).size();

  Recording device, twin;
  AudioDeviceIOProcID idd = nullptr, idt = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(visible, recordingProc, &device, &idd), 0);
  ASSERT_EQ(AudioDeviceCreateIOProcID(mirror, recordingProc, &twin, &idt), 0);
  ASSERT_EQ(AudioDeviceStart(visible, idd), 0);
  ASSERT_EQ(AudioDeviceStart(mirror, idt), 0);
  ASSERT_TRUE(waitForCalls(twin, 5));
  const auto item = global(kAudioSelectorControlPropertyCurrentItem);
  const UInt32 adjustable = 1;
  ASSERT_EQ(AudioObjectSetPropertyData(clockSource, &item, 0, nullptr, sizeof adjustable, &adjustable), 0);
  // Performed once the pitch control is listed.
  for (int i = 0; i < 2000 && list(visible, kAudioObjectPropertyControlList).size() == controlsBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(list(visible, kAudioObjectPropertyControlList).size(), controlsBefore + 1);
  const UInt64 after = twin.calls.load();
  ASSERT_TRUE(waitForCalls(twin, after + 5));
  EXPECT_GE(halclient::ioRestarts(visible), 1u);
  EXPECT_EQ(halclient::ioRestarts(mirror), 0u);
  ASSERT_EQ(AudioDeviceStop(visible, idd), 0);
  ASSERT_EQ(AudioDeviceStop(mirror, idt), 0);
  std::lock_guard lock(twin.mutex);
  expectWholeBuffersApart(twin.cycleTimes);
}

TEST_F(ClientTest, BufferFrameSizeIsKeptPerDeviceAndUsedAtTheNextStart) {
  const AudioObjectID visible = device(kSpeaker.deviceUID);
  const auto frames = global(kAudioDevicePropertyBufferFrameSize);
  EXPECT_EQ(u32(visible, kAudioDevicePropertyBufferFrameSize), 512u);
  Boolean settable = false;
  EXPECT_EQ(AudioObjectIsPropertySettable(visible, &frames, &settable), 0);
  EXPECT_TRUE(settable);
  for (UInt32 refused : {0u, 14u, 4097u}) {
    EXPECT_EQ(AudioObjectSetPropertyData(visible, &frames, 0, nullptr, sizeof refused, &refused),
              kAudioHardwareIllegalOperationError);
  }
  const UInt32 wanted = 256;
  ASSERT_EQ(AudioObjectSetPropertyData(visible, &frames, 0, nullptr, sizeof wanted, &wanted), 0);
  EXPECT_EQ(u32(device(kSpeaker.device2UID), kAudioDevicePropertyBufferFrameSize), 512u);
  Recording r;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(visible, recordingProc, &r, &id), 0);
  ASSERT_EQ(AudioDeviceStart(visible, id), 0);
  ASSERT_TRUE(waitForCalls(r, 3));
  ASSERT_EQ(AudioDeviceStop(visible, id), 0);
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(r.input.size(), r.cycleTimes.size() * 256);
}

}  // namespace
}  // namespace veyra::halhost_test
