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
[[maybe_unused]] Float64 gDevice_RequestedSampleRate = 0.0;                    // state lock
std::atomic<Float64> gDevice_HostTicksPerFrame{0.0};          // written under the state lock
std::atomic<Float64> gDevice_AdjustedTicksPerFrame{0.0};      // written under the state lock
Float32 gPitch_Adjust = kPitchAdjustDefault;                  // state lock
[[maybe_unused]] Boolean gPitch_Adjust_Enabled = false;                        // state lock
std::atomic<UInt32> gClockSource_Value{kClockSourceItem_Fixed};  // state lock; IO reads it without
std::atomic<Float32> gVolume_Master_Value{1.0f};              // state lock; IO reads it without
std::atomic<Boolean> gMute_Master_Value{false};               // state lock; IO reads it without
[[maybe_unused]] Boolean gStream_Input_IsActive = true;                        // state lock
[[maybe_unused]] Boolean gStream_Output_IsActive = true;                       // state lock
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

OSStatus Umbra_SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                               pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                               UInt32 inQualifierDataSize, const void* inQualifierData,
                               UInt32 inDataSize, const void* inData) {
  std::ignore = inObjectID;
  std::ignore = inClientProcessID;
  std::ignore = inQualifierDataSize;
  std::ignore = inQualifierData;
  std::ignore = inDataSize;
  std::ignore = inData;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr) return kAudioHardwareIllegalOperationError;
  return kAudioHardwareBadObjectError;  // not answered yet
}

// ===========================================================================
// PROPERTY WRITES of the devices, streams and controls: each part returns a
// status and the addresses that changed, which Umbra_SetPropertyData
// announces after the state lock is released.
// ===========================================================================

// ===========================================================================
// CONFIGURATION CHANGES
// ===========================================================================

OSStatus Umbra_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                                AudioObjectID inDeviceObjectID,
                                                UInt64 inChangeAction, void* inChangeInfo) {
  std::ignore = inChangeAction;
  std::ignore = inChangeInfo;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;  // not built yet
}

OSStatus Umbra_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver,
                                              AudioObjectID inDeviceObjectID,
                                              UInt64 inChangeAction, void* inChangeInfo) {
  std::ignore = inChangeAction;
  std::ignore = inChangeInfo;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareUnsupportedOperationError;  // not built yet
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
