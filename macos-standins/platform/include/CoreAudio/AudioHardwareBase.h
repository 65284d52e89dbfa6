// Audio object model types and constants for builds without the macOS SDK:
// the names and values the audio server and its plug-ins agree on.
// A four-character code is written 'abcd'; its first character is the most
// significant byte of the 32-bit value.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares the audio object model that the server, its plug-ins and the client library share:
// every object, class, property selector, scope and element is a 32-bit number, and an object's
// property is named by a selector, scope and element together. The structs are the property values
// and IO timing records passed between them by size and pointer. The enums supply four-character
// codes for classes, scopes, selectors, values and results. One code may serve several object
// classes, so the object's class decides its meaning.
typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;
typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelFlags;
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioChannelBitmap;

// A property is matched on all three fields; the wildcard values in AudioHardware.h match any
// selector, scope or element.
typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// Both bounds are in the same units as the property that carries the range, e.g. a sample rate
// range of 44100 to 48000.
typedef struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
} AudioValueRange;

// For packed linear PCM, one frame holds one sample per channel. For example, stereo 32-bit float
// has mChannelsPerFrame 2, mBitsPerChannel 32, mBytesPerFrame 8, mFramesPerPacket 1 and
// mBytesPerPacket 8.
typedef struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
} AudioStreamBasicDescription;

// A format together with the span of sample rates at which it can run, as listed by the
// available-format selectors.
typedef struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

typedef struct AudioChannelDescription {
  AudioChannelLabel mChannelLabel;
  AudioChannelFlags mChannelFlags;
  Float32 mCoordinates[3];
} AudioChannelDescription;

// Variable length: mNumberChannelDescriptions records follow the header.
typedef struct AudioChannelLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  // The size of a layout with n descriptions is the 12-byte header plus 20 bytes each, so two
  // descriptions take 12 + 40 = 52 bytes.
  AudioChannelDescription mChannelDescriptions[1];
} AudioChannelLayout;

typedef struct SMPTETime {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
} SMPTETime;

// A reader trusts only the fields whose bit is set in mFlags. The fields sit at offsets 0, 8, 16,
// 24, 32 (SMPTE, 24 bytes), 56 and 60, for 64 bytes in all.
typedef struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
} AudioTimeStamp;

// Which fields of an AudioTimeStamp hold a value.
enum {
  kAudioTimeStampNothingValid = 0,
  kAudioTimeStampSampleTimeValid = (1U << 0),
  kAudioTimeStampHostTimeValid = (1U << 1),
  kAudioTimeStampRateScalarValid = (1U << 2),
  kAudioTimeStampWordClockTimeValid = (1U << 3),
  kAudioTimeStampSMPTETimeValid = (1U << 4),
  // Sample time and host time are both valid: 1 | 2 = 3.
  kAudioTimeStampSampleHostTimeValid = (kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid),
};

// ---- Objects, classes, scopes ------------------------------------------------

enum {
  // 0 names no object. The plug-in object is 1, the same number AudioHardware.h gives the system
  // object on the client side.
  kAudioObjectUnknown = 0,
  kAudioObjectPlugInObject = 1,
};

enum {
  kAudioObjectClassID = 'aobj',
  kAudioPlugInClassID = 'aplg',
  kAudioBoxClassID = 'abox',
  kAudioDeviceClassID = 'adev',
  kAudioStreamClassID = 'astr',
  kAudioControlClassID = 'actl',
  kAudioLevelControlClassID = 'levl',
  kAudioVolumeControlClassID = 'vlme',
  kAudioBooleanControlClassID = 'togl',
  kAudioMuteControlClassID = 'mute',
  kAudioSelectorControlClassID = 'slct',
  kAudioClockSourceControlClassID = 'clck',
  kAudioStereoPanControlClassID = 'span',
};

enum {
  kAudioObjectPropertyScopeGlobal = 'glob',
  kAudioObjectPropertyScopeInput = 'inpt',
  kAudioObjectPropertyScopeOutput = 'outp',
  kAudioObjectPropertyScopePlayThrough = 'ptru',
  // Element 0 is the main element, which stands for the object as a whole rather than one numbered
  // element.
  kAudioObjectPropertyElementMain = 0,
};

// ---- Property selectors ---------------------------------------------------------

enum {
  // every object
  kAudioObjectPropertyBaseClass = 'bcls',
  kAudioObjectPropertyClass = 'clas',
  kAudioObjectPropertyOwner = 'stdv',
  kAudioObjectPropertyName = 'lnam',
  kAudioObjectPropertyModelName = 'lmod',
  kAudioObjectPropertyManufacturer = 'lmak',
  kAudioObjectPropertyOwnedObjects = 'ownd',
  kAudioObjectPropertyIdentify = 'iden',
  kAudioObjectPropertySerialNumber = 'snum',
  kAudioObjectPropertyFirmwareVersion = 'fwvn',
  kAudioObjectPropertyControlList = 'ctrl',

  // plug-in
  kAudioPlugInPropertyBoxList = 'box#',
  // These codes equal the system object's box and device selectors in AudioHardware.h, so a client
  // and a plug-in ask with the same numbers.
  kAudioPlugInPropertyTranslateUIDToBox = 'uidb',
  kAudioPlugInPropertyDeviceList = 'dev#',
  kAudioPlugInPropertyTranslateUIDToDevice = 'uidd',
  kAudioPlugInPropertyResourceBundle = 'rsrc',

  // box
  kAudioBoxPropertyBoxUID = 'buid',
  // The box and device selectors share 'tran', so the object ID decides which transport type is
  // read.
  kAudioBoxPropertyTransportType = 'tran',
  kAudioBoxPropertyHasAudio = 'bhau',
  kAudioBoxPropertyHasVideo = 'bhvi',
  kAudioBoxPropertyHasMIDI = 'bhmi',
  kAudioBoxPropertyIsProtected = 'bpro',
  kAudioBoxPropertyAcquired = 'bxon',
  kAudioBoxPropertyAcquisitionFailed = 'bxof',
  kAudioBoxPropertyDeviceList = 'bdv#',

  // device
  kAudioDevicePropertyDeviceUID = 'uid ',
  kAudioDevicePropertyModelUID = 'muid',
  kAudioDevicePropertyTransportType = 'tran',
  kAudioDevicePropertyRelatedDevices = 'akin',
  kAudioDevicePropertyClockDomain = 'clkd',
  kAudioDevicePropertyDeviceIsAlive = 'livn',
  kAudioDevicePropertyDeviceIsRunning = 'goin',
  kAudioDevicePropertyDeviceCanBeDefaultDevice = 'dflt',
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = 'sflt',
  kAudioDevicePropertyLatency = 'ltnc',
  kAudioDevicePropertyStreams = 'stm#',
  kAudioDevicePropertySafetyOffset = 'saft',
  kAudioDevicePropertyNominalSampleRate = 'nsrt',
  kAudioDevicePropertyAvailableNominalSampleRates = 'nsr#',
  kAudioDevicePropertyIcon = 'icon',
  kAudioDevicePropertyIsHidden = 'hidn',
  kAudioDevicePropertyPreferredChannelsForStereo = 'dch2',
  kAudioDevicePropertyPreferredChannelLayout = 'srnd',
  kAudioDevicePropertyZeroTimeStampPeriod = 'ring',

  // stream
  kAudioStreamPropertyIsActive = 'sact',
  kAudioStreamPropertyDirection = 'sdir',
  kAudioStreamPropertyTerminalType = 'term',
  kAudioStreamPropertyStartingChannel = 'schn',
  // This is the same code as the device latency selector; a stream object answers for the stream
  // alone.
  kAudioStreamPropertyLatency = 'ltnc',
  kAudioStreamPropertyVirtualFormat = 'sfmt',
  kAudioStreamPropertyAvailableVirtualFormats = 'sfma',
  kAudioStreamPropertyPhysicalFormat = 'pft ',
  kAudioStreamPropertyAvailablePhysicalFormats = 'pfta',

  // controls
  kAudioControlPropertyScope = 'cscp',
  kAudioControlPropertyElement = 'celm',
  kAudioLevelControlPropertyScalarValue = 'lcsv',
  kAudioLevelControlPropertyDecibelValue = 'lcdv',
  kAudioLevelControlPropertyDecibelRange = 'lcdr',
  kAudioLevelControlPropertyConvertScalarToDecibels = 'lcsd',
  kAudioLevelControlPropertyConvertDecibelsToScalar = 'lcds',
  kAudioBooleanControlPropertyValue = 'bcvl',
  kAudioSelectorControlPropertyCurrentItem = 'scci',
  kAudioSelectorControlPropertyAvailableItems = 'scai',
  kAudioSelectorControlPropertyItemName = 'scin',
  kAudioStereoPanControlPropertyValue = 'spcv',
};

// ---- Values ---------------------------------------------------------------------

enum {
  // These are values that the transport-type and terminal-type properties return, not selectors.
  kAudioDeviceTransportTypeVirtual = 'virt',
  kAudioStreamTerminalTypeMicrophone = 'micr',
  kAudioStreamTerminalTypeSpeaker = 'spkr',
};

enum {
  kAudioFormatLinearPCM = 'lpcm',
  // The flags combine by OR. For example, packed 32-bit float is IsFloat | IsPacked = 1 | 8 = 9,
  // with IsBigEndian clear for little-endian data.
  kAudioFormatFlagIsFloat = (1u << 0),
  kAudioFormatFlagIsBigEndian = (1u << 1),
  kAudioFormatFlagIsSignedInteger = (1u << 2),
  kAudioFormatFlagIsPacked = (1u << 3),
  kAudioFormatFlagIsNonInterleaved = (1u << 5),
};

enum {
  kAudioChannelLabel_Left = 1,
  kAudioChannelLabel_Right = 2,
  // Tag 0 tells the reader to take the channels from mChannelDescriptions rather than from a tag
  // or bitmap.
  kAudioChannelLayoutTag_UseChannelDescriptions = 0,
};

// ---- Results ------------------------------------------------------------------------

enum {
  // These are returned as OSStatus; 0 is success and every other code is a failure.
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = 'stop',
  kAudioHardwareUnspecifiedError = 'what',
  kAudioHardwareUnknownPropertyError = 'who?',
  kAudioHardwareBadPropertySizeError = '!siz',
  kAudioHardwareIllegalOperationError = 'nope',
  kAudioHardwareBadObjectError = '!obj',
  kAudioHardwareBadDeviceError = '!dev',
  kAudioHardwareBadStreamError = '!str',
  kAudioHardwareUnsupportedOperationError = 'unop',
  kAudioDeviceUnsupportedFormatError = '!dat',
};

#ifdef __cplusplus
}
#endif
