// The driver's object model: the fixed object tree, the device's object
// lists, every constant, and the names of the build. Nothing here changes
// at run time; the object tree is fixed at compile time and no object is
// created or destroyed.
//
// The names of a build (speaker or microphone) come from the
// UmbraBuildVariant.h that the build generates from its row of the variant
// table and puts on the include path.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <cstdint>

#include "UmbraBuildVariant.h"

namespace veyra::umbra {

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

inline bool isDevice(AudioObjectID id) { return id == kObject_Device || id == kObject_Device2; }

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
inline constexpr ObjectListEntry kDevice_ObjectList[] = {
    {kObject_InputStream, kObjectKind_Stream, kAudioObjectPropertyScopeInput},
    {kObject_InputVolume, kObjectKind_Control, kAudioObjectPropertyScopeInput},
    {kObject_InputMute, kObjectKind_Control, kAudioObjectPropertyScopeInput},
    {kObject_OutputStream, kObjectKind_Stream, kAudioObjectPropertyScopeOutput},
    {kObject_OutputVolume, kObjectKind_Control, kAudioObjectPropertyScopeOutput},
    {kObject_OutputMute, kObjectKind_Control, kAudioObjectPropertyScopeOutput},
    {kObject_PitchAdjust, kObjectKind_Control, kAudioObjectPropertyScopeOutput},
    {kObject_ClockSource, kObjectKind_Control, kAudioObjectPropertyScopeGlobal},
};
inline constexpr UInt32 kDevice_ObjectListCount = 8;
inline constexpr const ObjectListEntry* kDevice2_ObjectList = kDevice_ObjectList;
inline constexpr UInt32 kDevice2_ObjectListCount = 6;
static_assert(sizeof kDevice_ObjectList / sizeof kDevice_ObjectList[0] == kDevice_ObjectListCount);

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

inline constexpr Float64 kDevice_SampleRates[] = {8000.0,   16000.0,  24000.0,  44100.0,  48000.0,  88200.0, 96000.0,
                                                  176400.0, 192000.0, 352800.0, 384000.0, 705600.0, 768000.0};
inline constexpr UInt32 kDevice_SampleRatesCount = 13;
static_assert(sizeof kDevice_SampleRates / sizeof kDevice_SampleRates[0] == kDevice_SampleRatesCount);

inline constexpr Float64 kDevice_DefaultSampleRate = 48000.0;
inline constexpr UInt32 kChannelCount = 2;
inline constexpr UInt32 kBytesPerFrame = kChannelCount * sizeof(Float32);
inline constexpr UInt32 kRingBufferFrames = 65536;
inline constexpr UInt32 kRingBufferSamples = kRingBufferFrames * kChannelCount;
inline constexpr UInt32 kZeroTimeStampPeriod = 16384;
inline constexpr UInt32 kLatencyFrames = 0;
inline constexpr UInt32 kSafetyOffsetFrames = 0;
inline constexpr UInt32 kClockDomain = 0;

inline constexpr Float32 kVolumeMinDecibels = -64.0f;
inline constexpr Float32 kVolumeMaxDecibels = 0.0f;
inline constexpr Float32 kVolumeSilenceGain = 0.00063095725f;  // the linear gain of -64 dB

inline constexpr Float32 kPitchAdjustDefault = 0.5f;

inline constexpr UInt32 kClockSourceItem_Fixed = 0;
inline constexpr UInt32 kClockSourceItem_Adjustable = 1;

inline constexpr UInt64 kConfigChange_SampleRate = 1;
inline constexpr UInt64 kConfigChange_EnablePitch = 2;
inline constexpr UInt64 kConfigChange_DisablePitch = 3;

inline constexpr int64_t kIdentifyDelayNanoseconds = 2000000000;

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
inline constexpr const char kIdentifyMessage[] =
    "The identify property has been set on the Box implemented by the Umbra driver.";

}  // namespace veyra::umbra
