// Where every field of the CoreAudio structures that a plug-in and the audio
// server hand each other lies in memory, as Apple's SDK lays them out:
// natural alignment, nothing packed. The driver and the server agree on
// these bytes only; a field typed in the wrong order still compiles against
// any header and reads the wrong data on a Mac. So the figures are written
// here once, and this header is compiled against the stand-in headers on
// this machine and against the stand-in SDK for each macOS slice (arm64 and
// x86_64): a field moved, resized or dropped fails every one of those builds.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioServerPlugIn.h>

#include <cstddef>

#define VEYRA_LAYOUT_AT(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " must lie at byte " #offset)
#define VEYRA_LAYOUT_SIZE(type, size) static_assert(sizeof(type) == (size), #type " must take " #size " bytes")

namespace veyra::layouts {

// A pointer slot of an interface table, 8 bytes each on both slices.
constexpr std::size_t slot(std::size_t index) { return index * sizeof(void*); }
static_assert(sizeof(void*) == 8, "the plug-in interface is laid out for 64-bit processes only");

VEYRA_LAYOUT_AT(AudioObjectPropertyAddress, mSelector, 0);
VEYRA_LAYOUT_AT(AudioObjectPropertyAddress, mScope, 4);
VEYRA_LAYOUT_AT(AudioObjectPropertyAddress, mElement, 8);
VEYRA_LAYOUT_SIZE(AudioObjectPropertyAddress, 12);

VEYRA_LAYOUT_AT(AudioValueRange, mMinimum, 0);
VEYRA_LAYOUT_AT(AudioValueRange, mMaximum, 8);
VEYRA_LAYOUT_SIZE(AudioValueRange, 16);

VEYRA_LAYOUT_AT(AudioStreamBasicDescription, mSampleRate, 0);
VEYRA_LAYOUT_AT(AudioStreamBasicDescription, mFormatID, 8);
VEYRA_LAYOUT_AT(AudioStreamBasicDescription, mFormatFlags, 12);
VEYRA_LAYOUT_AT(AudioStreamBasicDescription, mBytesPerPacket, 16);
VEYRA_LAYOUT_AT(AudioStreamBasicDescription, mFramesPerPacket, 20);
VEYRA_LAYOUT_AT(AudioStreamBasicDescription, mBytesPerFrame, 24);
VEYRA_LAYOUT_AT(AudioStreamBasicDescription, mChannelsPerFrame, 28);
VEYRA_LAYOUT_AT(AudioStreamBasicDescription, mBitsPerChannel, 32);
VEYRA_LAYOUT_AT(AudioStreamBasicDescription, mReserved, 36);
VEYRA_LAYOUT_SIZE(AudioStreamBasicDescription, 40);

VEYRA_LAYOUT_AT(AudioStreamRangedDescription, mFormat, 0);
VEYRA_LAYOUT_AT(AudioStreamRangedDescription, mSampleRateRange, 40);
VEYRA_LAYOUT_SIZE(AudioStreamRangedDescription, 56);

VEYRA_LAYOUT_AT(AudioChannelDescription, mChannelLabel, 0);
VEYRA_LAYOUT_AT(AudioChannelDescription, mChannelFlags, 4);
VEYRA_LAYOUT_AT(AudioChannelDescription, mCoordinates, 8);
VEYRA_LAYOUT_SIZE(AudioChannelDescription, 20);

VEYRA_LAYOUT_AT(AudioChannelLayout, mChannelLayoutTag, 0);
VEYRA_LAYOUT_AT(AudioChannelLayout, mChannelBitmap, 4);
VEYRA_LAYOUT_AT(AudioChannelLayout, mNumberChannelDescriptions, 8);
VEYRA_LAYOUT_AT(AudioChannelLayout, mChannelDescriptions, 12);
VEYRA_LAYOUT_SIZE(AudioChannelLayout, 32);

VEYRA_LAYOUT_AT(SMPTETime, mSubframes, 0);
VEYRA_LAYOUT_AT(SMPTETime, mSubframeDivisor, 2);
VEYRA_LAYOUT_AT(SMPTETime, mCounter, 4);
VEYRA_LAYOUT_AT(SMPTETime, mType, 8);
VEYRA_LAYOUT_AT(SMPTETime, mFlags, 12);
VEYRA_LAYOUT_AT(SMPTETime, mHours, 16);
VEYRA_LAYOUT_AT(SMPTETime, mMinutes, 18);
VEYRA_LAYOUT_AT(SMPTETime, mSeconds, 20);
VEYRA_LAYOUT_AT(SMPTETime, mFrames, 22);
VEYRA_LAYOUT_SIZE(SMPTETime, 24);

VEYRA_LAYOUT_AT(AudioTimeStamp, mSampleTime, 0);
VEYRA_LAYOUT_AT(AudioTimeStamp, mHostTime, 8);
VEYRA_LAYOUT_AT(AudioTimeStamp, mRateScalar, 16);
VEYRA_LAYOUT_AT(AudioTimeStamp, mWordClockTime, 24);
VEYRA_LAYOUT_AT(AudioTimeStamp, mSMPTETime, 32);
VEYRA_LAYOUT_AT(AudioTimeStamp, mFlags, 56);
VEYRA_LAYOUT_AT(AudioTimeStamp, mReserved, 60);
VEYRA_LAYOUT_SIZE(AudioTimeStamp, 64);

VEYRA_LAYOUT_AT(AudioServerPlugInIOCycleInfo, mIOCycleCounter, 0);
VEYRA_LAYOUT_AT(AudioServerPlugInIOCycleInfo, mNominalIOBufferFrameSize, 8);
VEYRA_LAYOUT_AT(AudioServerPlugInIOCycleInfo, mCurrentTime, 16);
VEYRA_LAYOUT_AT(AudioServerPlugInIOCycleInfo, mInputTime, 80);
VEYRA_LAYOUT_AT(AudioServerPlugInIOCycleInfo, mOutputTime, 144);
VEYRA_LAYOUT_AT(AudioServerPlugInIOCycleInfo, mMainHostTicksPerFrame, 208);
VEYRA_LAYOUT_AT(AudioServerPlugInIOCycleInfo, mMasterHostTicksPerFrame, 208);
VEYRA_LAYOUT_AT(AudioServerPlugInIOCycleInfo, mDeviceHostTicksPerFrame, 216);
VEYRA_LAYOUT_SIZE(AudioServerPlugInIOCycleInfo, 224);

VEYRA_LAYOUT_AT(AudioServerPlugInClientInfo, mClientID, 0);
VEYRA_LAYOUT_AT(AudioServerPlugInClientInfo, mProcessID, 4);
VEYRA_LAYOUT_AT(AudioServerPlugInClientInfo, mIsNativeEndian, 8);
VEYRA_LAYOUT_AT(AudioServerPlugInClientInfo, mBundleID, 16);
VEYRA_LAYOUT_SIZE(AudioServerPlugInClientInfo, 24);

VEYRA_LAYOUT_AT(AudioServerPlugInHostInterface, PropertiesChanged, slot(0));
VEYRA_LAYOUT_AT(AudioServerPlugInHostInterface, CopyFromStorage, slot(1));
VEYRA_LAYOUT_AT(AudioServerPlugInHostInterface, WriteToStorage, slot(2));
VEYRA_LAYOUT_AT(AudioServerPlugInHostInterface, DeleteFromStorage, slot(3));
VEYRA_LAYOUT_AT(AudioServerPlugInHostInterface, RequestDeviceConfigurationChange, slot(4));
VEYRA_LAYOUT_SIZE(AudioServerPlugInHostInterface, slot(5));

VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, _reserved, slot(0));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, QueryInterface, slot(1));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, AddRef, slot(2));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, Release, slot(3));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, Initialize, slot(4));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, CreateDevice, slot(5));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, DestroyDevice, slot(6));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, AddDeviceClient, slot(7));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, RemoveDeviceClient, slot(8));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, PerformDeviceConfigurationChange, slot(9));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, AbortDeviceConfigurationChange, slot(10));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, HasProperty, slot(11));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, IsPropertySettable, slot(12));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, GetPropertyDataSize, slot(13));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, GetPropertyData, slot(14));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, SetPropertyData, slot(15));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, StartIO, slot(16));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, StopIO, slot(17));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, GetZeroTimeStamp, slot(18));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, WillDoIOOperation, slot(19));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, BeginIOOperation, slot(20));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, DoIOOperation, slot(21));
VEYRA_LAYOUT_AT(AudioServerPlugInDriverInterface, EndIOOperation, slot(22));
VEYRA_LAYOUT_SIZE(AudioServerPlugInDriverInterface, slot(23));

// What an application hands the audio hardware's client interface: the
// buffers of an IO proc and an IO proc's stream usage.
VEYRA_LAYOUT_AT(AudioBuffer, mNumberChannels, 0);
VEYRA_LAYOUT_AT(AudioBuffer, mDataByteSize, 4);
VEYRA_LAYOUT_AT(AudioBuffer, mData, 8);
VEYRA_LAYOUT_SIZE(AudioBuffer, 16);

VEYRA_LAYOUT_AT(AudioBufferList, mNumberBuffers, 0);
VEYRA_LAYOUT_AT(AudioBufferList, mBuffers, 8);
VEYRA_LAYOUT_SIZE(AudioBufferList, 24);

VEYRA_LAYOUT_AT(AudioHardwareIOProcStreamUsage, mIOProc, 0);
VEYRA_LAYOUT_AT(AudioHardwareIOProcStreamUsage, mNumberStreams, 8);
VEYRA_LAYOUT_AT(AudioHardwareIOProcStreamUsage, mStreamIsOn, 12);
VEYRA_LAYOUT_SIZE(AudioHardwareIOProcStreamUsage, 16);

}  // namespace veyra::layouts

#undef VEYRA_LAYOUT_AT
#undef VEYRA_LAYOUT_SIZE
