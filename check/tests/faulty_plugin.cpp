// A driver with one fault planted, for showing that veyra-check names it:
// a plug-in whose factory loads the real driver (FAULTY_REAL_DRIVER) and
// hands the server a table that forwards every call to it, except where
// the fault (FAULTY_FAULT) changes one answer.
//   1  the mirror device (12) says it is not hidden
//   2  every block read from an input has its first sample moved by one step
//   3  a configuration change asked for the mirror device (12) never reaches
//      the server: the mirror's IO runs on through a rate change it was
//      never stopped for
#include <CoreAudio/AudioServerPlugIn.h>
#include <dlfcn.h>

#include <cmath>

namespace {

AudioServerPlugInDriverRef gReal = nullptr;
AudioServerPlugInDriverInterface gTable{};
AudioServerPlugInDriverInterface* gTablePtr = &gTable;

AudioServerPlugInDriverRef self() { return &gTablePtr; }
const AudioServerPlugInDriverInterface& real() { return **gReal; }

#if FAULTY_FAULT == 3
// The server's host interface as the real driver sees it: every operation
// passed on, except a configuration change for the mirror.
AudioServerPlugInHostRef gHost = nullptr;
AudioServerPlugInHostInterface gHostTable{};

OSStatus propertiesChanged(AudioServerPlugInHostRef, AudioObjectID object, UInt32 count,
                           const AudioObjectPropertyAddress* addresses) {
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
  if (device == 12) return 0;
  return gHost->RequestDeviceConfigurationChange(gHost, device, action, info);
}
#endif

OSStatus initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
#if FAULTY_FAULT == 3
  gHost = host;
  gHostTable = {propertiesChanged, copyFromStorage, writeToStorage, deleteFromStorage, requestChange};
  host = &gHostTable;
#endif
  return real().Initialize(gReal, host);
}

HRESULT queryInterface(void*, REFIID uuid, LPVOID* out) {
  const HRESULT result = real().QueryInterface(gReal, uuid, out);
  if (result == 0 && out != nullptr) *out = self();
  return result;
}
ULONG addRef(void*) { return real().AddRef(gReal); }
ULONG release(void*) { return real().Release(gReal); }

OSStatus getPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t pid,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                         UInt32 size, UInt32* outSize, void* out) {
  const OSStatus status =
      real().GetPropertyData(gReal, object, pid, address, qualifierSize, qualifier, size, outSize, out);
#if FAULTY_FAULT == 1
  if (status == 0 && object == 12 && address != nullptr && address->mSelector == kAudioDevicePropertyIsHidden)
    *static_cast<UInt32*>(out) = 0;
#endif
  return status;
}

OSStatus doIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, AudioObjectID stream, UInt32 client,
                       UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle, void* main,
                       void* secondary) {
  const OSStatus status =
      real().DoIOOperation(gReal, device, stream, client, operation, frames, cycle, main, secondary);
#if FAULTY_FAULT == 2
  auto* samples = static_cast<Float32*>(main);
  if (status == 0 && operation == kAudioServerPlugInIOOperationReadInput && samples[0] != 0.0f)
    samples[0] = std::nextafter(samples[0], 1.0f);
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
  gTable.GetPropertyDataSize = forward<&I::GetPropertyDataSize>;
  gTable.GetPropertyData = getPropertyData;
  gTable.SetPropertyData = forward<&I::SetPropertyData>;
  gTable.StartIO = forward<&I::StartIO>;
  gTable.StopIO = forward<&I::StopIO>;
  gTable.GetZeroTimeStamp = forward<&I::GetZeroTimeStamp>;
  gTable.WillDoIOOperation = forward<&I::WillDoIOOperation>;
  gTable.BeginIOOperation = forward<&I::BeginIOOperation>;
  gTable.DoIOOperation = doIOOperation;
  gTable.EndIOOperation = forward<&I::EndIOOperation>;
  return self();
}
