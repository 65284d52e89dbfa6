// The four property queries (HasProperty, IsPropertySettable,
// GetPropertyDataSize, GetPropertyData) and the property table of every
// object: the plug-in, the box, the devices, the streams and the controls.
//
// The server calls the queries from its work threads, several at once.
// Settings are read under the state lock (the plug-in's lists read the
// acquired flag without it), and no answer calls into the server.

#include <CoreAudio/AudioServerPlugIn.h>

#include <cmath>
#include <cstring>
#include <tuple>

#include "arithmetic.hpp"
#include "clock.hpp"
#include "entry_points.hpp"
#include "object_model.hpp"
#include "property_table.hpp"
#include "state.hpp"
#include "writes.hpp"

namespace veyra::umbra {
namespace {

// A fixed-size value. The room has been checked against the table's size.
template <typename T>
OSStatus put(Reply& r, const T& value) {
  // The value's bytes are copied as they are, so for a CF reference only the pointer is copied and
  // the caller's ownership is whatever the helper arranged. The room was already checked in
  // propertyData, because every fixed entry has no count function.
  std::memcpy(r.data, &value, sizeof value);
  *r.outDataSize = sizeof value;
  return kAudioHardwareNoError;
}

// A list never fails for size: it delivers the leading entries that fit.
template <typename T>
OSStatus deliver(Reply& r, const T* entries, UInt32 count) {
  // Only whole entries count. For example, 10 bytes of room with 4-byte object IDs gives 2
  // entries, and 8 bytes are reported. The 2 bytes left over are not touched.
  UInt32 fitting = r.room / static_cast<UInt32>(sizeof(T));
  // The list is cut to its real length, so a buffer bigger than the list gets exactly `count`
  // entries.
  if (fitting > count) fitting = count;
  // The copy is skipped when nothing fits, so a null `entries` pointer with a count of 0
  // (answerEmptyList) is never read.
  if (fitting > 0) std::memcpy(r.data, entries, fitting * sizeof(T));
  *r.outDataSize = fitting * static_cast<UInt32>(sizeof(T));
  return kAudioHardwareNoError;
}

// The three ways a string (or URL) leaves the driver. The caller releases
// what it gets from the last two, and must not release the first.
OSStatus putConstant(Reply& r, CFStringRef constant) { return put(r, constant); }
// The string is created for this one query, and its single reference passes to the caller with the
// reply.
OSStatus putMadeString(Reply& r, const char* utf8) {
  return put(r, CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8));
}
// CFRetain returns the object it was given. The extra reference it adds belongs to the caller,
// because the source value is not owned here.
OSStatus putRetained(Reply& r, CFTypeRef value) { return put(r, CFRetain(value)); }

// Value producers shared by many objects.
template <UInt32 kValue>
OSStatus answerUInt32(const Query&, Reply& r) {
  // Each constant gets its own instantiation, so the value is fixed at compile time. Class IDs,
  // object IDs and flags are all UInt32 wide, which matches the sizes these entries declare in the
  // tables.
  return put<UInt32>(r, kValue);
}
// This is the count function for lists that are always empty. With it, propertyDataSize reports 0
// bytes.
UInt32 noEntries(const Query&) { return 0; }
// A null pointer with a count of 0 is accepted, because deliver copies nothing and reports a size
// of 0.
OSStatus answerEmptyList(const Query&, Reply& r) { return deliver<AudioObjectID>(r, nullptr, 0); }

// The owned-objects query may carry an array of class IDs: it then lists
// only the objects of one of those classes or of a class derived from one.
// Every class of the tree derives from the audio object class; the controls
// derive from the control class through their own family.
bool isOfClass(AudioObjectID object, AudioClassID wanted) {
  // The base class is checked before the switch, so any object matches it, including the plug-in,
  // which has no case of its own.
  if (wanted == kAudioObjectClassID) return true;
  // Each case accepts the object's own class and the classes it derives from, up to the control
  // class. The audio object class was already handled above.
  switch (object) {
    case kObject_Box:
      return wanted == kAudioBoxClassID;
    case kObject_Device:
    case kObject_Device2:
      return wanted == kAudioDeviceClassID;
    case kObject_InputStream:
    case kObject_OutputStream:
      return wanted == kAudioStreamClassID;
    case kObject_InputVolume:
    case kObject_OutputVolume:
      // The chain for volume is volume, then level, then control.
      return wanted == kAudioVolumeControlClassID || wanted == kAudioLevelControlClassID ||
             wanted == kAudioControlClassID;
    case kObject_InputMute:
    case kObject_OutputMute:
      // The chain for mute is mute, then boolean, then control.
      return wanted == kAudioMuteControlClassID || wanted == kAudioBooleanControlClassID ||
             wanted == kAudioControlClassID;
    case kObject_PitchAdjust:
      // The chain for pitch adjust is stereo pan, then control. No intermediate level class is
      // accepted here.
      return wanted == kAudioStereoPanControlClassID || wanted == kAudioControlClassID;
    case kObject_ClockSource:
      // The chain for clock source is clock source, then selector, then control.
      return wanted == kAudioClockSourceControlClassID || wanted == kAudioSelectorControlClassID ||
             wanted == kAudioControlClassID;
    default:
      // The plug-in and IDs outside the tree reach this case and match nothing but the base class
      // tested above.
      return false;
  }
}

// No qualifier (or an empty one) lists every owned object. The class IDs
// need not be aligned in the server's buffer; a partial last one is ignored.
bool passesClassQualifier(const Query& q, AudioObjectID object) {
  // A null qualifier counts as 0 classes, whatever size is given. Otherwise the size is divided
  // into whole class IDs; for example, 10 bytes gives 2 IDs.
  const UInt32 classes = q.qualifier == nullptr ? 0 : q.qualifierSize / static_cast<UInt32>(sizeof(AudioClassID));
  // When there are no classes to filter by, every candidate passes.
  if (classes == 0) return true;
  const auto* bytes = static_cast<const UInt8*>(q.qualifier);
  for (UInt32 i = 0; i < classes; ++i) {
    AudioClassID wanted;
    // memcpy reads each ID byte by byte, so an unaligned qualifier buffer is never dereferenced as
    // AudioClassID.
    std::memcpy(&wanted, bytes + i * sizeof wanted, sizeof wanted);
    // A match with any one of the listed classes admits the object.
    if (isOfClass(object, wanted)) return true;
  }
  return false;
}

// The owned objects among `count` candidates that the query's qualifier
// admits, in their order.
struct OwnedObjects {
  // The array is sized for the longest device list (8 entries). This also holds the plug-in's two
  // candidates.
  AudioObjectID ids[kDevice_ObjectListCount];
  UInt32 count;
};
OwnedObjects filterOwned(const Query& q, const AudioObjectID* candidates, UInt32 count) {
  // The ID array starts zeroed, and `count` is the only part that callers read past.
  OwnedObjects owned{{}, 0};
  for (UInt32 i = 0; i < count; ++i)
    if (passesClassQualifier(q, candidates[i])) owned.ids[owned.count++] = candidates[i];
  // The struct is returned by value, so each query has its own copy and shares nothing across
  // threads.
  return owned;
}

// The driver keeps no reference to its own bundle: it asks for it by
// identifier whenever a query needs its version or icon.
CFBundleRef ownBundle() { return CFBundleGetBundleWithIdentifier(kBundleID); }

// ---------------------------------------------------------------------------
// The plug-in (object 1)
// ---------------------------------------------------------------------------

// The plug-in owns the box and, while the box is acquired, the device; the
// two lists read the acquired flag without the lock.
OwnedObjects plugInOwned(const Query& q) {
  // The box comes first, so cutting the candidate count to 1 lists only the box. The mirror device
  // is not among the plug-in's owned objects.
  constexpr AudioObjectID kOwned[] = {kObject_Box, kObject_Device};
  // A count of 2 lists the box and the device, and a count of 1 lists only the box. The flag is
  // read separately by the size query and by the data query, so the two can disagree if the flag
  // changes in between.
  return filterOwned(q, kOwned, relaxed(gBox_Acquired) ? 2 : 1);
}
// The size query runs the same filter as the data query, so the announced size matches the data
// for the same qualifier and flag.
UInt32 plugInOwnedCount(const Query& q) { return plugInOwned(q).count; }
OSStatus answerPlugInOwnedObjects(const Query& q, Reply& r) {
  const OwnedObjects owned = plugInOwned(q);
  // deliver trims the list to the room offered, so a one-entry buffer receives only the box.
  return deliver(r, owned.ids, owned.count);
}

// Both devices appear once the box is acquired, and none appear before. The plug-in's device list
// is never partial by the flag.
UInt32 plugInDeviceCount(const Query&) { return relaxed(gBox_Acquired) ? 2 : 0; }
OSStatus answerPlugInDeviceList(const Query&, Reply& r) {
  constexpr AudioObjectID kDevices[] = {kObject_Device, kObject_Device2};
  // The flag is read again here, apart from the count above, without the lock.
  return deliver(r, kDevices, relaxed(gBox_Acquired) ? 2 : 0);
}

// This count is shared by the box list and each device's related-devices list, which both always
// hold exactly one ID.
UInt32 oneEntry(const Query&) { return 1; }
OSStatus answerBoxList(const Query&, Reply& r) {
  constexpr AudioObjectID kBoxes[] = {kObject_Box};
  // The plug-in always lists its one box, whether or not the box is acquired.
  return deliver(r, kBoxes, 1);
}

// The UID to translate comes as a CFString in the qualifier. It is compared
// exactly with the build's UIDs; anything else, also a qualifier that holds
// no string, translates to no object.
bool qualifierIsUID(CFStringRef qualifier, const char* uidText) {
  // The build's UID text is turned into a CFString for each comparison, because CFStringCompare
  // compares two CFStrings.
  CFStringRef uid = CFStringCreateWithCString(nullptr, uidText, kCFStringEncodingUTF8);
  // Comparison options of 0 mean an exact comparison, case and width included. A UID that differs
  // only in case does not match.
  const bool equal = uid != nullptr && CFStringCompare(qualifier, uid, 0) == kCFCompareEqualTo;
  // The temporary string is released whatever the comparison result.
  if (uid != nullptr) CFRelease(uid);
  return equal;
}

OSStatus translateUID(const Query& q, Reply& r, bool toDevice) {
  // The qualifier must be exactly one CFStringRef wide. Any other size is refused before its bytes
  // are read.
  if (q.qualifier == nullptr || q.qualifierSize != sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
  CFStringRef qualifier;
  // The reference is copied out byte by byte, because the server's buffer need not be aligned for
  // a pointer.
  std::memcpy(&qualifier, q.qualifier, sizeof qualifier);
  // An unmatched UID is not an error. The reply carries kAudioObjectUnknown with a success status.
  AudioObjectID found = kAudioObjectUnknown;
  // The type check comes before any CFString call, so a qualifier that holds another CF type
  // simply finds nothing.
  if (qualifier != nullptr && CFGetTypeID(qualifier) == CFStringGetTypeID()) {
    // The device UID also serves as the box's UID, so the same string translates to the box or to
    // the main device, depending on the query.
    if (qualifierIsUID(qualifier, kDeviceUID_Text))
      found = toDevice ? AudioObjectID{kObject_Device} : AudioObjectID{kObject_Box};
    else if (toDevice && qualifierIsUID(qualifier, kDevice2UID_Text))
      found = kObject_Device2;
  }
  // The translated ID is an AudioObjectID, which fits the sizeof(AudioObjectID) room declared for
  // both translate entries.
  return put(r, found);
}

// A `fixed` entry answers one value of the stated size. A `list` entry's size is its count
// function times the entry size (see propertyDataSize). Lookup is by selector only. The plug-in's
// owner is kAudioObjectUnknown, because nothing in the tree owns it.
constexpr Property kPlugIn_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioObjectClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioPlugInClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kAudioObjectUnknown>),
    fixed(kAudioObjectPropertyManufacturer, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putConstant(r, kPlugInManufacturer); }),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), plugInOwnedCount, answerPlugInOwnedObjects),
    list(kAudioPlugInPropertyBoxList, sizeof(AudioObjectID), oneEntry, answerBoxList),
    fixed(kAudioPlugInPropertyTranslateUIDToBox, sizeof(AudioObjectID),
          [](const Query& q, Reply& r) { return translateUID(q, r, false); }),
    list(kAudioPlugInPropertyDeviceList, sizeof(AudioObjectID), plugInDeviceCount, answerPlugInDeviceList),
    fixed(kAudioPlugInPropertyTranslateUIDToDevice, sizeof(AudioObjectID),
          [](const Query& q, Reply& r) { return translateUID(q, r, true); }),
    fixed(kAudioPlugInPropertyResourceBundle, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putConstant(r, kResourceBundlePath); }),
};

// ---------------------------------------------------------------------------
// The box (object 2)
// ---------------------------------------------------------------------------

OSStatus answerBoxName(const Query&, Reply& r) {
  // A null name is passed to the caller as it is. Only a non-null name is retained.
  CFStringRef name;
  {
    // The lock covers only the braces, so put runs after the lock is released.
    Locked lock(gPlugIn_StateMutex);
    // The name is read and retained under the state lock, so the reference the caller receives is
    // its own and stays valid once the lock is released.
    name = gBox_Name;
    if (name != nullptr) CFRetain(name);
  }
  // The retain above is the reference that passes to the caller.
  return put(r, name);
}

OSStatus answerFirmwareVersion(const Query&, Reply& r) {
  // The bundle is looked up again on every firmware-version query.
  CFBundleRef bundle = ownBundle();
  // Without the bundle there is no version to report, so the query fails rather than answering an
  // empty string.
  if (bundle == nullptr) return kAudioHardwareUnspecifiedError;
  // This value comes from a Get function, so it is not owned here. That is why it is handed out
  // through putRetained.
  CFTypeRef version = CFBundleGetValueForInfoDictionaryKey(bundle, kBundleVersionKey);
  // The value is handed out as a string; a bundle that holds anything else
  // has no usable version.
  if (version == nullptr || CFGetTypeID(version) != CFStringGetTypeID()) return kAudioHardwareUnspecifiedError;
  // The retain gives the caller a reference of its own to the bundle's version string.
  return putRetained(r, version);
}

// Unlike the plug-in's lists, the box reads the acquired flag under the state lock.
UInt32 boxDeviceCount(const Query&) { return lockedRead(gBox_Acquired) ? 2 : 0; }

// Unlike the other lists, an acquired box's device list refuses a buffer
// with no room for one device.
OSStatus answerBoxDeviceList(const Query&, Reply& r) {
  // The main device is listed first, so a reply cut to one entry names the main device.
  constexpr AudioObjectID kDevices[] = {kObject_Device, kObject_Device2};
  // The whole answer runs under the lock, so the flag read and the list delivered belong to one
  // state.
  Locked lock(gPlugIn_StateMutex);
  // The lock is already held, so a plain read is enough here. An unacquired box reports 0 bytes
  // with no error, whatever the room.
  if (!relaxed(gBox_Acquired)) return deliver(r, kDevices, 0);
  // An acquired box refuses a room smaller than one object ID, for example 3 bytes.
  if (r.room < sizeof(AudioObjectID)) {
    *r.outDataSize = 0;
    // The out size was cleared just above, so the failed reply reports no data.
    return kAudioHardwareBadPropertySizeError;
  }
  // With room for one ID but not two (4 to 7 bytes), only the main device is delivered.
  return deliver(r, kDevices, 2);
}

// The box's table lists its name, identify and acquired entries with write handlers. Its
// owned-objects list is always empty, even though it reports devices in its device list.
constexpr Property kBox_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioObjectClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioBoxClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_PlugIn>),
    fixed(kAudioObjectPropertyName, sizeof(CFStringRef), answerBoxName, writeBoxName),
    fixed(kAudioObjectPropertyModelName, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putConstant(r, kBoxModelName); }),
    fixed(kAudioObjectPropertyManufacturer, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putConstant(r, kManufacturer); }),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), noEntries, answerEmptyList),
    // Identify is an action, not a state: it always reads 0.
    fixed(kAudioObjectPropertyIdentify, sizeof(UInt32), answerUInt32<0>, writeBoxIdentify),
    fixed(kAudioObjectPropertySerialNumber, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putConstant(r, kBoxSerialNumber); }),
    fixed(kAudioObjectPropertyFirmwareVersion, sizeof(CFStringRef), answerFirmwareVersion),
    // The box and the device have the same UID.
    fixed(kAudioBoxPropertyBoxUID, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putMadeString(r, kDeviceUID_Text); }),
    fixed(kAudioBoxPropertyTransportType, sizeof(UInt32), answerUInt32<kAudioDeviceTransportTypeVirtual>),
    fixed(kAudioBoxPropertyHasAudio, sizeof(UInt32), answerUInt32<1>),
    fixed(kAudioBoxPropertyHasVideo, sizeof(UInt32), answerUInt32<0>),
    fixed(kAudioBoxPropertyHasMIDI, sizeof(UInt32), answerUInt32<0>),
    fixed(kAudioBoxPropertyIsProtected, sizeof(UInt32), answerUInt32<0>),
    fixed(
        kAudioBoxPropertyAcquired, sizeof(UInt32),
        [](const Query&, Reply& r) { return put<UInt32>(r, lockedRead(gBox_Acquired) ? 1 : 0); }, writeBoxAcquired),
    fixed(kAudioBoxPropertyAcquisitionFailed, sizeof(UInt32), answerUInt32<0>),
    list(kAudioBoxPropertyDeviceList, sizeof(AudioObjectID), boxDeviceCount, answerBoxDeviceList),
};

// ---------------------------------------------------------------------------
// The devices (objects 3 and 12)
// ---------------------------------------------------------------------------

// A device's lists are walks of its object list. The global scope selects
// every entry, any other scope the entries listed under it.
constexpr UInt32 kAnyKind = ~0u;

// Each walk returns a copy, so concurrent queries never share a buffer.
struct ObjectListWalk {
  AudioObjectID ids[kDevice_ObjectListCount];
  UInt32 count;
};

// The walk keeps the entries whose scope, kind and pitch-adjust rule all pass, in the order of the
// object list.
ObjectListWalk walkObjectList(AudioObjectID device, AudioObjectPropertyScope scope, UInt32 kind, bool listPitchAdjust) {
  ObjectListWalk walk{{}, 0};
  // An ID that is neither device leaves the count at 0, and the walk comes back empty.
  const ObjectListEntry* entries = nullptr;
  UInt32 count = 0;
  if (device == kObject_Device) {
    entries = kDevice_ObjectList;
    count = kDevice_ObjectListCount;
  } else if (device == kObject_Device2) {
    entries = kDevice2_ObjectList;
    count = kDevice2_ObjectListCount;
  }
  // The order of the object list is kept, so the order the server sees is the order of
  // kDevice_ObjectList.
  for (UInt32 i = 0; i < count; ++i) {
    const ObjectListEntry& e = entries[i];
    // At global scope every entry passes. At output scope on device 3 the walk keeps output
    // stream, output volume, output mute and pitch adjust. Clock source is listed under global
    // scope, so an input or output query never includes it.
    if (scope != kAudioObjectPropertyScopeGlobal && e.scope != scope) continue;
    // kAnyKind passes streams and controls alike. This is what the owned-objects walk uses.
    if (kind != kAnyKind && e.kind != kind) continue;
    // Here the pitch adjust control is dropped from the list while it is not wanted.
    if (e.objectID == kObject_PitchAdjust && !listPitchAdjust) continue;
    walk.ids[walk.count++] = e.objectID;
  }
  // The walk returns in the same struct shape as OwnedObjects, so filterOwned can take its IDs
  // directly.
  return walk;
}

// The pitch adjust control is not a stream, so passing true changes nothing for this list.
UInt32 device_stream_list_size(AudioObjectPropertyScope scope, AudioObjectID device) {
  return walkObjectList(device, scope, kObjectKind_Stream, true).count;
}
// The pitch adjust control is listed only while the adjustable clock
// source has asked for it; the mirror device has none. The size announced
// is the size of the list delivered.
bool listsPitchAdjust(AudioObjectID device) { return device == kObject_Device && lockedRead(gPitch_Adjust_Enabled); }
// For example, device 3 at global scope lists 5 controls while pitch is off and 6 while it is on.
// Device 12 at global scope lists 4 controls.
UInt32 device_control_list_size(AudioObjectPropertyScope scope, AudioObjectID device) {
  return walkObjectList(device, scope, kObjectKind_Control, listsPitchAdjust(device)).count;
}

// A device owns the pitch adjust control whether it lists it or not.
OwnedObjects deviceOwned(const Query& q) {
  // The walk uses the query's own scope. Owned objects at output scope are the output stream and
  // its controls, with pitch adjust always included.
  const ObjectListWalk w = walkObjectList(q.object, q.address.mScope, kAnyKind, true);
  return filterOwned(q, w.ids, w.count);
}
OSStatus answerOwnedObjects(const Query& q, Reply& r) {
  const OwnedObjects owned = deviceOwned(q);
  // The qualifier filter was applied in deviceOwned, so the count and the data share one rule.
  return deliver(r, owned.ids, owned.count);
}
OSStatus answerStreams(const Query& q, Reply& r) {
  // This walk uses the same arguments as device_stream_list_size, so the announced size is the
  // delivered size.
  const ObjectListWalk w = walkObjectList(q.object, q.address.mScope, kObjectKind_Stream, true);
  return deliver(r, w.ids, w.count);
}
OSStatus answerControls(const Query& q, Reply& r) {
  // The pitch flag is read again here, apart from the count query, so a change between the two
  // calls can make them differ.
  const ObjectListWalk w = walkObjectList(q.object, q.address.mScope, kObjectKind_Control, listsPitchAdjust(q.object));
  return deliver(r, w.ids, w.count);
}

// Each device relates only to itself. The count comes from oneEntry, and the ID delivered is the
// queried object.
OSStatus answerRelatedDevices(const Query& q, Reply& r) { return deliver(r, &q.object, 1); }

OSStatus answerIsRunning(const Query& q, Reply& r) {
  // The IsRunning values are counts. The main device reads its own count, and every other device
  // ID reads the mirror's count.
  const UInt64 starts = lockedRead(q.object == kObject_Device ? gDevice_IOIsRunning : gDevice2_IOIsRunning);
  // Any count other than 0 reads as running.
  return put<UInt32>(r, starts != 0 ? 1 : 0);
}

// Each device reports its own rate: the mirror's changes when the server
// performs its own change.
OSStatus answerNominalSampleRate(const Query& q, Reply& r) {
  // sampleRateOf chooses which rate variable is read for the queried device. That read is taken
  // under the lock.
  return put<Float64>(r, lockedRead(sampleRateOf(q.object)));
}

// The count is a constant, 13, which matches the table of rates.
UInt32 sampleRateCount(const Query&) { return kDevice_SampleRatesCount; }
OSStatus answerAvailableSampleRates(const Query&, Reply& r) {
  AudioValueRange ranges[kDevice_SampleRatesCount];
  // Each supported rate is given as a range whose minimum equals its maximum. No continuous span
  // of rates is offered.
  for (UInt32 i = 0; i < kDevice_SampleRatesCount; ++i) ranges[i] = {kDevice_SampleRates[i], kDevice_SampleRates[i]};
  // All 13 ranges (208 bytes) are built on the stack, and deliver keeps as many as the room
  // allows.
  return deliver(r, ranges, kDevice_SampleRatesCount);
}

OSStatus answerIcon(const Query&, Reply& r) {
  CFBundleRef bundle = ownBundle();
  if (bundle == nullptr) return kAudioHardwareUnspecifiedError;
  // Passing no type and no subdirectory makes the resource name carry its own extension.
  CFURLRef icon = CFBundleCopyResourceURL(bundle, kIconResource, nullptr, nullptr);
  // A missing icon fails the query instead of answering a null URL.
  if (icon == nullptr) return kAudioHardwareUnspecifiedError;
  // CFBundleCopyResourceURL follows the Copy rule, so no extra retain is needed.
  return put(r, icon);  // the copy passes to the caller
}

// Stereo: left then right, described channel by channel.
struct StereoChannelLayout {
  // The struct mirrors the start of AudioChannelLayout but holds two descriptions inline instead
  // of one.
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  // The static_assert below checks that this struct is laid out as an AudioChannelLayout followed
  // by one more description.
  AudioChannelDescription mChannelDescriptions[kChannelCount];
};
// If padding ever changed the layout, the server would read the second description at the wrong
// offset. This check stops the build instead.
static_assert(sizeof(StereoChannelLayout) ==
                  sizeof(AudioChannelLayout) + (kChannelCount - 1) * sizeof(AudioChannelDescription),
              "an AudioChannelLayout followed by its second channel description");

OSStatus answerPreferredChannelLayout(const Query&, Reply& r) {
  // Value-initialisation zeroes each description's flags and coordinates, which the code below
  // does not set.
  StereoChannelLayout layout{};
  // This tag tells the reader to use the descriptions. The bitmap is therefore 0.
  layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
  layout.mChannelBitmap = 0;
  // The description count must match the two filled-in descriptions, or the server would read past
  // them.
  layout.mNumberChannelDescriptions = kChannelCount;
  layout.mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Left;
  layout.mChannelDescriptions[1].mChannelLabel = kAudioChannelLabel_Right;
  // The table declares sizeof(StereoChannelLayout) for this entry, so the room check already
  // covers the whole struct.
  return put(r, layout);
}

// Each count function builds the same walk as its producer, so GetPropertyDataSize and
// GetPropertyData agree for the same state.
UInt32 deviceObjectCount(const Query& q) { return deviceOwned(q).count; }
UInt32 deviceStreamCount(const Query& q) { return device_stream_list_size(q.address.mScope, q.object); }
// The control count depends on the pitch flag through listsPitchAdjust, just as answerControls
// does.
UInt32 deviceControlCount(const Query& q) { return device_control_list_size(q.address.mScope, q.object); }

// Both device IDs share this table. Answers that differ between them test q.object, and
// InputOrOutputScope entries exist only under input or output scope.
constexpr Property kDevice_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioObjectClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioDeviceClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_PlugIn>),
    fixed(kAudioObjectPropertyName, sizeof(CFStringRef),
          [](const Query& q, Reply& r) {
            // Each device has its own name from the build's texts. Any ID other than the main
            // device gets the mirror's name.
            return putMadeString(r, q.object == kObject_Device ? kDeviceName_Text : kDevice2Name_Text);
          }),
    fixed(kAudioObjectPropertyManufacturer, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putConstant(r, kManufacturer); }),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), deviceObjectCount, answerOwnedObjects),
    list(kAudioObjectPropertyControlList, sizeof(AudioObjectID), deviceControlCount, answerControls),
    fixed(kAudioDevicePropertyDeviceUID, sizeof(CFStringRef),
          [](const Query& q, Reply& r) {
            // The UIDs differ per device, which is what TranslateUIDToDevice tells apart.
            return putMadeString(r, q.object == kObject_Device ? kDeviceUID_Text : kDevice2UID_Text);
          }),
    fixed(kAudioDevicePropertyModelUID, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putMadeString(r, kDeviceModelUID_Text); }),
    fixed(kAudioDevicePropertyTransportType, sizeof(UInt32), answerUInt32<kAudioDeviceTransportTypeVirtual>),
    list(kAudioDevicePropertyRelatedDevices, sizeof(AudioObjectID), oneEntry, answerRelatedDevices),
    fixed(kAudioDevicePropertyClockDomain, sizeof(UInt32), answerUInt32<kClockDomain>),
    fixed(kAudioDevicePropertyDeviceIsAlive, sizeof(UInt32), answerUInt32<1>),
    fixed(kAudioDevicePropertyDeviceIsRunning, sizeof(UInt32), answerIsRunning),
    fixed(kAudioDevicePropertyDeviceCanBeDefaultDevice, sizeof(UInt32), answerUInt32<1>, nullptr,
          Presence::InputOrOutputScope),
    fixed(kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, sizeof(UInt32), answerUInt32<1>, nullptr,
          Presence::InputOrOutputScope),
    fixed(kAudioDevicePropertyLatency, sizeof(UInt32), answerUInt32<kLatencyFrames>, nullptr,
          Presence::InputOrOutputScope),
    list(kAudioDevicePropertyStreams, sizeof(AudioObjectID), deviceStreamCount, answerStreams),
    fixed(kAudioDevicePropertySafetyOffset, sizeof(UInt32), answerUInt32<kSafetyOffsetFrames>, nullptr,
          Presence::InputOrOutputScope),
    fixed(kAudioDevicePropertyNominalSampleRate, sizeof(Float64), answerNominalSampleRate, writeNominalSampleRate),
    list(kAudioDevicePropertyAvailableNominalSampleRates, sizeof(AudioValueRange), sampleRateCount,
         answerAvailableSampleRates),
    fixed(kAudioDevicePropertyIcon, sizeof(CFURLRef), answerIcon),
    fixed(kAudioDevicePropertyIsHidden, sizeof(UInt32),
          [](const Query& q, Reply& r) { return put<UInt32>(r, q.object == kObject_Device2 ? 1 : 0); }),
    fixed(
        kAudioDevicePropertyPreferredChannelsForStereo, 2 * sizeof(UInt32),
        [](const Query&, Reply& r) {
          // Channels are numbered from 1, so left is channel 1 and right is channel 2.
          const UInt32 channels[2] = {1, 2};
          // sizeof on the array is 8 bytes, which matches the 2 * sizeof(UInt32) declared in the
          // table.
          return put(r, channels);
        },
        nullptr, Presence::InputOrOutputScope),
    fixed(kAudioDevicePropertyPreferredChannelLayout, sizeof(StereoChannelLayout), answerPreferredChannelLayout,
          nullptr, Presence::InputOrOutputScope),
    fixed(kAudioDevicePropertyZeroTimeStampPeriod, sizeof(UInt32), answerUInt32<kZeroTimeStampPeriod>),
};

// ---------------------------------------------------------------------------
// The streams (objects 4 and 7), shared by both devices
// ---------------------------------------------------------------------------

// The one format of both streams: interleaved stereo 32-bit float.
AudioStreamBasicDescription streamFormat(Float64 sampleRate) {
  // The description is zeroed first, so every field not set below, such as the reserved field, is
  // 0.
  AudioStreamBasicDescription f{};
  f.mSampleRate = sampleRate;
  f.mFormatID = kAudioFormatLinearPCM;
  // Without the non-interleaved flag, the samples are interleaved: L R L R.
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  // Each frame is one packet of 2 channels × 4 bytes = 8 bytes.
  f.mBytesPerPacket = kBytesPerFrame;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = kBytesPerFrame;
  f.mChannelsPerFrame = kChannelCount;
  // This is 32 bits per sample, from the size of Float32.
  f.mBitsPerChannel = 8 * sizeof(Float32);
  f.mReserved = 0;
  return f;
}

// Both streams use this producer, so input and output always report the same format.
OSStatus answerStreamFormat(const Query&, Reply& r) {
  AudioStreamBasicDescription format;
  {
    Locked lock(gPlugIn_StateMutex);
    // The rate is read from gDevice_SampleRate under the lock, whichever stream or device is
    // asked.
    format = streamFormat(gDevice_SampleRate);
  }
  return put(r, format);
}

OSStatus answerAvailableFormats(const Query&, Reply& r) {
  // This gives 13 formats, one per supported rate, each with a single-rate range.
  AudioStreamRangedDescription formats[kDevice_SampleRatesCount];
  for (UInt32 i = 0; i < kDevice_SampleRatesCount; ++i)
    formats[i] = {streamFormat(kDevice_SampleRates[i]), {kDevice_SampleRates[i], kDevice_SampleRates[i]}};
  // The list is cut to the room like the other lists, so the size query's 13 × entry size is the
  // full answer.
  return deliver(r, formats, kDevice_SampleRatesCount);
}

OSStatus answerStreamIsActive(const Query& q, Reply& r) {
  // Only the input stream reads the input flag, and the output stream reads the output flag.
  const Boolean active = lockedRead(q.object == kObject_InputStream ? gStream_Input_IsActive : gStream_Output_IsActive);
  return put<UInt32>(r, active ? 1 : 0);
}

// Both streams share this table and name the main device as their owner, including when the mirror
// device lists them.
constexpr Property kStream_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioObjectClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioStreamClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_Device>),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), noEntries, answerEmptyList),
    fixed(kAudioStreamPropertyIsActive, sizeof(UInt32), answerStreamIsActive, writeStreamIsActive),
    fixed(kAudioStreamPropertyDirection, sizeof(UInt32),
          [](const Query& q, Reply& r) { return put<UInt32>(r, q.object == kObject_InputStream ? 1 : 0); }),
    fixed(kAudioStreamPropertyTerminalType, sizeof(UInt32),
          [](const Query& q, Reply& r) {
            // Direction is 1 for input and 0 for output. Terminal type follows the same split.
            return put<UInt32>(r, q.object == kObject_InputStream ? kAudioStreamTerminalTypeMicrophone
                                                                  : kAudioStreamTerminalTypeSpeaker);
          }),
    fixed(kAudioStreamPropertyStartingChannel, sizeof(UInt32), answerUInt32<1>),
    fixed(kAudioStreamPropertyLatency, sizeof(UInt32), answerUInt32<kLatencyFrames>),
    fixed(kAudioStreamPropertyVirtualFormat, sizeof(AudioStreamBasicDescription), answerStreamFormat,
          writeStreamFormat),
    fixed(kAudioStreamPropertyPhysicalFormat, sizeof(AudioStreamBasicDescription), answerStreamFormat,
          writeStreamFormat),
    list(kAudioStreamPropertyAvailableVirtualFormats, sizeof(AudioStreamRangedDescription), sampleRateCount,
         answerAvailableFormats),
    list(kAudioStreamPropertyAvailablePhysicalFormats, sizeof(AudioStreamRangedDescription), sampleRateCount,
         answerAvailableFormats),
};

// ---------------------------------------------------------------------------
// The controls (objects 5, 6, 8, 9, 10, 11), shared by both devices
// ---------------------------------------------------------------------------

OSStatus answerControlScope(const Query& q, Reply& r) {
  // Output is the default, which covers output volume, output mute and pitch adjust.
  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeOutput;
  // Only the input volume and input mute controls answer the input scope.
  if (q.object == kObject_InputVolume || q.object == kObject_InputMute)
    scope = kAudioObjectPropertyScopeInput;
  else if (q.object == kObject_ClockSource)
    scope = kAudioObjectPropertyScopeGlobal;
  // The clock source answers the global scope, as in the device's object list.
  return put(r, scope);
}

OSStatus answerVolumeDecibels(const Query&, Reply& r) {
  // Both volume controls read the same stored linear gain, so input and output report one value.
  const Float32 gain = lockedRead(gVolume_Master_Value);
  // The stored gain is turned into decibels when read. The state itself holds no decibel value.
  return put(r, decibelsOfGain(gain));
}

OSStatus answerVolumeScalar(const Query&, Reply& r) {
  // The scalar is likewise derived from the same gain at read time.
  const Float32 gain = lockedRead(gVolume_Master_Value);
  return put(r, scalarOfGain(gain));
}

OSStatus answerDecibelRange(const Query&, Reply& r) {
  // The range is -64 to 0 dB. The lower end matches kVolumeSilenceGain.
  return put(r, AudioValueRange{kVolumeMinDecibels, kVolumeMaxDecibels});
}

// The two conversions read the caller's value from the buffer and replace
// it by the result. They touch no state.
OSStatus convertScalarToDecibels(const Query&, Reply& r) {
  // The property is read and then written in place. The room check in propertyData ensures at
  // least 4 bytes are there before this read.
  Float32 scalar;
  std::memcpy(&scalar, r.data, sizeof scalar);
  // The result overwrites the caller's input in the same buffer.
  return put(r, taperedDecibelsOfScalar(scalar));
}

OSStatus convertDecibelsToScalar(const Query&, Reply& r) {
  Float32 decibels;
  // This is the same in-place pattern: the caller's decibel value is read, then replaced by the
  // scalar.
  std::memcpy(&decibels, r.data, sizeof decibels);
  return put(r, taperedScalarOfDecibels(decibels));
}

// Input and output volume share this table, and answerControlScope tells them apart. Scalar and
// decibel values have write handlers, while the range and conversions are read-only.
constexpr Property kVolume_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioLevelControlClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioVolumeControlClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_Device>),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), noEntries, answerEmptyList),
    fixed(kAudioControlPropertyScope, sizeof(AudioObjectPropertyScope), answerControlScope),
    fixed(kAudioControlPropertyElement, sizeof(AudioObjectPropertyElement),
          answerUInt32<kAudioObjectPropertyElementMain>),
    fixed(kAudioLevelControlPropertyScalarValue, sizeof(Float32), answerVolumeScalar, writeVolumeScalar),
    fixed(kAudioLevelControlPropertyDecibelValue, sizeof(Float32), answerVolumeDecibels, writeVolumeDecibels),
    fixed(kAudioLevelControlPropertyDecibelRange, sizeof(AudioValueRange), answerDecibelRange),
    fixed(kAudioLevelControlPropertyConvertScalarToDecibels, sizeof(Float32), convertScalarToDecibels),
    fixed(kAudioLevelControlPropertyConvertDecibelsToScalar, sizeof(Float32), convertDecibelsToScalar),
};

// Both mute controls share this table and read the same mute flag, so muting answers the same at
// either scope.
constexpr Property kMute_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioBooleanControlClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioMuteControlClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_Device>),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), noEntries, answerEmptyList),
    fixed(kAudioControlPropertyScope, sizeof(AudioObjectPropertyScope), answerControlScope),
    fixed(kAudioControlPropertyElement, sizeof(AudioObjectPropertyElement),
          answerUInt32<kAudioObjectPropertyElementMain>),
    fixed(
        kAudioBooleanControlPropertyValue, sizeof(UInt32),
        [](const Query&, Reply& r) { return put<UInt32>(r, lockedRead(gMute_Master_Value) ? 1 : 0); }, writeMute),
};

// The stereo pan class carries the pitch trim: 0.5 is the nominal clock.
// It answers also while the device does not list it.
constexpr Property kPitchAdjust_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioStereoPanControlClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioStereoPanControlClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_Device>),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), noEntries, answerEmptyList),
    fixed(kAudioControlPropertyScope, sizeof(AudioObjectPropertyScope), answerControlScope),
    fixed(kAudioControlPropertyElement, sizeof(AudioObjectPropertyElement),
          answerUInt32<kAudioObjectPropertyElementMain>),
    fixed(
        kAudioStereoPanControlPropertyValue, sizeof(Float32),
        [](const Query&, Reply& r) { return put<Float32>(r, lockedRead(gPitch_Adjust)); }, writePitch),
};

// There are always two items, whichever item is current.
UInt32 clockSourceItemCount(const Query&) { return 2; }
OSStatus answerClockSourceItems(const Query&, Reply& r) {
  constexpr UInt32 kItems[] = {kClockSourceItem_Fixed, kClockSourceItem_Adjustable};
  // The items are the fixed and adjustable sources, in that order.
  return deliver(r, kItems, 2);
}

// The item whose name is asked for comes as a UInt32 in the qualifier.
OSStatus answerClockSourceItemName(const Query& q, Reply& r) {
  // The qualifier must be exactly one UInt32 wide. A missing or wrongly sized qualifier gets a
  // size error.
  if (q.qualifier == nullptr || q.qualifierSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  UInt32 item;
  // The item is copied byte by byte, because the qualifier need not be aligned.
  std::memcpy(&item, q.qualifier, sizeof item);
  switch (item) {
    case kClockSourceItem_Fixed:
      return putConstant(r, kClockItemNameFixed);
    case kClockSourceItem_Adjustable:
      return putConstant(r, kClockItemNameAdjustable);
    default:
      // An item other than 0 or 1 is refused, and nothing is written to the reply.
      return kAudioHardwareIllegalOperationError;
  }
}

// This table is reached only through object 11, which only the main device lists.
constexpr Property kClockSource_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioSelectorControlClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioClockSourceControlClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_Device>),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), noEntries, answerEmptyList),
    fixed(kAudioControlPropertyScope, sizeof(AudioObjectPropertyScope), answerControlScope),
    fixed(kAudioControlPropertyElement, sizeof(AudioObjectPropertyElement),
          answerUInt32<kAudioObjectPropertyElementMain>),
    fixed(
        kAudioSelectorControlPropertyCurrentItem, sizeof(UInt32),
        [](const Query&, Reply& r) { return put<UInt32>(r, lockedRead(gClockSource_Value)); }, writeClockSource),
    list(kAudioSelectorControlPropertyAvailableItems, sizeof(UInt32), clockSourceItemCount, answerClockSourceItems),
    fixed(kAudioSelectorControlPropertyItemName, sizeof(CFStringRef), answerClockSourceItemName),
};

}  // namespace

// ---------------------------------------------------------------------------
// Routing by object ID, and the operations on a table
// ---------------------------------------------------------------------------

PropertyTable propertiesOf(AudioObjectID object) {
  // Each ID maps to the table of its class. Paired objects share a table and tell themselves apart
  // by q.object.
  switch (object) {
    case kObject_PlugIn:
      return tableOf(kPlugIn_Properties);
    case kObject_Box:
      return tableOf(kBox_Properties);
    case kObject_Device:
    case kObject_Device2:
      return tableOf(kDevice_Properties);
    case kObject_InputStream:
    case kObject_OutputStream:
      return tableOf(kStream_Properties);
    case kObject_InputVolume:
    case kObject_OutputVolume:
      return tableOf(kVolume_Properties);
    case kObject_InputMute:
    case kObject_OutputMute:
      return tableOf(kMute_Properties);
    case kObject_PitchAdjust:
      return tableOf(kPitchAdjust_Properties);
    case kObject_ClockSource:
      return tableOf(kClockSource_Properties);
    default:
      // IDs outside the tree get an empty table.
      return {nullptr, 0};
  }
}

bool hasProperty(PropertyTable table, const AudioObjectPropertyAddress& address) {
  // Lookup uses only the selector. The scope and element of the address do not select an entry.
  const Property* p = table.find(address.mSelector);
  if (p == nullptr) return false;
  // An InputOrOutputScope entry exists only under input or output scope. For example, Latency
  // asked at global scope reports no property.
  return p->presence == Presence::AnyScope || address.mScope == kAudioObjectPropertyScopeInput ||
         address.mScope == kAudioObjectPropertyScopeOutput;
}

OSStatus isPropertySettable(PropertyTable table, const AudioObjectPropertyAddress& address, Boolean* outIsSettable) {
  const Property* p = table.find(address.mSelector);
  if (p == nullptr) return kAudioHardwareUnknownPropertyError;
  *outIsSettable = p->settable();
  return kAudioHardwareNoError;
}

OSStatus propertyDataSize(PropertyTable table, const Query& q, UInt32* outDataSize) {
  const Property* p = table.find(q.address.mSelector);
  if (p == nullptr) return kAudioHardwareUnknownPropertyError;
  *outDataSize = p->entries != nullptr ? p->entries(q) * p->size : p->size;
  return kAudioHardwareNoError;
}

OSStatus propertyData(PropertyTable table, const Query& q, Reply& r) {
  const Property* p = table.find(q.address.mSelector);
  if (p == nullptr) return kAudioHardwareUnknownPropertyError;
  // Only fixed entries are checked against the room. Lists handle short buffers themselves through
  // deliver.
  if (p->entries == nullptr && r.room < p->size) return kAudioHardwareBadPropertySizeError;
  // The producer writes the data and sets *outDataSize.
  return p->produce(q, r);
}

OSStatus writeProperty(PropertyTable table, const Written& w, AudioObjectPropertySelector selector,
                       ChangedProperties& changed) {
  const Property* p = table.find(selector);
  // An unknown selector and a read-only one get the same unknown-property error.
  if (p == nullptr || !p->settable()) return kAudioHardwareUnknownPropertyError;
  // The write handler records what it changed in `changed` for the caller to act on.
  return p->write(w, changed);
}

// ---------------------------------------------------------------------------
// Query entry points: the driver reference, then the pointers, then the
// object, then one operation on its table.
// ---------------------------------------------------------------------------

Boolean Umbra_HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                          const AudioObjectPropertyAddress* inAddress) {
  // The client process plays no part in any answer.
  std::ignore = inClientProcessID;  // every client sees the same objects
  // HasProperty can only answer yes or no, so a bad driver reference or a null address reads as
  // absent.
  if (!isDriverRef(inDriver) || inAddress == nullptr) return false;
  return hasProperty(propertiesOf(inObjectID), *inAddress);
}

OSStatus Umbra_IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                  Boolean* outIsSettable) {
  std::ignore = inClientProcessID;
  // The driver reference is checked before the pointers, so a bad reference reports a bad object
  // even when pointers are also null.
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  const PropertyTable table = propertiesOf(inObjectID);
  // IDs outside the tree are refused here before any lookup.
  if (!table.isObject()) return kAudioHardwareBadObjectError;
  return isPropertySettable(table, *inAddress, outIsSettable);
}

OSStatus Umbra_GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                   pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                   UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize) {
  std::ignore = inClientProcessID;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  const PropertyTable table = propertiesOf(inObjectID);
  if (!table.isObject()) return kAudioHardwareBadObjectError;
  // The query carries the object ID, the address and the qualifier, so count functions can choose
  // per device, per scope and per qualifier.
  return propertyDataSize(table, Query{inObjectID, *inAddress, inQualifierDataSize, inQualifierData}, outDataSize);
}

OSStatus Umbra_GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                               const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                               const void* inQualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
  std::ignore = inClientProcessID;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outDataSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  const PropertyTable table = propertiesOf(inObjectID);
  if (!table.isObject()) return kAudioHardwareBadObjectError;
  // The reply holds the room offered, where to report the size, and the buffer. Producers write
  // only through these.
  Reply r{inDataSize, outDataSize, outData};
  // The object's table answers through propertyData, which checks the room for fixed entries
  // before producing.
  return propertyData(table, Query{inObjectID, *inAddress, inQualifierDataSize, inQualifierData}, r);
}

}  // namespace veyra::umbra
