// IO: start and stop, the zero-time-stamp clock, and the loopback itself.
//
// Both devices feed one ring of kRingBufferFrames interleaved stereo frames,
// present while either device runs IO, and run on one clock that puts a zero
// time stamp every kZeroTimeStampPeriod frames. A write stores the server's
// mix at the output sample time; a read fetches the frames at the input
// sample time. The loopback delay is whatever distance the server keeps
// between the two; the driver adds none.
//
// Real-time contract. GetZeroTimeStamp and the IO operations run on the
// server's IO thread of each running device, which must never wait:
//
// - DoIOOperation allocates nothing, takes no lock, logs nothing and calls
//   nothing in the server. It reads gRingBuffer, gVolume_Master_Value and
//   gMute_Master_Value without a lock and reads and writes
//   lastOutputSampleTime and isBufferClear, all relaxed atomics.
// - The ring's samples are plain floats shared by both IO threads without
//   ordering (a read that overlaps a write of the same frames sees old or
//   new samples), so that the copy loops stay vectorised: a designed race,
//   declared so to ThreadSanitizer.
// - The ring's pages are all written when IO starts, so the IO thread never
//   takes a page fault on a fresh page.
// - The copies' speed does not depend on where the server's buffers lie
//   relative to the ring (sample_copy.hpp).
// - GetZeroTimeStamp takes only gDevice_IOMutex, which nothing holds for
//   longer than one clock step, and reads the clock source and both
//   ticks-per-frame values without the state lock.
//
// StartIO and StopIO run on the server's work threads and take the state
// lock: they count the starts, and allocate or free the ring.

#include <CoreAudio/AudioServerPlugIn.h>
#include <mach/mach_time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "arithmetic.hpp"
#include "entry_points.hpp"
#include "object_model.hpp"
#include "sample_copy.hpp"
#include "state.hpp"

namespace veyra::umbra {
namespace {

UInt64& ioStartCount(AudioObjectID device) {
  return device == kObject_Device ? gDevice_IOIsRunning : gDevice2_IOIsRunning;
}

// Plain loops in place of the platform's vector routines. The copies
// (sample_copy.cpp) run in whichever direction the two addresses allow at
// full speed; copy and scale are one pass, the same samples as a copy
// followed by an in-place scale at one read and one write each.
void clearSamples(Float32* dst, UInt32 count) {
  for (UInt32 i = 0; i < count; ++i) dst[i] = 0.0f;
}

// The server's mix goes into the ring as it is: volume and mute act on the
// reading side only.
OSStatus writeMix(Float32* ring, const Float32* buffer, UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle) {
  const Float64 outputTime = cycle.mOutputTime.mSampleTime;
  // A block that ends before the current sample time is already in the past.
  if (cycle.mCurrentTime.mSampleTime > outputTime + frames) return kAudioHardwareUnspecifiedError;

  const UInt32 frame = ringFrame(outputTime);
  const RingSplit split = ringSplit(frame, frames);
  copySamples({ring + frame * kChannelCount, buffer, split.firstFrames * kChannelCount},
              {ring, buffer + split.firstFrames * kChannelCount, split.secondFrames * kChannelCount});
  setRelaxed(lastOutputSampleTime, outputTime + frames);
  setRelaxed(isBufferClear, Boolean{false});
  return kAudioHardwareNoError;
}

OSStatus readInput(Float32* ring, Float32* buffer, UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle) {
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
  copyScaledSamples({buffer, ring + frame * kChannelCount, split.firstFrames * kChannelCount},
                    {buffer + split.firstFrames * kChannelCount, ring, split.secondFrames * kChannelCount}, gain);
  return kAudioHardwareNoError;
}

// The ring starts on a 4 KiB boundary (the smallest page of any platform
// the driver runs on): a ring frame on a vector boundary of the ring is on
// one in memory, so the copies' loads and stores on the ring's side do not
// straddle cache lines, and a page-aligned server buffer at a ring frame
// that is a multiple of 512 stands in the same place within a page as the
// ring, the relation that copies fastest. Zeroing it here writes every page
// on the thread that starts IO, which spares the IO thread the page faults
// of a fresh mapping on its first pass.
Float32* allocateRing() {
  constexpr std::size_t kAlignment = 4096;
  constexpr std::size_t kBytes = kRingBufferSamples * sizeof(Float32);
  static_assert(kBytes % kAlignment == 0, "aligned_alloc takes whole multiples of the alignment");
  auto* ring = static_cast<Float32*>(std::aligned_alloc(kAlignment, kBytes));
  if (ring != nullptr) std::memset(ring, 0, kBytes);
  return ring;
}

// The ring's samples are shared by both IO threads without ordering, by
// design. A ThreadSanitizer build is told so for the ring's bytes alone, so
// that it still reports any other race of the IO path.
#if defined(__SANITIZE_THREAD__)
#define UMBRA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UMBRA_THREAD_SANITIZER 1
#endif
#endif
#ifdef UMBRA_THREAD_SANITIZER
extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* address, size_t size,
                                        const char* description);
void declareRingRaces(const Float32* ring) {
  AnnotateBenignRaceSized(__FILE__, __LINE__, ring, kRingBufferSamples * sizeof(Float32),
                          "ring samples, shared by both IO threads without ordering");
}
#else
void declareRingRaces(const Float32*) {}
#endif

}  // namespace

// Counts a start of IO on a device. Starting from a standstill (no ring)
// brings a fresh ring of silence and anchors the clock at the current host
// time, so sample times begin again at 0. A ring that cannot be allocated
// fails the start and changes no count.
OSStatus Umbra_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID) {
  std::ignore = inClientID;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;

  Locked lock(gPlugIn_StateMutex);
  UInt64& count = ioStartCount(inDeviceObjectID);
  if (count == UINT64_MAX) return kAudioHardwareIllegalOperationError;
  if (relaxed(gRingBuffer) == nullptr) {
    Float32* ring = allocateRing();
    if (ring == nullptr) return kAudioHardwareUnspecifiedError;
    declareRingRaces(ring);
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
OSStatus Umbra_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID) {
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
OSStatus Umbra_GetZeroTimeStamp(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) UMBRA_REALTIME {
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
  *outHostTime = static_cast<UInt64>(gDevice_PreviousTicks + static_cast<Float64>(gDevice_AnchorHostTime));
  *outSeed = 1;  // the time line is never declared discontinuous
  return kAudioHardwareNoError;
}

// The driver reads input and takes the output mix, both in place in the
// main buffer; every other stage of the cycle is left to the server.
OSStatus Umbra_WillDoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                 UInt32 inOperationID, Boolean* outWillDo, Boolean* outWillDoInPlace) {
  std::ignore = inClientID;
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  if (outWillDo != nullptr)
    *outWillDo = inOperationID == kAudioServerPlugInIOOperationReadInput ||
                 inOperationID == kAudioServerPlugInIOOperationWriteMix;
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = true;
  return kAudioHardwareNoError;
}

// Nothing to prepare before an operation or to finish after it: both only
// check that the call is addressed to one of our devices.
OSStatus Umbra_BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32, UInt32,
                                UInt32, const AudioServerPlugInIOCycleInfo*) {
  return isDriverRef(inDriver) && isDevice(inDeviceObjectID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Moves one block between the main buffer and the ring. Either stream is
// accepted on either device; the operation decides the direction. A block
// longer than the ring, or a block without a buffer or cycle times, is
// refused whole: nothing is written or read.
OSStatus Umbra_DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                             UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                             void* ioMainBuffer, void* ioSecondaryBuffer) UMBRA_REALTIME {
  std::ignore = inClientID;
  std::ignore = ioSecondaryBuffer;  // both operations work in place
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;
  if (inStreamObjectID != kObject_InputStream && inStreamObjectID != kObject_OutputStream)
    return kAudioHardwareBadObjectError;
  if (inOperationID != kAudioServerPlugInIOOperationWriteMix && inOperationID != kAudioServerPlugInIOOperationReadInput)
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

OSStatus Umbra_EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                              UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                              const AudioServerPlugInIOCycleInfo* inIOCycleInfo) UMBRA_REALTIME {
  return Umbra_BeginIOOperation(inDriver, inDeviceObjectID, inClientID, inOperationID, inIOBufferFrameSize,
                                inIOCycleInfo);
}

}  // namespace veyra::umbra
