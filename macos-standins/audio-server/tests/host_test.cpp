// The host side of the plug-in interface on its own: storage that outlives
// the host, notices and configuration changes handled on the host's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host.hpp"
#include "test_support.hpp"

namespace veyra::halhost_test {
namespace {

using halhost::Host;

// Bundle identifier passed to every Host here; the store file is named after it, as
// ValuesSurviveANewHost checks with its ".plist" suffix.
constexpr const char* kIdentifier = "com.example.driver";

// A key string that lives until the end of the statement.
struct Key {
  // Owns one CFString created from UTF-8 text and releases it in the destructor, so passing
  // key("...") straight into a call keeps the string alive for exactly that call.
  explicit Key(const char* text) : ref(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8)) {}
  ~Key() { CFRelease(ref); }
  // Copying is deleted so two Keys can never release the same CFString.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Converts implicitly, so a Key can be passed wherever the host interface expects a CFStringRef.
  operator CFStringRef() const { return ref; }
  CFStringRef ref;
};
// Returning by value compiles despite the deleted copy constructor because C++17 elides the copy
// of a returned temporary.
Key key(const char* text) { return Key(text); }

// Reads one key through the host's CopyFromStorage slot and returns what it wrote, which the
// caller owns and must release when it is not null.
CFPropertyListRef copy(const Host& host, const char* name) {
  // A non-null marker: if the call returned 0 without writing, the marker would come back and fail
  // a null or equality check.
  CFPropertyListRef out = reinterpret_cast<CFPropertyListRef>(0x1);  // must be overwritten
  EXPECT_EQ(host.ref()->CopyFromStorage(host.ref(), key(name), &out), 0);
  return out;
}

// Covers both booleans, positive and negative integers, a real and a non-ASCII string with markup
// characters, so each type's round trip through the file is checked.
TEST(HostStorage, ValuesSurviveANewHost) {
  ScratchFolder dir;
  const SInt64 five = 5, minusThree = -3;
  const Float64 half = 2.5;
  CFNumberRef n5 = CFNumberCreate(nullptr, kCFNumberSInt64Type, &five);
  CFNumberRef n3 = CFNumberCreate(nullptr, kCFNumberSInt64Type, &minusThree);
  CFNumberRef real = CFNumberCreate(nullptr, kCFNumberFloat64Type, &half);
  CFStringRef text = CFStringCreateWithCString(nullptr, "Bo\xC3\xAEte <1> & \"2\"", kCFStringEncodingUTF8);
  const struct {
    const char* key;
    CFPropertyListRef value;
  } cases[] = {{"true", kCFBooleanTrue},
               {"false", kCFBooleanFalse},
               {"five", n5},
               {"minus three", n3},
               {"real", real},
               {"text", text}};
  {
    // This Host lives only inside the block, so it is destroyed before the second one is created
    // and the later reads can only come from the file.
    Host host(dir.path(), kIdentifier);
    for (const auto& c : cases) EXPECT_EQ(host.ref()->WriteToStorage(host.ref(), key(c.key), c.value), 0) << c.key;
  }
  Host again(dir.path(), kIdentifier);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CFPropertyListRef got = copy(again, c.key);
    ASSERT_NE(got, nullptr);
    // The type is checked apart from CFEqual, so an integer must come back as a number of the same
    // kind rather than some other type.
    EXPECT_EQ(CFGetTypeID(got), CFGetTypeID(c.value));
    EXPECT_TRUE(CFEqual(got, c.value));
    CFRelease(got);
  }
  // Only the objects this test created are released; the boolean constants were never created
  // here.
  for (CFTypeRef v : {CFTypeRef(n5), CFTypeRef(n3), CFTypeRef(real), CFTypeRef(text)}) CFRelease(v);
  // Written through a temporary file that is renamed: nothing else is left.
  size_t files = 0;
  // Counts every entry in the folder, so a leftover temporary file would make the count 2 and fail
  // the check below.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), std::string(kIdentifier) + ".plist");
  }
  EXPECT_EQ(files, 1u);
}

// The driver releases what it gets (Copy rule), constants included.
TEST(HostStorage, HandsOutItsOwnReference) {
  ScratchFolder dir;
  Host host(dir.path(), kIdentifier);
  ASSERT_EQ(host.ref()->WriteToStorage(host.ref(), key("box acquired"), kCFBooleanFalse), 0);
  const CFIndex before = CFGetRetainCount(kCFBooleanFalse);
  CFPropertyListRef got = copy(host, "box acquired");
  EXPECT_EQ(got, kCFBooleanFalse);
  EXPECT_EQ(CFGetRetainCount(kCFBooleanFalse), before + 1);
  CFRelease(got);
}

// Covers three ways a key can be absent: never written, held in a damaged file, and removed by
// writing null.
TEST(HostStorage, NothingStoredGivesNull) {
  ScratchFolder dir;
  Host host(dir.path(), kIdentifier);
  EXPECT_EQ(copy(host, "box acquired"), nullptr);

  // An unreadable store holds nothing, and the next write replaces it.
  writeFile(host.storagePath(), "<plist><dict><key>box acq");
  EXPECT_EQ(copy(host, "box acquired"), nullptr);
  ASSERT_EQ(host.ref()->WriteToStorage(host.ref(), key("box acquired"), kCFBooleanTrue), 0);
  CFPropertyListRef got = copy(host, "box acquired");
  EXPECT_EQ(got, kCFBooleanTrue);
  // Guarded because CFRelease must not be given null if the read failed.
  if (got) CFRelease(got);

  // Writing nothing under a key removes it.
  ASSERT_EQ(host.ref()->WriteToStorage(host.ref(), key("box acquired"), nullptr), 0);
  EXPECT_EQ(copy(host, "box acquired"), nullptr);
}

// A write the store cannot hold must be refused with kAudioHardwareIllegalOperationError and must
// not disturb the value already stored under the same key.
TEST(HostStorage, RefusesWhatItCannotKeep) {
  ScratchFolder dir;
  Host host(dir.path(), kIdentifier);
  ASSERT_EQ(host.ref()->WriteToStorage(host.ref(), key("flag"), kCFBooleanTrue), 0);
  // A UUID object is not a property-list type, so the store has no way to keep it.
  CFUUIDRef uuid = CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDBytes{});
  EXPECT_EQ(host.ref()->WriteToStorage(host.ref(), key("flag"), uuid), kAudioHardwareIllegalOperationError);
  CFRelease(uuid);
  CFPropertyListRef got = copy(host, "flag");
  EXPECT_EQ(got, kCFBooleanTrue);  // the earlier value stays
  if (got) CFRelease(got);
}

// Identifiers that are empty, climb out with "..", contain a slash or contain a space are all
// refused with StorageError before any file is touched.
TEST(HostStorage, FileNamesStayInTheFolder) {
  ScratchFolder dir;
  for (const char* id : {"", "..", "../escape", "a/b", "com.example driver"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(Host(dir.path(), id), halhost::StorageError);
  }
  // The nested folder is missing, so the constructor must create it with its parents.
  Host nested(dir / "state/hal-host", kIdentifier);  // made when missing
  EXPECT_TRUE(std::filesystem::is_directory(dir / "state/hal-host"));
  writeFile(dir / "file", "");
  // A storage path that names a regular file rather than a folder is refused.
  EXPECT_THROW(Host(dir / "file", kIdentifier), halhost::StorageError);
}

// Two notices of two and one addresses must reach the listener in the order sent, flattened into
// one selector list, and never on the calling thread.
TEST(HostNotices, ReachListenersInOrderOnTheHostThread) {
  ScratchFolder dir;
  Host host(dir.path(), kIdentifier);
  std::vector<UInt32> seen;
  // Atomic because the listener writes it on the host's thread while this thread reads it
  // afterwards.
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  host.addListener([&](const halhost::Notice& n) {
    if (std::this_thread::get_id() == caller) onCaller = true;
    for (const auto& a : n.addresses) seen.push_back(a.mSelector);
  });
  const AudioObjectPropertyAddress two[] = {{kAudioBoxPropertyAcquired, kAudioObjectPropertyScopeGlobal, 0},
                                            {kAudioBoxPropertyDeviceList, kAudioObjectPropertyScopeGlobal, 0}};
  const AudioObjectPropertyAddress one[] = {{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, 0}};
  // The second argument is the number of addresses in the array; the object IDs 2 and 1 come back
  // in notices()[0] and [1].
  EXPECT_EQ(host.ref()->PropertiesChanged(host.ref(), 2, 2, two), 0);
  EXPECT_EQ(host.ref()->PropertiesChanged(host.ref(), 1, 1, one), 0);
  // Notices are delivered asynchronously, so seen and onCaller may only be read after the host
  // thread has drained its queue.
  host.waitIdle();
  EXPECT_FALSE(onCaller);
  EXPECT_EQ(seen, (std::vector<UInt32>{kAudioBoxPropertyAcquired, kAudioBoxPropertyDeviceList,
                                       kAudioPlugInPropertyDeviceList}));
  ASSERT_EQ(host.notices().size(), 2u);
  EXPECT_EQ(host.notices()[0].object, 2u);
  EXPECT_EQ(host.notices()[1].object, 1u);
}

// A driver table with only the slot the host calls.
struct FakeDriver {
  static inline std::thread::id performedOn;
  static inline UInt64 action = 0;
  static inline AudioObjectID device = 0;
  static OSStatus perform(AudioServerPlugInDriverRef, AudioObjectID d, UInt64 a, void*) {
    performedOn = std::this_thread::get_id();
    device = d;
    action = a;
    // Returns an error on purpose, to show the host records the driver's status in
    // performedChanges rather than hiding it.
    return kAudioHardwareBadObjectError;
  }
};

TEST(HostConfigurationChange, PerformedOnTheHostThreadBetweenTheHooks) {
  ScratchFolder dir;
  AudioServerPlugInDriverInterface table{};
  table.PerformDeviceConfigurationChange = FakeDriver::perform;
  // attach takes the address of a pointer to the table, the shape of a driver reference.
  AudioServerPlugInDriverInterface* tablePtr = &table;
  Host host(dir.path(), kIdentifier);
  host.attach(&tablePtr);
  std::vector<std::string> hooks;
  // The hook reads FakeDriver::action: the before call must see 0 because perform has not run yet,
  // and the after call must see 1, which pins the order hook, perform, hook.
  host.setChangeHook([&](AudioObjectID d, bool before) {
    hooks.push_back((before ? "before " : "after ") + std::to_string(d) + " action " +
                    std::to_string(FakeDriver::action));
  });
  EXPECT_EQ(host.ref()->RequestDeviceConfigurationChange(host.ref(), 3, 1, nullptr), 0);
  host.waitIdle();
  EXPECT_NE(FakeDriver::performedOn, std::this_thread::get_id());
  EXPECT_EQ(FakeDriver::device, 3u);
  EXPECT_EQ(FakeDriver::action, 1u);
  EXPECT_EQ(hooks, (std::vector<std::string>{"before 3 action 0", "after 3 action 1"}));
  ASSERT_EQ(host.performedChanges().size(), 1u);
  EXPECT_EQ(host.performedChanges()[0].status, kAudioHardwareBadObjectError);
  // requestedOn records the thread that asked, here the test thread, while performedOn above shows
  // the work itself ran elsewhere.
  EXPECT_EQ(host.performedChanges()[0].requestedOn, std::this_thread::get_id());
}

// A driver table's two change slots, recording which was called and where.
struct Recorder {
  static inline std::vector<std::string> calls;
  static inline std::thread::id on;
  static OSStatus perform(AudioServerPlugInDriverRef, AudioObjectID d, UInt64, void*) {
    calls.push_back("perform " + std::to_string(d));
    on = std::this_thread::get_id();
    return 0;
  }
  static OSStatus abort(AudioServerPlugInDriverRef, AudioObjectID d, UInt64, void*) {
    calls.push_back("abort " + std::to_string(d));
    on = std::this_thread::get_id();
    return 0;
  }
};

// The server performs a request on a thread of its own or at once, on the
// thread that asked, or aborts it; a driver must cope with each.
TEST(HostConfigurationChange, PerformedOnItsThreadAtOnceOrAborted) {
  // Four cases cross the two perform modes with an abort count of 0 or 1; onCaller is the expected
  // answer to whether the driver ran on the test thread.
  const struct {
    const char* name;
    Host::PerformMode mode;
    unsigned aborts;
    const char* call;
    bool onCaller;  // performed on the thread that asked
  } cases[] = {
      {"own thread", Host::PerformMode::OwnThread, 0, "perform 3", false},
      {"at once", Host::PerformMode::Synchronous, 0, "perform 3", true},
      {"aborted", Host::PerformMode::OwnThread, 1, "abort 3", false},
      {"aborted at once", Host::PerformMode::Synchronous, 1, "abort 3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Storage, table and Host are rebuilt for each case so no mode or pending abort carries into
    // the next.
    ScratchFolder dir;
    AudioServerPlugInDriverInterface table{};
    table.PerformDeviceConfigurationChange = Recorder::perform;
    table.AbortDeviceConfigurationChange = Recorder::abort;
    AudioServerPlugInDriverInterface* tablePtr = &table;
    Host host(dir.path(), kIdentifier);
    host.attach(&tablePtr);
    host.setPerformMode(c.mode);
    // Sets how many upcoming requests the host aborts instead of performing; 1 makes this case's
    // single request call the abort slot.
    host.abortNextChanges(c.aborts);
    std::vector<std::string> hooks;
    host.setChangeHook(
        [&](AudioObjectID d, bool before) { hooks.push_back((before ? "before " : "after ") + std::to_string(d)); });
    // Cleared per case because the list is static and would otherwise keep the previous case's
    // call.
    Recorder::calls.clear();
    EXPECT_EQ(host.ref()->RequestDeviceConfigurationChange(host.ref(), 3, 1, nullptr), 0);
    host.waitIdle();
    EXPECT_EQ(Recorder::calls, std::vector<std::string>{c.call});
    EXPECT_EQ(Recorder::on == std::this_thread::get_id(), c.onCaller);
    // An aborted change leaves the device's IO alone.
    EXPECT_EQ(hooks, c.aborts ? std::vector<std::string>{} : (std::vector<std::string>{"before 3", "after 3"}));
    ASSERT_EQ(host.performedChanges().size(), 1u);
    EXPECT_EQ(host.performedChanges()[0].aborted, c.aborts > 0);
    EXPECT_EQ(host.performedChanges()[0].requestedOn, std::this_thread::get_id());
  }
}

// A notice for an object the driver does not publish reaches no listener
// and is kept as refused.
TEST(HostNotices, ANoticeForAnUnpublishedObjectIsRefused) {
  ScratchFolder dir;
  Host host(dir.path(), kIdentifier);
  // Only objects 1 and 3 count as published, so of the three notices sent below, the one for 99
  // must be refused.
  host.setObjectCheck([](AudioObjectID object) { return object == 1 || object == 3; });
  std::vector<AudioObjectID> heard;
  host.addListener([&](const halhost::Notice& n) { heard.push_back(n.object); });
  const AudioObjectPropertyAddress rate[] = {
      {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0}};
  // PropertiesChanged still returns 0 for the refused object; the refusal shows only in
  // refusedNotices and in the listener never hearing it.
  for (AudioObjectID object : {3u, 99u, 1u}) EXPECT_EQ(host.ref()->PropertiesChanged(host.ref(), object, 1, rate), 0);
  host.waitIdle();
  EXPECT_EQ(heard, (std::vector<AudioObjectID>{3, 1}));
  ASSERT_EQ(host.refusedNotices().size(), 1u);
  EXPECT_EQ(host.refusedNotices()[0].object, 99u);
  // The refused notice is absent from notices(), which holds only the two accepted ones.
  EXPECT_EQ(host.notices().size(), 2u);
}

}  // namespace
}  // namespace veyra::halhost_test
