// A plug-in small enough to read at a glance, for the tests of `hal-host
// validate`: a plug-in object (1) that owns one device (2), which owns an
// output stream (3) and a volume control (4). The device has a settable
// name and nominal rate; a rate is changed through a configuration change
// the server performs; its IO runs while any client that started it runs.
//
// HAL_FIXTURE_FAULT (read at Initialize) plants one fault, so that a test
// can show that validate names it; unset, the plug-in is clean.
#include <CoreAudio/AudioServerPlugIn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// The fixed IDs of the four published objects; every lookup below compares against these.
constexpr AudioObjectID kPlugIn = 1, kDevice = 2, kStream = 3, kVolume = 4;

// Guards all the globals below. gHost is set by Initialize and used to send notices and to request
// configuration changes.
std::mutex gMutex;
AudioServerPlugInHostRef gHost = nullptr;
std::string gFault;
// Changed only when a configuration change is performed, except under the unnamed-change fault.
Float64 gRate = 48000;
// An owned reference, replaced by a name write and released when the last interface reference
// goes.
CFStringRef gName = nullptr;
// Being a set, a client started twice holds one entry, and a single stop ends it.
std::set<UInt32> gRunning;  // clients whose IO runs

// Compares against the whole planted name, so only an exact match turns a fault on.
bool fault(const char* name) { return gFault == name; }

// Any other ID gives 0, and known() relies on this to reject objects that were never published.
UInt32 classOf(AudioObjectID object) {
  switch (object) {
    case kPlugIn:
      return kAudioPlugInClassID;
    case kDevice:
      return kAudioDeviceClassID;
    case kStream:
      return kAudioStreamClassID;
    case kVolume:
      return kAudioVolumeControlClassID;
    default:
      return 0;
  }
}

UInt32 baseOf(AudioObjectID object) { return object == kVolume ? kAudioLevelControlClassID : kAudioObjectClassID; }

AudioObjectID ownerOf(AudioObjectID object) {
  switch (object) {
    case kDevice:
      return kPlugIn;
    case kStream:
      // The owner fault reports 9, an ID the plug-in never publishes.
      return fault("owner") ? 9 : kDevice;
    case kVolume:
      return kDevice;
    default:
      return kAudioObjectUnknown;
  }
}

// Owned objects, filtered by the classes in the qualifier (a class or any
// class it derives from matches).
std::vector<AudioObjectID> owned(AudioObjectID object, UInt32 qualifierSize, const void* qualifier) {
  std::vector<AudioObjectID> all;
  if (object == kPlugIn) all = {kDevice};
  if (object == kDevice) all = {kStream, kVolume};
  // With no usable qualifier (null, or shorter than one UInt32), or under the qualifier fault,
  // every owned object is returned unfiltered.
  if (qualifier == nullptr || qualifierSize < sizeof(UInt32) || fault("qualifier")) return all;
  // Bytes beyond the last whole UInt32 are dropped: a 10-byte qualifier gives two classes.
  std::vector<UInt32> classes(qualifierSize / sizeof(UInt32));
  std::memcpy(classes.data(), qualifier, classes.size() * sizeof(UInt32));
  std::vector<AudioObjectID> kept;
  for (AudioObjectID child : all) {
    // A child matches its own class, its base class, or the object class. The volume also matches
    // the control class, so a control-class qualifier on the device returns only {4}.
    std::set<UInt32> chain{classOf(child), baseOf(child), kAudioObjectClassID};
    if (child == kVolume) chain.insert(kAudioControlClassID);
    for (UInt32 c : classes)
      if (chain.count(c)) {
        kept.push_back(child);
        break;
      }
  }
  // Kept children stay in the same order as the unfiltered list.
  return kept;
}

// The four basic selectors apply to every published object, and the device list only to the
// plug-in; the remaining selectors apply only to the device. Scope and element are never checked.
bool known(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  if (address == nullptr || classOf(object) == 0) return false;
  switch (address->mSelector) {
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
      return true;
    case kAudioPlugInPropertyDeviceList:
      return object == kPlugIn;
    case kAudioObjectPropertyName:
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyControlList:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyAvailableNominalSampleRates:
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyDeviceUID:
      return object == kDevice;
    default:
      return false;
  }
}

// The property's value as bytes, for the size and the data alike; a string
// is handed out with a reference for the caller.
std::vector<UInt8> value(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 qualifierSize,
                         const void* qualifier, bool forData) {
  std::vector<UInt8> bytes;
  // Resizes to exactly n bytes, so n of 0 leaves an empty value.
  const auto put = [&](const void* p, size_t n) {
    bytes.resize(n);
    if (n > 0) std::memcpy(bytes.data(), p, n);
  };
  const auto ids = [&](const std::vector<AudioObjectID>& v) { put(v.data(), v.size() * sizeof(AudioObjectID)); };
  switch (a.mSelector) {
    case kAudioObjectPropertyClass: {
      const UInt32 c = classOf(object);
      put(&c, sizeof c);
      break;
    }
    case kAudioObjectPropertyBaseClass: {
      const UInt32 c = baseOf(object);
      put(&c, sizeof c);
      break;
    }
    case kAudioObjectPropertyOwner: {
      const AudioObjectID o = ownerOf(object);
      put(&o, sizeof o);
      break;
    }
    case kAudioObjectPropertyOwnedObjects:
      ids(owned(object, qualifierSize, qualifier));
      // A list announced one entry longer than it is.
      if (!forData && object == kDevice && fault("size")) bytes.resize(bytes.size() + sizeof(AudioObjectID));
      break;
    case kAudioPlugInPropertyDeviceList:
      ids({kDevice});
      break;
    case kAudioDevicePropertyStreams:
      ids({kStream});
      break;
    case kAudioObjectPropertyControlList:
      ids({kVolume});
      break;
    case kAudioObjectPropertyName: {
      CFStringRef name = fault("null-name") ? nullptr : gName;
      // Only the data pass retains the name; the size pass takes no reference, so sizing the value
      // never leaves one behind.
      if (forData && name != nullptr) CFRetain(name);
      put(&name, sizeof name);
      break;
    }
    case kAudioDevicePropertyDeviceUID: {
      CFStringRef uid = CFSTR("HalFixture_UID");  // a constant: no reference to hand out
      put(&uid, sizeof uid);
      break;
    }
    case kAudioDevicePropertyNominalSampleRate:
      put(&gRate, sizeof gRate);
      break;
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      const AudioValueRange rates[] = {{44100, 44100}, {48000, 48000}};
      put(rates, sizeof rates);
      break;
    }
    case kAudioDevicePropertyDeviceIsRunning: {
      // Reads 1 while at least one client is in gRunning.
      const UInt32 running = gRunning.empty() ? 0 : 1;
      put(&running, sizeof running);
      break;
    }
    // An unlisted selector gives no bytes; callers reject it through known() before getting here.
    default:
      break;
  }
  return bytes;
}

// Carries a requested rate from SetPropertyData through the host's change request. Whichever of
// Perform or Abort receives it deletes it.
struct PendingRate {
  Float64 rate;
};

HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* out);
ULONG gRefs = 0;  // the factory adds none; each interface handed out adds one

ULONG AddRef(void*) {
  std::lock_guard lock(gMutex);
  return ++gRefs;
}

// The last release ends the plug-in's life: the name goes with it.
ULONG Release(void*) {
  std::lock_guard lock(gMutex);
  // A release at zero returns 0 instead of wrapping the count around.
  if (gRefs == 0) return 0;
  --gRefs;
  if (gRefs == 0 && gName != nullptr) {
    CFRelease(gName);
    gName = nullptr;
  }
  return gRefs;
}

// Stores the host, reads the planted fault, and creates the device name. Until it runs, gName is
// null and the name reads as null.
OSStatus Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  std::lock_guard lock(gMutex);
  gHost = host;
  const char* planted = std::getenv("HAL_FIXTURE_FAULT");
  gFault = planted ? planted : "";
  gName = CFStringCreateWithCString(nullptr, "Fixture Device", kCFStringEncodingUTF8);
  return kAudioHardwareNoError;
}

OSStatus CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*, AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }
// Client add and remove only check the device and a non-null client; no client list is kept here,
// since running state comes from StartIO and StopIO.
OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo* client) {
  return device == kDevice && client != nullptr ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}
OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID device,
                            const AudioServerPlugInClientInfo* client) {
  return device == kDevice && client != nullptr ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Takes ownership of the pending rate, stores it under the lock, and frees it. The notice is sent
// after the lock is released, so the host may read the new rate from inside it.
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID device, UInt64, void* info) {
  auto* pending = static_cast<PendingRate*>(info);
  if (device != kDevice || pending == nullptr) return kAudioHardwareBadObjectError;
  {
    std::lock_guard lock(gMutex);
    gRate = pending->rate;
  }
  delete pending;
  const AudioObjectPropertyAddress changed = {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
  // A notice addressed to an object the plug-in never published.
  gHost->PropertiesChanged(gHost, fault("notice") ? 99 : kDevice, 1, &changed);
  return kAudioHardwareNoError;
}

// Frees the request and leaves gRate as it was.
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void* info) {
  delete static_cast<PendingRate*>(info);
  return kAudioHardwareNoError;
}

Boolean HasProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a) {
  std::lock_guard lock(gMutex);
  return known(object, a);
}

// Unknown properties are reported before a null out pointer is. Only the device's name and nominal
// rate are settable.
OSStatus IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* a, Boolean* out) {
  std::lock_guard lock(gMutex);
  if (!known(object, a)) return kAudioHardwareUnknownPropertyError;
  if (out == nullptr) return kAudioHardwareIllegalOperationError;
  *out = object == kDevice &&
         (a->mSelector == kAudioObjectPropertyName || a->mSelector == kAudioDevicePropertyNominalSampleRate);
  return kAudioHardwareNoError;
}

OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                             const AudioObjectPropertyAddress* a, UInt32 qualifierSize, const void* qualifier,
                             UInt32* out) {
  std::lock_guard lock(gMutex);
  if (!known(object, a)) return kAudioHardwareUnknownPropertyError;
  if (out == nullptr) return kAudioHardwareIllegalOperationError;
  *out = static_cast<UInt32>(value(object, *a, qualifierSize, qualifier, false).size());
  return kAudioHardwareNoError;
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a,
                         UInt32 qualifierSize, const void* qualifier, UInt32 room, UInt32* used, void* out) {
  std::lock_guard lock(gMutex);
  if (!known(object, a)) return kAudioHardwareUnknownPropertyError;
  if (used == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
  // List values may be cut short to fit the room; any other value must fit whole. For example,
  // room 4 for the 8-byte rate is refused, while room 4 for the stream list returns one ID with
  // used set to 4.
  const bool list = a->mSelector == kAudioObjectPropertyOwnedObjects ||
                    a->mSelector == kAudioPlugInPropertyDeviceList || a->mSelector == kAudioDevicePropertyStreams ||
                    a->mSelector == kAudioObjectPropertyControlList ||
                    a->mSelector == kAudioDevicePropertyAvailableNominalSampleRates;
  // Refused before a reference is taken for the caller, who gets none then.
  if (!list && room < value(object, *a, qualifierSize, qualifier, false).size())
    return kAudioHardwareBadPropertySizeError;
  // The value is built a second time for the data pass, which is the pass that retains a name for
  // the caller.
  const auto bytes = value(object, *a, qualifierSize, qualifier, true);
  // Copies at most the room given, and used reports the bytes actually written.
  const UInt32 n = static_cast<UInt32>(std::min<size_t>(room, bytes.size()));
  if (n > 0) std::memcpy(out, bytes.data(), n);
  *used = n;
  return kAudioHardwareNoError;
}

OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a,
                         UInt32, const void*, UInt32 size, const void* data) {
  std::unique_lock lock(gMutex);
  if (!known(object, a)) return kAudioHardwareUnknownPropertyError;
  if (object != kDevice || data == nullptr) return kAudioHardwareIllegalOperationError;
  if (a->mSelector == kAudioObjectPropertyName) {
    // Both settable values need an exact size: one CFStringRef for the name, one Float64 for the
    // rate.
    if (size != sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    CFStringRef name = nullptr;
    std::memcpy(&name, data, sizeof name);
    const bool isString = name != nullptr && CFGetTypeID(name) == CFStringGetTypeID();
    // A null or non-string value is refused, unless the string-write fault lets it be stored.
    if (!isString && !fault("string-write")) return kAudioHardwareIllegalOperationError;
    // The new name is retained before the old one is released, so writing back the current name
    // keeps it alive.
    if (name != nullptr) CFRetain(name);
    if (gName != nullptr) CFRelease(gName);
    gName = name;
    lock.unlock();  // the server may read the name back from inside the notice
    const AudioObjectPropertyAddress changed = {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    gHost->PropertiesChanged(gHost, kDevice, 1, &changed);
    return kAudioHardwareNoError;
  }
  if (a->mSelector == kAudioDevicePropertyNominalSampleRate) {
    if (size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    Float64 rate = 0;
    std::memcpy(&rate, data, sizeof rate);
    // Only the two listed rates are accepted. Writing the current rate succeeds with no request,
    // so no notice follows.
    if (rate != 44100 && rate != 48000) return kAudioHardwareIllegalOperationError;
    if (rate == gRate) return kAudioHardwareNoError;
    // The rate changed under running IO, without asking the server.
    if (fault("unnamed-change")) {
      gRate = rate;
      return kAudioHardwareNoError;
    }
    lock.unlock();
    // The lock is released first, since the host may perform the change straight away, and Perform
    // takes gMutex. Ownership of the new PendingRate passes to the host with the request.
    return gHost->RequestDeviceConfigurationChange(gHost, kDevice, 1, new PendingRate{rate});
  }
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client) {
  std::lock_guard lock(gMutex);
  if (device != kDevice) return kAudioHardwareBadObjectError;
  gRunning.insert(client);
  return kAudioHardwareNoError;
}

OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client) {
  std::lock_guard lock(gMutex);
  if (device != kDevice) return kAudioHardwareBadObjectError;
  // Stops whichever client it is told, started or not.
  if (fault("stray-stop")) {
    // Under this fault the lowest client ID is removed, whichever client was named.
    if (!gRunning.empty()) gRunning.erase(gRunning.begin());
    return kAudioHardwareNoError;
  }
  // A stop for a client that is not running is refused.
  return gRunning.erase(client) == 1 ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError;
}

// Without a zero time stamp the plug-in offers no clock, and WillDoIOOperation declines every
// operation.
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64*, UInt64*,
                          UInt64*) CA_REALTIME_API {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, Boolean* willDo,
                           Boolean* inPlace) {
  if (willDo != nullptr) *willDo = false;
  if (inPlace != nullptr) *inPlace = true;
  return kAudioHardwareNoError;
}
OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}
OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32, UInt32, UInt32,
                       const AudioServerPlugInIOCycleInfo*, void*, void*) CA_REALTIME_API {
  return kAudioHardwareNoError;
}
OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*) CA_REALTIME_API {
  return kAudioHardwareNoError;
}

// The entries follow the interface structure's order; the first, reserved slot is null.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    QueryInterface,
    AddRef,
    Release,
    Initialize,
    CreateDevice,
    DestroyDevice,
    AddDeviceClient,
    RemoveDeviceClient,
    PerformDeviceConfigurationChange,
    AbortDeviceConfigurationChange,
    HasProperty,
    IsPropertySettable,
    GetPropertyDataSize,
    GetPropertyData,
    SetPropertyData,
    StartIO,
    StopIO,
    GetZeroTimeStamp,
    WillDoIOOperation,
    BeginIOOperation,
    DoIOOperation,
    EndIOOperation,
};
// The driver reference handed out is the address of this pointer to the table. QueryInterface
// accepts only that address.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;

// Answers the driver-interface and IUnknown UUIDs, adding one reference for each success; any
// other UUID sets *out to null.
HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* out) {
  if (driver != &gInterfacePtr || out == nullptr) return E_NOINTERFACE;
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, uuid);
  const bool ours = CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID) || CFEqual(requested, IUnknownUUID);
  CFRelease(requested);
  if (ours) AddRef(driver);
  *out = ours ? &gInterfacePtr : nullptr;
  return ours ? S_OK : E_NOINTERFACE;
}

}  // namespace

// Any type other than the plug-in type gets null.
extern "C" __attribute__((visibility("default"))) void* HalFixture_Create(CFAllocatorRef, CFUUIDRef type) {
  return CFEqual(type, kAudioServerPlugInTypeUUID) ? &gInterfacePtr : nullptr;
}
