// Property queries of every object, asked the way the audio server asks:
// the order of the argument checks, the routing by object ID, the answer
// rules (fixed sizes, lists that deliver what fits), every value, and who
// owns the strings and URLs that the answers hand out.

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "driver.hpp"

namespace veyra::umbra_test {
namespace {

// Each test gets its own Driver, built from the Build the suite is instantiated with. IO starts,
// control writes and box changes made in one test are therefore gone in the next.
class Properties : public testing::TestWithParam<const Build*> {
 protected:
  // Built from GetParam(), so every test below runs once for each entry of kBuilds.
  Driver d{*GetParam()};
};

// Runs each TEST_P once per build in kBuilds, with test names from buildName.
INSTANTIATE_TEST_SUITE_P(Builds, Properties, testing::ValuesIn(kBuilds), buildName);

constexpr UInt32 kPlayThrough = kAudioObjectPropertyScopePlayThrough;

// Scopes are four-character codes, so the trace shows them as their text.
std::string scopeName(UInt32 scope) { return fourccText(scope); }

// ---------------------------------------------------------------------------
// Argument checks and routing
// ---------------------------------------------------------------------------

TEST_P(Properties, MissingPointersAreRefusedBeforeTheObjectIsLookedAt) {
  // Objects 1 and 3 exist; 0 and 13 lie outside the tree, as the next test shows. All four must
  // answer kAudioHardwareIllegalOperationError and not kAudioHardwareBadObjectError. That proves
  // the pointer checks come before the object lookup.
  const auto& c = d.calls();
  const AudioObjectPropertyAddress address{kAudioObjectPropertyClass, kGlobal, 0};
  // 7 is not a valid Boolean answer, so any write to the flag shows up at the end of the loop.
  Boolean flag = 7;
  // The sentinel size shows whether a refused call wrote the out-size anyway.
  UInt32 size = kUntouchedSize;
  UInt8 buffer[8] = {};
  const OSStatus nope = kAudioHardwareIllegalOperationError;
  // Each call passes exactly one null pointer (the address, the flag, the size or the buffer), so
  // every pointer is checked on its own.
  for (AudioObjectID object : {1u, 3u, 0u, 13u}) {
    SCOPED_TRACE(object);
    // HasProperty returns a Boolean, not a status, so a null address can only answer false here.
    EXPECT_FALSE(c.HasProperty(d.ref(), object, 0, nullptr));
    EXPECT_EQ(c.IsPropertySettable(d.ref(), object, 0, nullptr, &flag), nope);
    EXPECT_EQ(c.IsPropertySettable(d.ref(), object, 0, &address, nullptr), nope);
    EXPECT_EQ(c.GetPropertyDataSize(d.ref(), object, 0, nullptr, 0, nullptr, &size), nope);
    EXPECT_EQ(c.GetPropertyDataSize(d.ref(), object, 0, &address, 0, nullptr, nullptr), nope);
    EXPECT_EQ(c.GetPropertyData(d.ref(), object, 0, nullptr, 0, nullptr, 8, &size, buffer), nope);
    EXPECT_EQ(c.GetPropertyData(d.ref(), object, 0, &address, 0, nullptr, 8, nullptr, buffer), nope);
    EXPECT_EQ(c.GetPropertyData(d.ref(), object, 0, &address, 0, nullptr, 8, &size, nullptr), nope);
    // A refusal writes nothing: the flag keeps 7 and the size keeps its sentinel for every object.
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(size, kUntouchedSize);
  }
}

TEST_P(Properties, ObjectsOutsideTheTreeAreBadObjects) {
  // The tree holds IDs 1 to 12. 0, 13, 14 and the largest UInt32 are all unknown.
  for (AudioObjectID object : {0u, 13u, 14u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(object);
    // "zzzz" belongs to no object, yet it still gets kAudioHardwareBadObjectError. The object is
    // checked before the selector.
    for (UInt32 selector : {fourcc("clas"), fourcc("lnam"), fourcc("zzzz")}) {
      SCOPED_TRACE(fourccText(selector));
      EXPECT_FALSE(d.has(object, selector));
      Boolean flag = 7;
      EXPECT_EQ(d.settable(object, selector, &flag), kAudioHardwareBadObjectError);
      EXPECT_EQ(flag, 7);
      UInt32 size = kUntouchedSize;
      EXPECT_EQ(d.size(object, selector, &size), kAudioHardwareBadObjectError);
      EXPECT_EQ(size, kUntouchedSize);
      // 64 bytes of room, so a bad-object refusal cannot be blamed on the buffer size.
      const Answer a = d.get(object, selector, 64);
      EXPECT_EQ(a.status, kAudioHardwareBadObjectError);
      // The out-size keeps its sentinel, so nothing was reported as delivered.
      EXPECT_EQ(a.size, kUntouchedSize);
      EXPECT_TRUE(a.untouched());
    }
  }
}

// Each object has exactly the selectors of its table: every query admits
// them, and every query refuses every other selector that some object has.
TEST_P(Properties, EveryObjectHasExactlyItsOwnProperties) {
  // The union of the catalogue's selectors, so each object is also tried with selectors that
  // belong only to other objects.
  const std::vector<UInt32> all = allSelectors();
  // Walks the whole tree, IDs 1 to 12.
  for (AudioObjectID object = 1; object <= 12; ++object) {
    SCOPED_TRACE("object " + std::to_string(object));
    const auto& own = catalogueOf(object);
    for (UInt32 selector : all) {
      SCOPED_TRACE(fourccText(selector));
      // Finds the catalogue entry for this selector on this object, if it has one.
      const auto it =
          std::find_if(own.begin(), own.end(), [&](const CatalogueEntry& e) { return e.selector == selector; });
      // Sentinels again, so an unknown property is seen to write neither the flag nor the size.
      Boolean settable = 7;
      UInt32 size = kUntouchedSize;
      if (it != own.end()) {
        // Asked in the output scope, because six device properties exist only for input and output
        // (see SixDevicePropertiesExistOnlyForInputAndOutput).
        EXPECT_TRUE(d.has(object, selector, kOutput)) << kWherePropertiesAreListed;
        EXPECT_EQ(d.settable(object, selector, &settable), 0);
        // The settable answer must match the catalogue's flag for this object and selector.
        EXPECT_EQ(settable, it->settable);
        EXPECT_EQ(d.size(object, selector, &size), 0);
      } else {
        EXPECT_FALSE(d.has(object, selector, kOutput)) << kWherePropertiesAreListed;
        // An unknown selector on a known object is kAudioHardwareUnknownPropertyError, not
        // kAudioHardwareBadObjectError.
        EXPECT_EQ(d.settable(object, selector, &settable), kAudioHardwareUnknownPropertyError);
        EXPECT_EQ(settable, 7);
        EXPECT_EQ(d.size(object, selector, &size), kAudioHardwareUnknownPropertyError);
        EXPECT_EQ(size, kUntouchedSize);
        const Answer a = d.get(object, selector, 64);
        EXPECT_EQ(a.status, kAudioHardwareUnknownPropertyError);
        EXPECT_EQ(a.size, kUntouchedSize);
        EXPECT_TRUE(a.untouched());
      }
    }
    // A selector that no object has is refused too, even outside the catalogue's union.
    EXPECT_FALSE(d.has(object, fourcc("zzzz")));
  }
}

// What the server relies on: a size it was told is accepted, and the answer
// never reports more bytes than it was given room for. Asked in every scope.
TEST_P(Properties, TheAnsweredSizeIsAcceptedInEveryScope) {
  for (AudioObjectID object = 1; object <= 12; ++object) {
    for (const CatalogueEntry& e : catalogueOf(object)) {
      // Every entry is asked in all four scopes, including the ones the property does not use.
      for (UInt32 scope : {kGlobal, kInput, kOutput, kPlayThrough}) {
        SCOPED_TRACE("object " + std::to_string(object) + " " + fourccText(e.selector) + " " + scopeName(scope));
        // The same qualifier goes to both the size query and the data query, so both describe one
        // answer.
        const Qualifier q(d.build, e.selector);
        UInt32 size = 0;
        // The size query must succeed in every scope before its result is used as the room.
        ASSERT_EQ(d.size(object, e.selector, &size, scope, q.data(), q.size()), 0);
        const Answer a = d.get(object, e.selector, size, scope, q.data(), q.size());
        EXPECT_EQ(a.status, 0);
        // The answer may be smaller than announced, but never larger than the room it was given.
        EXPECT_LE(a.size, size);
        // Drops whatever reference the answer handed to the caller, following the entry's rule, so
        // this loop adds no live objects.
        releaseAnswer(e, a);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Fixed-size values
// ---------------------------------------------------------------------------

struct NumberCase {
  AudioObjectID object;
  const char* selector;
  UInt32 value;
  // Global unless a case names another scope; only the scoped device properties ("dflt", "sflt",
  // "ltnc", "saft") set one.
  UInt32 scope = kGlobal;
};

// The number-valued properties after load, on every object. Each must refuse
// a buffer one byte short without writing anything and accept a larger one.
TEST_P(Properties, NumbersAfterLoad) {
  // One row per object and selector, with the 32-bit value expected right after load. Objects 3
  // and 12 differ in "hidn" (0 against 1), while both report a "ring" of 16384.
  const NumberCase cases[] = {
      {1, "bcls", kAudioObjectClassID},
      {1, "clas", kAudioPlugInClassID},
      {1, "stdv", kAudioObjectUnknown},
      {2, "bcls", kAudioObjectClassID},
      {2, "clas", kAudioBoxClassID},
      {2, "stdv", 1},
      {2, "iden", 0},
      {2, "tran", kAudioDeviceTransportTypeVirtual},
      {2, "bhau", 1},
      {2, "bhvi", 0},
      {2, "bhmi", 0},
      {2, "bpro", 0},
      {2, "bxon", 1},
      {2, "bxof", 0},
      {3, "bcls", kAudioObjectClassID},
      {3, "clas", kAudioDeviceClassID},
      {3, "stdv", 1},
      {3, "tran", kAudioDeviceTransportTypeVirtual},
      {3, "clkd", 0},
      {3, "livn", 1},
      {3, "goin", 0},
      {3, "dflt", 1, kOutput},
      {3, "sflt", 1, kOutput},
      {3, "ltnc", 0, kInput},
      {3, "saft", 0, kInput},
      {3, "hidn", 0},
      {3, "ring", 16384},
      {12, "clas", kAudioDeviceClassID},
      {12, "stdv", 1},
      {12, "goin", 0},
      {12, "hidn", 1},
      {12, "ring", 16384},
      {4, "bcls", kAudioObjectClassID},
      {4, "clas", kAudioStreamClassID},
      {4, "stdv", 3},
      {4, "sact", 1},
      {4, "sdir", 1},
      {4, "term", kAudioStreamTerminalTypeMicrophone},
      {4, "schn", 1},
      {4, "ltnc", 0},
      {7, "stdv", 3},
      {7, "sact", 1},
      {7, "sdir", 0},
      {7, "term", kAudioStreamTerminalTypeSpeaker},
      {7, "schn", 1},
      {5, "bcls", kAudioLevelControlClassID},
      {5, "clas", kAudioVolumeControlClassID},
      {5, "stdv", 3},
      {5, "cscp", kAudioObjectPropertyScopeInput},
      {5, "celm", 0},
      {8, "clas", kAudioVolumeControlClassID},
      {8, "stdv", 3},  // also when reached through the mirror device
      {8, "cscp", kAudioObjectPropertyScopeOutput},
      {6, "bcls", kAudioBooleanControlClassID},
      {6, "clas", kAudioMuteControlClassID},
      {6, "cscp", kAudioObjectPropertyScopeInput},
      {6, "celm", 0},
      {6, "bcvl", 0},
      {9, "cscp", kAudioObjectPropertyScopeOutput},
      {9, "bcvl", 0},
      {10, "bcls", kAudioStereoPanControlClassID},
      {10, "clas", kAudioStereoPanControlClassID},
      {10, "stdv", 3},
      {10, "cscp", kAudioObjectPropertyScopeOutput},
      {10, "celm", 0},
      {11, "bcls", kAudioSelectorControlClassID},
      {11, "clas", kAudioClockSourceControlClassID},
      {11, "stdv", 3},
      {11, "cscp", kAudioObjectPropertyScopeGlobal},
      {11, "celm", 0},
      {11, "scci", 0},
  };
  for (const NumberCase& k : cases) {
    // The table holds four-character text; fourcc turns it into the selector code.
    const UInt32 selector = fourcc(k.selector);
    SCOPED_TRACE("object " + std::to_string(k.object) + " " + fourccText(selector));
    UInt32 size = 0;
    EXPECT_EQ(d.size(k.object, selector, &size, k.scope), 0);
    // Every value in the table is four bytes wide.
    EXPECT_EQ(size, 4u);

    // Exactly four bytes of room: accepted, four bytes delivered.
    const Answer exact = d.get(k.object, selector, 4, k.scope);
    EXPECT_EQ(exact.status, 0);
    EXPECT_EQ(exact.size, 4u);
    EXPECT_EQ(exact.as<UInt32>(), k.value);

    // 12 bytes of room still deliver 4. Byte 4 keeping kUntouchedByte shows that nothing is
    // written past the value.
    const Answer larger = d.get(k.object, selector, 12, k.scope);
    EXPECT_EQ(larger.status, 0);
    EXPECT_EQ(larger.size, 4u);
    EXPECT_EQ(larger.as<UInt32>(), k.value);
    EXPECT_EQ(larger.bytes[4], kUntouchedByte);

    // 3 bytes, one short of the value, is refused with kAudioHardwareBadPropertySizeError. The
    // size stays unwritten and the buffer keeps its fill.
    const Answer shorter = d.get(k.object, selector, 3, k.scope);
    EXPECT_EQ(shorter.status, kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(shorter.size, kUntouchedSize);
    EXPECT_TRUE(shorter.untouched());
  }
}

TEST_P(Properties, FloatingPointValuesAfterLoad) {
  // Both devices report the same nominal rate of 48000 after load.
  EXPECT_EQ(d.value<Float64>(3, fourcc("nsrt")), 48000.0);
  EXPECT_EQ(d.value<Float64>(12, fourcc("nsrt")), 48000.0);
  // Both volume controls, 5 and 8, start at full scalar (1.0), which is 0 dB on a range of -64 to
  // 0 dB.
  for (AudioObjectID volume : {5u, 8u}) {
    SCOPED_TRACE(volume);
    EXPECT_EQ(d.value<Float32>(volume, fourcc("lcsv")), 1.0f);
    EXPECT_EQ(d.value<Float32>(volume, fourcc("lcdv")), 0.0f);
    const auto range = d.value<AudioValueRange>(volume, fourcc("lcdr"));
    EXPECT_EQ(range.mMinimum, -64.0);
    EXPECT_EQ(range.mMaximum, 0.0);
  }
  // The pan-type control, object 10, starts at its middle value, 0.5.
  EXPECT_EQ(d.value<Float32>(10, fourcc("spcv")), 0.5f);

  // Wider values refuse a buffer one byte short.
  struct Case {
    AudioObjectID object;
    const char* selector;
    // The size that GetPropertyDataSize must announce; the data query is then given one byte less.
    UInt32 size;
  };
  // Sizes follow the types: 8 for a Float64, 4 for a Float32, 16 for an AudioValueRange of two
  // Float64, 8 for two UInt32 channels and 40 for an AudioStreamBasicDescription. "lnam", "icon"
  // and "rsrc" answer with an 8-byte reference. The 52 of "srnd" is 12 bytes of header plus two
  // 20-byte channel descriptions.
  for (const Case& k : {Case{3, "nsrt", 8}, Case{5, "lcsv", 4}, Case{8, "lcdv", 4}, Case{5, "lcdr", 16},
                        Case{10, "spcv", 4}, Case{3, "dch2", 8}, Case{3, "srnd", 52}, Case{4, "sfmt", 40},
                        Case{7, "pft ", 40}, Case{2, "lnam", 8}, Case{3, "icon", 8}, Case{1, "rsrc", 8}}) {
    const UInt32 selector = fourcc(k.selector);
    SCOPED_TRACE("object " + std::to_string(k.object) + " " + fourccText(selector));
    UInt32 size = 0;
    // Asked in the output scope, because "dch2" and "srnd" exist only for input and output.
    EXPECT_EQ(d.size(k.object, selector, &size, kOutput), 0);
    EXPECT_EQ(size, k.size);
    // k.size - 1 bytes of room: one short, so refused without a write.
    const Answer a = d.get(k.object, selector, k.size - 1, kOutput);
    EXPECT_EQ(a.status, kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(a.size, kUntouchedSize);
    EXPECT_TRUE(a.untouched());
  }
  // The decibel range refuses half of itself too.
  EXPECT_EQ(d.get(5, fourcc("lcdr"), 8).status, kAudioHardwareBadPropertySizeError);
}

// ---------------------------------------------------------------------------
// Device properties
// ---------------------------------------------------------------------------

// Six device properties are admitted by HasProperty only for the input and
// output scopes; the other queries answer them in any scope.
TEST_P(Properties, SixDevicePropertiesExistOnlyForInputAndOutput) {
  // The six selectors that HasProperty admits only in the input and output scopes.
  const char* const scoped[] = {"dflt", "sflt", "ltnc", "saft", "dch2", "srnd"};
  for (AudioObjectID device : {3u, 12u}) {
    for (const CatalogueEntry& e : catalogueOf(device)) {
      // Tells whether this catalogue entry is one of the six.
      const bool isScoped =
          std::any_of(std::begin(scoped), std::end(scoped), [&](const char* s) { return fourcc(s) == e.selector; });
      for (UInt32 scope : {kGlobal, kInput, kOutput, kPlayThrough}) {
        SCOPED_TRACE("device " + std::to_string(device) + " " + fourccText(e.selector) + " " + scopeName(scope));
        // Unscoped entries are there in every scope. Scoped ones are there only in kInput and
        // kOutput, not in global or play-through.
        EXPECT_EQ(d.has(device, e.selector, scope), !isScoped || scope == kInput || scope == kOutput);
      }
    }
  }
  // Latency asked in the global scope: not "there", yet answered.
  EXPECT_FALSE(d.has(3, fourcc("ltnc"), kGlobal));
  // GetPropertyData does not apply HasProperty's scope rule: the global latency is answered, with
  // 0.
  const Answer latency = d.get(3, fourcc("ltnc"), 4, kGlobal);
  EXPECT_EQ(latency.status, 0);
  EXPECT_EQ(latency.as<UInt32>(), 0u);
}

// Each device reports its own IO: the two share the ring and the clock but
// count their starts apart.
TEST_P(Properties, EachDeviceReportsOnlyItsOwnIOAsRunning) {
  const auto& c = d.calls();
  struct Step {
    const char* name;
    // The signature shared by StartIO and StopIO, so each step of the table picks either call.
    OSStatus (*call)(AudioServerPlugInDriverRef, AudioObjectID, UInt32);
    AudioObjectID device;
    UInt32 deviceRunning;
    UInt32 mirrorRunning;
  };
  // Trace: the mirror's start marks only 12 running. Device 3 started twice counts two starts, so
  // its first stop leaves it running and only the second stop brings it to 0. Stopping 12 never
  // touches 3's flag.
  const Step steps[] = {
      {"mirror starts", c.StartIO, 12, 0, 1},      {"device starts", c.StartIO, 3, 1, 1},
      {"device starts again", c.StartIO, 3, 1, 1}, {"mirror stops", c.StopIO, 12, 1, 0},
      {"device stops once", c.StopIO, 3, 1, 0},    {"device stops again", c.StopIO, 3, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Each step must succeed before the two running flags are read.
    ASSERT_EQ(s.call(d.ref(), s.device, 0), 0);
    EXPECT_EQ(d.value<UInt32>(3, kAudioDevicePropertyDeviceIsRunning), s.deviceRunning);
    EXPECT_EQ(d.value<UInt32>(12, kAudioDevicePropertyDeviceIsRunning), s.mirrorRunning);
  }
}

TEST_P(Properties, PreferredStereoChannelsAndLayout) {
  for (AudioObjectID device : {3u, 12u}) {
    SCOPED_TRACE(device);
    // The preferred stereo pair is channels 1 and 2, on both devices.
    const Answer channels = d.get(device, fourcc("dch2"), 8, kOutput);
    ASSERT_EQ(channels.status, 0);
    EXPECT_EQ(channels.size, 8u);
    EXPECT_EQ(channels.as<UInt32>(0), 1u);
    EXPECT_EQ(channels.as<UInt32>(1), 2u);

    // 64 bytes of room for a 52-byte layout, so the check at byte 52 can see an overrun.
    const Answer layout = d.get(device, fourcc("srnd"), 64, kOutput);
    ASSERT_EQ(layout.status, 0);
    // 3 header words plus 2 records of 5 words, each 4 bytes: 12 + 40 = 52.
    EXPECT_EQ(layout.size, 52u);
    EXPECT_EQ(layout.as<UInt32>(0), UInt32{kAudioChannelLayoutTag_UseChannelDescriptions});
    EXPECT_EQ(layout.as<UInt32>(1), 0u);  // bitmap
    EXPECT_EQ(layout.as<UInt32>(2), 2u);  // descriptions
    // Two records of label, flags and three coordinates.
    const UInt32 expected[] = {kAudioChannelLabel_Left, 0, 0, 0, 0, kAudioChannelLabel_Right, 0, 0, 0, 0};
    // Words 3 to 12 hold the two channel records, left then right, with zero flags and zero
    // coordinates.
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(layout.as<UInt32>(3 + i), expected[i]) << i;
    // Nothing is written past the layout's 52 bytes.
    EXPECT_EQ(layout.bytes[52], kUntouchedByte);
  }
}

TEST_P(Properties, AvailableNominalRatesDeliverWhatFits) {
  // The 13 rates in the order the list delivers them. Each one is answered as an AudioValueRange
  // whose minimum equals its maximum.
  const Float64 rates[] = {8000,   16000,  24000,  44100,  48000,  88200, 96000,
                           176400, 192000, 352800, 384000, 705600, 768000};
  UInt32 size = 0;
  EXPECT_EQ(d.size(3, fourcc("nsr#"), &size), 0);
  // 13 ranges of 16 bytes each: 208.
  EXPECT_EQ(size, 208u);
  struct Case {
    UInt32 room;
    UInt32 delivered;
  };
  for (const Case& k :
       {Case{208, 13}, Case{300, 13}, Case{207, 12}, Case{32, 2}, Case{16, 1}, Case{15, 0}, Case{0, 0}}) {
    SCOPED_TRACE(k.room);
    // The size was asked of device 3 and the list is read from device 12; both announce and
    // deliver the same rates.
    const Answer a = d.get(12, fourcc("nsr#"), k.room);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.size, 16 * k.delivered);
    for (UInt32 i = 0; i < k.delivered; ++i) {
      const auto r = a.as<AudioValueRange>(i);
      EXPECT_EQ(r.mMinimum, rates[i]);
      EXPECT_EQ(r.mMaximum, rates[i]);
    }
    // The bytes between the last whole entry and the end of the room stay untouched.
    for (UInt32 i = 16 * k.delivered; i < k.room; ++i) EXPECT_EQ(a.bytes[i], kUntouchedByte) << i;
  }
}

// ---------------------------------------------------------------------------
// Lists of objects
// ---------------------------------------------------------------------------

struct ListCase {
  AudioObjectID object;
  const char* selector;
  UInt32 scope;
  // The full length of the list in this scope, independent of the room.
  UInt32 size;  // answered by GetPropertyDataSize
  // Bytes offered to the data query. An answer holds room / 4 IDs at most, cut from the front of
  // the list: room 7 delivers one ID.
  UInt32 room;
  // The IDs expected, in order. Its size times 4 is the answered byte count.
  std::vector<UInt32> delivered;
};

TEST_P(Properties, ListsDeliverTheEntriesThatFitInOrder) {
  // Device 3 owns 4 to 11 and device 12 owns 4 to 9. Input scope narrows to 4, 5, 6; output
  // narrows to 7 onward; play-through is always empty. An empty list with room is still status 0.
  // "akin" names the device itself, and "scai" lists the clock source's items 0 and 1.
  const ListCase cases[] = {
      {1, "ownd", kGlobal, 8, 8, {2, 3}},
      {1, "ownd", kGlobal, 8, 4, {2}},
      {1, "ownd", kGlobal, 8, 7, {2}},
      {1, "ownd", kGlobal, 8, 3, {}},
      {1, "ownd", kGlobal, 8, 40, {2, 3}},
      {1, "box#", kGlobal, 4, 8, {2}},
      {1, "box#", kGlobal, 4, 0, {}},
      {1, "dev#", kGlobal, 8, 8, {3, 12}},
      {1, "dev#", kGlobal, 8, 5, {3}},
      {2, "ownd", kGlobal, 0, 16, {}},
      {2, "bdv#", kGlobal, 8, 16, {3, 12}},
      {2, "bdv#", kGlobal, 8, 7, {3}},
      {3, "ownd", kGlobal, 32, 32, {4, 5, 6, 7, 8, 9, 10, 11}},
      {3, "ownd", kGlobal, 32, 12, {4, 5, 6}},
      {3, "ownd", kInput, 12, 64, {4, 5, 6}},
      {3, "ownd", kOutput, 16, 64, {7, 8, 9, 10}},
      {3, "ownd", kPlayThrough, 0, 64, {}},
      {12, "ownd", kGlobal, 24, 64, {4, 5, 6, 7, 8, 9}},
      {12, "ownd", kInput, 12, 64, {4, 5, 6}},
      {12, "ownd", kOutput, 12, 64, {7, 8, 9}},
      {12, "ownd", kPlayThrough, 0, 64, {}},
      // The pitch adjust control is owned but not listed as a control.
      {3, "ctrl", kGlobal, 20, 24, {5, 6, 8, 9, 11}},
      {3, "ctrl", kGlobal, 20, 8, {5, 6}},
      {3, "ctrl", kInput, 8, 64, {5, 6}},
      {3, "ctrl", kOutput, 8, 64, {8, 9}},
      {3, "ctrl", kPlayThrough, 0, 64, {}},
      {12, "ctrl", kGlobal, 16, 64, {5, 6, 8, 9}},
      {12, "ctrl", kInput, 8, 64, {5, 6}},
      {12, "ctrl", kOutput, 8, 64, {8, 9}},
      {3, "stm#", kGlobal, 8, 64, {4, 7}},
      {3, "stm#", kGlobal, 8, 4, {4}},
      {3, "stm#", kInput, 4, 64, {4}},
      {3, "stm#", kOutput, 4, 64, {7}},
      {12, "stm#", kGlobal, 8, 64, {4, 7}},
      {12, "stm#", kPlayThrough, 0, 64, {}},
      {3, "akin", kGlobal, 4, 8, {3}},
      {12, "akin", kGlobal, 4, 8, {12}},
      {12, "akin", kGlobal, 4, 3, {}},
      {4, "ownd", kGlobal, 0, 16, {}},
      {7, "ownd", kGlobal, 0, 16, {}},
      {5, "ownd", kGlobal, 0, 16, {}},
      {9, "ownd", kGlobal, 0, 16, {}},
      {10, "ownd", kGlobal, 0, 16, {}},
      {11, "ownd", kGlobal, 0, 16, {}},
      {11, "scai", kGlobal, 8, 8, {0, 1}},
      {11, "scai", kGlobal, 8, 4, {0}},
      {11, "scai", kGlobal, 8, 3, {}},
  };
  for (const ListCase& k : cases) {
    const UInt32 selector = fourcc(k.selector);
    SCOPED_TRACE("object " + std::to_string(k.object) + " " + fourccText(selector) + " " + scopeName(k.scope) +
                 " room " + std::to_string(k.room));
    UInt32 size = kUntouchedSize;
    EXPECT_EQ(d.size(k.object, selector, &size, k.scope), 0);
    // The announced size is checked before the list is read.
    EXPECT_EQ(size, k.size);
    const Answer a = d.get(k.object, selector, k.room, k.scope);
    ASSERT_EQ(a.status, 0);
    // ASSERT stops here, because the element checks below index by the delivered count.
    ASSERT_EQ(a.size, 4 * k.delivered.size());
    for (size_t i = 0; i < k.delivered.size(); ++i) EXPECT_EQ(a.as<UInt32>(i), k.delivered[i]) << i;
    // The rest of the room keeps its fill, so entries that did not fit are not partly written.
    for (size_t i = a.size; i < k.room; ++i) EXPECT_EQ(a.bytes[i], kUntouchedByte) << i;
  }
}

// The server sizes its buffer by the size query, then reads the list: the
// two agree for every list in every state the lists depend on.
TEST_P(Properties, EveryListIsAnnouncedAtTheSizeItIsDelivered) {
  // Runs the size query and then reads with 64 spare bytes, so extra room cannot change the
  // result. Delivered and announced sizes must agree for every list each object has, in the three
  // scopes.
  const auto expectSizesMatch = [&](const char* state) {
    for (AudioObjectID object = 1; object <= 12; ++object) {
      for (const char* selector : {"ownd", "ctrl", "stm#", "dev#", "bdv#", "box#"}) {
        // Only selectors the object has are asked; an absent list would be an error, not a size.
        if (!d.has(object, fourcc(selector))) continue;
        for (UInt32 scope : {kGlobal, kInput, kOutput}) {
          SCOPED_TRACE(std::string(state) + ": object " + std::to_string(object) + " " + selector + " " +
                       scopeName(scope));
          UInt32 size = kUntouchedSize;
          ASSERT_EQ(d.size(object, fourcc(selector), &size, scope), 0);
          const Answer a = d.get(object, fourcc(selector), size + 64, scope);
          ASSERT_EQ(a.status, 0);
          EXPECT_EQ(a.size, size);
        }
      }
    }
  };
  expectSizesMatch("at load");
  // The driver's configuration change requests are carried out right away through
  // PerformDeviceConfigurationChange, so the changes the sets below cause really reach the lists.
  d.host.onConfigurationChangeRequest([&](AudioObjectID device, UInt64 action) {
    d.calls().PerformDeviceConfigurationChange(d.ref(), device, action, nullptr);
  });
  // Selects item 1 of the clock source (object 11). The next state label holds that this lists the
  // pitch adjust control.
  ASSERT_EQ(d.setValue(11, kAudioSelectorControlPropertyCurrentItem, UInt32{1}), 0);
  // Waits until the queued dispatch work has run, so the lists are read after the change and not
  // during it.
  standin_dispatch_wait_idle();
  expectSizesMatch("pitch adjust listed");
  // Clears the box's acquired property. The lists are checked again in the released state.
  ASSERT_EQ(d.setValue(2, kAudioBoxPropertyAcquired, UInt32{0}), 0);
  standin_dispatch_wait_idle();
  expectSizesMatch("box released");
}

// The owned-objects query takes class IDs as its qualifier and then lists
// only the objects of those classes or of classes derived from them.
TEST_P(Properties, OwnedObjectsFilterByTheClassesInTheQualifier) {
  struct Case {
    AudioObjectID object;
    UInt32 scope;
    std::vector<const char*> classes;
    std::vector<UInt32> listed;
  };
  // An empty qualifier lists everything owned. A class ID also matches objects of derived classes:
  // "aobj" matches all of them, "levl" both volumes, "togl" both mutes. Scope filters on top, so 3
  // in input with "actl" gives only 5 and 6. Several IDs are joined by union: "vlme" plus "mute"
  // gives 5, 6, 8, 9.
  const Case cases[] = {
      {1, kGlobal, {}, {2, 3}},
      {1, kGlobal, {"adev"}, {3}},
      {1, kGlobal, {"abox"}, {2}},
      {1, kGlobal, {"aobj"}, {2, 3}},
      {1, kGlobal, {"astr"}, {}},
      {3, kGlobal, {"astr"}, {4, 7}},
      {3, kGlobal, {"actl"}, {5, 6, 8, 9, 10, 11}},
      {3, kGlobal, {"levl"}, {5, 8}},
      {3, kGlobal, {"vlme", "mute"}, {5, 6, 8, 9}},
      {3, kGlobal, {"togl"}, {6, 9}},
      {3, kGlobal, {"slct"}, {11}},
      {3, kGlobal, {"clck", "span"}, {10, 11}},
      {3, kInput, {"actl"}, {5, 6}},
      {3, kOutput, {"astr", "span"}, {7, 10}},
      {3, kGlobal, {"adev"}, {}},
      {12, kGlobal, {"actl"}, {5, 6, 8, 9}},
      {12, kGlobal, {"aobj"}, {4, 5, 6, 7, 8, 9}},
      {2, kGlobal, {"aobj"}, {}},
      {5, kGlobal, {"aobj"}, {}},
  };
  for (const Case& k : cases) {
    std::vector<UInt32> qualifier;
    std::string trace = "object " + std::to_string(k.object) + " " + scopeName(k.scope);
    for (const char* c : k.classes) {
      qualifier.push_back(fourcc(c));
      trace += std::string(" ") + c;
    }
    SCOPED_TRACE(trace);
    // The qualifier is the packed array of class IDs, 4 bytes each.
    const auto qualifierSize = static_cast<UInt32>(qualifier.size() * sizeof(UInt32));
    // With no classes the qualifier goes in as null with size 0, not as an empty array.
    const void* qualifierData = qualifier.empty() ? nullptr : qualifier.data();
    UInt32 size = kUntouchedSize;
    ASSERT_EQ(d.size(k.object, fourcc("ownd"), &size, k.scope, qualifierData, qualifierSize), 0);
    // The size query applies the same class filter as the data query.
    EXPECT_EQ(size, 4 * k.listed.size());
    // 64 bytes of room hold up to 16 IDs, more than any case lists.
    const Answer a = d.get(k.object, fourcc("ownd"), 64, k.scope, qualifierData, qualifierSize);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.size, 4 * k.listed.size());
    for (size_t i = 0; i < k.listed.size(); ++i) EXPECT_EQ(a.as<UInt32>(i), k.listed[i]) << i;
  }
}

// The one list that refuses a small buffer: the acquired box's devices.
TEST_P(Properties, AcquiredBoxRefusesRoomForNoDevice) {
  // 0 and 3 bytes are both too small for one 4-byte device ID.
  for (UInt32 room : {0u, 3u}) {
    SCOPED_TRACE(room);
    const Answer a = d.get(2, fourcc("bdv#"), room);
    EXPECT_EQ(a.status, kAudioHardwareBadPropertySizeError);
    // Unlike the other refusals, this one writes 0 into the out-size instead of leaving it
    // unwritten.
    EXPECT_EQ(a.size, 0u);
    // The buffer itself is still not written.
    EXPECT_TRUE(a.untouched());
  }
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

void expectStreamFormat(const AudioStreamBasicDescription& f, Float64 rate) {
  EXPECT_EQ(f.mSampleRate, rate);
  EXPECT_EQ(f.mFormatID, UInt32{kAudioFormatLinearPCM});
  // Both the rate and every other field must match, so any change to the stream format shows up
  // here.
  EXPECT_EQ(f.mFormatFlags, 9u);
  // Two 32-bit channels per frame and one frame per packet: 8 bytes per packet and per frame.
  EXPECT_EQ(f.mBytesPerPacket, 8u);
  EXPECT_EQ(f.mFramesPerPacket, 1u);
  EXPECT_EQ(f.mBytesPerFrame, 8u);
  EXPECT_EQ(f.mChannelsPerFrame, 2u);
  EXPECT_EQ(f.mBitsPerChannel, 32u);
  EXPECT_EQ(f.mReserved, 0u);
}

TEST_P(Properties, StreamFormatsAfterLoad) {
  // Input stream 4 and output stream 7 both report 48000 in "sfmt" and "pft ".
  for (AudioObjectID stream : {4u, 7u}) {
    for (const char* s : {"sfmt", "pft "}) {
      const UInt32 selector = fourcc(s);
      SCOPED_TRACE("stream " + std::to_string(stream) + " " + fourccText(selector));
      expectStreamFormat(d.value<AudioStreamBasicDescription>(stream, selector), 48000.0);
    }
  }
}

TEST_P(Properties, AvailableFormatsDeliverWhatFits) {
  const Float64 rates[] = {8000,   16000,  24000,  44100,  48000,  88200, 96000,
                           176400, 192000, 352800, 384000, 705600, 768000};
  struct Case {
    UInt32 room;
    UInt32 delivered;
  };
  for (AudioObjectID stream : {4u, 7u}) {
    for (const char* s : {"sfma", "pfta"}) {
      const UInt32 selector = fourcc(s);
      UInt32 size = 0;
      EXPECT_EQ(d.size(stream, selector, &size), 0);
      // 13 entries of 56 bytes (a 40-byte format plus a 16-byte rate range): 728.
      EXPECT_EQ(size, 728u);
      // Only whole entries fit: 727 holds 12, 111 holds 1 (56 bytes) and 55 holds none.
      for (const Case& k : {Case{728, 13}, Case{1000, 13}, Case{727, 12}, Case{112, 2}, Case{111, 1}, Case{55, 0}}) {
        SCOPED_TRACE("stream " + std::to_string(stream) + " " + fourccText(selector) + " room " +
                     std::to_string(k.room));
        const Answer a = d.get(stream, selector, k.room);
        ASSERT_EQ(a.status, 0);
        EXPECT_EQ(a.size, 56 * k.delivered);
        for (UInt32 i = 0; i < k.delivered; ++i) {
          // Entry i carries rate i both in its format and as a one-rate range.
          const auto f = a.as<AudioStreamRangedDescription>(i);
          expectStreamFormat(f.mFormat, rates[i]);
          EXPECT_EQ(f.mSampleRateRange.mMinimum, rates[i]);
          EXPECT_EQ(f.mSampleRateRange.mMaximum, rates[i]);
        }
        // ASSERT so that a single overrun does not flood the output with one failure per byte.
        for (UInt32 i = a.size; i < k.room; ++i) ASSERT_EQ(a.bytes[i], kUntouchedByte) << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Volume conversions and clock source items
// ---------------------------------------------------------------------------

// The caller puts its value into the buffer and gets the result in its place.
Float32 convert(const Driver& d, AudioObjectID control, UInt32 selector, Float32 value, OSStatus* status,
                UInt32 room = 4) {
  // These conversions are always asked in the global scope with element 0.
  const AudioObjectPropertyAddress address{selector, kGlobal, 0};
  UInt32 size = kUntouchedSize;
  *status = d.calls().GetPropertyData(d.ref(), control, 0, &address, 0, nullptr, room, &size, &value);
  // Success writes a size of 4; a refusal leaves the size at its sentinel.
  EXPECT_EQ(size, *status == 0 ? 4u : kUntouchedSize);
  return value;
}

TEST_P(Properties, SquareLawConversionsClampTheirInput) {
  struct Case {
    const char* selector;
    Float32 in;
    Float32 out;
  };
  // The cases fit dB = -64 + 64·s² over the -64 to 0 dB range. 0.5 gives -64 + 16 = -48, and 0.25
  // gives -64 + 4 = -60. The inverse maps -48 back to 0.5. Inputs outside the range are clamped
  // first: 2.0 counts as 1.0 and gives 0 dB, and -100 dB counts as -64 and gives 0.0.
  const Case cases[] = {
      {"lcsd", 0.5f, -48.0f}, {"lcsd", 2.0f, 0.0f},    {"lcsd", -1.0f, -64.0f}, {"lcsd", 0.0f, -64.0f},
      {"lcsd", 1.0f, 0.0f},   {"lcsd", 0.25f, -60.0f}, {"lcds", -48.0f, 0.5f},  {"lcds", -100.0f, 0.0f},
      {"lcds", 6.0f, 1.0f},   {"lcds", -64.0f, 0.0f},  {"lcds", 0.0f, 1.0f},    {"lcds", -60.0f, 0.25f},
  };
  for (AudioObjectID volume : {5u, 8u}) {
    for (const Case& k : cases) {
      const UInt32 selector = fourcc(k.selector);
      SCOPED_TRACE("volume " + std::to_string(volume) + " " + fourccText(selector) + " of " + std::to_string(k.in));
      OSStatus status = -1;
      EXPECT_FLOAT_EQ(convert(d, volume, selector, k.in, &status), k.out);
      EXPECT_EQ(status, 0);
      // Too little room: the value stays as the caller left it.
      EXPECT_EQ(convert(d, volume, selector, k.in, &status, 3), k.in);
      EXPECT_EQ(status, kAudioHardwareBadPropertySizeError);
    }
  }
  // Converting changes nothing of the control itself.
  EXPECT_EQ(d.value<Float32>(5, fourcc("lcsv")), 1.0f);
}

TEST_P(Properties, ClockSourceItemNamesNeedAnItemAsQualifier) {
  struct Case {
    const char* name;
    const void* qualifier;
    UInt32 qualifierSize;
    UInt32 room;
    OSStatus status;
    const char* text;
  };
  // The clock source has items 0 and 1; 2 is one past the end.
  const UInt32 item0 = 0, item1 = 1, item2 = 2;
  // A well-formed item number of the wrong width: 8 bytes where 4 are required.
  const UInt64 wide = 1;
  // Only a 4-byte, non-null item qualifier is accepted, and 8 bytes of room are needed for the
  // reference. An item past the end is kAudioHardwareIllegalOperationError rather than a size
  // error.
  const Case cases[] = {
      {"fixed", &item0, 4, 8, 0, "Internal Fixed"},
      {"adjustable", &item1, 4, 8, 0, "Internal Adjustable"},
      {"larger room", &item1, 4, 16, 0, "Internal Adjustable"},
      {"item 2", &item2, 4, 8, kAudioHardwareIllegalOperationError, nullptr},
      {"8-byte qualifier", &wide, 8, 8, kAudioHardwareBadPropertySizeError, nullptr},
      {"2-byte qualifier", &item1, 2, 8, kAudioHardwareBadPropertySizeError, nullptr},
      {"no qualifier", nullptr, 0, 8, kAudioHardwareBadPropertySizeError, nullptr},
      {"size without data", nullptr, 4, 8, kAudioHardwareBadPropertySizeError, nullptr},
      {"7 bytes of room", &item1, 4, 7, kAudioHardwareBadPropertySizeError, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Live objects are counted before each query, so the check at the end shows that the answer
    // created no new object.
    const long live = standin_cf_live_objects();
    const Answer a = d.get(11, fourcc("scin"), k.room, kGlobal, k.qualifier, k.qualifierSize);
    EXPECT_EQ(a.status, k.status);
    if (k.text == nullptr) {
      EXPECT_EQ(a.size, kUntouchedSize);
      EXPECT_TRUE(a.untouched());
      continue;
    }
    EXPECT_EQ(a.size, 8u);
    // A constant: the same object as the text's constant, with no reference
    // added for the caller.
    CFStringRef name = a.as<CFStringRef>();
    EXPECT_EQ(text(name), k.text);
    // The pointer equals the matching CFSTR constant, not a copy of it.
    EXPECT_EQ(name, k.text == std::string("Internal Fixed") ? CFSTR("Internal Fixed") : CFSTR("Internal Adjustable"));
    // A retain count of 1: the driver added no reference for the caller, so the caller must not
    // release it.
    EXPECT_EQ(CFGetRetainCount(name), 1);
    EXPECT_EQ(standin_cf_live_objects(), live);
  }
  UInt32 size = 0;
  // The size query asks for no item and answers 8, the size of one reference.
  EXPECT_EQ(d.size(11, fourcc("scin"), &size), 0);
  EXPECT_EQ(size, 8u);
}

// ---------------------------------------------------------------------------
// UID translations
// ---------------------------------------------------------------------------

TEST_P(Properties, UIDTranslationsMatchTheBuildsUIDsExactly) {
  const Build& b = d.build;
  // A case-changed copy of the device UID, used to check that matching is exact.
  const std::string lower = [&] {
    std::string s = b.deviceUID;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    const char* selector;
    std::string uid;
    AudioObjectID expected;
  };
  // "uidb" finds the box only by the first device's UID; the second device's UID gives 0. "uidd"
  // finds 3 and 12. The empty string, the lower-cased UID and unrelated text all give 0.
  const Case cases[] = {
      {"uidb", b.deviceUID, 2}, {"uidb", b.device2UID, 0}, {"uidb", "", 0},
      {"uidb", lower, 0},       {"uidd", b.deviceUID, 3},  {"uidd", b.device2UID, 12},
      {"uidd", lower, 0},       {"uidd", "x", 0},          {"uidd", b.boxModelName, 0},
  };
  // Counted once before the loop, so the strings the driver makes while comparing must be freed
  // within each query.
  const long live = standin_cf_live_objects();
  for (const Case& k : cases) {
    const UInt32 selector = fourcc(k.selector);
    SCOPED_TRACE(fourccText(selector) + " " + k.uid);
    CFStringRef uid = CFStringCreateWithCString(nullptr, k.uid.c_str(), kCFStringEncodingUTF8);
    // The qualifier is the CFStringRef itself, passed by address with the size of a pointer.
    const Answer a = d.get(1, selector, 8, kGlobal, &uid, sizeof uid);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.size, 4u);
    EXPECT_EQ(a.as<AudioObjectID>(), k.expected);
    // The driver keeps no reference to the caller's string, so this release frees it.
    EXPECT_EQ(CFGetRetainCount(uid), 1);
    CFRelease(uid);
  }
  // The strings made to compare with are gone again.
  EXPECT_EQ(standin_cf_live_objects(), live);
}

TEST_P(Properties, UIDTranslationsNeedAStringQualifierAndRoom) {
  // A valid UID, so that only the qualifier size or the room differs in each case.
  CFStringRef uid = CFStringCreateWithCString(nullptr, d.build.deviceUID, kCFStringEncodingUTF8);
  const UInt32 small = 3;
  CFStringRef none = nullptr;
  struct Case {
    const char* name;
    const void* qualifier;
    UInt32 qualifierSize;
    UInt32 room;
    OSStatus status;
  };
  // The qualifier must be exactly one non-null reference in size. 4 bytes, 16 bytes, or a size
  // with no data are all refused. Less than 4 bytes of room is refused as well.
  const Case cases[] = {
      {"no qualifier", nullptr, 0, 4, kAudioHardwareBadPropertySizeError},
      {"size without data", nullptr, 8, 4, kAudioHardwareBadPropertySizeError},
      {"4-byte qualifier", &small, 4, 4, kAudioHardwareBadPropertySizeError},
      {"16-byte qualifier", &uid, 16, 4, kAudioHardwareBadPropertySizeError},
      {"3 bytes of room", &uid, 8, 3, kAudioHardwareBadPropertySizeError},
  };
  for (const char* s : {"uidb", "uidd"}) {
    const UInt32 selector = fourcc(s);
    for (const Case& k : cases) {
      SCOPED_TRACE(fourccText(selector) + " " + k.name);
      const Answer a = d.get(1, selector, k.room, kGlobal, k.qualifier, k.qualifierSize);
      EXPECT_EQ(a.status, k.status);
      EXPECT_EQ(a.size, kUntouchedSize);
      EXPECT_TRUE(a.untouched());
    }
    // A null string names no object; it is not looked into.
    const Answer a = d.get(1, selector, 4, kGlobal, &none, sizeof none);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.as<AudioObjectID>(), 0u);
    // The size does not depend on the qualifier.
    UInt32 size = 0;
    // Asked without a qualifier, the size is still 4.
    EXPECT_EQ(d.size(1, selector, &size), 0);
    EXPECT_EQ(size, 4u);
  }
  CFRelease(uid);
}

// ---------------------------------------------------------------------------
// Strings and URLs: values and who owns them
// ---------------------------------------------------------------------------

std::string textOf(CFTypeRef ref) {
  // A null reference and any type other than string or URL get marker texts, so a mismatch shows
  // up in the comparison.
  if (ref == nullptr) return "<null>";
  if (CFGetTypeID(ref) == CFStringGetTypeID()) return text(static_cast<CFStringRef>(ref));
  if (CFGetTypeID(ref) == CFURLGetTypeID()) {
    UInt8 path[4096];
    // URLs are compared by their absolute file system path. A path longer than 4096 bytes fails
    // and falls through to "<other>".
    if (CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(ref), true, path, sizeof path))
      return reinterpret_cast<const char*>(path);
  }
  return "<other>";
}

struct StringCase {
  AudioObjectID object;
  const char* selector;
  // The expected text; for URLs, the file system path.
  std::string expected;
};

std::vector<StringCase> stringCases(const Build& b) {
  // The version and the bundle path come from the bundle's Info.plist, so the expected values
  // follow the bundle that is loaded.
  const std::string version = halhost::readBundleInfo(b.bundlePath).version;
  // The icon is expected as a file under the bundle's Contents/Resources.
  const std::string icon = halhost::readBundleInfo(b.bundlePath).path + "/Contents/Resources/Veyra.icns";
  // Each entry names an 8-byte string or URL answer. Entries differ between the builds only
  // through the Build's fields.
  return {
      {1, "lmak", "Apple Inc."},
      {1, "rsrc", ""},
      {2, "lnam", b.boxNameDefault},
      {2, "lmod", b.boxModelName},
      {2, "lmak", "Ondrel"},
      {2, "snum", "5e2c91a4-7d3f-4b06-9e81-3a4f6c2d7b19"},
      {2, "fwvn", version},
      {2, "buid", b.deviceUID},
      {3, "lnam", b.deviceName},
      {3, "lmak", "Ondrel"},
      {3, "uid ", b.deviceUID},
      {3, "muid", b.deviceModelUID},
      {3, "icon", icon},
      {12, "lnam", b.device2Name},
      {12, "lmak", "Ondrel"},
      {12, "uid ", b.device2UID},
      {12, "muid", b.deviceModelUID},
      {12, "icon", icon},
  };
}

// The first lookup of a bundle reads its Info.plist into objects that the
// bundle keeps for the life of the process; count live objects after it.
void lookUpBundleOnce(const Driver& d) {
  // The firmware version, read from the bundle, triggers the bundle's first read.
  const Answer a = d.get(2, fourcc("fwvn"), 8);
  ASSERT_EQ(a.status, 0);
  // The version answer gives the caller a reference, which is dropped at once.
  CFRelease(a.as<CFTypeRef>());
}

const CatalogueEntry& entryOf(AudioObjectID object, UInt32 selector) {
  // Linear search of the object's catalogue for the selector.
  for (const auto& e : catalogueOf(object))
    if (e.selector == selector) return e;
  ADD_FAILURE() << "no catalogue entry";
  // When no entry exists, the failure is recorded and a static entry with Ref::None is returned,
  // so the caller still gets a valid reference.
  static const CatalogueEntry none{0, false, Ref::None};
  return none;
}

// Each reference follows its rule: a constant gains no reference; a made
// string or copied URL is a fresh object that the caller alone holds; a
// stored or looked-up value gains exactly one reference for the caller.
TEST_P(Properties, StringsAndURLsFollowTheirReferenceRules) {
  // The bundle's one-time objects are created first, so they are not counted as a leak in any case
  // below.
  lookUpBundleOnce(d);
  for (const StringCase& k : stringCases(d.build)) {
    const UInt32 selector = fourcc(k.selector);
    SCOPED_TRACE("object " + std::to_string(k.object) + " " + fourccText(selector));
    const CatalogueEntry& e = entryOf(k.object, selector);
    // Counted per case, so each case must return to its own starting count.
    const long live = standin_cf_live_objects();
    const Answer first = d.get(k.object, selector, 8);
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.size, 8u);
    const CFTypeRef ref = first.as<CFTypeRef>();
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(textOf(ref), k.expected);
    // The count after the first answer, including any reference that answer gave the caller.
    const CFIndex count = CFGetRetainCount(ref);

    const Answer second = d.get(k.object, selector, 8);
    ASSERT_EQ(second.status, 0);
    const CFTypeRef again = second.as<CFTypeRef>();
    // Asking twice shows the rule. A constant is the same pointer with no count change. A made
    // object is a new pointer each time, each held once, two new live objects. A retained one is
    // the same pointer with one more count.
    switch (e.ref) {
      case Ref::Constant:
        EXPECT_EQ(again, ref);
        EXPECT_EQ(CFGetRetainCount(ref), count);
        EXPECT_EQ(standin_cf_live_objects(), live);
        break;
      case Ref::Made:
        EXPECT_NE(again, ref);
        EXPECT_EQ(CFGetRetainCount(ref), 1);
        EXPECT_EQ(CFGetRetainCount(again), 1);
        EXPECT_EQ(standin_cf_live_objects(), live + 2);
        break;
      case Ref::Retained:
        EXPECT_EQ(again, ref);
        // For example, with the store holding 1 and the first answer adding 1, count is 2, and the
        // second answer makes it 3.
        EXPECT_EQ(CFGetRetainCount(ref), count + 1);
        break;
      case Ref::None:
        ADD_FAILURE() << "not a reference";
    }
    // Both answers are released by the entry's rule, the second first.
    releaseAnswer(e, second);
    releaseAnswer(e, first);
    if (e.ref == Ref::Retained) {
      // Following the example above: 3 less two releases is 1, that is count - 1, the store's own
      // reference.
      EXPECT_EQ(CFGetRetainCount(ref), count - 1);
    }
    // Every case must return the live count to where it stood before the first answer.
    EXPECT_EQ(standin_cf_live_objects(), live);
  }
}

// The server asks again and again; the caller releasing what the rules give
// it must bring every count back where it was.
TEST_P(Properties, AQueryLoopLeaksNothing) {
  lookUpBundleOnce(d);
  // Measured after the bundle's one-time read, so only leaks from the loop are counted.
  const long live = standin_cf_live_objects();
  // The default box name's count must also come back, so a reference to it that is handed out has
  // to be matched by a release.
  const CFIndex nameCount = CFGetRetainCount(defaultBoxName(d.build));
  // Three passes make a leak grow with each pass.
  for (int pass = 0; pass < 3; ++pass) {
    for (AudioObjectID object = 1; object <= 12; ++object) {
      for (const CatalogueEntry& e : catalogueOf(object)) {
        for (UInt32 scope : {kGlobal, kInput, kOutput}) {
          const Qualifier q(d.build, e.selector);
          UInt32 size = 0;
          // The loop sizes the buffer from the size query, as the server does.
          ASSERT_EQ(d.size(object, e.selector, &size, scope, q.data(), q.size()), 0);
          const Answer a = d.get(object, e.selector, size, scope, q.data(), q.size());
          // Without this release, retained and made answers would stay held, and both checks below
          // would fail.
          releaseAnswer(e, a);
        }
      }
    }
  }
  EXPECT_EQ(standin_cf_live_objects(), live);
  EXPECT_EQ(CFGetRetainCount(defaultBoxName(d.build)), nameCount);
}

// ---------------------------------------------------------------------------
// The two builds
// ---------------------------------------------------------------------------

// Both builds loaded side by side answer every query alike, except for the
// eight build-variant strings (and the bundle the icon lies in).
TEST(PropertiesOfBothBuilds, DifferOnlyInTheBuildStrings) {
  // Two drivers loaded at once, one per build, asked the same questions.
  Driver speaker(kSpeaker);
  Driver mic(kMic);
  // Pairs of build-specific strings. A speaker text found here is replaced by its mic counterpart
  // before comparing.
  const std::pair<const char*, const char*> variants[] = {
      {kSpeaker.boxNameDefault, kMic.boxNameDefault},
      {kSpeaker.deviceUID, kMic.deviceUID},
      {kSpeaker.device2UID, kMic.device2UID},
      {kSpeaker.boxModelName, kMic.boxModelName},
      {kSpeaker.bundleID, kMic.bundleID},
      {kSpeaker.deviceName, kMic.deviceName},
      {kSpeaker.device2Name, kMic.device2Name},
      {kSpeaker.deviceModelUID, kMic.deviceModelUID},
  };
  // The bundle path prefixes: URLs under the speaker bundle are mapped onto the mic bundle.
  const std::string speakerBundle = halhost::readBundleInfo(kSpeaker.bundlePath).path;
  const std::string micBundle = halhost::readBundleInfo(kMic.bundlePath).path;
  // 0 and 13 are included so that bad-object answers are compared too.
  for (AudioObjectID object = 0; object <= 13; ++object) {
    for (UInt32 selector : allSelectors()) {
      for (UInt32 scope : {kGlobal, kInput, kOutput, kPlayThrough}) {
        SCOPED_TRACE("object " + std::to_string(object) + " " + fourccText(selector) + " " + scopeName(scope));
        // Each build gets its own qualifier, for example its own UID for the UID lookups.
        const Qualifier qs(kSpeaker, selector);
        const Qualifier qm(kMic, selector);
        EXPECT_EQ(speaker.has(object, selector, scope), mic.has(object, selector, scope));
        Boolean ss = 7, sm = 7;
        // The settable flags are compared as well as the statuses; both start at 7, so a write on
        // only one side is caught.
        EXPECT_EQ(speaker.settable(object, selector, &ss, scope), mic.settable(object, selector, &sm, scope));
        EXPECT_EQ(ss, sm);
        UInt32 sizeS = kUntouchedSize, sizeM = kUntouchedSize;
        EXPECT_EQ(speaker.size(object, selector, &sizeS, scope, qs.data(), qs.size()),
                  mic.size(object, selector, &sizeM, scope, qm.data(), qm.size()));
        EXPECT_EQ(sizeS, sizeM);
        // 800 bytes are more than any answer needs; the largest is 728.
        const Answer s = speaker.get(object, selector, 800, scope, qs.data(), qs.size());
        const Answer m = mic.get(object, selector, 800, scope, qm.data(), qm.size());
        EXPECT_EQ(s.status, m.status);
        EXPECT_EQ(s.size, m.size);
        const auto& own = catalogueOf(object);
        const auto it = std::find_if(own.begin(), own.end(), [&](const auto& e) { return e.selector == selector; });
        // A selector outside the catalogue has no reference rule, so its answer can be neither
        // released nor compared by text.
        if (it == own.end() && s.status == 0) {
          // Its answer may be a reference, and two references differ.
          ADD_FAILURE() << "answered, yet not in the catalogue" << kWherePropertiesAreListed;
        } else if (it != own.end() && it->ref != Ref::None && s.status == 0) {
          // References differ between the drivers, so they are compared by text rather than by
          // pointer.
          std::string st = textOf(s.as<CFTypeRef>());
          const std::string mt = textOf(m.as<CFTypeRef>());
          // rfind with position 0 is a starts-with check. The speaker bundle prefix becomes the
          // mic bundle's path.
          if (st.rfind(speakerBundle, 0) == 0) st.replace(0, speakerBundle.size(), micBundle);
          // Only a whole-text match is replaced; parts of strings are left as they are.
          for (const auto& [sp, mi] : variants)
            if (st == sp) st = mi;
          EXPECT_EQ(st, mt);
          // Both answers are released by the entry's rule, so comparing leaves nothing behind.
          releaseAnswer(*it, s);
          releaseAnswer(*it, m);
        } else {
          // Numbers, refusals and untouched buffers must be equal byte for byte over the whole
          // buffer.
          EXPECT_EQ(s.bytes, m.bytes);
        }
      }
    }
  }
}

}  // namespace
}  // namespace veyra::umbra_test
