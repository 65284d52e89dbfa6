// Property writes, the work items they queue, and the driver's side of the
// server's two-step configuration change.
//
// Settings that take effect at once (box name and acquired state, stream
// activity, volume, mute, pitch, clock source) are compared and stored under
// the state lock; each write reports the addresses that changed, which
// Umbra_SetPropertyData announces after the lock is released. A new nominal
// rate (set directly or through a stream format) is only recorded as
// requested: a work item asks the server for a configuration change, and the
// server later applies it through Umbra_PerformDeviceConfigurationChange.
//
// Each write checks in one order, and the first failure decides: the
// selector (its row must have a write), then the data size, then the value.
// A value equal to the stored one is no failure and announces nothing.

#include <CoreAudio/AudioServerPlugIn.h>
#include <dispatch/dispatch.h>
#include <syslog.h>

#include <cmath>
#include <cstdint>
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

constexpr AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

dispatch_queue_t globalQueue() { return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0); }

// The volume and mute controls come in input and output pairs that share
// one value; the other of the pair, or none.
AudioObjectID twinControl(AudioObjectID control) {
  switch (control) {
    case kObject_InputVolume:
      return kObject_OutputVolume;
    case kObject_OutputVolume:
      return kObject_InputVolume;
    case kObject_InputMute:
      return kObject_OutputMute;
    case kObject_OutputMute:
      return kObject_InputMute;
    default:
      return kAudioObjectUnknown;
  }
}

// ---------------------------------------------------------------------------
// Work items. They run on the global queue and take no driver lock.
// ---------------------------------------------------------------------------

// Tells the server that the plug-in's device list changed with the box's
// acquired state.
void announcePlugInDeviceList(void*) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioPlugInPropertyDeviceList);
  gPlugIn_Host->PropertiesChanged(gPlugIn_Host, kObject_PlugIn, 1, &address);
}

// Due two seconds after the identify write: the notice by which the server
// lets the user find the box.
void announceBoxIdentify(void*) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioObjectPropertyIdentify);
  gPlugIn_Host->PropertiesChanged(gPlugIn_Host, kObject_Box, 1, &address);
}

// A work item's request travels in its context pointer: the action in the
// low two bits, above them the number of the rate request or clock-source
// change it stands for.
constexpr uintptr_t kActionBits = 2;
constexpr uintptr_t kActionMask = (uintptr_t{1} << kActionBits) - 1;
static_assert(kConfigChange_SampleRate <= kActionMask && kConfigChange_EnablePitch <= kActionMask &&
              kConfigChange_DisablePitch <= kActionMask);

void* requestContext(UInt64 action, UInt64 number) {
  // A token the server hands back, never dereferenced.
  return reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<uintptr_t>(number << kActionBits | action));
}

// Asks the server for a configuration change. The request must not be made
// on the writing thread, because the server answers it by calling
// PerformDeviceConfigurationChange, possibly from the same thread. The
// result is of no use to the driver.
//
// - A new rate alters the IO of both devices, so it is asked for on each:
//   the server stops, changes and restarts only the device a request
//   names, and the mirror must not go on running at a rate it was never
//   told about. Whichever is performed first applies the rate; the other
//   finds it applied.
// - Showing or hiding the pitch control concerns the device alone.
// Each request carries the number of the rate request or clock-source
// change it stands for as its change information, which the server hands
// back when it performs it. The server may perform requests of two writes
// in either order, and one of them after the other write took effect: only
// the requests of the latest write decide.
void requestConfigurationChange(void* context) {
  const auto bits = reinterpret_cast<uintptr_t>(context);
  const UInt64 action = bits & kActionMask;
  void* number = reinterpret_cast<void*>(bits >> kActionBits);  // NOLINT(performance-no-int-to-ptr): a token
  if (action == kConfigChange_SampleRate) {
    for (const AudioObjectID device : {kObject_Device, kObject_Device2})
      std::ignore = gPlugIn_Host->RequestDeviceConfigurationChange(gPlugIn_Host, device, action, number);
    return;
  }
  std::ignore = gPlugIn_Host->RequestDeviceConfigurationChange(gPlugIn_Host, kObject_Device, action, number);
}

void queueConfigurationChange(UInt64 action, UInt64 number) {
  dispatch_async_f(globalQueue(), requestContext(action, number), requestConfigurationChange);
}

// The number a request carries as its change information; 0 (no change
// information) comes from no request of ours and is performed as asked.
UInt64 requestNumber(const void* inChangeInfo) {
  return static_cast<UInt64>(reinterpret_cast<uintptr_t>(inChangeInfo));
}

// ---------------------------------------------------------------------------
// Sample rate
// ---------------------------------------------------------------------------

// A nominal rate is valid only when it is one of the listed rates exactly:
// the device lists no other, and the stream formats are built from it.
bool isSupportedSampleRate(Float64 rate) {
  for (const Float64 supported : kDevice_SampleRates)
    if (rate == supported) return true;
  return false;
}

// A new nominal rate only becomes the requested one: the device keeps
// reporting and running at its current rate until the server performs the
// configuration change. A second request before that replaces the first;
// asking for the current rate asks the server for nothing.
void requestSampleRate(Float64 rate) {
  UInt64 number = 0;
  {
    Locked lock(gPlugIn_StateMutex);
    gDevice_RequestedSampleRate = rate;
    if (rate == gDevice_SampleRate && rate == gDevice2_SampleRate) return;
    number = ++gDevice_RateRequests;
  }
  queueConfigurationChange(kConfigChange_SampleRate, number);
}

// The one format both streams carry; only its sample rate can change.
bool isStreamFormat(const AudioStreamBasicDescription& format) {
  return format.mFormatID == kAudioFormatLinearPCM &&
         format.mFormatFlags == (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked) &&
         format.mBytesPerPacket == kBytesPerFrame && format.mFramesPerPacket == 1 &&
         format.mBytesPerFrame == kBytesPerFrame && format.mChannelsPerFrame == kChannelCount &&
         format.mBitsPerChannel == 8 * sizeof(Float32);
}

// The two volume controls share one gain, which the IO path reads without
// the lock; a change is reported on both (Umbra_SetPropertyData).
OSStatus storeGain(Float32 gain, ChangedProperties& changed) {
  Locked lock(gPlugIn_StateMutex);
  if (gain != relaxed(gVolume_Master_Value)) {
    setRelaxed(gVolume_Master_Value, gain);
    changed.add(kAudioLevelControlPropertyScalarValue);
    changed.add(kAudioLevelControlPropertyDecibelValue);
  }
  return kAudioHardwareNoError;
}

// A written level: a NaN is refused, as stored it would turn every sample
// read (or every later zero time stamp) into NaN and could never compare
// equal to itself.
OSStatus takeLevel(const Written& w, Float32& out) {
  const OSStatus status = takeValue(w, out);
  if (status != kAudioHardwareNoError) return status;
  return std::isnan(out) ? kAudioHardwareIllegalOperationError : kAudioHardwareNoError;
}

}  // namespace

// ---------------------------------------------------------------------------
// The box
// ---------------------------------------------------------------------------

// Every rename is announced, also one to the current name. The build's
// default name is a constant the driver never retained, so the first rename
// must not release it. A name must be a string: the server releases what it
// reads back, and a null or foreign object there would crash it.
OSStatus writeBoxName(const Written& w, ChangedProperties& changed) {
  if (w.data == nullptr) return kAudioHardwareIllegalOperationError;
  CFStringRef name;
  if (const OSStatus status = takeValue(w, name); status != kAudioHardwareNoError) return status;
  if (name == nullptr || CFGetTypeID(name) != CFStringGetTypeID()) return kAudioHardwareIllegalOperationError;
  {
    Locked lock(gPlugIn_StateMutex);
    CFRetain(name);
    if (gBox_Name != nullptr && gBox_NameRetained) CFRelease(gBox_Name);
    gBox_Name = name;
    gBox_NameRetained = true;
  }
  changed.add(kAudioObjectPropertyName);
  return kAudioHardwareNoError;
}

// Identify is an action, not a state: logged for every write, also one that
// is then refused; the value is neither examined nor stored.
OSStatus writeBoxIdentify(const Written& w, ChangedProperties&) {
  syslog(LOG_NOTICE, "%s", kIdentifyMessage);
  if (w.size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, kIdentifyDelayNanoseconds), globalQueue(), nullptr,
                   announceBoxIdentify);
  return kAudioHardwareNoError;
}

// The storage write is a round trip to the server, made after the state
// lock is released so that no reader of any setting waits for it. Racing
// writes each store the state as it is when their turn at the storage
// comes, one at a time, so the last storage write carries the last state.
OSStatus writeBoxAcquired(const Written& w, ChangedProperties& changed) {
  UInt32 requested = 0;
  if (const OSStatus status = takeValue(w, requested); status != kAudioHardwareNoError) return status;
  const Boolean acquired = requested != 0;
  {
    Locked lock(gPlugIn_StateMutex);
    if (acquired == relaxed(gBox_Acquired)) return kAudioHardwareNoError;
    setRelaxed(gBox_Acquired, acquired);
  }
  {
    Locked storage(gBox_StorageMutex);
    gPlugIn_Host->WriteToStorage(gPlugIn_Host, kStorageKey_BoxAcquired,
                                 relaxed(gBox_Acquired) ? kCFBooleanTrue : kCFBooleanFalse);
  }
  changed.add(kAudioBoxPropertyAcquired);
  changed.add(kAudioBoxPropertyDeviceList);
  dispatch_async_f(globalQueue(), nullptr, announcePlugInDeviceList);
  return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------
// The devices and streams
// ---------------------------------------------------------------------------

// Announced by the server once the change is performed.
OSStatus writeNominalSampleRate(const Written& w, ChangedProperties&) {
  Float64 rate = 0.0;
  if (const OSStatus status = takeValue(w, rate); status != kAudioHardwareNoError) return status;
  if (!isSupportedSampleRate(rate)) return kAudioHardwareIllegalOperationError;
  requestSampleRate(rate);
  return kAudioHardwareNoError;
}

// Virtual and physical format are one.
OSStatus writeStreamFormat(const Written& w, ChangedProperties&) {
  AudioStreamBasicDescription format{};
  if (const OSStatus status = takeValue(w, format); status != kAudioHardwareNoError) return status;
  if (!isStreamFormat(format)) return kAudioDeviceUnsupportedFormatError;
  if (!isSupportedSampleRate(format.mSampleRate)) return kAudioHardwareIllegalOperationError;
  requestSampleRate(format.mSampleRate);
  return kAudioHardwareNoError;
}

OSStatus writeStreamIsActive(const Written& w, ChangedProperties& changed) {
  UInt32 written = 0;
  if (const OSStatus status = takeValue(w, written); status != kAudioHardwareNoError) return status;
  const Boolean active = written != 0;
  Locked lock(gPlugIn_StateMutex);
  Boolean& stored = w.object == kObject_InputStream ? gStream_Input_IsActive : gStream_Output_IsActive;
  if (stored != active) {
    stored = active;
    changed.add(kAudioStreamPropertyIsActive);
  }
  return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------
// The controls
// ---------------------------------------------------------------------------

OSStatus writeVolumeScalar(const Written& w, ChangedProperties& changed) {
  Float32 scalar = 0.0f;
  if (const OSStatus status = takeLevel(w, scalar); status != kAudioHardwareNoError) return status;
  return storeGain(gainFromScalar(scalar), changed);
}

OSStatus writeVolumeDecibels(const Written& w, ChangedProperties& changed) {
  Float32 decibels = 0.0f;
  if (const OSStatus status = takeLevel(w, decibels); status != kAudioHardwareNoError) return status;
  return storeGain(gainFromDecibels(decibels), changed);
}

// The two mute controls share one state, which the IO path reads without
// the lock.
OSStatus writeMute(const Written& w, ChangedProperties& changed) {
  UInt32 written = 0;
  if (const OSStatus status = takeValue(w, written); status != kAudioHardwareNoError) return status;
  const Boolean muted = written != 0;
  Locked lock(gPlugIn_StateMutex);
  if (muted != relaxed(gMute_Master_Value)) {
    setRelaxed(gMute_Master_Value, muted);
    changed.add(kAudioBooleanControlPropertyValue);
  }
  return kAudioHardwareNoError;
}

// The pitch trims the adjustable clock, which follows from its next period
// on. Out-of-range values are clamped.
OSStatus writePitch(const Written& w, ChangedProperties& changed) {
  Float32 written = 0.0f;
  if (const OSStatus status = takeLevel(w, written); status != kAudioHardwareNoError) return status;
  const Float32 pitch = clampedPitch(written);
  Locked lock(gPlugIn_StateMutex);
  if (pitch != gPitch_Adjust) {
    gPitch_Adjust = pitch;
    computeTicksPerFrame();
    changed.add(kAudioStereoPanControlPropertyValue);
  }
  return kAudioHardwareNoError;
}

// The clock source switches the zero time stamp at once; the configuration
// change it asks for only shows or hides the pitch control.
OSStatus writeClockSource(const Written& w, ChangedProperties& changed) {
  UInt32 written = 0;
  if (const OSStatus status = takeValue(w, written); status != kAudioHardwareNoError) return status;
  const UInt32 item = written != 0 ? kClockSourceItem_Adjustable : kClockSourceItem_Fixed;
  Locked lock(gPlugIn_StateMutex);
  if (item != relaxed(gClockSource_Value)) {
    setRelaxed(gClockSource_Value, item);
    ++gClockSource_Changes;
    changed.add(kAudioSelectorControlPropertyCurrentItem);
    queueConfigurationChange(
        item == kClockSourceItem_Adjustable ? kConfigChange_EnablePitch : kConfigChange_DisablePitch,
        gClockSource_Changes);
  }
  return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

// The driver reference, then the address, then the object, then one write
// through its table. The plug-in's table has no write, so the plug-in
// refuses every selector as unknown.
OSStatus Umbra_SetPropertyData(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                               const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                               const void* inQualifierData, UInt32 inDataSize, const void* inData) {
  std::ignore = inClientProcessID;    // no setting depends on the client
  std::ignore = inQualifierDataSize;  // no settable property takes a qualifier
  std::ignore = inQualifierData;
  if (!isDriverRef(inDriver)) return kAudioHardwareBadObjectError;
  if (inAddress == nullptr) return kAudioHardwareIllegalOperationError;
  const PropertyTable table = propertiesOf(inObjectID);
  if (!table.isObject()) return kAudioHardwareBadObjectError;

  UInt32 changedCount = 0;
  AudioObjectPropertyAddress changed[kMaxChangedProperties] = {};
  ChangedProperties changes(&changedCount, changed);
  const OSStatus status = writeProperty(table, Written{inObjectID, inDataSize, inData}, inAddress->mSelector, changes);

  // The write has released the state lock by now. The twin of a volume or
  // mute control reports the same shared value, so it changed too.
  if (changedCount > 0) {
    gPlugIn_Host->PropertiesChanged(gPlugIn_Host, inObjectID, changedCount, changed);
    if (const AudioObjectID twin = twinControl(inObjectID); twin != kAudioObjectUnknown)
      gPlugIn_Host->PropertiesChanged(gPlugIn_Host, twin, changedCount, changed);
  }
  return status;
}

// The server performs a change the driver asked for, at a moment when the
// named device runs no IO cycle with the old configuration. Neither the
// clock anchor nor the ring is touched; the requested rate stays stored
// after it is applied. A request that stands for an older rate request or
// clock-source change than the latest is performed as nothing: the requests
// of the latest write decide, in whichever order the server performs them.
OSStatus Umbra_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                                UInt64 inChangeAction, void* inChangeInfo) {
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  switch (inChangeAction) {
    case kConfigChange_SampleRate: {
      // Checked and applied in one hold of the lock, so a rate written in
      // between cannot slip past the check.
      Locked lock(gPlugIn_StateMutex);
      const UInt64 number = requestNumber(inChangeInfo);
      if (number != 0 && number != gDevice_RateRequests) return kAudioHardwareNoError;
      if (!isSupportedSampleRate(gDevice_RequestedSampleRate)) return kAudioHardwareBadObjectError;
      applySampleRate(inDeviceObjectID, gDevice_RequestedSampleRate);
      return kAudioHardwareNoError;
    }
    case kConfigChange_EnablePitch:
    case kConfigChange_DisablePitch: {
      Locked lock(gPlugIn_StateMutex);
      const UInt64 number = requestNumber(inChangeInfo);
      if (number != 0 && number != gClockSource_Changes) return kAudioHardwareNoError;
      gPitch_Adjust_Enabled = inChangeAction == kConfigChange_EnablePitch;
      return kAudioHardwareNoError;
    }
    default:
      return kAudioHardwareNoError;  // not one the driver asks for: nothing to do
  }
}

// Nothing was prepared ahead of the change, so there is nothing to undo;
// a requested rate stays stored.
OSStatus Umbra_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                              UInt64 inChangeAction, void* inChangeInfo) {
  std::ignore = inChangeAction;
  std::ignore = inChangeInfo;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

}  // namespace veyra::umbra
