// The entry points of the driver interface table, one per slot, in the
// table's order. Umbra.cpp holds the table and the lifecycle entries,
// properties.cpp the four queries, writes.cpp the write and the
// configuration changes, io.cpp the IO entries.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

// The entries the server calls on a device's IO thread promise not to wait:
// no lock, no allocation, no call into the server. Compilers that know
// clang's function effects hold them to it where the interface table is
// built; the SDK's real-time slots carry the same promise.
#if defined(__has_attribute)
#if __has_attribute(nonblocking)
#define UMBRA_REALTIME __attribute__((nonblocking))
#endif
#endif
#ifndef UMBRA_REALTIME
#define UMBRA_REALTIME
#endif

namespace veyra::umbra {

// Declares the functions that Umbra.cpp's gAudioServerPlugInDriverInterface holds, so the table
// and the files that define them agree on one signature per slot. Where the definitions are shown,
// each checks its driver argument with isDriverRef first and answers kAudioHardwareBadObjectError,
// or 0 for the two counting calls, when it is not driverRef(). The four declarations marked
// UMBRA_REALTIME run on a device's IO thread, and the mark must match on the declaration and the
// definition.
HRESULT Umbra_QueryInterface(void* inDriver, REFIID inUUID, LPVOID* outInterface);
// Returns 0 for a foreign reference; otherwise the count stops at UINT32_MAX rather than wrapping,
// as Release stops at 0.
ULONG Umbra_AddRef(void* inDriver);
ULONG Umbra_Release(void* inDriver);
// Also fills both devices' ticks per frame; until it runs they stay 0.0, so each call to
// GetZeroTimeStamp would advance the stamp by one period at no cost in host time.
OSStatus Umbra_Initialize(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
// After the driver check this always answers kAudioHardwareUnsupportedOperationError and leaves
// outDeviceObjectID unwritten.
OSStatus Umbra_CreateDevice(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                            const AudioServerPlugInClientInfo* inClientInfo, AudioObjectID* outDeviceObjectID);
OSStatus Umbra_DestroyDevice(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
// Accepts only the two device objects; any other ID is kAudioHardwareBadObjectError even for a
// valid driver.
OSStatus Umbra_AddDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               const AudioServerPlugInClientInfo* inClientInfo);
OSStatus Umbra_RemoveDeviceClient(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                  const AudioServerPlugInClientInfo* inClientInfo);
OSStatus Umbra_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                                UInt64 inChangeAction, void* inChangeInfo);
OSStatus Umbra_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                              UInt64 inChangeAction, void* inChangeInfo);
Boolean Umbra_HasProperty(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                          const AudioObjectPropertyAddress* inAddress);
OSStatus Umbra_IsPropertySettable(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                  Boolean* outIsSettable);
OSStatus Umbra_GetPropertyDataSize(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                   pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                   UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
OSStatus Umbra_GetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                               const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                               const void* inQualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);
OSStatus Umbra_SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                               const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                               const void* inQualifierData, UInt32 inDataSize, const void* inData);
OSStatus Umbra_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
OSStatus Umbra_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
// The sample time is the number of stamps on the device's line times kZeroTimeStampPeriod, and the
// seed is always 1. With the adjustable source at pitch 0.25, a period lasts 1.005 times its
// nominal host ticks: h + (h / 100 × −2) × (0.25 − 0.5) = 1.005 h.
OSStatus Umbra_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) UMBRA_REALTIME;
OSStatus Umbra_WillDoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                 UInt32 inOperationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
OSStatus Umbra_BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                                const AudioServerPlugInIOCycleInfo* inIOCycleInfo) UMBRA_REALTIME;
OSStatus Umbra_DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                             UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                             void* ioMainBuffer, void* ioSecondaryBuffer) UMBRA_REALTIME;
OSStatus Umbra_EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                              UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                              const AudioServerPlugInIOCycleInfo* inIOCycleInfo) UMBRA_REALTIME;

}  // namespace veyra::umbra
