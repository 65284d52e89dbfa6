// The one stream format the driver's streams carry, as a server or a test
// asks for it: interleaved stereo 32-bit float linear PCM at a sample rate.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

namespace veyra::halhost {

inline AudioStreamBasicDescription streamFormat(Float64 sampleRate) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = sampleRate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 8;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 8;
  f.mChannelsPerFrame = 2;
  f.mBitsPerChannel = 32;
  return f;
}

}  // namespace veyra::halhost
