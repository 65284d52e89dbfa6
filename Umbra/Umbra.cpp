// Umbra: an audio-server plug-in that publishes one box and two loopback
// devices. Whatever is written to the output of either device is stored in
// one ring and can be read back from the input of either device, scaled by
// one volume and silenced by one mute.
//
// The whole driver is this one module. The audio server loads it once into
// its plug-in host process, so every object and setting is a module-level
// variable that lives as long as that process. The object tree is fixed at
// compile time; nothing is created or destroyed at run time.
//
// Threads: the server calls in from several threads at once. Settings are
// guarded by gPlugIn_StateMutex, the zero-time-stamp clock by
// gDevice_IOMutex (never both at once). The real-time IO path takes no lock:
// the values it reads that other threads write are relaxed atomics, as are
// the box-acquired flag that the plug-in's lists read without the lock.
// Notices go to the server only after the state lock is released, and calls
// that must not be made on the calling thread run as work items on the
// global dispatch queue.
//
// The names of a build (speaker or microphone) come from the
// UmbraBuildVariant.h that the build puts on the include path.

#include <CoreAudio/AudioServerPlugIn.h>
#include <dispatch/dispatch.h>
#include <mach/mach_time.h>
#include <pthread.h>
#include <syslog.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "UmbraBuildVariant.h"

namespace {

// ---------------------------------------------------------------------------
// Object tree
// ---------------------------------------------------------------------------

enum : AudioObjectID {
  kObject_PlugIn = kAudioObjectPlugInObject,  // 1
  kObject_Box = 2,
  kObject_Device = 3,
  kObject_InputStream = 4,
  kObject_InputVolume = 5,
  kObject_InputMute = 6,
  kObject_OutputStream = 7,
  kObject_OutputVolume = 8,
  kObject_OutputMute = 9,
  kObject_PitchAdjust = 10,
  kObject_ClockSource = 11,
  kObject_Device2 = 12,
};

enum : UInt32 {
  kObjectKind_Stream = 0,
  kObjectKind_Control = 1,
};

struct ObjectListEntry {
  UInt32 objectID;
  UInt32 kind;
  UInt32 scope;
};

// The order of these lists is the order in which the server sees a device's
// streams and controls. The mirror device has the first six entries: it
// shares the streams and the volume and mute controls, but has no pitch
// adjust and no clock source of its own.
constexpr ObjectListEntry kDevice_ObjectList[] = {
    {kObject_InputStream, kObjectKind_Stream, kAudioObjectPropertyScopeInput},
    {kObject_InputVolume, kObjectKind_Control, kAudioObjectPropertyScopeInput},
    {kObject_InputMute, kObjectKind_Control, kAudioObjectPropertyScopeInput},
    {kObject_OutputStream, kObjectKind_Stream, kAudioObjectPropertyScopeOutput},
    {kObject_OutputVolume, kObjectKind_Control, kAudioObjectPropertyScopeOutput},
    {kObject_OutputMute, kObjectKind_Control, kAudioObjectPropertyScopeOutput},
    {kObject_PitchAdjust, kObjectKind_Control, kAudioObjectPropertyScopeOutput},
    {kObject_ClockSource, kObjectKind_Control, kAudioObjectPropertyScopeGlobal},
};
constexpr UInt32 kDevice_ObjectListCount = 8;
constexpr const ObjectListEntry* kDevice2_ObjectList = kDevice_ObjectList;
constexpr UInt32 kDevice2_ObjectListCount = 6;
static_assert(sizeof kDevice_ObjectList / sizeof kDevice_ObjectList[0] == kDevice_ObjectListCount);

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

constexpr Float64 kDevice_SampleRates[] = {8000.0,   16000.0,  24000.0,  44100.0,  48000.0,
                                           88200.0,  96000.0,  176400.0, 192000.0, 352800.0,
                                           384000.0, 705600.0, 768000.0};
constexpr UInt32 kDevice_SampleRatesCount = 13;
static_assert(sizeof kDevice_SampleRates / sizeof kDevice_SampleRates[0] == kDevice_SampleRatesCount);

constexpr Float64 kDevice_DefaultSampleRate = 48000.0;
constexpr UInt32 kChannelCount = 2;
constexpr UInt32 kBytesPerFrame = kChannelCount * sizeof(Float32);
constexpr UInt32 kRingBufferFrames = 65536;
constexpr UInt32 kZeroTimeStampPeriod = 16384;
constexpr UInt32 kLatencyFrames = 0;
constexpr UInt32 kSafetyOffsetFrames = 0;
constexpr UInt32 kClockDomain = 0;

constexpr Float32 kVolumeMinDecibels = -64.0f;
constexpr Float32 kVolumeMaxDecibels = 0.0f;
constexpr Float32 kVolumeSilenceGain = 0.00063095725f;  // the linear gain of -64 dB

constexpr Float32 kPitchAdjustDefault = 0.5f;

constexpr UInt32 kClockSourceItem_Fixed = 0;
constexpr UInt32 kClockSourceItem_Adjustable = 1;

constexpr UInt64 kConfigChange_SampleRate = 1;
constexpr UInt64 kConfigChange_EnablePitch = 2;
constexpr UInt64 kConfigChange_DisablePitch = 3;

constexpr int64_t kIdentifyDelayNanoseconds = 2000000000;

// Build-variant strings. Constant strings are handed out without a new
// reference; the per-query strings made from the *_Text values pass their
// reference to the caller.
#define kBoxNameDefault CFSTR(kBoxNameDefault_Text)
#define kBoxModelName CFSTR(kBoxModelName_Text)
#define kBundleID CFSTR(kBundleID_Text)

// Strings common to both builds.
#define kStorageKey_BoxAcquired CFSTR("box acquired")
#define kManufacturer CFSTR("Ondrel")
#define kPlugInManufacturer CFSTR("Apple Inc.")
#define kBoxSerialNumber CFSTR("5e2c91a4-7d3f-4b06-9e81-3a4f6c2d7b19")
#define kIconResource CFSTR("Veyra.icns")
#define kResourceBundlePath CFSTR("")
#define kBundleVersionKey CFSTR("CFBundleShortVersionString")
#define kClockItemNameFixed CFSTR("Internal Fixed")
#define kClockItemNameAdjustable CFSTR("Internal Adjustable")
constexpr const char kIdentifyMessage[] =
    "The identify property has been set on the Box implemented by the Umbra driver.";

// ---------------------------------------------------------------------------
// Entry points (declared here, defined below)
// ---------------------------------------------------------------------------

HRESULT Umbra_QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface);
ULONG Umbra_AddRef(void* inDriver);
ULONG Umbra_Release(void* inDriver);
OSStatus Umbra_Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
OSStatus Umbra_CreateDevice(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                            const AudioServerPlugInClientInfo* inClientInfo,
                            AudioObjectID* outDeviceObjectID);
OSStatus Umbra_DestroyDevice(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
OSStatus Umbra_AddDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               const AudioServerPlugInClientInfo* inClientInfo);
OSStatus Umbra_RemoveDeviceClient(AudioServerPlugInDriverRef inDriver,
                                  AudioObjectID inDeviceObjectID,
                                  const AudioServerPlugInClientInfo* inClientInfo);
OSStatus Umbra_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                AudioObjectID inDeviceObjectID,
                                                UInt64 inChangeAction, void* inChangeInfo);
OSStatus Umbra_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                              AudioObjectID inDeviceObjectID,
                                              UInt64 inChangeAction, void* inChangeInfo);
Boolean Umbra_HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                          pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress);
OSStatus Umbra_IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID,
                                  const AudioObjectPropertyAddress* inAddress,
                                  Boolean* outIsSettable);
OSStatus Umbra_GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                   pid_t inClientProcessID,
                                   const AudioObjectPropertyAddress* inAddress,
                                   UInt32 inQualifierDataSize, const void* inQualifierData,
                                   UInt32* outDataSize);
OSStatus Umbra_GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                               pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                               UInt32 inQualifierDataSize, const void* inQualifierData,
                               UInt32 inDataSize, UInt32* outDataSize, void* outData);
OSStatus Umbra_SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                               pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                               UInt32 inQualifierDataSize, const void* inQualifierData,
                               UInt32 inDataSize, const void* inData);
OSStatus Umbra_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                       UInt32 inClientID);
OSStatus Umbra_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                      UInt32 inClientID);
OSStatus Umbra_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                UInt32 inClientID, Float64* outSampleTime, UInt64* outHostTime,
                                UInt64* outSeed);
OSStatus Umbra_WillDoIOOperation(AudioServerPlugInDriverRef inDriver,
                                 AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                 UInt32 inOperationID, Boolean* outWillDo,
                                 Boolean* outWillDoInPlace);
OSStatus Umbra_BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                UInt32 inClientID, UInt32 inOperationID,
                                UInt32 inIOBufferFrameSize,
                                const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
OSStatus Umbra_DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             AudioObjectID inStreamObjectID, UInt32 inClientID,
                             UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo, void* ioMainBuffer,
                             void* ioSecondaryBuffer);
OSStatus Umbra_EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                              const AudioServerPlugInIOCycleInfo* inIOCycleInfo);

// ---------------------------------------------------------------------------
// Module-level state
// ---------------------------------------------------------------------------

AudioServerPlugInDriverInterface gAudioServerPlugInDriverInterface = {
    nullptr,
    Umbra_QueryInterface,
    Umbra_AddRef,
    Umbra_Release,
    Umbra_Initialize,
    Umbra_CreateDevice,
    Umbra_DestroyDevice,
    Umbra_AddDeviceClient,
    Umbra_RemoveDeviceClient,
    Umbra_PerformDeviceConfigurationChange,
    Umbra_AbortDeviceConfigurationChange,
    Umbra_HasProperty,
    Umbra_IsPropertySettable,
    Umbra_GetPropertyDataSize,
    Umbra_GetPropertyData,
    Umbra_SetPropertyData,
    Umbra_StartIO,
    Umbra_StopIO,
    Umbra_GetZeroTimeStamp,
    Umbra_WillDoIOOperation,
    Umbra_BeginIOOperation,
    Umbra_DoIOOperation,
    Umbra_EndIOOperation,
};
AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr =
    &gAudioServerPlugInDriverInterface;

// The address of gAudioServerPlugInDriverInterfacePtr is the one driver
// reference the server ever holds.
inline AudioServerPlugInDriverRef driverRef() { return &gAudioServerPlugInDriverInterfacePtr; }
inline bool isDriverRef(const void* inDriver) { return inDriver == driverRef(); }
inline bool isDevice(AudioObjectID id) { return id == kObject_Device || id == kObject_Device2; }

pthread_mutex_t gPlugIn_StateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gDevice_IOMutex = PTHREAD_MUTEX_INITIALIZER;

// Values some readers take without a lock are relaxed atomics: a racing
// read sees either the old or the new value, never a torn one.
template <typename T>
inline T relaxed(const std::atomic<T>& a) {
  return a.load(std::memory_order_relaxed);
}
template <typename T>
inline void setRelaxed(std::atomic<T>& a, T v) {
  a.store(v, std::memory_order_relaxed);
}

UInt32 gPlugIn_RefCount = 0;                                  // state lock
AudioServerPlugInHostRef gPlugIn_Host = nullptr;              // written once, by Umbra_Initialize
std::atomic<Boolean> gBox_Acquired{true};                     // state lock; lists read it without
CFStringRef gBox_Name = nullptr;                              // state lock; owned
Float64 gDevice_SampleRate = kDevice_DefaultSampleRate;       // state lock
Float64 gDevice_RequestedSampleRate = 0.0;                    // state lock
std::atomic<Float64> gDevice_HostTicksPerFrame{0.0};          // written under the state lock
std::atomic<Float64> gDevice_AdjustedTicksPerFrame{0.0};      // written under the state lock
Float32 gPitch_Adjust = kPitchAdjustDefault;                  // state lock
Boolean gPitch_Adjust_Enabled = false;                        // state lock
std::atomic<UInt32> gClockSource_Value{kClockSourceItem_Fixed};  // state lock; IO reads it without
std::atomic<Float32> gVolume_Master_Value{1.0f};              // state lock; IO reads it without
std::atomic<Boolean> gMute_Master_Value{false};               // state lock; IO reads it without
Boolean gStream_Input_IsActive = true;                        // state lock
Boolean gStream_Output_IsActive = true;                       // state lock
UInt64 gDevice_IOIsRunning = 0;                               // state lock
UInt64 gDevice2_IOIsRunning = 0;                              // state lock
std::atomic<Float32*> gRingBuffer{nullptr};                   // allocated and freed under the state lock
UInt64 gDevice_NumberTimeStamps = 0;                          // gDevice_IOMutex
UInt64 gDevice_AnchorHostTime = 0;                            // gDevice_IOMutex
Float64 gDevice_PreviousTicks = 0.0;                          // gDevice_IOMutex

static_assert(std::atomic<Float64>::is_always_lock_free && std::atomic<Float32>::is_always_lock_free &&
                  std::atomic<Float32*>::is_always_lock_free,
              "the IO path must never wait on a lock hidden in an atomic");

// Scoped hold of a pthread mutex; the driver's critical sections are short
// and never nest.
class Locked {
 public:
  explicit Locked(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Locked() { pthread_mutex_unlock(&m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t& m_;
};

// ---------------------------------------------------------------------------
// Clock arithmetic
// ---------------------------------------------------------------------------

// Host ticks per frame at a nominal rate, from the host clock's timebase
// (one tick lasts numer / denom nanoseconds).
Float64 hostTicksPerFrame(const mach_timebase_info_data_t& timebase, Float64 sampleRate) {
  return (static_cast<Float64>(timebase.denom) / static_cast<Float64>(timebase.numer)) * 1000000000.0 /
         sampleRate;
}

// The adjustable clock: pitch 0.0 makes a frame last 1 % longer, 1.0 makes
// it 1 % shorter, 0.5 leaves the nominal rate.
Float64 adjustedTicksPerFrame(Float64 hostTicks, Float32 pitch) {
  return std::fma(hostTicks / 100.0 * -2.0, static_cast<Float64>(pitch) - 0.5, hostTicks);
}

// Recomputes both ticks-per-frame values from the current rate and pitch.
// Called at initialisation and, under the state lock, after a rate change.
void computeTicksPerFrame() {
  mach_timebase_info_data_t timebase;
  mach_timebase_info(&timebase);
  const Float64 host = hostTicksPerFrame(timebase, gDevice_SampleRate);
  setRelaxed(gDevice_HostTicksPerFrame, host);
  setRelaxed(gDevice_AdjustedTicksPerFrame, adjustedTicksPerFrame(host, gPitch_Adjust));
}

// ---------------------------------------------------------------------------
// Factory, interface negotiation, reference counting
// ---------------------------------------------------------------------------

}  // namespace

// The factory named in the bundle's Info.plist: the only symbol the bundle
// exports. It adds no reference and touches no state.
extern "C" __attribute__((visibility("default"))) void* Umbra_Create(CFAllocatorRef inAllocator,
                                                                      CFUUIDRef inRequestedTypeUUID) {
  std::ignore = inAllocator;  // the driver allocates nothing here
  if (inRequestedTypeUUID != nullptr && CFEqual(inRequestedTypeUUID, kAudioServerPlugInTypeUUID))
    return driverRef();
  return nullptr;
}

namespace {

HRESULT Umbra_QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface) {
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (outInterface == nullptr) return kAudioHardwareIllegalOperationError;

  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, inUUID);
  if (requested == nullptr) return kAudioHardwareIllegalOperationError;

  // Both identifiers are answered with the same table.
  const bool known = CFEqual(requested, IUnknownUUID) ||
                     CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID);
  CFRelease(requested);
  if (!known) return E_NOINTERFACE;

  {
    Locked lock(gPlugIn_StateMutex);
    ++gPlugIn_RefCount;
  }
  *outInterface = driverRef();
  return S_OK;
}

ULONG Umbra_AddRef(void* inDriver) {
  if (!isDriverRef(inDriver)) return 0;
  Locked lock(gPlugIn_StateMutex);
  if (gPlugIn_RefCount < UINT32_MAX) ++gPlugIn_RefCount;
  return gPlugIn_RefCount;
}

// Reaching 0 ends nothing: the table and all state are module-level.
ULONG Umbra_Release(void* inDriver) {
  if (!isDriverRef(inDriver)) return 0;
  Locked lock(gPlugIn_StateMutex);
  if (gPlugIn_RefCount > 0) --gPlugIn_RefCount;
  return gPlugIn_RefCount;
}

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

// The server calls this once, before anything that reads the host, the box
// or the clock, so no lock is taken.
OSStatus Umbra_Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost) {
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  gPlugIn_Host = inHost;

  // The box's acquired state is the one setting that outlives the process.
  // A boolean is taken as it is; a number counts as acquired when nonzero;
  // anything else leaves the default.
  CFPropertyListRef stored = nullptr;
  gPlugIn_Host->CopyFromStorage(gPlugIn_Host, kStorageKey_BoxAcquired, &stored);
  if (stored != nullptr) {
    if (CFGetTypeID(stored) == CFBooleanGetTypeID()) {
      setRelaxed(gBox_Acquired, CFBooleanGetValue(static_cast<CFBooleanRef>(stored)));
    } else if (CFGetTypeID(stored) == CFNumberGetTypeID()) {
      SInt32 value = 0;
      CFNumberGetValue(static_cast<CFNumberRef>(stored), kCFNumberSInt32Type, &value);
      setRelaxed(gBox_Acquired, static_cast<Boolean>(value != 0));
    }
    CFRelease(stored);
  }

  // The box name is not persisted: the driver stores only the boolean above,
  // so it always starts as the build's default. (A second storage read under
  // the same key could never yield a string, so none is made.)
  if (gBox_Name == nullptr) gBox_Name = kBoxNameDefault;

  computeTicksPerFrame();
  return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------
// Device management: the object tree is fixed, so these only validate.
// ---------------------------------------------------------------------------

OSStatus Umbra_CreateDevice(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                            const AudioServerPlugInClientInfo* inClientInfo,
                            AudioObjectID* outDeviceObjectID) {
  std::ignore = inDescription;
  std::ignore = inClientInfo;
  std::ignore = outDeviceObjectID;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus Umbra_DestroyDevice(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID) {
  std::ignore = inDeviceObjectID;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;
}

// The driver keeps no client list: clients come and go without effect.
OSStatus Umbra_AddDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               const AudioServerPlugInClientInfo* inClientInfo) {
  std::ignore = inClientInfo;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

OSStatus Umbra_RemoveDeviceClient(AudioServerPlugInDriverRef inDriver,
                                  AudioObjectID inDeviceObjectID,
                                  const AudioServerPlugInClientInfo* inClientInfo) {
  std::ignore = inClientInfo;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

// Whether gBox_Name holds a reference of the driver's own. The build's
// default name, set at initialisation, is a constant that was never
// retained, so the first rename must not release it. State lock.
bool gBox_NameRetained = false;

// ===========================================================================
// PROPERTIES: queries (HasProperty, IsPropertySettable, GetPropertyDataSize,
// GetPropertyData) of every object, and writes (SetPropertyData).
// ===========================================================================

// Every object answers from one constant table of its properties: the
// selector, how big the value is, whether the server may write it, in which
// scopes HasProperty admits it, and the function that produces the value.
// HasProperty, IsPropertySettable, GetPropertyDataSize and GetPropertyData
// all read the same entry, so what an object has, how big it is and what it
// delivers cannot disagree.

// One query as the per-object parts see it, after the argument checks.
struct Query {
  AudioObjectID object;
  const AudioObjectPropertyAddress& address;
  UInt32 qualifierSize;
  const void* qualifier;
};

// The caller's buffer: `room` bytes at `data`. Whatever writes a value sets
// outDataSize with it; a failed answer writes neither.
struct Reply {
  UInt32 room;
  UInt32* outDataSize;
  void* data;
};

// A fixed-size value. The room has been checked against the table's size.
template <typename T>
OSStatus put(Reply& r, const T& value) {
  std::memcpy(r.data, &value, sizeof value);
  *r.outDataSize = sizeof value;
  return kAudioHardwareNoError;
}

// A list never fails for size: it delivers the leading entries that fit.
template <typename T>
OSStatus deliver(Reply& r, const T* entries, UInt32 count) {
  UInt32 fitting = r.room / static_cast<UInt32>(sizeof(T));
  if (fitting > count) fitting = count;
  if (fitting > 0) std::memcpy(r.data, entries, fitting * sizeof(T));
  *r.outDataSize = fitting * static_cast<UInt32>(sizeof(T));
  return kAudioHardwareNoError;
}

// The three ways a string (or URL) leaves the driver. The caller releases
// what it gets from the last two, and must not release the first.
OSStatus putConstant(Reply& r, CFStringRef constant) { return put(r, constant); }
OSStatus putMadeString(Reply& r, const char* utf8) {
  return put(r, CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8));
}
OSStatus putRetained(Reply& r, CFTypeRef value) { return put(r, CFRetain(value)); }

using Produce = OSStatus (*)(const Query&, Reply&);
using CountEntries = UInt32 (*)(const Query&);

enum class Presence : UInt8 {
  AnyScope,
  // HasProperty admits these only for the input or output scope; the other
  // queries answer them in any scope.
  InputOrOutputScope,
};

struct Property {
  AudioObjectPropertySelector selector;
  UInt32 size;           // bytes of the value; of one entry for a list
  CountEntries entries;  // lists only: entries the value has now
  Produce produce;
  bool settable;
  Presence presence;
};

constexpr bool kSettable = true;

constexpr Property fixed(AudioObjectPropertySelector selector, UInt32 size, Produce produce,
                         bool settable = false, Presence presence = Presence::AnyScope) {
  return {selector, size, nullptr, produce, settable, presence};
}
constexpr Property list(AudioObjectPropertySelector selector, UInt32 entrySize,
                        CountEntries entries, Produce produce) {
  return {selector, entrySize, entries, produce, false, Presence::AnyScope};
}

struct PropertyTable {
  const Property* entries;
  UInt32 count;
};
template <UInt32 N>
constexpr PropertyTable tableOf(const Property (&entries)[N]) {
  return {entries, N};
}

const Property* findProperty(PropertyTable table, AudioObjectPropertySelector selector) {
  for (UInt32 i = 0; i < table.count; ++i)
    if (table.entries[i].selector == selector) return &table.entries[i];
  return nullptr;
}

bool hasProperty(PropertyTable table, const AudioObjectPropertyAddress& address) {
  const Property* p = findProperty(table, address.mSelector);
  if (p == nullptr) return false;
  return p->presence == Presence::AnyScope || address.mScope == kAudioObjectPropertyScopeInput ||
         address.mScope == kAudioObjectPropertyScopeOutput;
}

OSStatus isSettable(PropertyTable table, const AudioObjectPropertyAddress& address,
                    Boolean* outIsSettable) {
  const Property* p = findProperty(table, address.mSelector);
  if (p == nullptr) return kAudioHardwareUnknownPropertyError;
  *outIsSettable = p->settable;
  return kAudioHardwareNoError;
}

OSStatus dataSize(PropertyTable table, const Query& q, UInt32* outDataSize) {
  const Property* p = findProperty(table, q.address.mSelector);
  if (p == nullptr) return kAudioHardwareUnknownPropertyError;
  *outDataSize = p->entries != nullptr ? p->entries(q) * p->size : p->size;
  return kAudioHardwareNoError;
}

OSStatus data(PropertyTable table, const Query& q, UInt32 inDataSize, UInt32* outDataSize,
              void* outData) {
  const Property* p = findProperty(table, q.address.mSelector);
  if (p == nullptr) return kAudioHardwareUnknownPropertyError;
  if (p->entries == nullptr && inDataSize < p->size) return kAudioHardwareBadPropertySizeError;
  Reply r{inDataSize, outDataSize, outData};
  return p->produce(q, r);
}

// Value producers shared by many objects.
template <UInt32 kValue>
OSStatus answerUInt32(const Query&, Reply& r) {
  return put<UInt32>(r, kValue);
}
UInt32 noEntries(const Query&) { return 0; }
OSStatus answerEmptyList(const Query&, Reply& r) { return deliver<AudioObjectID>(r, nullptr, 0); }

// Reads a state value under the state lock.
template <typename T>
T lockedRead(const T& value) {
  Locked lock(gPlugIn_StateMutex);
  return value;
}
template <typename T>
T lockedRead(const std::atomic<T>& value) {
  Locked lock(gPlugIn_StateMutex);
  return relaxed(value);
}

// The driver keeps no reference to its own bundle: it asks for it by
// identifier whenever a query needs its version or icon.
CFBundleRef ownBundle() { return CFBundleGetBundleWithIdentifier(kBundleID); }

// ---------------------------------------------------------------------------
// The plug-in (object 1)
// ---------------------------------------------------------------------------

// The plug-in owns the box and, while the box is acquired, the device; the
// two lists read the acquired flag without the lock.
UInt32 plugInOwnedCount(const Query&) { return relaxed(gBox_Acquired) ? 2 : 1; }
OSStatus answerPlugInOwnedObjects(const Query&, Reply& r) {
  constexpr AudioObjectID kOwned[] = {kObject_Box, kObject_Device};
  return deliver(r, kOwned, relaxed(gBox_Acquired) ? 2 : 1);
}

UInt32 plugInDeviceCount(const Query&) { return relaxed(gBox_Acquired) ? 2 : 0; }
OSStatus answerPlugInDeviceList(const Query&, Reply& r) {
  constexpr AudioObjectID kDevices[] = {kObject_Device, kObject_Device2};
  return deliver(r, kDevices, relaxed(gBox_Acquired) ? 2 : 0);
}

UInt32 oneEntry(const Query&) { return 1; }
OSStatus answerBoxList(const Query&, Reply& r) {
  constexpr AudioObjectID kBoxes[] = {kObject_Box};
  return deliver(r, kBoxes, 1);
}

// The UID to translate comes as a CFString in the qualifier. It is compared
// exactly with the build's UIDs; anything else, also a qualifier that holds
// no string, translates to no object.
bool qualifierIsUID(CFStringRef qualifier, const char* uidText) {
  CFStringRef uid = CFStringCreateWithCString(nullptr, uidText, kCFStringEncodingUTF8);
  const bool equal = uid != nullptr && CFStringCompare(qualifier, uid, 0) == kCFCompareEqualTo;
  if (uid != nullptr) CFRelease(uid);
  return equal;
}

OSStatus translateUID(const Query& q, Reply& r, bool toDevice) {
  if (q.qualifier == nullptr || q.qualifierSize != sizeof(CFStringRef))
    return kAudioHardwareBadPropertySizeError;
  CFStringRef qualifier;
  std::memcpy(&qualifier, q.qualifier, sizeof qualifier);
  AudioObjectID found = kAudioObjectUnknown;
  if (qualifier != nullptr && CFGetTypeID(qualifier) == CFStringGetTypeID()) {
    if (qualifierIsUID(qualifier, kDeviceUID_Text))
      found = toDevice ? AudioObjectID{kObject_Device} : AudioObjectID{kObject_Box};
    else if (toDevice && qualifierIsUID(qualifier, kDevice2UID_Text))
      found = kObject_Device2;
  }
  return put(r, found);
}

constexpr Property kPlugIn_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioObjectClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioPlugInClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kAudioObjectUnknown>),
    fixed(kAudioObjectPropertyManufacturer, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putConstant(r, kPlugInManufacturer); }),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), plugInOwnedCount,
         answerPlugInOwnedObjects),
    list(kAudioPlugInPropertyBoxList, sizeof(AudioObjectID), oneEntry, answerBoxList),
    fixed(kAudioPlugInPropertyTranslateUIDToBox, sizeof(AudioObjectID),
          [](const Query& q, Reply& r) { return translateUID(q, r, false); }),
    list(kAudioPlugInPropertyDeviceList, sizeof(AudioObjectID), plugInDeviceCount,
         answerPlugInDeviceList),
    fixed(kAudioPlugInPropertyTranslateUIDToDevice, sizeof(AudioObjectID),
          [](const Query& q, Reply& r) { return translateUID(q, r, true); }),
    fixed(kAudioPlugInPropertyResourceBundle, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putConstant(r, kResourceBundlePath); }),
};

// ---------------------------------------------------------------------------
// The box (object 2)
// ---------------------------------------------------------------------------

OSStatus answerBoxName(const Query&, Reply& r) {
  CFStringRef name;
  {
    Locked lock(gPlugIn_StateMutex);
    name = gBox_Name;
    if (name != nullptr) CFRetain(name);
  }
  return put(r, name);
}

OSStatus answerFirmwareVersion(const Query&, Reply& r) {
  CFBundleRef bundle = ownBundle();
  if (bundle == nullptr) return kAudioHardwareUnspecifiedError;
  CFTypeRef version = CFBundleGetValueForInfoDictionaryKey(bundle, kBundleVersionKey);
  // The value is handed out as a string; a bundle that holds anything else
  // has no usable version.
  if (version == nullptr || CFGetTypeID(version) != CFStringGetTypeID())
    return kAudioHardwareUnspecifiedError;
  return putRetained(r, version);
}

UInt32 boxDeviceCount(const Query&) { return lockedRead(gBox_Acquired) ? 2 : 0; }

// Unlike the other lists, an acquired box's device list refuses a buffer
// with no room for one device.
OSStatus answerBoxDeviceList(const Query&, Reply& r) {
  constexpr AudioObjectID kDevices[] = {kObject_Device, kObject_Device2};
  Locked lock(gPlugIn_StateMutex);
  if (!relaxed(gBox_Acquired)) return deliver(r, kDevices, 0);
  if (r.room < sizeof(AudioObjectID)) {
    *r.outDataSize = 0;
    return kAudioHardwareBadPropertySizeError;
  }
  return deliver(r, kDevices, 2);
}

constexpr Property kBox_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioObjectClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioBoxClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_PlugIn>),
    fixed(kAudioObjectPropertyName, sizeof(CFStringRef), answerBoxName, kSettable),
    fixed(kAudioObjectPropertyModelName, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putConstant(r, kBoxModelName); }),
    fixed(kAudioObjectPropertyManufacturer, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putConstant(r, kManufacturer); }),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), noEntries, answerEmptyList),
    // Identify is an action, not a state: it always reads 0.
    fixed(kAudioObjectPropertyIdentify, sizeof(UInt32), answerUInt32<0>, kSettable),
    fixed(kAudioObjectPropertySerialNumber, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putConstant(r, kBoxSerialNumber); }),
    fixed(kAudioObjectPropertyFirmwareVersion, sizeof(CFStringRef), answerFirmwareVersion),
    // The box and the device have the same UID.
    fixed(kAudioBoxPropertyBoxUID, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putMadeString(r, kDeviceUID_Text); }),
    fixed(kAudioBoxPropertyTransportType, sizeof(UInt32),
          answerUInt32<kAudioDeviceTransportTypeVirtual>),
    fixed(kAudioBoxPropertyHasAudio, sizeof(UInt32), answerUInt32<1>),
    fixed(kAudioBoxPropertyHasVideo, sizeof(UInt32), answerUInt32<0>),
    fixed(kAudioBoxPropertyHasMIDI, sizeof(UInt32), answerUInt32<0>),
    fixed(kAudioBoxPropertyIsProtected, sizeof(UInt32), answerUInt32<0>),
    fixed(kAudioBoxPropertyAcquired, sizeof(UInt32),
          [](const Query&, Reply& r) { return put<UInt32>(r, lockedRead(gBox_Acquired) ? 1 : 0); },
          kSettable),
    fixed(kAudioBoxPropertyAcquisitionFailed, sizeof(UInt32), answerUInt32<0>),
    list(kAudioBoxPropertyDeviceList, sizeof(AudioObjectID), boxDeviceCount, answerBoxDeviceList),
};

// ---------------------------------------------------------------------------
// The devices (objects 3 and 12)
// ---------------------------------------------------------------------------

// A device's lists are walks of its object list. The global scope selects
// every entry, any other scope the entries listed under it.
constexpr UInt32 kAnyKind = ~0u;

struct ObjectListWalk {
  AudioObjectID ids[kDevice_ObjectListCount];
  UInt32 count;
};

ObjectListWalk walkObjectList(AudioObjectID device, AudioObjectPropertyScope scope, UInt32 kind,
                              bool listPitchAdjust) {
  ObjectListWalk walk{{}, 0};
  const ObjectListEntry* entries = nullptr;
  UInt32 count = 0;
  if (device == kObject_Device) {
    entries = kDevice_ObjectList;
    count = kDevice_ObjectListCount;
  } else if (device == kObject_Device2) {
    entries = kDevice2_ObjectList;
    count = kDevice2_ObjectListCount;
  }
  for (UInt32 i = 0; i < count; ++i) {
    const ObjectListEntry& e = entries[i];
    if (scope != kAudioObjectPropertyScopeGlobal && e.scope != scope) continue;
    if (kind != kAnyKind && e.kind != kind) continue;
    if (e.objectID == kObject_PitchAdjust && !listPitchAdjust) continue;
    walk.ids[walk.count++] = e.objectID;
  }
  return walk;
}

UInt32 device_object_list_size(AudioObjectPropertyScope scope, AudioObjectID device) {
  return walkObjectList(device, scope, kAnyKind, true).count;
}
UInt32 device_stream_list_size(AudioObjectPropertyScope scope, AudioObjectID device) {
  return walkObjectList(device, scope, kObjectKind_Stream, true).count;
}
// Counts the pitch adjust control whether it is listed or not, so the size
// can exceed the list by one entry; the list itself never outgrows it.
UInt32 device_control_list_size(AudioObjectPropertyScope scope, AudioObjectID device) {
  return walkObjectList(device, scope, kObjectKind_Control, true).count;
}

OSStatus answerOwnedObjects(const Query& q, Reply& r) {
  const ObjectListWalk w = walkObjectList(q.object, q.address.mScope, kAnyKind, true);
  return deliver(r, w.ids, w.count);
}
OSStatus answerStreams(const Query& q, Reply& r) {
  const ObjectListWalk w = walkObjectList(q.object, q.address.mScope, kObjectKind_Stream, true);
  return deliver(r, w.ids, w.count);
}
// The pitch adjust control is listed only while the adjustable clock
// source has asked for it; the mirror device has none.
OSStatus answerControls(const Query& q, Reply& r) {
  const bool listPitch = q.object == kObject_Device && lockedRead(gPitch_Adjust_Enabled);
  const ObjectListWalk w = walkObjectList(q.object, q.address.mScope, kObjectKind_Control, listPitch);
  return deliver(r, w.ids, w.count);
}

OSStatus answerRelatedDevices(const Query& q, Reply& r) { return deliver(r, &q.object, 1); }

OSStatus answerIsRunning(const Query& q, Reply& r) {
  const UInt64 starts = lockedRead(q.object == kObject_Device ? gDevice_IOIsRunning
                                                              : gDevice2_IOIsRunning);
  return put<UInt32>(r, starts != 0 ? 1 : 0);
}

OSStatus answerNominalSampleRate(const Query&, Reply& r) {
  return put<Float64>(r, lockedRead(gDevice_SampleRate));
}

UInt32 sampleRateCount(const Query&) { return kDevice_SampleRatesCount; }
OSStatus answerAvailableSampleRates(const Query&, Reply& r) {
  AudioValueRange ranges[kDevice_SampleRatesCount];
  for (UInt32 i = 0; i < kDevice_SampleRatesCount; ++i)
    ranges[i] = {kDevice_SampleRates[i], kDevice_SampleRates[i]};
  return deliver(r, ranges, kDevice_SampleRatesCount);
}

OSStatus answerIcon(const Query&, Reply& r) {
  CFBundleRef bundle = ownBundle();
  if (bundle == nullptr) return kAudioHardwareUnspecifiedError;
  CFURLRef icon = CFBundleCopyResourceURL(bundle, kIconResource, nullptr, nullptr);
  if (icon == nullptr) return kAudioHardwareUnspecifiedError;
  return put(r, icon);  // the copy passes to the caller
}

// Stereo: left then right, described channel by channel.
struct StereoChannelLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[kChannelCount];
};
static_assert(sizeof(StereoChannelLayout) ==
                  sizeof(AudioChannelLayout) + (kChannelCount - 1) * sizeof(AudioChannelDescription),
              "an AudioChannelLayout followed by its second channel description");

OSStatus answerPreferredChannelLayout(const Query&, Reply& r) {
  StereoChannelLayout layout{};
  layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
  layout.mChannelBitmap = 0;
  layout.mNumberChannelDescriptions = kChannelCount;
  layout.mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Left;
  layout.mChannelDescriptions[1].mChannelLabel = kAudioChannelLabel_Right;
  return put(r, layout);
}

UInt32 deviceObjectCount(const Query& q) {
  return device_object_list_size(q.address.mScope, q.object);
}
UInt32 deviceStreamCount(const Query& q) {
  return device_stream_list_size(q.address.mScope, q.object);
}
UInt32 deviceControlCount(const Query& q) {
  return device_control_list_size(q.address.mScope, q.object);
}

constexpr Property kDevice_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioObjectClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioDeviceClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_PlugIn>),
    fixed(kAudioObjectPropertyName, sizeof(CFStringRef),
          [](const Query& q, Reply& r) {
            return putMadeString(r, q.object == kObject_Device ? kDeviceName_Text : kDevice2Name_Text);
          }),
    fixed(kAudioObjectPropertyManufacturer, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putConstant(r, kManufacturer); }),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), deviceObjectCount,
         answerOwnedObjects),
    list(kAudioObjectPropertyControlList, sizeof(AudioObjectID), deviceControlCount, answerControls),
    fixed(kAudioDevicePropertyDeviceUID, sizeof(CFStringRef),
          [](const Query& q, Reply& r) {
            return putMadeString(r, q.object == kObject_Device ? kDeviceUID_Text : kDevice2UID_Text);
          }),
    fixed(kAudioDevicePropertyModelUID, sizeof(CFStringRef),
          [](const Query&, Reply& r) { return putMadeString(r, kDeviceModelUID_Text); }),
    fixed(kAudioDevicePropertyTransportType, sizeof(UInt32),
          answerUInt32<kAudioDeviceTransportTypeVirtual>),
    list(kAudioDevicePropertyRelatedDevices, sizeof(AudioObjectID), oneEntry, answerRelatedDevices),
    fixed(kAudioDevicePropertyClockDomain, sizeof(UInt32), answerUInt32<kClockDomain>),
    fixed(kAudioDevicePropertyDeviceIsAlive, sizeof(UInt32), answerUInt32<1>),
    fixed(kAudioDevicePropertyDeviceIsRunning, sizeof(UInt32), answerIsRunning),
    fixed(kAudioDevicePropertyDeviceCanBeDefaultDevice, sizeof(UInt32), answerUInt32<1>, false,
          Presence::InputOrOutputScope),
    fixed(kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, sizeof(UInt32), answerUInt32<1>, false,
          Presence::InputOrOutputScope),
    fixed(kAudioDevicePropertyLatency, sizeof(UInt32), answerUInt32<kLatencyFrames>, false,
          Presence::InputOrOutputScope),
    list(kAudioDevicePropertyStreams, sizeof(AudioObjectID), deviceStreamCount, answerStreams),
    fixed(kAudioDevicePropertySafetyOffset, sizeof(UInt32), answerUInt32<kSafetyOffsetFrames>, false,
          Presence::InputOrOutputScope),
    fixed(kAudioDevicePropertyNominalSampleRate, sizeof(Float64), answerNominalSampleRate,
          kSettable),
    list(kAudioDevicePropertyAvailableNominalSampleRates, sizeof(AudioValueRange), sampleRateCount,
         answerAvailableSampleRates),
    fixed(kAudioDevicePropertyIcon, sizeof(CFURLRef), answerIcon),
    fixed(kAudioDevicePropertyIsHidden, sizeof(UInt32),
          [](const Query& q, Reply& r) { return put<UInt32>(r, q.object == kObject_Device2 ? 1 : 0); }),
    fixed(kAudioDevicePropertyPreferredChannelsForStereo, 2 * sizeof(UInt32),
          [](const Query&, Reply& r) {
            const UInt32 channels[2] = {1, 2};
            return put(r, channels);
          },
          false, Presence::InputOrOutputScope),
    fixed(kAudioDevicePropertyPreferredChannelLayout, sizeof(StereoChannelLayout),
          answerPreferredChannelLayout, false, Presence::InputOrOutputScope),
    fixed(kAudioDevicePropertyZeroTimeStampPeriod, sizeof(UInt32),
          answerUInt32<kZeroTimeStampPeriod>),
};

// ---------------------------------------------------------------------------
// The streams (objects 4 and 7), shared by both devices
// ---------------------------------------------------------------------------

// The one format of both streams: interleaved stereo 32-bit float.
AudioStreamBasicDescription streamFormat(Float64 sampleRate) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = sampleRate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = kBytesPerFrame;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = kBytesPerFrame;
  f.mChannelsPerFrame = kChannelCount;
  f.mBitsPerChannel = 8 * sizeof(Float32);
  f.mReserved = 0;
  return f;
}

OSStatus answerStreamFormat(const Query&, Reply& r) {
  AudioStreamBasicDescription format;
  {
    Locked lock(gPlugIn_StateMutex);
    format = streamFormat(gDevice_SampleRate);
  }
  return put(r, format);
}

OSStatus answerAvailableFormats(const Query&, Reply& r) {
  AudioStreamRangedDescription formats[kDevice_SampleRatesCount];
  for (UInt32 i = 0; i < kDevice_SampleRatesCount; ++i)
    formats[i] = {streamFormat(kDevice_SampleRates[i]), {kDevice_SampleRates[i], kDevice_SampleRates[i]}};
  return deliver(r, formats, kDevice_SampleRatesCount);
}

OSStatus answerStreamIsActive(const Query& q, Reply& r) {
  const Boolean active = lockedRead(q.object == kObject_InputStream ? gStream_Input_IsActive
                                                                    : gStream_Output_IsActive);
  return put<UInt32>(r, active ? 1 : 0);
}

constexpr Property kStream_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioObjectClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioStreamClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_Device>),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), noEntries, answerEmptyList),
    fixed(kAudioStreamPropertyIsActive, sizeof(UInt32), answerStreamIsActive, kSettable),
    fixed(kAudioStreamPropertyDirection, sizeof(UInt32),
          [](const Query& q, Reply& r) { return put<UInt32>(r, q.object == kObject_InputStream ? 1 : 0); }),
    fixed(kAudioStreamPropertyTerminalType, sizeof(UInt32),
          [](const Query& q, Reply& r) {
            return put<UInt32>(r, q.object == kObject_InputStream ? kAudioStreamTerminalTypeMicrophone
                                                                  : kAudioStreamTerminalTypeSpeaker);
          }),
    fixed(kAudioStreamPropertyStartingChannel, sizeof(UInt32), answerUInt32<1>),
    fixed(kAudioStreamPropertyLatency, sizeof(UInt32), answerUInt32<kLatencyFrames>),
    fixed(kAudioStreamPropertyVirtualFormat, sizeof(AudioStreamBasicDescription), answerStreamFormat,
          kSettable),
    fixed(kAudioStreamPropertyPhysicalFormat, sizeof(AudioStreamBasicDescription), answerStreamFormat,
          kSettable),
    list(kAudioStreamPropertyAvailableVirtualFormats, sizeof(AudioStreamRangedDescription),
         sampleRateCount, answerAvailableFormats),
    list(kAudioStreamPropertyAvailablePhysicalFormats, sizeof(AudioStreamRangedDescription),
         sampleRateCount, answerAvailableFormats),
};

// ---------------------------------------------------------------------------
// The controls (objects 5, 6, 8, 9, 10, 11), shared by both devices
// ---------------------------------------------------------------------------

OSStatus answerControlScope(const Query& q, Reply& r) {
  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeOutput;
  if (q.object == kObject_InputVolume || q.object == kObject_InputMute)
    scope = kAudioObjectPropertyScopeInput;
  else if (q.object == kObject_ClockSource)
    scope = kAudioObjectPropertyScopeGlobal;
  return put(r, scope);
}

// Volume: the one linear gain maps onto decibels by 20 log10, and onto the
// control's scalar by a straight line from -64 dB (scalar 0) to 0 dB
// (scalar 1). Gains at or below the gain of -64 dB read as silence.
constexpr Float32 kScalarPerDecibel = 1.0f / (kVolumeMaxDecibels - kVolumeMinDecibels);  // 0.015625

Float32 decibelsOfGain(Float32 gain) {
  if (gain <= kVolumeSilenceGain) return kVolumeMinDecibels;
  return 20.0f * log10f(gain);
}

OSStatus answerVolumeDecibels(const Query&, Reply& r) {
  const Float32 gain = lockedRead(gVolume_Master_Value);
  return put(r, decibelsOfGain(gain));
}

OSStatus answerVolumeScalar(const Query&, Reply& r) {
  Float32 scalar;
  {
    Locked lock(gPlugIn_StateMutex);
    const Float32 gain = relaxed(gVolume_Master_Value);
    scalar = gain <= kVolumeSilenceGain ? 0.0f
                                        : (decibelsOfGain(gain) - kVolumeMinDecibels) * kScalarPerDecibel;
  }
  return put(r, scalar);
}

OSStatus answerDecibelRange(const Query&, Reply& r) {
  return put(r, AudioValueRange{kVolumeMinDecibels, kVolumeMaxDecibels});
}

// The two conversions follow a square-law taper between scalar and
// decibels; the caller's value is read from the buffer and replaced by the
// result. They touch no state.
OSStatus convertScalarToDecibels(const Query&, Reply& r) {
  Float32 scalar;
  std::memcpy(&scalar, r.data, sizeof scalar);
  if (scalar < 0.0f) scalar = 0.0f;
  if (scalar > 1.0f) scalar = 1.0f;
  return put(r, fmaf(scalar * scalar, kVolumeMaxDecibels - kVolumeMinDecibels, kVolumeMinDecibels));
}

OSStatus convertDecibelsToScalar(const Query&, Reply& r) {
  Float32 decibels;
  std::memcpy(&decibels, r.data, sizeof decibels);
  if (decibels < kVolumeMinDecibels) decibels = kVolumeMinDecibels;
  if (decibels > kVolumeMaxDecibels) decibels = kVolumeMaxDecibels;
  return put(r, sqrtf((decibels - kVolumeMinDecibels) * kScalarPerDecibel));
}

constexpr Property kVolume_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioLevelControlClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioVolumeControlClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_Device>),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), noEntries, answerEmptyList),
    fixed(kAudioControlPropertyScope, sizeof(AudioObjectPropertyScope), answerControlScope),
    fixed(kAudioControlPropertyElement, sizeof(AudioObjectPropertyElement),
          answerUInt32<kAudioObjectPropertyElementMain>),
    fixed(kAudioLevelControlPropertyScalarValue, sizeof(Float32), answerVolumeScalar, kSettable),
    fixed(kAudioLevelControlPropertyDecibelValue, sizeof(Float32), answerVolumeDecibels, kSettable),
    fixed(kAudioLevelControlPropertyDecibelRange, sizeof(AudioValueRange), answerDecibelRange),
    fixed(kAudioLevelControlPropertyConvertScalarToDecibels, sizeof(Float32), convertScalarToDecibels),
    fixed(kAudioLevelControlPropertyConvertDecibelsToScalar, sizeof(Float32), convertDecibelsToScalar),
};

constexpr Property kMute_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioBooleanControlClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioMuteControlClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_Device>),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), noEntries, answerEmptyList),
    fixed(kAudioControlPropertyScope, sizeof(AudioObjectPropertyScope), answerControlScope),
    fixed(kAudioControlPropertyElement, sizeof(AudioObjectPropertyElement),
          answerUInt32<kAudioObjectPropertyElementMain>),
    fixed(kAudioBooleanControlPropertyValue, sizeof(UInt32),
          [](const Query&, Reply& r) { return put<UInt32>(r, lockedRead(gMute_Master_Value) ? 1 : 0); },
          kSettable),
};

// The stereo pan class carries the pitch trim: 0.5 is the nominal clock.
// It answers also while the device does not list it.
constexpr Property kPitchAdjust_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID),
          answerUInt32<kAudioStereoPanControlClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioStereoPanControlClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_Device>),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), noEntries, answerEmptyList),
    fixed(kAudioControlPropertyScope, sizeof(AudioObjectPropertyScope), answerControlScope),
    fixed(kAudioControlPropertyElement, sizeof(AudioObjectPropertyElement),
          answerUInt32<kAudioObjectPropertyElementMain>),
    fixed(kAudioStereoPanControlPropertyValue, sizeof(Float32),
          [](const Query&, Reply& r) { return put<Float32>(r, lockedRead(gPitch_Adjust)); }, kSettable),
};

UInt32 clockSourceItemCount(const Query&) { return 2; }
OSStatus answerClockSourceItems(const Query&, Reply& r) {
  constexpr UInt32 kItems[] = {kClockSourceItem_Fixed, kClockSourceItem_Adjustable};
  return deliver(r, kItems, 2);
}

// The item whose name is asked for comes as a UInt32 in the qualifier.
OSStatus answerClockSourceItemName(const Query& q, Reply& r) {
  if (q.qualifier == nullptr || q.qualifierSize != sizeof(UInt32))
    return kAudioHardwareBadPropertySizeError;
  UInt32 item;
  std::memcpy(&item, q.qualifier, sizeof item);
  switch (item) {
    case kClockSourceItem_Fixed:
      return putConstant(r, kClockItemNameFixed);
    case kClockSourceItem_Adjustable:
      return putConstant(r, kClockItemNameAdjustable);
    default:
      return kAudioHardwareIllegalOperationError;
  }
}

constexpr Property kClockSource_Properties[] = {
    fixed(kAudioObjectPropertyBaseClass, sizeof(AudioClassID), answerUInt32<kAudioSelectorControlClassID>),
    fixed(kAudioObjectPropertyClass, sizeof(AudioClassID), answerUInt32<kAudioClockSourceControlClassID>),
    fixed(kAudioObjectPropertyOwner, sizeof(AudioObjectID), answerUInt32<kObject_Device>),
    list(kAudioObjectPropertyOwnedObjects, sizeof(AudioObjectID), noEntries, answerEmptyList),
    fixed(kAudioControlPropertyScope, sizeof(AudioObjectPropertyScope), answerControlScope),
    fixed(kAudioControlPropertyElement, sizeof(AudioObjectPropertyElement),
          answerUInt32<kAudioObjectPropertyElementMain>),
    fixed(kAudioSelectorControlPropertyCurrentItem, sizeof(UInt32),
          [](const Query&, Reply& r) { return put<UInt32>(r, lockedRead(gClockSource_Value)); },
          kSettable),
    list(kAudioSelectorControlPropertyAvailableItems, sizeof(UInt32), clockSourceItemCount,
         answerClockSourceItems),
    fixed(kAudioSelectorControlPropertyItemName, sizeof(CFStringRef), answerClockSourceItemName),
};

// ---------------------------------------------------------------------------
// Per-object parts and the routing by object ID
// ---------------------------------------------------------------------------

PropertyTable controlProperties(AudioObjectID control) {
  switch (control) {
    case kObject_InputVolume:
    case kObject_OutputVolume:
      return tableOf(kVolume_Properties);
    case kObject_InputMute:
    case kObject_OutputMute:
      return tableOf(kMute_Properties);
    case kObject_PitchAdjust:
      return tableOf(kPitchAdjust_Properties);
    default:
      return tableOf(kClockSource_Properties);
  }
}

OSStatus Umbra_IsPlugInPropertySettable(const AudioObjectPropertyAddress& address, Boolean* out) {
  return isSettable(tableOf(kPlugIn_Properties), address, out);
}
OSStatus Umbra_GetPlugInPropertyDataSize(const Query& q, UInt32* outDataSize) {
  return dataSize(tableOf(kPlugIn_Properties), q, outDataSize);
}
OSStatus Umbra_GetPlugInPropertyData(const Query& q, UInt32 inDataSize, UInt32* outDataSize,
                                     void* outData) {
  return data(tableOf(kPlugIn_Properties), q, inDataSize, outDataSize, outData);
}

OSStatus Umbra_IsBoxPropertySettable(const AudioObjectPropertyAddress& address, Boolean* out) {
  return isSettable(tableOf(kBox_Properties), address, out);
}
OSStatus Umbra_GetBoxPropertyDataSize(const Query& q, UInt32* outDataSize) {
  return dataSize(tableOf(kBox_Properties), q, outDataSize);
}
OSStatus Umbra_GetBoxPropertyData(const Query& q, UInt32 inDataSize, UInt32* outDataSize,
                                  void* outData) {
  return data(tableOf(kBox_Properties), q, inDataSize, outDataSize, outData);
}

OSStatus Umbra_IsDevicePropertySettable(const AudioObjectPropertyAddress& address, Boolean* out) {
  return isSettable(tableOf(kDevice_Properties), address, out);
}
OSStatus Umbra_GetDevicePropertyDataSize(const Query& q, UInt32* outDataSize) {
  return dataSize(tableOf(kDevice_Properties), q, outDataSize);
}
OSStatus Umbra_GetDevicePropertyData(const Query& q, UInt32 inDataSize, UInt32* outDataSize,
                                     void* outData) {
  return data(tableOf(kDevice_Properties), q, inDataSize, outDataSize, outData);
}

OSStatus Umbra_IsStreamPropertySettable(const AudioObjectPropertyAddress& address, Boolean* out) {
  return isSettable(tableOf(kStream_Properties), address, out);
}
OSStatus Umbra_GetStreamPropertyDataSize(const Query& q, UInt32* outDataSize) {
  return dataSize(tableOf(kStream_Properties), q, outDataSize);
}
OSStatus Umbra_GetStreamPropertyData(const Query& q, UInt32 inDataSize, UInt32* outDataSize,
                                     void* outData) {
  return data(tableOf(kStream_Properties), q, inDataSize, outDataSize, outData);
}

// Controls: the parts take the object, since four kinds of control share
// them.
OSStatus Umbra_IsControlPropertySettable(AudioObjectID control,
                                         const AudioObjectPropertyAddress& address, Boolean* out) {
  return isSettable(controlProperties(control), address, out);
}
OSStatus Umbra_GetControlPropertyDataSize(const Query& q, UInt32* outDataSize) {
  return dataSize(controlProperties(q.object), q, outDataSize);
}
OSStatus Umbra_GetControlPropertyData(const Query& q, UInt32 inDataSize, UInt32* outDataSize,
                                      void* outData) {
  return data(controlProperties(q.object), q, inDataSize, outDataSize, outData);
}

enum class ObjectKind : UInt8 { None, PlugIn, Box, Device, Stream, Control };

ObjectKind kindOf(AudioObjectID object) {
  switch (object) {
    case kObject_PlugIn:
      return ObjectKind::PlugIn;
    case kObject_Box:
      return ObjectKind::Box;
    case kObject_Device:
    case kObject_Device2:
      return ObjectKind::Device;
    case kObject_InputStream:
    case kObject_OutputStream:
      return ObjectKind::Stream;
    case kObject_InputVolume:
    case kObject_InputMute:
    case kObject_OutputVolume:
    case kObject_OutputMute:
    case kObject_PitchAdjust:
    case kObject_ClockSource:
      return ObjectKind::Control;
    default:
      return ObjectKind::None;
  }
}

PropertyTable propertiesOf(AudioObjectID object) {
  switch (kindOf(object)) {
    case ObjectKind::PlugIn:
      return tableOf(kPlugIn_Properties);
    case ObjectKind::Box:
      return tableOf(kBox_Properties);
    case ObjectKind::Device:
      return tableOf(kDevice_Properties);
    case ObjectKind::Stream:
      return tableOf(kStream_Properties);
    case ObjectKind::Control:
      return controlProperties(object);
    case ObjectKind::None:
      break;
  }
  return {nullptr, 0};
}

// ---------------------------------------------------------------------------
// Query entry points: the driver reference, then the pointers, then the
// object. The server calls them from its work threads, several at once;
// settings are read under the state lock (the plug-in's lists read the
// acquired flag without it), and no answer calls into the server.
// ---------------------------------------------------------------------------

Boolean Umbra_HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                          pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress) {
  std::ignore = inClientProcessID;  // every client sees the same objects
  if (!isDriverRef(inDriver) || inAddress == nullptr) return false;
  return hasProperty(propertiesOf(inObjectID), *inAddress);
}

OSStatus Umbra_IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID,
                                  const AudioObjectPropertyAddress* inAddress,
                                  Boolean* outIsSettable) {
  std::ignore = inClientProcessID;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  switch (kindOf(inObjectID)) {
    case ObjectKind::PlugIn:
      return Umbra_IsPlugInPropertySettable(*inAddress, outIsSettable);
    case ObjectKind::Box:
      return Umbra_IsBoxPropertySettable(*inAddress, outIsSettable);
    case ObjectKind::Device:
      return Umbra_IsDevicePropertySettable(*inAddress, outIsSettable);
    case ObjectKind::Stream:
      return Umbra_IsStreamPropertySettable(*inAddress, outIsSettable);
    case ObjectKind::Control:
      return Umbra_IsControlPropertySettable(inObjectID, *inAddress, outIsSettable);
    case ObjectKind::None:
      break;
  }
  return kAudioHardwareBadObjectError;
}

OSStatus Umbra_GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                   pid_t inClientProcessID,
                                   const AudioObjectPropertyAddress* inAddress,
                                   UInt32 inQualifierDataSize, const void* inQualifierData,
                                   UInt32* outDataSize) {
  std::ignore = inClientProcessID;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  const Query q{inObjectID, *inAddress, inQualifierDataSize, inQualifierData};
  switch (kindOf(inObjectID)) {
    case ObjectKind::PlugIn:
      return Umbra_GetPlugInPropertyDataSize(q, outDataSize);
    case ObjectKind::Box:
      return Umbra_GetBoxPropertyDataSize(q, outDataSize);
    case ObjectKind::Device:
      return Umbra_GetDevicePropertyDataSize(q, outDataSize);
    case ObjectKind::Stream:
      return Umbra_GetStreamPropertyDataSize(q, outDataSize);
    case ObjectKind::Control:
      return Umbra_GetControlPropertyDataSize(q, outDataSize);
    case ObjectKind::None:
      break;
  }
  return kAudioHardwareBadObjectError;
}

OSStatus Umbra_GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                               pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                               UInt32 inQualifierDataSize, const void* inQualifierData,
                               UInt32 inDataSize, UInt32* outDataSize, void* outData) {
  std::ignore = inClientProcessID;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outDataSize == nullptr || outData == nullptr)
    return kAudioHardwareIllegalOperationError;
  const Query q{inObjectID, *inAddress, inQualifierDataSize, inQualifierData};
  switch (kindOf(inObjectID)) {
    case ObjectKind::PlugIn:
      return Umbra_GetPlugInPropertyData(q, inDataSize, outDataSize, outData);
    case ObjectKind::Box:
      return Umbra_GetBoxPropertyData(q, inDataSize, outDataSize, outData);
    case ObjectKind::Device:
      return Umbra_GetDevicePropertyData(q, inDataSize, outDataSize, outData);
    case ObjectKind::Stream:
      return Umbra_GetStreamPropertyData(q, inDataSize, outDataSize, outData);
    case ObjectKind::Control:
      return Umbra_GetControlPropertyData(q, inDataSize, outDataSize, outData);
    case ObjectKind::None:
      break;
  }
  return kAudioHardwareBadObjectError;
}

// ---------------------------------------------------------------------------
// Writes
// ---------------------------------------------------------------------------

// Each write part reports what it changed (at most two addresses) instead of
// announcing it, so that Umbra_SetPropertyData can announce after the part
// has released the state lock.
OSStatus Umbra_SetBoxPropertyData(const AudioObjectPropertyAddress* inAddress, UInt32 inDataSize,
                                  const void* inData, UInt32* outNumberPropertiesChanged,
                                  AudioObjectPropertyAddress outChangedAddresses[2]);
OSStatus Umbra_SetDevicePropertyData(AudioObjectID inObjectID,
                                     const AudioObjectPropertyAddress* inAddress, UInt32 inDataSize,
                                     const void* inData, UInt32* outNumberPropertiesChanged,
                                     AudioObjectPropertyAddress outChangedAddresses[2]);
OSStatus Umbra_SetStreamPropertyData(AudioObjectID inObjectID,
                                     const AudioObjectPropertyAddress* inAddress, UInt32 inDataSize,
                                     const void* inData, UInt32* outNumberPropertiesChanged,
                                     AudioObjectPropertyAddress outChangedAddresses[2]);
OSStatus Umbra_SetControlPropertyData(AudioObjectID inObjectID,
                                      const AudioObjectPropertyAddress* inAddress, UInt32 inDataSize,
                                      const void* inData, UInt32* outNumberPropertiesChanged,
                                      AudioObjectPropertyAddress outChangedAddresses[2]);

constexpr AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Work item: tells the server that the plug-in's device list changed with
// the box's acquired state. Runs on the global queue, takes no driver lock.
void announcePlugInDeviceList(void*) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioPlugInPropertyDeviceList);
  gPlugIn_Host->PropertiesChanged(gPlugIn_Host, kObject_PlugIn, 1, &address);
}

// Work item, due two seconds after the identify write: the notice by which
// the server lets the user find the box.
void announceBoxIdentify(void*) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioObjectPropertyIdentify);
  gPlugIn_Host->PropertiesChanged(gPlugIn_Host, kObject_Box, 1, &address);
}

OSStatus Umbra_SetBoxPropertyData(const AudioObjectPropertyAddress* inAddress, UInt32 inDataSize,
                                  const void* inData, UInt32* outNumberPropertiesChanged,
                                  AudioObjectPropertyAddress outChangedAddresses[2]) {
  if (outNumberPropertiesChanged == nullptr || outChangedAddresses == nullptr)
    return kAudioHardwareIllegalOperationError;
  *outNumberPropertiesChanged = 0;

  switch (inAddress->mSelector) {
    case kAudioBoxPropertyAcquired: {
      if (inDataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      if (inData == nullptr) return kAudioHardwareIllegalOperationError;
      UInt32 requested;
      std::memcpy(&requested, inData, sizeof requested);
      const Boolean acquired = requested != 0;

      // The storage write and the plug-in's notice are queued under the lock
      // so that two racing writes reach the storage in the order they took
      // effect.
      Locked lock(gPlugIn_StateMutex);
      if (acquired == relaxed(gBox_Acquired)) return kAudioHardwareNoError;
      setRelaxed(gBox_Acquired, acquired);
      gPlugIn_Host->WriteToStorage(gPlugIn_Host, kStorageKey_BoxAcquired,
                                   acquired ? kCFBooleanTrue : kCFBooleanFalse);
      outChangedAddresses[0] = globalAddress(kAudioBoxPropertyAcquired);
      outChangedAddresses[1] = globalAddress(kAudioBoxPropertyDeviceList);
      *outNumberPropertiesChanged = 2;
      dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), nullptr,
                       announcePlugInDeviceList);
      return kAudioHardwareNoError;
    }

    case kAudioObjectPropertyIdentify:
      // Logged for every write, also one that is then refused.
      syslog(LOG_NOTICE, "%s", kIdentifyMessage);
      if (inDataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, kIdentifyDelayNanoseconds),
                       dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), nullptr,
                       announceBoxIdentify);
      return kAudioHardwareNoError;

    case kAudioObjectPropertyName: {
      if (inData == nullptr) return kAudioHardwareIllegalOperationError;
      if (inDataSize != sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      CFStringRef name;
      std::memcpy(&name, inData, sizeof name);
      {
        Locked lock(gPlugIn_StateMutex);
        if (name != nullptr) CFRetain(name);
        // The build's default name is a constant the driver never retained.
        if (gBox_Name != nullptr && gBox_NameRetained) CFRelease(gBox_Name);
        gBox_Name = name;
        gBox_NameRetained = name != nullptr;
      }
      // Every rename is announced, also one to the current name.
      outChangedAddresses[0] = globalAddress(kAudioObjectPropertyName);
      *outNumberPropertiesChanged = 1;
      return kAudioHardwareNoError;
    }

    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus Umbra_SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                               pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                               UInt32 inQualifierDataSize, const void* inQualifierData,
                               UInt32 inDataSize, const void* inData) {
  std::ignore = inClientProcessID;    // no setting depends on the client
  std::ignore = inQualifierDataSize;  // no settable property takes a qualifier
  std::ignore = inQualifierData;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr) return kAudioHardwareIllegalOperationError;

  UInt32 changedCount = 0;
  AudioObjectPropertyAddress changed[2] = {};
  OSStatus status;
  switch (inObjectID) {
    case kObject_PlugIn:
      return kAudioHardwareUnknownPropertyError;
    case kObject_Box:
      status = Umbra_SetBoxPropertyData(inAddress, inDataSize, inData, &changedCount, changed);
      break;
    case kObject_Device:
    case kObject_Device2:
      status = Umbra_SetDevicePropertyData(inObjectID, inAddress, inDataSize, inData, &changedCount,
                                           changed);
      break;
    case kObject_InputStream:
    case kObject_OutputStream:
      status = Umbra_SetStreamPropertyData(inObjectID, inAddress, inDataSize, inData, &changedCount,
                                           changed);
      break;
    case kObject_InputVolume:
    case kObject_InputMute:
    case kObject_OutputVolume:
    case kObject_OutputMute:
    case kObject_PitchAdjust:
    case kObject_ClockSource:
      status = Umbra_SetControlPropertyData(inObjectID, inAddress, inDataSize, inData,
                                            &changedCount, changed);
      break;
    default:
      return kAudioHardwareBadObjectError;
  }

  // The part has released the state lock by now.
  if (changedCount > 0)
    gPlugIn_Host->PropertiesChanged(gPlugIn_Host, inObjectID, changedCount > 2 ? 2 : changedCount,
                                    changed);
  return status;
}

// ===========================================================================
// PROPERTY WRITES of the devices, streams and controls: each part returns a
// status and the addresses that changed, which Umbra_SetPropertyData
// announces after the state lock is released.
//
// Every part checks in one order, and the first failure decides: the
// selector, then the data size, then the value. A value equal to the stored
// one is no failure and announces nothing.
// ===========================================================================

// A nominal rate is valid only when it is one of the listed rates exactly:
// the device lists no other, and the stream formats are built from it.
bool isSupportedSampleRate(Float64 rate) {
  for (const Float64 supported : kDevice_SampleRates)
    if (rate == supported) return true;
  return false;
}

// Copies a written value out of the server's buffer, which need not be
// aligned for T. A missing buffer is a refused value, not a crash.
template <typename T>
bool readWrittenValue(const void* inData, T& out) {
  if (inData == nullptr) return false;
  std::memcpy(&out, inData, sizeof(T));
  return true;
}

// The addresses a part reports as changed: always global scope, main
// element, at most two of them.
class ChangedProperties {
 public:
  ChangedProperties(UInt32* count, AudioObjectPropertyAddress* list) : count_(count), list_(list) {
    *count_ = 0;
  }
  void add(AudioObjectPropertySelector selector) {
    list_[(*count_)++] = {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  }

 private:
  UInt32* count_;
  AudioObjectPropertyAddress* list_;
};

// Work item: asks the server for a configuration change. The request must
// not be made on the writing thread, because the server answers it by
// calling PerformDeviceConfigurationChange, possibly from the same thread.
// It always names the device: the mirror device and the streams change
// with it. The action travels in the context pointer; the result is of no
// use to the driver.
void requestConfigurationChange(void* context) {
  const auto action = static_cast<UInt64>(reinterpret_cast<uintptr_t>(context));
  std::ignore = gPlugIn_Host->RequestDeviceConfigurationChange(gPlugIn_Host, kObject_Device, action,
                                                               nullptr);
}

void queueConfigurationChange(UInt64 action) {
  dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   reinterpret_cast<void*>(static_cast<uintptr_t>(action)),
                   requestConfigurationChange);
}

// A new nominal rate only becomes the requested one: the device keeps
// reporting and running at its current rate until the server performs the
// configuration change. A second request before that replaces the first;
// asking for the current rate asks the server for nothing.
void requestSampleRate(Float64 rate) {
  Float64 current = 0.0;
  {
    Locked lock(gPlugIn_StateMutex);
    current = gDevice_SampleRate;
    gDevice_RequestedSampleRate = rate;
  }
  if (rate != current) queueConfigurationChange(kConfigChange_SampleRate);
}

// Both devices: only the nominal rate can be written.
OSStatus Umbra_SetDevicePropertyData(AudioObjectID inObjectID,
                                     const AudioObjectPropertyAddress* inAddress, UInt32 inDataSize,
                                     const void* inData, UInt32* outNumberPropertiesChanged,
                                     AudioObjectPropertyAddress outChangedAddresses[2]) {
  if (!isDevice(inObjectID)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outNumberPropertiesChanged == nullptr || outChangedAddresses == nullptr)
    return kAudioHardwareIllegalOperationError;
  ChangedProperties changed(outNumberPropertiesChanged, outChangedAddresses);

  if (inAddress->mSelector != kAudioDevicePropertyNominalSampleRate)
    return kAudioHardwareUnknownPropertyError;
  if (inDataSize != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
  Float64 rate = 0.0;
  if (!readWrittenValue(inData, rate) || !isSupportedSampleRate(rate))
    return kAudioHardwareIllegalOperationError;
  requestSampleRate(rate);
  return kAudioHardwareNoError;  // announced by the server once the change is performed
}

// The one format both streams carry; only its sample rate can change.
bool isStreamFormat(const AudioStreamBasicDescription& format) {
  return format.mFormatID == kAudioFormatLinearPCM &&
         format.mFormatFlags == (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked) &&
         format.mBytesPerPacket == kBytesPerFrame && format.mFramesPerPacket == 1 &&
         format.mBytesPerFrame == kBytesPerFrame && format.mChannelsPerFrame == kChannelCount &&
         format.mBitsPerChannel == 8 * sizeof(Float32);
}

// Both streams: the format (virtual and physical are one) and the activity.
OSStatus Umbra_SetStreamPropertyData(AudioObjectID inObjectID,
                                     const AudioObjectPropertyAddress* inAddress, UInt32 inDataSize,
                                     const void* inData, UInt32* outNumberPropertiesChanged,
                                     AudioObjectPropertyAddress outChangedAddresses[2]) {
  if (inObjectID != kObject_InputStream && inObjectID != kObject_OutputStream)
    return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outNumberPropertiesChanged == nullptr || outChangedAddresses == nullptr)
    return kAudioHardwareIllegalOperationError;
  ChangedProperties changed(outNumberPropertiesChanged, outChangedAddresses);

  switch (inAddress->mSelector) {
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: {
      if (inDataSize != sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
      AudioStreamBasicDescription format{};
      if (!readWrittenValue(inData, format)) return kAudioHardwareIllegalOperationError;
      if (!isStreamFormat(format)) return kAudioDeviceUnsupportedFormatError;
      if (!isSupportedSampleRate(format.mSampleRate)) return kAudioHardwareIllegalOperationError;
      requestSampleRate(format.mSampleRate);
      return kAudioHardwareNoError;
    }
    case kAudioStreamPropertyIsActive: {
      if (inDataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      UInt32 written = 0;
      if (!readWrittenValue(inData, written)) return kAudioHardwareIllegalOperationError;
      const Boolean active = written != 0;
      Locked lock(gPlugIn_StateMutex);
      Boolean& stored =
          inObjectID == kObject_InputStream ? gStream_Input_IsActive : gStream_Output_IsActive;
      if (stored != active) {
        stored = active;
        changed.add(kAudioStreamPropertyIsActive);
      }
      return kAudioHardwareNoError;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// Linear gain of a volume written as a scalar: the scalar maps linearly
// onto the decibel range, the way the control reports it.
Float32 gainFromScalar(Float32 scalar) {
  const Float32 decibels = std::fma(scalar, kVolumeMaxDecibels - kVolumeMinDecibels, kVolumeMinDecibels);
  if (decibels <= kVolumeMinDecibels) return 0.0f;
  return std::fmin(std::pow(10.0f, decibels / 20.0f), 1.0f);
}

// Linear gain of a volume written in decibels; the bottom of the range is
// silence, not its -64 dB gain.
Float32 gainFromDecibels(Float32 decibels) {
  if (decibels <= kVolumeMinDecibels) return 0.0f;
  if (decibels > kVolumeMaxDecibels) return 1.0f;
  return std::pow(10.0f, decibels / 20.0f);
}

// The two volume controls share one gain, which the IO path reads without
// the lock. A NaN is refused: stored, it would turn every sample read into
// NaN and could never compare equal to itself.
OSStatus writeVolume(UInt32 selector, UInt32 inDataSize, const void* inData,
                     ChangedProperties& changed) {
  if (selector != kAudioLevelControlPropertyScalarValue &&
      selector != kAudioLevelControlPropertyDecibelValue)
    return kAudioHardwareUnknownPropertyError;
  if (inDataSize != sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
  Float32 written = 0.0f;
  if (!readWrittenValue(inData, written) || std::isnan(written))
    return kAudioHardwareIllegalOperationError;
  const Float32 gain = selector == kAudioLevelControlPropertyScalarValue ? gainFromScalar(written)
                                                                         : gainFromDecibels(written);
  Locked lock(gPlugIn_StateMutex);
  if (gain != relaxed(gVolume_Master_Value)) {
    setRelaxed(gVolume_Master_Value, gain);
    changed.add(kAudioLevelControlPropertyScalarValue);
    changed.add(kAudioLevelControlPropertyDecibelValue);
  }
  return kAudioHardwareNoError;
}

// The two mute controls share one state, which the IO path reads without
// the lock.
OSStatus writeMute(UInt32 selector, UInt32 inDataSize, const void* inData,
                   ChangedProperties& changed) {
  if (selector != kAudioBooleanControlPropertyValue) return kAudioHardwareUnknownPropertyError;
  if (inDataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  UInt32 written = 0;
  if (!readWrittenValue(inData, written)) return kAudioHardwareIllegalOperationError;
  const Boolean muted = written != 0;
  Locked lock(gPlugIn_StateMutex);
  if (muted != relaxed(gMute_Master_Value)) {
    setRelaxed(gMute_Master_Value, muted);
    changed.add(kAudioBooleanControlPropertyValue);
  }
  return kAudioHardwareNoError;
}

// The pitch trims the adjustable clock, which follows from its next period
// on. Out-of-range values are clamped; a NaN is refused, as it would make
// every later zero time stamp meaningless.
OSStatus writePitch(UInt32 selector, UInt32 inDataSize, const void* inData,
                    ChangedProperties& changed) {
  if (selector != kAudioStereoPanControlPropertyValue) return kAudioHardwareUnknownPropertyError;
  if (inDataSize != sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
  Float32 written = 0.0f;
  if (!readWrittenValue(inData, written) || std::isnan(written))
    return kAudioHardwareIllegalOperationError;
  const Float32 pitch = written < 0.0f ? 0.0f : written > 1.0f ? 1.0f : written;
  Locked lock(gPlugIn_StateMutex);
  if (pitch != gPitch_Adjust) {
    gPitch_Adjust = pitch;
    setRelaxed(gDevice_AdjustedTicksPerFrame,
               adjustedTicksPerFrame(relaxed(gDevice_HostTicksPerFrame), pitch));
    changed.add(kAudioStereoPanControlPropertyValue);
  }
  return kAudioHardwareNoError;
}

// The clock source switches the zero time stamp at once; the configuration
// change it asks for only shows or hides the pitch control.
OSStatus writeClockSource(UInt32 selector, UInt32 inDataSize, const void* inData,
                          ChangedProperties& changed) {
  if (selector != kAudioSelectorControlPropertyCurrentItem) return kAudioHardwareUnknownPropertyError;
  if (inDataSize != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  UInt32 written = 0;
  if (!readWrittenValue(inData, written)) return kAudioHardwareIllegalOperationError;
  const UInt32 item = written != 0 ? kClockSourceItem_Adjustable : kClockSourceItem_Fixed;
  Locked lock(gPlugIn_StateMutex);
  if (item != relaxed(gClockSource_Value)) {
    setRelaxed(gClockSource_Value, item);
    changed.add(kAudioSelectorControlPropertyCurrentItem);
    queueConfigurationChange(item == kClockSourceItem_Adjustable ? kConfigChange_EnablePitch
                                                                 : kConfigChange_DisablePitch);
  }
  return kAudioHardwareNoError;
}

// The six controls. The volume and mute pairs write one shared value each,
// but a change is reported on the control that was written.
OSStatus Umbra_SetControlPropertyData(AudioObjectID inObjectID,
                                      const AudioObjectPropertyAddress* inAddress, UInt32 inDataSize,
                                      const void* inData, UInt32* outNumberPropertiesChanged,
                                      AudioObjectPropertyAddress outChangedAddresses[2]) {
  if (inAddress == nullptr || outNumberPropertiesChanged == nullptr || outChangedAddresses == nullptr)
    return kAudioHardwareIllegalOperationError;
  switch (inObjectID) {
    case kObject_InputVolume:
    case kObject_OutputVolume:
    case kObject_InputMute:
    case kObject_OutputMute:
    case kObject_PitchAdjust:
    case kObject_ClockSource:
      break;
    default:
      return kAudioHardwareBadObjectError;
  }
  ChangedProperties changed(outNumberPropertiesChanged, outChangedAddresses);
  const UInt32 selector = inAddress->mSelector;
  switch (inObjectID) {
    case kObject_InputVolume:
    case kObject_OutputVolume:
      return writeVolume(selector, inDataSize, inData, changed);
    case kObject_InputMute:
    case kObject_OutputMute:
      return writeMute(selector, inDataSize, inData, changed);
    case kObject_PitchAdjust:
      return writePitch(selector, inDataSize, inData, changed);
    default:
      return writeClockSource(selector, inDataSize, inData, changed);
  }
}

// ===========================================================================
// CONFIGURATION CHANGES
// ===========================================================================

// The server performs a change the driver asked for, at a moment when no IO
// cycle runs with the old configuration. Neither the clock anchor nor the
// ring is touched; the requested rate stays stored after it is applied.
OSStatus Umbra_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                AudioObjectID inDeviceObjectID,
                                                UInt64 inChangeAction, void* inChangeInfo) {
  std::ignore = inChangeInfo;  // the driver never sends change information
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  switch (inChangeAction) {
    case kConfigChange_SampleRate: {
      // Checked and applied in one hold of the lock, so a rate written in
      // between cannot slip past the check.
      Locked lock(gPlugIn_StateMutex);
      if (!isSupportedSampleRate(gDevice_RequestedSampleRate)) return kAudioHardwareBadObjectError;
      gDevice_SampleRate = gDevice_RequestedSampleRate;
      computeTicksPerFrame();
      return kAudioHardwareNoError;
    }
    case kConfigChange_EnablePitch:
    case kConfigChange_DisablePitch: {
      Locked lock(gPlugIn_StateMutex);
      gPitch_Adjust_Enabled = inChangeAction == kConfigChange_EnablePitch;
      return kAudioHardwareNoError;
    }
    default:
      return kAudioHardwareNoError;  // not one the driver asks for: nothing to do
  }
}

// Nothing was prepared ahead of the change, so there is nothing to undo;
// a requested rate stays stored.
OSStatus Umbra_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                              AudioObjectID inDeviceObjectID,
                                              UInt64 inChangeAction, void* inChangeInfo) {
  std::ignore = inChangeAction;
  std::ignore = inChangeInfo;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

// ===========================================================================
// IO: start and stop, the zero-time-stamp clock, and the loopback itself.
// ===========================================================================
//
// Both devices feed one ring of kRingBufferFrames interleaved stereo frames,
// present while either device runs IO, and run on one clock that puts a zero
// time stamp every kZeroTimeStampPeriod frames. A write stores the server's
// mix at the output sample time; a read fetches the frames at the input
// sample time. The loopback delay is whatever distance the server keeps
// between the two; the driver adds none.
//
// Real-time path: GetZeroTimeStamp and the IO operations run on the server's
// IO thread of each running device. DoIOOperation allocates nothing, takes
// no lock, logs nothing and calls nothing in the server; it reads
// gRingBuffer, gVolume_Master_Value and gMute_Master_Value without a lock and
// reads and writes lastOutputSampleTime and isBufferClear, all relaxed
// atomics. The ring's samples are plain floats shared by both IO threads
// without ordering (a read that overlaps a write of the same frames sees old
// or new samples), so that the copy loops stay vectorised.
// GetZeroTimeStamp takes only gDevice_IOMutex, which nothing holds for
// longer than one clock step, and reads the clock source and both
// ticks-per-frame values without the state lock.

constexpr UInt32 kRingBufferSamples = kRingBufferFrames * kChannelCount;

// Private to the IO operation and never reset by starting or stopping IO:
// the sample time just past the last block written into the ring, and
// whether the ring has been written since it was last zeroed.
std::atomic<Float64> lastOutputSampleTime{0.0};
std::atomic<Boolean> isBufferClear{true};

UInt64& ioStartCount(AudioObjectID device) {
  return device == kObject_Device ? gDevice_IOIsRunning : gDevice2_IOIsRunning;
}

// The ring frame of a sample time: whole frames (a negative time counts as
// 0) modulo the ring length, so times kRingBufferFrames apart share a frame.
UInt32 ringFrame(Float64 sampleTime) {
  if (!(sampleTime > 0.0)) return 0;
  if (sampleTime >= 0x1p64) return static_cast<UInt32>(std::fmod(sampleTime, kRingBufferFrames));
  return static_cast<UInt32>(static_cast<UInt64>(sampleTime) % kRingBufferFrames);
}

// A block of frames at a ring frame: the part up to the ring's end, then the
// rest from the ring's start (none when the block fits).
struct RingSplit {
  UInt32 firstFrames;
  UInt32 secondFrames;
};
RingSplit ringSplit(UInt32 frame, UInt32 frames) {
  const UInt32 toEnd = kRingBufferFrames - frame;
  if (frames > toEnd) return {toEnd, frames - toEnd};
  return {frames, 0};
}

// Plain loops, which the compiler vectorises, in place of the platform's
// vector routines. Copy and scale are one pass: the samples are the same as
// a copy followed by an in-place scale, at one read and one write each.
void copySamples(Float32* __restrict dst, const Float32* __restrict src, UInt32 count) {
  for (UInt32 i = 0; i < count; ++i) dst[i] = src[i];
}
void copyScaledSamples(Float32* __restrict dst, const Float32* __restrict src, UInt32 count,
                       Float32 gain) {
  // With one vector multiply per turn the loop's own counting, not memory,
  // sets the pace; four per turn let the stores run at full speed.
#pragma GCC unroll 4
  for (UInt32 i = 0; i < count; ++i) dst[i] = src[i] * gain;
}
void clearSamples(Float32* dst, UInt32 count) {
  for (UInt32 i = 0; i < count; ++i) dst[i] = 0.0f;
}

// The server's mix goes into the ring as it is: volume and mute act on the
// reading side only.
OSStatus writeMix(Float32* ring, const Float32* buffer, UInt32 frames,
                  const AudioServerPlugInIOCycleInfo& cycle) {
  const Float64 outputTime = cycle.mOutputTime.mSampleTime;
  // A block that ends before the current sample time is already in the past.
  if (cycle.mCurrentTime.mSampleTime > outputTime + frames) return kAudioHardwareUnspecifiedError;

  const UInt32 frame = ringFrame(outputTime);
  const RingSplit split = ringSplit(frame, frames);
  copySamples(ring + frame * kChannelCount, buffer, split.firstFrames * kChannelCount);
  copySamples(ring, buffer + split.firstFrames * kChannelCount, split.secondFrames * kChannelCount);
  setRelaxed(lastOutputSampleTime, outputTime + frames);
  setRelaxed(isBufferClear, Boolean{false});
  return kAudioHardwareNoError;
}

OSStatus readInput(Float32* ring, Float32* buffer, UInt32 frames,
                   const AudioServerPlugInIOCycleInfo& cycle) {
  const Float64 inputTime = cycle.mInputTime.mSampleTime;
  // Silence while muted, and for a block that reaches past the end of the
  // last one written: the ring holds nothing newer there. The first silent
  // read after a stretch of writing zeroes the whole ring, so that frames of
  // that stretch never come back a ring length later.
  if (relaxed(gMute_Master_Value) || relaxed(lastOutputSampleTime) - frames < inputTime) {
    clearSamples(buffer, frames * kChannelCount);
    if (!relaxed(isBufferClear)) {
      clearSamples(ring, kRingBufferSamples);
      setRelaxed(isBufferClear, Boolean{true});
    }
    return kAudioHardwareNoError;
  }

  const Float32 gain = relaxed(gVolume_Master_Value);
  const UInt32 frame = ringFrame(inputTime);
  const RingSplit split = ringSplit(frame, frames);
  copyScaledSamples(buffer, ring + frame * kChannelCount, split.firstFrames * kChannelCount, gain);
  copyScaledSamples(buffer + split.firstFrames * kChannelCount, ring,
                    split.secondFrames * kChannelCount, gain);
  return kAudioHardwareNoError;
}

// Counts a start of IO on a device. Starting from a standstill (no ring)
// brings a fresh ring of silence and anchors the clock at the current host
// time, so sample times begin again at 0. A ring that cannot be allocated
// fails the start and changes no count.
OSStatus Umbra_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                       UInt32 inClientID) {
  std::ignore = inClientID;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;

  Locked lock(gPlugIn_StateMutex);
  UInt64& count = ioStartCount(inDeviceObjectID);
  if (count == UINT64_MAX) return kAudioHardwareIllegalOperationError;
  if (relaxed(gRingBuffer) == nullptr) {
    auto* ring = static_cast<Float32*>(std::calloc(kRingBufferSamples, sizeof(Float32)));
    if (ring == nullptr) return kAudioHardwareUnspecifiedError;
    // No IO thread consults the clock while no device runs.
    gDevice_NumberTimeStamps = 0;
    gDevice_AnchorHostTime = mach_absolute_time();
    gDevice_PreviousTicks = 0.0;
    setRelaxed(gRingBuffer, ring);
  }
  ++count;
  return kAudioHardwareNoError;
}

// Counts a stop of IO on a device; the stop that leaves neither device
// running frees the ring. The server makes no IO call for a device after
// its last stop, so no IO thread still uses the ring.
OSStatus Umbra_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                      UInt32 inClientID) {
  std::ignore = inClientID;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;

  Locked lock(gPlugIn_StateMutex);
  UInt64& count = ioStartCount(inDeviceObjectID);
  if (count == 0) return kAudioHardwareIllegalOperationError;
  --count;
  if (gDevice_IOIsRunning == 0 && gDevice2_IOIsRunning == 0) {
    Float32* ring = relaxed(gRingBuffer);
    setRelaxed(gRingBuffer, static_cast<Float32*>(nullptr));
    std::free(ring);
  }
  return kAudioHardwareNoError;
}

// The latest zero time stamp of the shared clock, for either device. The
// stamp moves on by at most one period per call: a caller that comes back
// late catches up one period per call. A period is measured with the ticks
// per frame of the clock source selected when it is counted, so a change of
// source or pitch moves only the periods still to come.
OSStatus Umbra_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                UInt32 inClientID, Float64* outSampleTime, UInt64* outHostTime,
                                UInt64* outSeed) {
  std::ignore = inClientID;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr)
    return kAudioHardwareIllegalOperationError;

  Locked lock(gDevice_IOMutex);
  const UInt64 now = mach_absolute_time();
  const Float64 ticksPerFrame = relaxed(gClockSource_Value) == kClockSourceItem_Fixed
                                    ? relaxed(gDevice_HostTicksPerFrame)
                                    : relaxed(gDevice_AdjustedTicksPerFrame);
  const Float64 next = gDevice_PreviousTicks + ticksPerFrame * kZeroTimeStampPeriod;
  if (gDevice_AnchorHostTime + static_cast<UInt64>(next) <= now) {
    ++gDevice_NumberTimeStamps;
    gDevice_PreviousTicks = next;
  }
  *outSampleTime = static_cast<Float64>(gDevice_NumberTimeStamps) * kZeroTimeStampPeriod;
  *outHostTime =
      static_cast<UInt64>(gDevice_PreviousTicks + static_cast<Float64>(gDevice_AnchorHostTime));
  *outSeed = 1;  // the time line is never declared discontinuous
  return kAudioHardwareNoError;
}

// The driver reads input and takes the output mix, both in place in the
// main buffer; every other stage of the cycle is left to the server.
OSStatus Umbra_WillDoIOOperation(AudioServerPlugInDriverRef inDriver,
                                 AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                 UInt32 inOperationID, Boolean* outWillDo,
                                 Boolean* outWillDoInPlace) {
  std::ignore = inClientID;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  if (outWillDo != nullptr)
    *outWillDo = inOperationID == kAudioServerPlugInIOOperationReadInput ||
                 inOperationID == kAudioServerPlugInIOOperationWriteMix;
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = true;
  return kAudioHardwareNoError;
}

OSStatus Umbra_BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                UInt32 inClientID, UInt32 inOperationID,
                                UInt32 inIOBufferFrameSize,
                                const AudioServerPlugInIOCycleInfo* inIOCycleInfo) {
  std::ignore = inClientID;
  std::ignore = inOperationID;
  std::ignore = inIOBufferFrameSize;
  std::ignore = inIOCycleInfo;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

// Moves one block between the main buffer and the ring. Either stream is
// accepted on either device; the operation decides the direction. A block
// longer than the ring, or a block without a buffer or cycle times, is
// refused whole: nothing is written or read.
OSStatus Umbra_DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             AudioObjectID inStreamObjectID, UInt32 inClientID,
                             UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo, void* ioMainBuffer,
                             void* ioSecondaryBuffer) {
  std::ignore = inClientID;
  std::ignore = ioSecondaryBuffer;  // both operations work in place
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  if (inStreamObjectID != kObject_InputStream && inStreamObjectID != kObject_OutputStream)
    return kAudioHardwareBadObjectError;
  if (inOperationID != kAudioServerPlugInIOOperationWriteMix &&
      inOperationID != kAudioServerPlugInIOOperationReadInput)
    return kAudioHardwareNoError;

  if (inIOBufferFrameSize > kRingBufferFrames) return kAudioHardwareIllegalOperationError;
  if (inIOBufferFrameSize > 0 && (ioMainBuffer == nullptr || inIOCycleInfo == nullptr))
    return kAudioHardwareIllegalOperationError;
  if (inIOCycleInfo == nullptr) return kAudioHardwareNoError;  // an empty block, no times
  Float32* ring = relaxed(gRingBuffer);
  if (ring == nullptr) return kAudioHardwareNotRunningError;

  auto* buffer = static_cast<Float32*>(ioMainBuffer);
  if (inOperationID == kAudioServerPlugInIOOperationWriteMix)
    return writeMix(ring, buffer, inIOBufferFrameSize, *inIOCycleInfo);
  return readInput(ring, buffer, inIOBufferFrameSize, *inIOCycleInfo);
}

OSStatus Umbra_EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                              const AudioServerPlugInIOCycleInfo* inIOCycleInfo) {
  std::ignore = inClientID;
  std::ignore = inOperationID;
  std::ignore = inIOBufferFrameSize;
  std::ignore = inIOCycleInfo;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

}  // namespace
