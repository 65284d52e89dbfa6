// The driver's front door: the factory found through each bundle's
// Info.plist, interface negotiation, reference counting, initialisation from
// the host's storage, device management, and the driver reference check
// that every entry point makes first.

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "driver.hpp"

namespace veyra::umbra_test {
namespace {

// Each test below runs once per entry of kBuilds, so every build is checked on its own.
class Spine : public testing::TestWithParam<const Build*> {};

// buildName turns each Build into the suffix of the test instance's name.
INSTANTIATE_TEST_SUITE_P(Builds, Spine, testing::ValuesIn(kBuilds), buildName);

TEST_P(Spine, BundleCarriesIdentifierVersionFactoryAndIcon) {
  const halhost::BundleInfo info = halhost::readBundleInfo(GetParam()->bundlePath);
  EXPECT_EQ(info.identifier, GetParam()->bundleID);
  EXPECT_EQ(info.factoryName, "Umbra_Create");
  EXPECT_FALSE(info.version.empty());
  FILE* icon = std::fopen((std::string(GetParam()->bundlePath) + "/Contents/Resources/Veyra.icns").c_str(), "rb");
  ASSERT_NE(icon, nullptr);
  // Zero-initialised, so a short read still leaves four defined bytes to compare against the
  // "icns" magic.
  char magic[4] = {};
  EXPECT_EQ(std::fread(magic, 1, 4, icon), 4u);
  std::fclose(icon);
  EXPECT_EQ(std::string(magic, 4), "icns");
}

TEST_P(Spine, ExecutableExportsOnlyTheFactory) {
  const halhost::BundleInfo info = halhost::readBundleInfo(GetParam()->bundlePath);
  const std::string exe = info.path + "/Contents/MacOS/" + info.executable;
  // nm lists only the symbols the executable defines in its dynamic table; pclose is the deleter,
  // so the pipe closes on every exit from the test.
  std::unique_ptr<FILE, int (*)(FILE*)> nm(popen(("nm -D --defined-only '" + exe + "'").c_str(), "r"), pclose);
  ASSERT_TRUE(nm);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, nm.get())) {
    char type = 0;
    char name[400];
    // %*s skips the address column, %c takes the symbol type and %399s the name, bounded to fit
    // name; lines that yield fewer than two fields are ignored.
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2) exported.insert(name);
  }
  // The set must equal exactly one name, so any other defined export fails the test.
  EXPECT_EQ(exported, std::set<std::string>{"Umbra_Create"});
}

TEST_P(Spine, FactoryAnswersOnlyThePlugInType) {
  // The driver is built without its Initialize call; only the factory and the reference table are
  // needed here.
  Driver d(*GetParam(), {.initialize = false});
  auto factory = d.plugIn().factory();
  // Asking twice for the plug-in type gives the same pointer, which is the driver reference
  // itself: the factory hands out one object.
  void* first = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID), first);
  EXPECT_EQ(first, d.ref());
  // A type made afresh with the same bytes is the same type.
  CFUUIDRef sameType = CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID));
  // The factory compares types by their UUID bytes, not by CFUUIDRef pointer.
  EXPECT_EQ(factory(kCFAllocatorDefault, sameType), first);
  CFRelease(sameType);
  // Interface UUIDs are not plug-in types, so the factory answers them with null.
  EXPECT_EQ(factory(kCFAllocatorDefault, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(factory(kCFAllocatorDefault, IUnknownUUID), nullptr);
}

TEST_P(Spine, QueryInterfaceCountsAReferencePerAnsweredInterface) {
  Driver d(*GetParam(), {.initialize = false});
  auto& c = d.calls();
  // The loader's own negotiation holds one reference.
  EXPECT_EQ(c.AddRef(d.ref()), 2u);
  EXPECT_EQ(c.Release(d.ref()), 1u);

  // Each answered interface adds a reference: after the two queries the count is 3, and the AddRef
  // at 197 makes 4.
  for (CFUUIDRef iid : {IUnknownUUID, kAudioServerPlugInDriverInterfaceUUID}) {
    void* out = nullptr;
    EXPECT_EQ(c.QueryInterface(d.ref(), CFUUIDGetUUIDBytes(iid), &out), S_OK);
    EXPECT_EQ(out, d.ref());
  }
  EXPECT_EQ(c.AddRef(d.ref()), 4u);

  // The out pointer points at itself, so the test can see that a refused query leaves it
  // unchanged.
  void* untouched = &untouched;
  const CFUUIDBytes other = CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID);
  EXPECT_EQ(c.QueryInterface(d.ref(), other, &untouched), E_NOINTERFACE);
  EXPECT_EQ(untouched, &untouched);
  EXPECT_EQ(c.QueryInterface(d.ref(), CFUUIDGetUUIDBytes(IUnknownUUID), nullptr), kAudioHardwareIllegalOperationError);
  // Counting down from 4 ends at the loader's single reference.
  EXPECT_EQ(c.Release(d.ref()), 3u);  // neither failure counted
  EXPECT_EQ(c.Release(d.ref()), 2u);
  EXPECT_EQ(c.Release(d.ref()), 1u);
}

TEST_P(Spine, ReleaseStopsAtZeroAndTheDriverStaysUsable) {
  Driver d(*GetParam(), {.initialize = false});
  auto& c = d.calls();
  // The first Release takes the count from 1 to 0; the second stays at 0 instead of wrapping
  // round.
  EXPECT_EQ(c.Release(d.ref()), 0u);
  EXPECT_EQ(c.Release(d.ref()), 0u);
  void* out = nullptr;
  EXPECT_EQ(c.QueryInterface(d.ref(), CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &out), S_OK);
  EXPECT_EQ(out, d.ref());
  // Even at a count of zero the driver still answers queries and initialises.
  EXPECT_EQ(d.initialize(), 0);
}

TEST_P(Spine, EveryEntryPointRefusesAForeignDriverReference) {
  Driver d(*GetParam());
  auto& c = d.calls();
  AudioServerPlugInDriverInterface* otherTable = nullptr;
  // The reference points at a null table pointer rather than the driver's table; the reference
  // check runs first, so the object IDs passed below do not matter.
  AudioServerPlugInDriverRef bad = &otherTable;
  const AudioObjectPropertyAddress address{kAudioObjectPropertyName, kGlobal, 0};
  const AudioServerPlugInIOCycleInfo cycle{};
  UInt32 u32 = 0;
  Boolean flag = 0;
  Float64 f64 = 0;
  UInt64 u64 = 0;
  float buffer[16] = {};
  void* out = nullptr;
  AudioObjectID id = 0;
  const OSStatus obj = kAudioHardwareBadObjectError;

  EXPECT_EQ(c.QueryInterface(bad, CFUUIDGetUUIDBytes(IUnknownUUID), &out), obj);
  // Calls that return a count give 0, and HasProperty gives false, instead of an error status.
  EXPECT_EQ(c.AddRef(bad), 0u);
  EXPECT_EQ(c.Release(bad), 0u);
  EXPECT_EQ(c.Initialize(bad, d.host.ref()), obj);
  EXPECT_EQ(c.CreateDevice(bad, nullptr, nullptr, &id), obj);
  EXPECT_EQ(c.DestroyDevice(bad, 3), obj);
  EXPECT_EQ(c.AddDeviceClient(bad, 3, nullptr), obj);
  EXPECT_EQ(c.RemoveDeviceClient(bad, 3, nullptr), obj);
  EXPECT_EQ(c.PerformDeviceConfigurationChange(bad, 3, 1, nullptr), obj);
  EXPECT_EQ(c.AbortDeviceConfigurationChange(bad, 3, 1, nullptr), obj);
  EXPECT_FALSE(c.HasProperty(bad, 1, 0, &address));
  EXPECT_EQ(c.IsPropertySettable(bad, 1, 0, &address, &flag), obj);
  EXPECT_EQ(c.GetPropertyDataSize(bad, 1, 0, &address, 0, nullptr, &u32), obj);
  EXPECT_EQ(c.GetPropertyData(bad, 1, 0, &address, 0, nullptr, 4, &u32, buffer), obj);
  EXPECT_EQ(c.SetPropertyData(bad, 2, 0, &address, 0, nullptr, 4, buffer), obj);
  EXPECT_EQ(c.StartIO(bad, 3, 0), obj);
  EXPECT_EQ(c.StopIO(bad, 3, 0), obj);
  EXPECT_EQ(c.GetZeroTimeStamp(bad, 3, 0, &f64, &u64, &u64), obj);
  EXPECT_EQ(c.WillDoIOOperation(bad, 3, 0, kAudioServerPlugInIOOperationReadInput, &flag, &flag), obj);
  EXPECT_EQ(c.BeginIOOperation(bad, 3, 0, kAudioServerPlugInIOOperationReadInput, 8, &cycle), obj);
  EXPECT_EQ(c.DoIOOperation(bad, 3, 4, 0, kAudioServerPlugInIOOperationReadInput, 8, &cycle, buffer, nullptr), obj);
  EXPECT_EQ(c.EndIOOperation(bad, 3, 0, kAudioServerPlugInIOOperationReadInput, 8, &cycle), obj);
}

TEST_P(Spine, DevicesAreFixed) {
  Driver d(*GetParam());
  auto& c = d.calls();
  AudioObjectID id = 77;
  EXPECT_EQ(c.CreateDevice(d.ref(), nullptr, nullptr, &id), kAudioHardwareUnsupportedOperationError);
  // A refused CreateDevice leaves the output ID as it was.
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(c.DestroyDevice(d.ref(), 3), kAudioHardwareUnsupportedOperationError);

  const AudioServerPlugInClientInfo client{7, 1234, true, nullptr};
  struct Case {
    AudioObjectID object;
    OSStatus expected;
  };
  // Of the objects tried, only 3 and 12 accept clients; each of the others, including 0, is
  // refused as a bad object, for adding and removing alike.
  for (const Case& k : {Case{3, 0}, Case{12, 0}, Case{0, kAudioHardwareBadObjectError},
                        Case{1, kAudioHardwareBadObjectError}, Case{2, kAudioHardwareBadObjectError},
                        Case{4, kAudioHardwareBadObjectError}, Case{13, kAudioHardwareBadObjectError}}) {
    SCOPED_TRACE(k.object);
    EXPECT_EQ(c.AddDeviceClient(d.ref(), k.object, &client), k.expected);
    EXPECT_EQ(c.RemoveDeviceClient(d.ref(), k.object, &client), k.expected);
  }
}

// Initialisation reads the box's acquired state back from the storage and
// releases whatever value it got, of whatever kind.
TEST_P(Spine, InitialisationReadsStorageAndReleasesTheValue) {
  const SInt32 five = 5;
  const SInt32 zero = 0;
  struct Case {
    const char* name;
    CFPropertyListRef value;
  };
  CFNumberRef n5 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &five);
  CFNumberRef n0 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &zero);
  CFStringRef s = CFStringCreateWithCString(nullptr, "yes", kCFStringEncodingUTF8);
  // Taken after the three values are made, so the comparison at 316 shows only whether the
  // driver's runs leaked objects.
  const long liveBefore = standin_cf_live_objects();
  for (const Case& k : {Case{"nothing", nullptr}, Case{"true", kCFBooleanTrue}, Case{"false", kCFBooleanFalse},
                        Case{"number 5", n5}, Case{"number 0", n0}, Case{"string", s}}) {
    SCOPED_TRACE(k.name);
    // The baseline retain count; the nullptr case has no object to count.
    const CFIndex before = k.value ? CFGetRetainCount(k.value) : 0;
    {
      Driver d(*GetParam(), {.initialize = false});
      d.host.store("box acquired", k.value);
      ASSERT_EQ(d.initialize(), 0);
      // Every storage read made during initialisation must use the "box acquired" key.
      const auto reads = d.host.calls(HostCall::CopyFromStorage);
      ASSERT_GE(reads.size(), 1u);
      for (const auto& r : reads) EXPECT_EQ(r.key, "box acquired");
      // The host holds one reference of its own; the driver's copy is gone.
      if (k.value) {
        // While the Driver lives, the host's store keeps one reference; the copy the driver was
        // handed has already been released.
        EXPECT_EQ(CFGetRetainCount(k.value), before + 1);
      }
      // Initialisation only reads the storage; it must never write to it.
      EXPECT_TRUE(d.host.calls(HostCall::WriteToStorage).empty());
    }
    if (k.value) {
      // Once the Driver is gone, the host's reference is gone too, and the count is back at the
      // baseline.
      EXPECT_EQ(CFGetRetainCount(k.value), before);
    }
  }
  EXPECT_EQ(standin_cf_live_objects(), liveBefore);
  // The test's own values are released only after the leak check, matching the point where
  // liveBefore was taken.
  CFRelease(n5);
  CFRelease(n0);
  CFRelease(s);
}

}  // namespace
}  // namespace veyra::umbra_test
