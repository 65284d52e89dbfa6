// A driver with one fault planted, for showing that the checkers name it:
// a plug-in whose factory loads the real driver (FAULTY_REAL_DRIVER) and
// hands the server a table that forwards every call to it, and the driver
// a host that forwards every call to the server, except where the fault
// (FAULTY_FAULT) changes one thing. Each is a mistake a driver's developer
// could make; planted_faults.cpp says which checker must name it.
//
//   1  the mirror device (12) says it is not hidden
//   2  every block read from an input has its first sample moved by one step
//   3  a configuration change asked for the mirror device (12) never reaches
//      the server: the mirror's IO runs on through a rate change it was
//      never stopped for
//   4  the device's owned-object list is copied whole, whatever room it is
//      given
//   5  the streams' latency is answered as a 64-bit value
//   6  the mirror reports the device's UID
//   7  44100 Hz is missing from both devices' nominal rate lists
//   8  the device reports 512 frames of output latency that it never adds
//   9  the mirror reports a clock domain of its own
//  10  a volume change is announced on the device, not on the control
//  11  a mute change is not announced
//  12  a written rate is applied at once, without asking the server
//  13  the volume is applied twice to what an input reads
//  14  the volume is not applied to what an input reads
//  15  mute silences the device's input but not the mirror's
//  16  a written block lands one frame late in the ring
//  17  at 44.1 kHz the zero time stamps are spaced as at 48 kHz
//  18  the device's name is handed out with a reference too many (a leak)
//  19  the box's name is handed out without a reference for the reader
//  20  the IO path takes the lock that property writes hold
//  21  change notices are sent while that lock is held
#include <CoreAudio/AudioServerPlugIn.h>
#include <dlfcn.h>
#include <mach/mach_time.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

AudioServerPlugInDriverRef gReal = nullptr;
AudioServerPlugInDriverInterface gTable{};
AudioServerPlugInDriverInterface* gTablePtr = &gTable;

AudioServerPlugInDriverRef self() { return &gTablePtr; }
const AudioServerPlugInDriverInterface& real() { return **gReal; }

constexpr AudioObjectID kBox = 2, kDevice = 3, kInputStream = 4, kInputVolume = 5, kInputMute = 6, kOutputStream = 7,
                        kOutputVolume = 8, kOutputMute = 9, kMirror = 12;

[[maybe_unused]] bool isVolume(AudioObjectID object) { return object == kInputVolume || object == kOutputVolume; }
[[maybe_unused]] bool isMute(AudioObjectID object) { return object == kInputMute || object == kOutputMute; }

// The lock a driver's property writes hold (faults 20 and 21).
[[maybe_unused]] std::mutex gState;
// The linear gain as the real driver keeps it (faults 13 and 14), and the
// mute as the faulty one keeps it (15).
[[maybe_unused]] std::atomic<Float32> gGain{1.0f};
[[maybe_unused]] std::atomic<bool> gMuted{false};

// ---- the server's host interface as the real driver sees it ------------------------------

AudioServerPlugInHostRef gHost = nullptr;
AudioServerPlugInHostInterface gHostTable{};

OSStatus propertiesChanged(AudioServerPlugInHostRef, AudioObjectID object, UInt32 count,
                           const AudioObjectPropertyAddress* addresses) {
#if FAULTY_FAULT == 10
  if (isVolume(object)) object = kDevice;
#elif FAULTY_FAULT == 11
  for (UInt32 i = 0; i < count; ++i)
    if (addresses[i].mSelector == kAudioBooleanControlPropertyValue) return 0;
#endif
  return gHost->PropertiesChanged(gHost, object, count, addresses);
}
OSStatus copyFromStorage(AudioServerPlugInHostRef, CFStringRef key, CFPropertyListRef* data) {
  return gHost->CopyFromStorage(gHost, key, data);
}
OSStatus writeToStorage(AudioServerPlugInHostRef, CFStringRef key, CFPropertyListRef data) {
  return gHost->WriteToStorage(gHost, key, data);
}
OSStatus deleteFromStorage(AudioServerPlugInHostRef, CFStringRef key) { return gHost->DeleteFromStorage(gHost, key); }
OSStatus requestChange(AudioServerPlugInHostRef, AudioObjectID device, UInt64 action, void* info) {
#if FAULTY_FAULT == 3
  if (device == kMirror) return 0;
#elif FAULTY_FAULT == 12
  if (action == 1) return 0;  // applied already, when it was written
#endif
  return gHost->RequestDeviceConfigurationChange(gHost, device, action, info);
}

OSStatus initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  gHost = host;
  gHostTable = {propertiesChanged, copyFromStorage, writeToStorage, deleteFromStorage, requestChange};
  return real().Initialize(gReal, &gHostTable);
}

HRESULT queryInterface(void*, REFIID uuid, LPVOID* out) {
  const HRESULT result = real().QueryInterface(gReal, uuid, out);
  if (result == 0 && out != nullptr) *out = self();
  return result;
}
ULONG addRef(void*) { return real().AddRef(gReal); }
ULONG release(void*) { return real().Release(gReal); }

// ---- properties -----------------------------------------------------------------------------

OSStatus getPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t pid,
                             const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                             UInt32* out) {
  const OSStatus status = real().GetPropertyDataSize(gReal, object, pid, address, qualifierSize, qualifier, out);
  if (status != 0 || address == nullptr || out == nullptr) return status;
#if FAULTY_FAULT == 5
  if ((object == kInputStream || object == kOutputStream) && address->mSelector == kAudioStreamPropertyLatency)
    *out = sizeof(UInt64);
#elif FAULTY_FAULT == 7
  if ((object == kDevice || object == kMirror) && address->mSelector == kAudioDevicePropertyAvailableNominalSampleRates)
    *out -= sizeof(AudioValueRange);
#endif
  return status;
}

OSStatus getPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t pid,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                         UInt32 size, UInt32* outSize, void* out) {
#if FAULTY_FAULT == 21
  std::lock_guard state(gState);
#endif
  if (address == nullptr || outSize == nullptr || out == nullptr)
    return real().GetPropertyData(gReal, object, pid, address, qualifierSize, qualifier, size, outSize, out);
  [[maybe_unused]] const UInt32 selector = address->mSelector;
#if FAULTY_FAULT == 4
  if (object == kDevice && selector == kAudioObjectPropertyOwnedObjects) {
    UInt32 whole = 0;
    real().GetPropertyDataSize(gReal, object, pid, address, qualifierSize, qualifier, &whole);
    std::vector<AudioObjectID> all(whole / sizeof(AudioObjectID) + 1);
    UInt32 got = 0;
    const OSStatus status =
        real().GetPropertyData(gReal, object, pid, address, qualifierSize, qualifier, whole, &got, all.data());
    if (status == 0) {
      std::memcpy(out, all.data(), got);
      *outSize = got;
    }
    return status;
  }
#elif FAULTY_FAULT == 5
  if ((object == kInputStream || object == kOutputStream) && selector == kAudioStreamPropertyLatency) {
    if (size < sizeof(UInt64)) return kAudioHardwareBadPropertySizeError;
    const UInt64 latency = 0;
    std::memcpy(out, &latency, sizeof latency);
    *outSize = sizeof latency;
    return 0;
  }
#elif FAULTY_FAULT == 6
  if (object == kMirror && selector == kAudioDevicePropertyDeviceUID) object = kDevice;
#elif FAULTY_FAULT == 7
  if ((object == kDevice || object == kMirror) && selector == kAudioDevicePropertyAvailableNominalSampleRates) {
    AudioValueRange all[32];
    UInt32 got = 0;
    const OSStatus status =
        real().GetPropertyData(gReal, object, pid, address, qualifierSize, qualifier, sizeof all, &got, all);
    if (status != 0) return status;
    std::vector<AudioValueRange> kept;
    for (UInt32 i = 0; i < got / sizeof(AudioValueRange); ++i)
      if (all[i].mMinimum != 44100) kept.push_back(all[i]);
    const size_t n = std::min<size_t>(kept.size(), size / sizeof(AudioValueRange));
    if (n > 0) std::memcpy(out, kept.data(), n * sizeof(AudioValueRange));
    *outSize = static_cast<UInt32>(n * sizeof(AudioValueRange));
    return 0;
  }
#elif FAULTY_FAULT == 15
  if (isMute(object) && selector == kAudioBooleanControlPropertyValue) {
    if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    const UInt32 value = gMuted ? 1 : 0;
    std::memcpy(out, &value, sizeof value);
    *outSize = sizeof value;
    return 0;
  }
#endif
  const OSStatus status =
      real().GetPropertyData(gReal, object, pid, address, qualifierSize, qualifier, size, outSize, out);
  if (status != 0) return status;
#if FAULTY_FAULT == 1
  if (object == kMirror && selector == kAudioDevicePropertyIsHidden) *static_cast<UInt32*>(out) = 0;
#elif FAULTY_FAULT == 8
  if (object == kDevice && selector == kAudioDevicePropertyLatency &&
      address->mScope == kAudioObjectPropertyScopeOutput)
    *static_cast<UInt32*>(out) = 512;
#elif FAULTY_FAULT == 9
  if (object == kMirror && selector == kAudioDevicePropertyClockDomain) *static_cast<UInt32*>(out) = 1;
#elif FAULTY_FAULT == 18
  if (object == kDevice && selector == kAudioObjectPropertyName) CFRetain(*static_cast<CFTypeRef*>(out));
#elif FAULTY_FAULT == 19
  if (object == kBox && selector == kAudioObjectPropertyName && *static_cast<CFTypeRef*>(out) != nullptr)
    CFRelease(*static_cast<CFTypeRef*>(out));
#endif
  return status;
}

OSStatus setPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t pid,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                         UInt32 size, const void* data) {
#if FAULTY_FAULT == 20 || FAULTY_FAULT == 21
  std::lock_guard state(gState);
#endif
#if FAULTY_FAULT == 15
  if (isMute(object) && address != nullptr && address->mSelector == kAudioBooleanControlPropertyValue && data &&
      size == sizeof(UInt32)) {
    UInt32 value = 0;
    std::memcpy(&value, data, sizeof value);
    if (gMuted.exchange(value != 0) != (value != 0)) gHost->PropertiesChanged(gHost, object, 1, address);
    return 0;
  }
#endif
  const OSStatus status = real().SetPropertyData(gReal, object, pid, address, qualifierSize, qualifier, size, data);
  if (status != 0 || address == nullptr) return status;
#if FAULTY_FAULT == 12
  if ((object == kDevice || object == kMirror) && address->mSelector == kAudioDevicePropertyNominalSampleRate)
    real().PerformDeviceConfigurationChange(gReal, kDevice, 1, nullptr);
#elif FAULTY_FAULT == 13 || FAULTY_FAULT == 14
  if (isVolume(object)) {
    const AudioObjectPropertyAddress decibels = {kAudioLevelControlPropertyDecibelValue, address->mScope,
                                                 address->mElement};
    Float32 dB = 0;
    UInt32 got = 0;
    if (real().GetPropertyData(gReal, object, pid, &decibels, 0, nullptr, sizeof dB, &got, &dB) == 0)
      gGain = dB <= -64.0f ? 0.0f : std::pow(10.0f, dB / 20.0f);
  }
#endif
  return status;
}

// ---- IO -----------------------------------------------------------------------------------------

#if FAULTY_FAULT == 17
// A clock of the fault's own, as the real driver keeps it but with the
// ticks per frame of 48 kHz whatever the rate.
std::mutex gClockMutex;
UInt64 gAnchor = 0;
Float64 gBase = 0;
Float64 gLastReal = 0;
UInt64 gStamps = 0;
bool gAnchored = false;
#endif

OSStatus getZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client, Float64* sample,
                          UInt64* host, UInt64* seed) {
  const OSStatus status = real().GetZeroTimeStamp(gReal, device, client, sample, host, seed);
#if FAULTY_FAULT == 17
  if (status != 0) return status;
  const AudioObjectPropertyAddress rate = {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  Float64 nominal = 0;
  UInt32 got = 0;
  real().GetPropertyData(gReal, device, 0, &rate, 0, nullptr, sizeof nominal, &got, &nominal);
  std::lock_guard lock(gClockMutex);
  if (nominal != 44100) {
    gAnchored = false;
    return status;
  }
  if (!gAnchored || *sample < gLastReal) {  // from the real clock's stamp, and again when it restarts
    gAnchor = *host;
    gBase = *sample;
    gStamps = 0;
    gAnchored = true;
  }
  gLastReal = *sample;
  mach_timebase_info_data_t timebase;
  mach_timebase_info(&timebase);
  const double ticksPerFrame = static_cast<double>(timebase.denom) / timebase.numer * 1e9 / 48000;
  const double period = ticksPerFrame * 16384;
  if (gAnchor + static_cast<UInt64>(period * static_cast<double>(gStamps + 1)) <= mach_absolute_time()) ++gStamps;
  *sample = gBase + static_cast<Float64>(gStamps) * 16384;
  *host = gAnchor + static_cast<UInt64>(period * static_cast<double>(gStamps));
#endif
  return status;
}

OSStatus doIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, AudioObjectID stream, UInt32 client,
                       UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle, void* main,
                       void* secondary) {
#if FAULTY_FAULT == 20
  std::lock_guard state(gState);
#endif
#if FAULTY_FAULT == 16
  AudioServerPlugInIOCycleInfo late{};
  if (cycle != nullptr && operation == kAudioServerPlugInIOOperationWriteMix) {
    late = *cycle;
    late.mOutputTime.mSampleTime += 1;
    cycle = &late;
  }
#endif
  const OSStatus status =
      real().DoIOOperation(gReal, device, stream, client, operation, frames, cycle, main, secondary);
  [[maybe_unused]] auto* samples = static_cast<Float32*>(main);
  [[maybe_unused]] const bool read = status == 0 && operation == kAudioServerPlugInIOOperationReadInput;
#if FAULTY_FAULT == 2
  if (read && samples[0] != 0.0f) samples[0] = std::nextafter(samples[0], 1.0f);
#elif FAULTY_FAULT == 13
  if (read)
    for (UInt32 i = 0; i < frames * 2; ++i) samples[i] *= gGain.load(std::memory_order_relaxed);
#elif FAULTY_FAULT == 14
  const Float32 gain = gGain.load(std::memory_order_relaxed);
  if (read && gain > 0.0f)
    for (UInt32 i = 0; i < frames * 2; ++i) samples[i] /= gain;
#elif FAULTY_FAULT == 15
  if (read && gMuted.load(std::memory_order_relaxed) && device == kDevice)
    std::memset(samples, 0, size_t{frames} * 2 * sizeof(Float32));
#endif
  return status;
}

// Every other slot forwards with the real driver's reference.
template <auto Slot, typename... Args>
auto forward(AudioServerPlugInDriverRef, Args... args) {
  return (real().*Slot)(gReal, args...);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* Umbra_Create(CFAllocatorRef allocator, CFUUIDRef type) {
  void* handle = dlopen(FAULTY_REAL_DRIVER, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto* create = reinterpret_cast<void* (*)(CFAllocatorRef, CFUUIDRef)>(dlsym(handle, "Umbra_Create"));
  if (create == nullptr) return nullptr;
  auto** unknown = static_cast<AudioServerPlugInDriverInterface**>(create(allocator, type));
  if (unknown == nullptr) return nullptr;
  void* driver = nullptr;
  if ((*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver) != 0)
    return nullptr;
  gReal = static_cast<AudioServerPlugInDriverRef>(driver);
  (*unknown)->Release(unknown);
  using I = AudioServerPlugInDriverInterface;
  gTable.QueryInterface = queryInterface;
  gTable.AddRef = addRef;
  gTable.Release = release;
  gTable.Initialize = initialize;
  gTable.CreateDevice = forward<&I::CreateDevice>;
  gTable.DestroyDevice = forward<&I::DestroyDevice>;
  gTable.AddDeviceClient = forward<&I::AddDeviceClient>;
  gTable.RemoveDeviceClient = forward<&I::RemoveDeviceClient>;
  gTable.PerformDeviceConfigurationChange = forward<&I::PerformDeviceConfigurationChange>;
  gTable.AbortDeviceConfigurationChange = forward<&I::AbortDeviceConfigurationChange>;
  gTable.HasProperty = forward<&I::HasProperty>;
  gTable.IsPropertySettable = forward<&I::IsPropertySettable>;
  gTable.GetPropertyDataSize = getPropertyDataSize;
  gTable.GetPropertyData = getPropertyData;
  gTable.SetPropertyData = setPropertyData;
  gTable.StartIO = forward<&I::StartIO>;
  gTable.StopIO = forward<&I::StopIO>;
  gTable.GetZeroTimeStamp = getZeroTimeStamp;
  gTable.WillDoIOOperation = forward<&I::WillDoIOOperation>;
  gTable.BeginIOOperation = forward<&I::BeginIOOperation>;
  gTable.DoIOOperation = doIOOperation;
  gTable.EndIOOperation = forward<&I::EndIOOperation>;
  return self();
}
