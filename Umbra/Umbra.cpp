// Umbra: an audio-server plug-in that publishes one box and two loopback
// devices. Whatever is written to the output of either device is stored in
// one ring and can be read back from the input of either device, scaled by
// one volume and silenced by one mute.
//
// This file is the module's entry: the factory that the bundle's Info.plist
// names, the driver interface table, and the lifecycle entries (interface
// negotiation, reference counting, initialisation, device management). The
// rest of the driver, by concern:
//
//   object_model.hpp   object IDs, object lists, constants, the build's names
//   state.hpp/.cpp     the module state and the lock that guards each value
//   arithmetic.hpp     clock, ring and volume arithmetic as pure functions
//   property_table.hpp the rows every object answers and is written through
//   properties.cpp     the property tables and the four queries
//   writes.cpp         the writes, their work items, configuration changes
//   io.cpp             IO start and stop, the clock, the real-time IO path

#include <CoreAudio/AudioServerPlugIn.h>

#include <tuple>

#include "clock.hpp"
#include "entry_points.hpp"
#include "object_model.hpp"
#include "state.hpp"

namespace veyra::umbra {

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
AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr = &gAudioServerPlugInDriverInterface;

}  // namespace veyra::umbra

// The factory named in the bundle's Info.plist: the only symbol the bundle
// exports. It adds no reference and touches no state.
extern "C" __attribute__((visibility("default"))) void* Umbra_Create(CFAllocatorRef inAllocator,
                                                                     CFUUIDRef inRequestedTypeUUID) {
  std::ignore = inAllocator;  // the driver allocates nothing here
  if (inRequestedTypeUUID != nullptr && CFEqual(inRequestedTypeUUID, kAudioServerPlugInTypeUUID))
    return veyra::umbra::driverRef();
  return nullptr;
}

namespace veyra::umbra {

// ---------------------------------------------------------------------------
// Interface negotiation and reference counting
// ---------------------------------------------------------------------------

HRESULT Umbra_QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface) {
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (outInterface == nullptr) return kAudioHardwareIllegalOperationError;

  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, inUUID);
  if (requested == nullptr) return kAudioHardwareIllegalOperationError;

  // Both identifiers are answered with the same table.
  const bool known = CFEqual(requested, IUnknownUUID) || CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID);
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

  // The box name lives in memory only: every load starts with the build's
  // default.
  if (gBox_Name == nullptr) gBox_Name = kBoxNameDefault;

  computeTicksPerFrame();
  return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------
// Device management: the object tree is fixed, so these only validate.
// ---------------------------------------------------------------------------

OSStatus Umbra_CreateDevice(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                            const AudioServerPlugInClientInfo* inClientInfo, AudioObjectID* outDeviceObjectID) {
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

OSStatus Umbra_RemoveDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                  const AudioServerPlugInClientInfo* inClientInfo) {
  std::ignore = inClientInfo;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

}  // namespace veyra::umbra
