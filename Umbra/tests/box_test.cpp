// The box: its acquired state, which decides whether the devices are listed
// and is the one setting kept in the server's storage across reloads; its
// renaming; its identify action with the notice two seconds later; and the
// routing of writes to it.

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>

#include <veyra/test/files.hpp>
#include <veyra/test/scratch_folder.hpp>

#include <syslog.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver.hpp"

namespace veyra::umbra_test {
namespace {

class Box : public testing::TestWithParam<const Build*> {};

INSTANTIATE_TEST_SUITE_P(Builds, Box, testing::ValuesIn(kBuilds), buildName);

constexpr UInt32 kAcquired = kAudioBoxPropertyAcquired;

std::string boxName(const Driver& d) {
  const Answer a = d.get(kBox, kAudioObjectPropertyName, 8);
  EXPECT_EQ(a.status, 0);
  CFStringRef name = a.as<CFStringRef>();
  const std::string t = text(name);
  if (name != nullptr) CFRelease(name);
  return t;
}

std::vector<AudioObjectID> objectList(const Driver& d, AudioObjectID object, UInt32 selector) {
  UInt32 size = 0;
  EXPECT_EQ(d.size(object, selector, &size), 0);
  const Answer a = d.get(object, selector, 64);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.size, size) << "size and data disagree";
  std::vector<AudioObjectID> ids(a.size / 4);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = a.as<AudioObjectID>(i);
  return ids;
}

using Ids = std::vector<AudioObjectID>;

bool operator==(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}
AudioObjectPropertyAddress global(UInt32 selector) { return {selector, kGlobal, kAudioObjectPropertyElementMain}; }

// ---------------------------------------------------------------------------
// Acquired state from the storage
// ---------------------------------------------------------------------------

TEST_P(Box, AcquiredStateAfterLoadFollowsTheStoredValue) {
  const SInt32 five = 5;
  const SInt32 zero = 0;
  CFNumberRef n5 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &five);
  CFNumberRef n0 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &zero);
  CFStringRef s = CFStringCreateWithCString(nullptr, "no", kCFStringEncodingUTF8);
  struct Case {
    const char* name;
    CFPropertyListRef stored;
    UInt32 acquired;
  };
  for (const Case& k : {Case{"nothing", nullptr, 1}, Case{"true", kCFBooleanTrue, 1}, Case{"false", kCFBooleanFalse, 0},
                        Case{"number 5", n5, 1}, Case{"number 0", n0, 0}, Case{"string", s, 1}}) {
    SCOPED_TRACE(k.name);
    Driver d(*GetParam(), {.initialize = false});
    d.host.store("box acquired", k.stored);
    ASSERT_EQ(d.initialize(), 0);
    EXPECT_EQ(d.value<UInt32>(kBox, kAcquired), k.acquired);
    EXPECT_EQ(objectList(d, kPlugIn, kAudioPlugInPropertyDeviceList), (k.acquired ? Ids{3, 12} : Ids{}));
    EXPECT_EQ(objectList(d, kBox, kAudioBoxPropertyDeviceList), (k.acquired ? Ids{3, 12} : Ids{}));
    EXPECT_TRUE(d.host.calls(HostCall::WriteToStorage).empty());
  }
  CFRelease(n5);
  CFRelease(n0);
  CFRelease(s);
}

// ---------------------------------------------------------------------------
// Acquire and release
// ---------------------------------------------------------------------------

TEST_P(Box, AcquiringTheAcquiredBoxDoesNothing) {
  Driver d(*GetParam());
  d.host.clearCalls();
  for (UInt32 value : {1u, 7u}) {
    EXPECT_EQ(d.setValue<UInt32>(kBox, kAcquired, value), 0);
  }
  standin_dispatch_wait_idle();
  EXPECT_TRUE(d.host.calls().empty());
  EXPECT_EQ(d.host.stored("box acquired"), nullptr);
}

TEST_P(Box, ReleasingStoresAnnouncesAndUnlistsTheDevices) {
  Driver d(*GetParam());
  d.host.clearCalls();
  ASSERT_EQ(d.setValue<UInt32>(kBox, kAcquired, 0), 0);
  standin_dispatch_wait_idle();

  const auto calls = d.host.calls();
  ASSERT_EQ(calls.size(), 3u);
  // Stored first, then announced on the box by the writing thread, and on
  // the plug-in by a work item.
  EXPECT_EQ(calls[0].kind, HostCall::WriteToStorage);
  EXPECT_EQ(calls[0].key, "box acquired");
  EXPECT_EQ(calls[0].value, kCFBooleanFalse);
  EXPECT_EQ(d.host.stored("box acquired"), kCFBooleanFalse);
  const HostCall* box = nullptr;
  const HostCall* plugIn = nullptr;
  for (const auto& c : calls) {
    if (c.kind == HostCall::PropertiesChanged && c.object == kBox) box = &c;
    if (c.kind == HostCall::PropertiesChanged && c.object == kPlugIn) plugIn = &c;
  }
  ASSERT_NE(box, nullptr);
  ASSERT_NE(plugIn, nullptr);
  ASSERT_EQ(box->addresses.size(), 2u);
  EXPECT_TRUE(box->addresses[0] == global(kAcquired));
  EXPECT_TRUE(box->addresses[1] == global(kAudioBoxPropertyDeviceList));
  EXPECT_EQ(box->thread, std::this_thread::get_id());
  ASSERT_EQ(plugIn->addresses.size(), 1u);
  EXPECT_TRUE(plugIn->addresses[0] == global(kAudioPlugInPropertyDeviceList));
  EXPECT_NE(plugIn->thread, std::this_thread::get_id());

  // Released: neither the plug-in nor the box lists a device, the plug-in
  // owns the box alone, and the devices themselves answer as before.
  EXPECT_EQ(d.value<UInt32>(kBox, kAcquired), 0u);
  EXPECT_EQ(objectList(d, kPlugIn, kAudioPlugInPropertyDeviceList), Ids{});
  EXPECT_EQ(objectList(d, kPlugIn, kAudioObjectPropertyOwnedObjects), Ids{2});
  EXPECT_EQ(objectList(d, kPlugIn, kAudioPlugInPropertyBoxList), Ids{2});
  EXPECT_EQ(objectList(d, kBox, kAudioBoxPropertyDeviceList), Ids{});
  for (UInt32 room : {0u, 3u, 8u}) {
    SCOPED_TRACE(room);
    const Answer a = d.get(kBox, kAudioBoxPropertyDeviceList, room);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.size, 0u);
    EXPECT_TRUE(a.untouched());
  }
  EXPECT_EQ(d.value<UInt32>(3, kAudioObjectPropertyClass), UInt32{kAudioDeviceClassID});
  EXPECT_EQ(d.value<UInt32>(12, kAudioDevicePropertyDeviceIsAlive), 1u);

  // Released again: nothing to do.
  d.host.clearCalls();
  EXPECT_EQ(d.setValue<UInt32>(kBox, kAcquired, 0), 0);
  standin_dispatch_wait_idle();
  EXPECT_TRUE(d.host.calls().empty());

  // Any nonzero value acquires.
  EXPECT_EQ(d.setValue<UInt32>(kBox, kAcquired, 2), 0);
  standin_dispatch_wait_idle();
  EXPECT_EQ(d.host.stored("box acquired"), kCFBooleanTrue);
  EXPECT_EQ(d.host.calls(HostCall::PropertiesChanged).size(), 2u);
  EXPECT_EQ(d.value<UInt32>(kBox, kAcquired), 1u);
  EXPECT_EQ(objectList(d, kPlugIn, kAudioPlugInPropertyDeviceList), (Ids{3, 12}));
  EXPECT_EQ(objectList(d, kPlugIn, kAudioObjectPropertyOwnedObjects), (Ids{2, 3}));
}

TEST_P(Box, AcquiredWritesNeedFourBytes) {
  Driver d(*GetParam());
  d.host.clearCalls();
  const UInt64 zero = 0;
  struct Case {
    const char* name;
    const void* data;
    UInt32 size;
    OSStatus status;
  };
  for (const Case& k : {Case{"8 bytes", &zero, 8, kAudioHardwareBadPropertySizeError},
                        Case{"2 bytes", &zero, 2, kAudioHardwareBadPropertySizeError},
                        Case{"no bytes", &zero, 0, kAudioHardwareBadPropertySizeError},
                        Case{"no data", nullptr, 4, kAudioHardwareIllegalOperationError}}) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(d.set(kBox, kAcquired, k.data, k.size), k.status);
  }
  standin_dispatch_wait_idle();
  EXPECT_TRUE(d.host.calls().empty());
  EXPECT_EQ(d.value<UInt32>(kBox, kAcquired), 1u);
}

// ---------------------------------------------------------------------------
// Identify
// ---------------------------------------------------------------------------

TEST_P(Box, IdentifyIsAnnouncedTwoSecondsLater) {
  Driver d(*GetParam());
  d.host.clearCalls();
  EXPECT_EQ(d.setValue<UInt64>(kBox, kAudioObjectPropertyIdentify, 1), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(standin_dispatch_pending_delayed(), 0u);

  EXPECT_EQ(d.setValue<UInt32>(kBox, kAudioObjectPropertyIdentify, 1), 0);
  standin_dispatch_wait_idle();
  EXPECT_TRUE(d.host.calls().empty());
  EXPECT_EQ(d.value<UInt32>(kBox, kAudioObjectPropertyIdentify), 0u);

  advanceClockNanoseconds(1999000000);
  EXPECT_TRUE(d.host.calls().empty());
  advanceClockNanoseconds(1000000);
  const auto calls = d.host.calls(HostCall::PropertiesChanged);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].object, kBox);
  ASSERT_EQ(calls[0].addresses.size(), 1u);
  EXPECT_TRUE(calls[0].addresses[0] == global(kAudioObjectPropertyIdentify));
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(d.value<UInt32>(kBox, kAudioObjectPropertyIdentify), 0u);
}

// The system log of this process, copied to standard error and captured
// there, for the priorities in `mask` alone.
class SystemLog {
 public:
  explicit SystemLog(int mask) : oldMask_(setlogmask(mask)) {
    openlog("umbra-test", LOG_PERROR, LOG_USER);
    testing::internal::CaptureStderr();
  }
  ~SystemLog() {
    if (!taken_) std::ignore = testing::internal::GetCapturedStderr();
    closelog();
    setlogmask(oldMask_);
  }
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;
  // Each line logged, without the name of the process in front.
  std::vector<std::string> lines() {
    taken_ = true;
    std::vector<std::string> lines;
    std::istringstream all(testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(all, line);) {
      const auto text = line.find(": ");
      lines.push_back(text == std::string::npos ? line : line.substr(text + 2));
    }
    return lines;
  }

 private:
  int oldMask_;
  bool taken_ = false;
};

constexpr const char* kIdentifyLine = "The identify property has been set on the Box implemented by the Umbra driver.";

// The driver's only log line: the identify message at notice priority, for
// every write of the property, also one then refused for its size. Logged
// at another priority it would appear under the second mask and not under
// the first.
TEST_P(Box, IdentifyLogsItsLineAtNoticePriority) {
  Driver d(*GetParam());
  const UInt64 value = 1;
  for (const UInt32 size : {4u, 8u, 0u}) {
    SCOPED_TRACE("written with " + std::to_string(size) + " bytes");
    std::vector<std::string> atNotice, atOthers;
    {
      SystemLog log(LOG_MASK(LOG_NOTICE));
      std::ignore = d.set(kBox, kAudioObjectPropertyIdentify, &value, size);
      atNotice = log.lines();
    }
    {
      SystemLog log(LOG_UPTO(LOG_DEBUG) & ~LOG_MASK(LOG_NOTICE));
      std::ignore = d.set(kBox, kAudioObjectPropertyIdentify, &value, size);
      atOthers = log.lines();
    }
    EXPECT_EQ(atNotice, std::vector<std::string>{kIdentifyLine});
    EXPECT_TRUE(atOthers.empty()) << atOthers.front();
  }
  SystemLog log(LOG_UPTO(LOG_DEBUG));
  EXPECT_EQ(d.setValue<UInt32>(kBox, kAcquired, 0), 0);
  EXPECT_EQ(d.setValue<Float32>(kOutputVolume, kAudioLevelControlPropertyScalarValue, 0.5f), 0);
  EXPECT_EQ(d.setValue<UInt32>(kPlugIn, kAudioObjectPropertyIdentify, 1), kAudioHardwareUnknownPropertyError);
  standin_dispatch_wait_idle();
  advanceClockNanoseconds(3000000000);
  EXPECT_EQ(log.lines(), std::vector<std::string>{}) << "no other write logs";
}

// ---------------------------------------------------------------------------
// Renaming
// ---------------------------------------------------------------------------

TEST_P(Box, RenamingHoldsTheNewNameAndAnnouncesEveryWrite) {
  Driver d(*GetParam());
  d.host.clearCalls();
  CFStringRef original = defaultBoxName(d.build);
  const CFIndex originalCount = CFGetRetainCount(original);
  CFStringRef studio = CFStringCreateWithCString(nullptr, "Studio", kCFStringEncodingUTF8);

  EXPECT_EQ(d.setValue(kBox, kAudioObjectPropertyName, studio), 0);
  EXPECT_EQ(CFGetRetainCount(studio), 2);                // the driver holds it
  EXPECT_EQ(CFGetRetainCount(original), originalCount);  // the default was never the driver's to release
  EXPECT_EQ(boxName(d), "Studio");

  // The same name again is still a rename.
  EXPECT_EQ(d.setValue(kBox, kAudioObjectPropertyName, studio), 0);
  EXPECT_EQ(CFGetRetainCount(studio), 2);
  const auto notices = d.host.calls(HostCall::PropertiesChanged);
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& n : notices) {
    EXPECT_EQ(n.object, kBox);
    ASSERT_EQ(n.addresses.size(), 1u);
    EXPECT_TRUE(n.addresses[0] == global(kAudioObjectPropertyName));
  }
  EXPECT_TRUE(d.host.calls(HostCall::WriteToStorage).empty());

  // Refused writes change nothing and announce nothing.
  d.host.clearCalls();
  EXPECT_EQ(d.set(kBox, kAudioObjectPropertyName, nullptr, 8), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(d.set(kBox, kAudioObjectPropertyName, &studio, 4), kAudioHardwareBadPropertySizeError);
  EXPECT_TRUE(d.host.calls().empty());
  EXPECT_EQ(boxName(d), "Studio");

  // Renamed back to the default, the driver lets go of the old name.
  EXPECT_EQ(d.setValue(kBox, kAudioObjectPropertyName, original), 0);
  EXPECT_EQ(CFGetRetainCount(studio), 1);
  EXPECT_EQ(boxName(d), d.build.boxNameDefault);
  CFRelease(studio);
}

// The server releases the name it reads back, so only a string is taken:
// a null or a foreign object is refused and the name stays.
TEST_P(Box, ANameThatIsNoStringIsRefused) {
  Driver d(*GetParam());
  const SInt32 seven = 7;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven);
  struct Case {
    const char* name;
    CFTypeRef value;
  };
  for (const Case& k : {Case{"null", nullptr}, Case{"a number", number}, Case{"a boolean", kCFBooleanTrue}}) {
    SCOPED_TRACE(k.name);
    d.host.clearCalls();
    EXPECT_EQ(d.setValue(kBox, kAudioObjectPropertyName, k.value), kAudioHardwareIllegalOperationError);
    EXPECT_TRUE(d.host.calls().empty());
    EXPECT_EQ(boxName(d), d.build.boxNameDefault);
  }
  EXPECT_EQ(CFGetRetainCount(number), 1);
  CFRelease(number);
}

// The storage write is a round trip to the server; while it is under way,
// the other threads of the server still read the driver's settings.
TEST_P(Box, TheStorageWriteHoldsNoLockThatReadersWaitFor) {
  Driver d(*GetParam());
  int readsDuringWrite = 0;
  std::vector<std::future<std::string>> readers;
  d.host.onStorageWrite([&] {
    readers.push_back(std::async(std::launch::async, [&] { return boxName(d); }));
    // Only a lock held across the write keeps the reader waiting; it then
    // finishes once the write has returned.
    if (readers.back().wait_for(std::chrono::seconds(10)) == std::future_status::ready) ++readsDuringWrite;
  });
  ASSERT_EQ(d.setValue<UInt32>(kBox, kAcquired, 0), 0);
  ASSERT_EQ(d.setValue<UInt32>(kBox, kAcquired, 1), 0);
  d.host.onStorageWrite(nullptr);
  ASSERT_EQ(readers.size(), 2u);
  for (auto& reader : readers) EXPECT_EQ(reader.get(), d.build.boxNameDefault);
  EXPECT_EQ(readsDuringWrite, 2);
}

// Racing writes may store in any order; the last one stored is the state
// the box ends in.
TEST_P(Box, RacingAcquiredWritesStoreTheFinalState) {
  Driver d(*GetParam());
  for (int round = 0; round < 50; ++round) {
    std::thread a([&] { EXPECT_EQ(d.setValue<UInt32>(kBox, kAcquired, 0), 0); });
    std::thread b([&] { EXPECT_EQ(d.setValue<UInt32>(kBox, kAcquired, 1), 0); });
    a.join();
    b.join();
    const UInt32 state = d.value<UInt32>(kBox, kAcquired);
    ASSERT_EQ(d.host.stored("box acquired"), state ? kCFBooleanTrue : kCFBooleanFalse) << "round " << round;
  }
}

TEST_P(Box, OnlyNameIdentifyAndAcquiredCanBeWritten) {
  Driver d(*GetParam());
  d.host.clearCalls();
  const UInt32 one = 1;
  for (UInt32 selector : std::initializer_list<UInt32>{kAudioObjectPropertyModelName, kAudioBoxPropertyHasAudio,
                                                       kAudioBoxPropertyDeviceList, fourcc("zzzz")}) {
    SCOPED_TRACE(fourccText(selector));
    EXPECT_EQ(d.set(kBox, selector, &one, 4), kAudioHardwareUnknownPropertyError);
  }
  // Nothing of the plug-in can be written; objects outside the tree are
  // bad objects; a write needs an address.
  EXPECT_EQ(d.set(kPlugIn, kAudioObjectPropertyName, &one, 4), kAudioHardwareUnknownPropertyError);
  for (AudioObjectID object : {0u, 13u}) EXPECT_EQ(d.set(object, kAcquired, &one, 4), kAudioHardwareBadObjectError);
  EXPECT_EQ(d.calls().SetPropertyData(d.ref(), kBox, 0, nullptr, 0, nullptr, 4, &one),
            kAudioHardwareIllegalOperationError);
  standin_dispatch_wait_idle();
  EXPECT_TRUE(d.host.calls().empty());
}

// ---------------------------------------------------------------------------
// Reload
// ---------------------------------------------------------------------------

// A new load of the driver with the storage the last one left: the acquired
// state comes back, the name does not.
TEST_P(Box, AReloadKeepsTheAcquiredStateAndForgetsTheName) {
  for (UInt32 acquired : {0u, 1u}) {
    SCOPED_TRACE(acquired);
    CFPropertyListRef stored = nullptr;
    {
      Driver first(*GetParam());
      ASSERT_EQ(first.setValue<UInt32>(kBox, kAcquired, 0), 0);
      if (acquired) {
        ASSERT_EQ(first.setValue<UInt32>(kBox, kAcquired, 1), 0);
      }
      ASSERT_EQ(first.setValue(kBox, kAudioObjectPropertyName, CFSTR("Renamed")), 0);
      EXPECT_EQ(boxName(first), "Renamed");
      stored = first.host.stored("box acquired");
      ASSERT_NE(stored, nullptr);
      CFRetain(stored);
    }
    Driver second(*GetParam(), {.initialize = false});
    second.host.store("box acquired", stored);
    CFRelease(stored);
    ASSERT_EQ(second.initialize(), 0);
    EXPECT_EQ(second.value<UInt32>(kBox, kAcquired), acquired);
    EXPECT_EQ(objectList(second, kPlugIn, kAudioPlugInPropertyDeviceList), (acquired ? Ids{3, 12} : Ids{}));
    EXPECT_EQ(boxName(second), GetParam()->boxNameDefault);
  }
}

// ---------------------------------------------------------------------------
// The driver's own bundle
// ---------------------------------------------------------------------------

// A copy of a driver bundle in a scratch folder, its Info.plist edited.
class BundleCopy {
 public:
  BundleCopy(const Build& build, const std::string& from, const std::string& to, bool keepIcon)
      : path_((scratch_ / std::filesystem::path(build.bundlePath).filename()).string()) {
    std::filesystem::copy(build.bundlePath, path_, std::filesystem::copy_options::recursive);
    const std::string plist = path_ + "/Contents/Info.plist";
    std::string text = test::readFile(plist);
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("Info.plist lacks " + from);
    text.replace(at, from.size(), to);
    test::writeFile(plist, text);
    if (!keepIcon) std::filesystem::remove(path_ + "/Contents/Resources/Veyra.icns");
    copy_ = build;
    copy_.bundlePath = path_.c_str();
  }
  const Build& build() const { return copy_; }

 private:
  test::ScratchFolder scratch_{"umbra-bundle"};
  std::string path_;
  Build copy_{};
};

std::string versionEntry(const Build& b) {
  return "<key>CFBundleShortVersionString</key>\n\t<string>" + halhost::readBundleInfo(b.bundlePath).version +
         "</string>";
}

TEST_P(Box, MissingVersionOrIconIsAnUnspecifiedError) {
  struct Case {
    const char* name;
    std::string replacement;
    bool keepIcon;
  };
  for (const Case& k :
       {Case{"no version, no icon", "", false},
        Case{"version not a string", "<key>CFBundleShortVersionString</key>\n\t<integer>3</integer>", true}}) {
    SCOPED_TRACE(k.name);
    const BundleCopy copy(*GetParam(), versionEntry(*GetParam()), k.replacement, k.keepIcon);
    Driver d(copy.build());
    const Answer version = d.get(kBox, kAudioObjectPropertyFirmwareVersion, 8);
    EXPECT_EQ(version.status, kAudioHardwareUnspecifiedError);
    EXPECT_EQ(version.size, kUntouchedSize);
    EXPECT_TRUE(version.untouched());
    const Answer icon = d.get(3, kAudioDevicePropertyIcon, 8);
    if (k.keepIcon) {
      ASSERT_EQ(icon.status, 0);
      CFRelease(icon.as<CFTypeRef>());
    } else {
      EXPECT_EQ(icon.status, kAudioHardwareUnspecifiedError);
      EXPECT_EQ(icon.size, kUntouchedSize);
      EXPECT_TRUE(icon.untouched());
    }
  }
}

}  // namespace
}  // namespace veyra::umbra_test
