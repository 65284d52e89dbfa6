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
[[maybe_unused]] pthread_mutex_t gDevice_IOMutex = PTHREAD_MUTEX_INITIALIZER;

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
[[maybe_unused]] UInt64 gDevice_IOIsRunning = 0;                               // state lock
[[maybe_unused]] UInt64 gDevice2_IOIsRunning = 0;                              // state lock
std::atomic<Float32*> gRingBuffer{nullptr};                   // allocated and freed under the state lock
[[maybe_unused]] UInt64 gDevice_NumberTimeStamps = 0;                          // gDevice_IOMutex
[[maybe_unused]] UInt64 gDevice_AnchorHostTime = 0;                            // gDevice_IOMutex
[[maybe_unused]] Float64 gDevice_PreviousTicks = 0.0;                          // gDevice_IOMutex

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

Boolean Umbra_HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                          pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress) {
  std::ignore = inObjectID;
  std::ignore = inClientProcessID;
  if (!isDriverRef(inDriver) || inAddress == nullptr) return false;
  return false;  // not answered yet
}

OSStatus Umbra_IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID,
                                  const AudioObjectPropertyAddress* inAddress,
                                  Boolean* outIsSettable) {
  std::ignore = inObjectID;
  std::ignore = inClientProcessID;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  return kAudioHardwareBadObjectError;  // not answered yet
}

OSStatus Umbra_GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                   pid_t inClientProcessID,
                                   const AudioObjectPropertyAddress* inAddress,
                                   UInt32 inQualifierDataSize, const void* inQualifierData,
                                   UInt32* outDataSize) {
  std::ignore = inObjectID;
  std::ignore = inClientProcessID;
  std::ignore = inQualifierDataSize;
  std::ignore = inQualifierData;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  return kAudioHardwareBadObjectError;  // not answered yet
}

OSStatus Umbra_GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                               pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                               UInt32 inQualifierDataSize, const void* inQualifierData,
                               UInt32 inDataSize, UInt32* outDataSize, void* outData) {
  std::ignore = inObjectID;
  std::ignore = inClientProcessID;
  std::ignore = inQualifierDataSize;
  std::ignore = inQualifierData;
  std::ignore = inDataSize;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr || outDataSize == nullptr || outData == nullptr)
    return kAudioHardwareIllegalOperationError;
  return kAudioHardwareBadObjectError;  // not answered yet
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

OSStatus Umbra_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                       UInt32 inClientID) {
  std::ignore = inClientID;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;  // not built yet
}

OSStatus Umbra_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                      UInt32 inClientID) {
  std::ignore = inClientID;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;  // not built yet
}

OSStatus Umbra_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                UInt32 inClientID, Float64* outSampleTime, UInt64* outHostTime,
                                UInt64* outSeed) {
  std::ignore = inClientID;
  std::ignore = outSampleTime;
  std::ignore = outHostTime;
  std::ignore = outSeed;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;  // not built yet
}

OSStatus Umbra_WillDoIOOperation(AudioServerPlugInDriverRef inDriver,
                                 AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                 UInt32 inOperationID, Boolean* outWillDo,
                                 Boolean* outWillDoInPlace) {
  std::ignore = inClientID;
  std::ignore = inOperationID;
  std::ignore = outWillDo;
  std::ignore = outWillDoInPlace;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;  // not built yet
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

OSStatus Umbra_DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             AudioObjectID inStreamObjectID, UInt32 inClientID,
                             UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo, void* ioMainBuffer,
                             void* ioSecondaryBuffer) {
  std::ignore = inStreamObjectID;
  std::ignore = inClientID;
  std::ignore = inOperationID;
  std::ignore = inIOBufferFrameSize;
  std::ignore = inIOCycleInfo;
  std::ignore = ioMainBuffer;
  std::ignore = ioSecondaryBuffer;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;  // not built yet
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
