// IO: start and stop, and the loopback itself (the clock is clock.cpp's).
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
//   lastOutputSampleTime, isBufferClear, gRing_Generation and the ring's
//   chunk tags, all atomics. A write's common case stores its device's own
//   furthest write and its block's chunk tags, and changes nothing else
//   the other device's IO thread writes.
//   It touches no more of the ring than the block it moves and the chunks
//   at its ends: what a silent read discards is not zeroed but outdated by
//   a new generation of the chunk tags (state.hpp).
// - The ring's samples are plain floats shared by both IO threads without
//   ordering (a read that overlaps a write of the same frames sees old or
//   new samples), so that the copy loops stay vectorised: a designed race,
//   declared so to ThreadSanitizer.
// - The ring's pages are all written when IO starts, so the IO thread never
//   takes a page fault on a fresh page.
// - The copies' speed does not depend on where the server's buffers lie
//   relative to the ring (sample_copy.hpp).
// - The zero time stamp is clock.cpp's, and takes no lock either.
//
// StartIO and StopIO run on the server's work threads and take the state
// lock: they count the starts per client, and allocate or free the ring.

#include <CoreAudio/AudioServerPlugIn.h>
#include <mach/mach_time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "arithmetic.hpp"
#include "clock.hpp"
#include "entry_points.hpp"
#include "object_model.hpp"
#include "sample_copy.hpp"
#include "sample_copy_loops.hpp"
#include "state.hpp"

namespace veyra::umbra {
namespace {

UInt64& ioStartCount(AudioObjectID device) {
  return device == kObject_Device ? gDevice_IOIsRunning : gDevice2_IOIsRunning;
}

// The starts of one client on one device, or null. Under the state lock.
IOClientStarts* findClientStarts(AudioObjectID device, UInt32 client) {
  for (IOClientStarts& entry : gDevice_IOClients)
    if (entry.starts > 0 && entry.device == device && entry.client == client) return &entry;
  return nullptr;
}
IOClientStarts* freeClientStarts() {
  for (IOClientStarts& entry : gDevice_IOClients)
    if (entry.starts == 0) return &entry;
  return nullptr;
}

// Plain loops in place of the platform's vector routines. The copies
// (sample_copy_loops.hpp) run in whichever direction the two addresses allow at
// full speed; copy and scale are one pass, the same samples as a copy
// followed by an in-place scale at one read and one write each.
void clearSamples(Float32* dst, UInt32 count) {
  for (UInt32 i = 0; i < count; ++i) dst[i] = 0.0f;
}

// The loopback's furthest write: the later of the two devices'. Acquire
// loads, paired with the writers' release stores, so that the samples of
// the blocks they count are there to read.
Float64 furthestWrite() {
  const Float64 device = lastOutputSampleTime[0].end.load(std::memory_order_acquire);
  const Float64 mirror = lastOutputSampleTime[1].end.load(std::memory_order_acquire);
  return device > mirror ? device : mirror;
}

// A chunk's tag as a write of the current generation leaves it.
inline UInt64 chunkTag(UInt64 generationBits, UInt64 chunk) { return generationBits | static_cast<UInt32>(chunk); }
inline std::atomic<UInt64>& tagOf(UInt64 chunk) { return gRing_ChunkTags[chunk % kRingChunks]; }
inline Float32* ringAt(Float32* ring, UInt64 frame) { return ring + (frame % kRingBufferFrames) * kChannelCount; }

// The rare turns of the IO path are functions of their own, out of the way
// of the common case, whose code then makes no call and saves fewer
// registers.

// A block that begins or ends inside a chunk that is not yet current zeroes
// the rest of that chunk first (the copy then lays the block over it), so
// that the chunk holds nothing older once the block makes it current. A
// block of a whole ring length begins and ends in one ring chunk and
// leaves no part of it uncovered.
[[gnu::noinline]] void zeroOutdatedEdges(Float32* ring, UInt64 first, UInt64 end) UMBRA_REALTIME {
  const UInt64 generationBits = static_cast<UInt64>(relaxed(gRing_Generation)) << 32;
  const UInt64 firstChunk = first / kRingChunkFrames;
  const UInt64 lastChunk = (end - 1) / kRingChunkFrames;
  if (lastChunk - firstChunk >= kRingChunks) return;
  const bool firstOutdated = relaxed(tagOf(firstChunk)) != chunkTag(generationBits, firstChunk);
  const bool lastOutdated = relaxed(tagOf(lastChunk)) != chunkTag(generationBits, lastChunk);
  if (firstOutdated && first % kRingChunkFrames != 0) {
    const UInt64 from = firstChunk * kRingChunkFrames;
    clearSamples(ringAt(ring, from), static_cast<UInt32>(first - from) * kChannelCount);
  }
  if (lastOutdated && end % kRingChunkFrames != 0)
    clearSamples(ringAt(ring, end), static_cast<UInt32>((lastChunk + 1) * kRingChunkFrames - end) * kChannelCount);
}

// The block's chunks become current: tagged with the generation and their
// own chunk numbers.
[[gnu::always_inline]] inline void tagWrittenChunks(UInt64 first, UInt64 end) {
  const UInt64 generationBits = static_cast<UInt64>(relaxed(gRing_Generation)) << 32;
  for (UInt64 chunk = first / kRingChunkFrames, last = (end - 1) / kRingChunkFrames; chunk <= last; ++chunk)
    setRelaxed(tagOf(chunk), chunkTag(generationBits, chunk));
}

// A write that follows a discard starts a new stretch: the furthest write
// is its own end, so the other device's furthest write comes down to it
// too; what that device wrote beyond was discarded. A compare-and-swap, so
// that a store the other device makes meanwhile, of a block written since,
// stands.
[[gnu::noinline]] void startStretch(UInt32 writer, Float64 end) UMBRA_REALTIME {
  std::atomic<Float64>& other = lastOutputSampleTime[1 - writer].end;
  Float64 theirs = relaxed(other);
  while (theirs > end &&
         !other.compare_exchange_weak(theirs, end, std::memory_order_release, std::memory_order_relaxed)) {}
  lastOutputSampleTime[writer].end.store(end, std::memory_order_release);
}

// The server's mix goes into the ring as it is: volume and mute act on the
// reading side only. `writer` is the writing device (0 the device, 1 the
// mirror), whose furthest write only its own IO thread moves: no
// read-modify-write shared with the other device in the common case.
template <typename Vector>
[[gnu::always_inline]] inline OSStatus writeMix(Float32* ring, const Float32* buffer, UInt32 frames,
                                                const AudioServerPlugInIOCycleInfo& cycle, UInt32 writer) {
  const Float64 outputTime = cycle.mOutputTime.mSampleTime;
  const Float64 end = outputTime + frames;
  // A block that ends before the current sample time is already in the past.
  if (cycle.mCurrentTime.mSampleTime > end) return kAudioHardwareUnspecifiedError;
  if (frames == 0) return kAudioHardwareNoError;

  const UInt64 first = frameIndex(outputTime);
  const UInt64 last = first + frames;
  if ((first | last) % kRingChunkFrames != 0) zeroOutdatedEdges(ring, first, last);
  const UInt32 frame = static_cast<UInt32>(first % kRingBufferFrames);
  const RingSplit split = ringSplit(frame, frames);
  loops::moveRuns<Vector>({ring + frame * kChannelCount, buffer, split.firstFrames * kChannelCount},
                          {ring, buffer + split.firstFrames * kChannelCount, split.secondFrames * kChannelCount},
                          nullptr);
  // The first write after a discard starts a new stretch, and takes the
  // discard's generation for its chunks.
  if (relaxed(isBufferClear) && isBufferClear.exchange(false, std::memory_order_acq_rel)) {
    tagWrittenChunks(first, last);
    startStretch(writer, end);
    return kAudioHardwareNoError;
  }
  tagWrittenChunks(first, last);
  std::atomic<Float64>& furthest = lastOutputSampleTime[writer].end;
  if (end > relaxed(furthest)) furthest.store(end, std::memory_order_release);
  return kAudioHardwareNoError;
}

// Silence while muted, and for a block that reaches past the end of the
// furthest write: the ring holds nothing newer there. The first silent read
// after a stretch of writing discards the whole stretch, so that its frames
// never come back: a new generation outdates every chunk at once.
[[gnu::noinline]] OSStatus readSilence(Float32* buffer, UInt32 frames) UMBRA_REALTIME {
  clearSamples(buffer, frames * kChannelCount);
  if (!relaxed(isBufferClear)) {
    gRing_Generation.fetch_add(1, std::memory_order_relaxed);
    // Release: the write that takes the discard uses the new generation.
    isBufferClear.store(true, std::memory_order_release);
  }
  return kAudioHardwareNoError;
}

// A block with a chunk that is not current: each chunk's frames are the
// ring's, scaled, where its tag is of this generation and of this chunk
// number or a later one, and zeros elsewhere.
[[gnu::noinline]] OSStatus readChunkByChunk(Float32* ring, Float32* buffer, UInt64 first, UInt32 frames,
                                            UInt32 generation) UMBRA_REALTIME {
  const Float32 gain = relaxed(gVolume_Master_Value);
  const UInt64 end = first + frames;
  for (UInt64 from = first; from < end;) {
    const UInt64 chunk = from / kRingChunkFrames;
    const UInt64 to = std::min<UInt64>(end, (chunk + 1) * kRingChunkFrames);
    const UInt64 tag = relaxed(tagOf(chunk));
    const bool current =
        (tag >> 32) == generation && static_cast<int32_t>(static_cast<UInt32>(tag) - static_cast<UInt32>(chunk)) >= 0;
    Float32* out = buffer + (from - first) * kChannelCount;
    const auto count = static_cast<UInt32>(to - from) * kChannelCount;
    if (current)
      copyScaledSamples({out, ringAt(ring, from), count}, {out + count, ring, 0}, gain);
    else
      clearSamples(out, count);
    from = to;
  }
  return kAudioHardwareNoError;
}

template <typename Vector>
[[gnu::always_inline]] inline OSStatus readInput(Float32* ring, Float32* buffer, UInt32 frames,
                                                 const AudioServerPlugInIOCycleInfo& cycle) {
  const Float64 inputTime = cycle.mInputTime.mSampleTime;
  const Float64 written = furthestWrite();
  if (relaxed(gMute_Master_Value) || written - frames < inputTime) return readSilence(buffer, frames);
  if (frames == 0) return kAudioHardwareNoError;

  // Every chunk must be current, or the block goes chunk by chunk.
  const UInt64 first = frameIndex(inputTime);
  const UInt32 generation = relaxed(gRing_Generation);
  const UInt64 generationBits = static_cast<UInt64>(generation) << 32;
  UInt64 outdated = 0;
  for (UInt64 chunk = first / kRingChunkFrames, last = (first + frames - 1) / kRingChunkFrames; chunk <= last; ++chunk)
    outdated |= relaxed(tagOf(chunk)) ^ chunkTag(generationBits, chunk);
  if (outdated != 0) return readChunkByChunk(ring, buffer, first, frames, generation);

  const Float32 gain = relaxed(gVolume_Master_Value);
  const UInt32 frame = static_cast<UInt32>(first % kRingBufferFrames);
  const RingSplit split = ringSplit(frame, frames);
  loops::moveRuns<Vector>({buffer, ring + frame * kChannelCount, split.firstFrames * kChannelCount},
                          {buffer + split.firstFrames * kChannelCount, ring, split.secondFrames * kChannelCount},
                          &gain);
  return kAudioHardwareNoError;
}

// One operation, its copies compiled in at one vector width: the block
// moves within this one call, its runs passed in registers.
template <typename Vector>
[[gnu::always_inline]] inline OSStatus moveBlock(UInt32 operation, UInt32 writer, Float32* ring, Float32* buffer,
                                                 UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle) {
  if (operation == kAudioServerPlugInIOOperationWriteMix) return writeMix<Vector>(ring, buffer, frames, cycle, writer);
  return readInput<Vector>(ring, buffer, frames, cycle);
}
[[gnu::noinline]] OSStatus moveBlockNarrow(UInt32 operation, UInt32 writer, Float32* ring, Float32* buffer,
                                           UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle) UMBRA_REALTIME {
  return moveBlock<loops::NarrowVector>(operation, writer, ring, buffer, frames, cycle);
}
#if defined(__x86_64__)
__attribute__((target("avx"))) OSStatus moveBlockWide(UInt32 operation, UInt32 writer, Float32* ring, Float32* buffer,
                                                      UInt32 frames,
                                                      const AudioServerPlugInIOCycleInfo& cycle) UMBRA_REALTIME {
  return moveBlock<loops::WideVector>(operation, writer, ring, buffer, frames, cycle);
}
#endif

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

// Counts a start of IO by a client on a device. Starting from a standstill
// (no ring) brings a fresh ring of silence and anchors the clock at the
// current host time, so sample times begin again at 0, and the loopback
// forgets the sample times of the last writes, which belong to the old time
// line. A ring that cannot be allocated, or a client more than the driver
// keeps count of, fails the start and changes no count.
OSStatus Umbra_StartIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID) {
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;

  Locked lock(gPlugIn_StateMutex);
  UInt64& count = ioStartCount(inDeviceObjectID);
  if (count == UINT64_MAX) return kAudioHardwareIllegalOperationError;
  IOClientStarts* client = findClientStarts(inDeviceObjectID, inClientID);
  if (client == nullptr) client = freeClientStarts();
  if (client == nullptr) return kAudioHardwareIllegalOperationError;
  // A device whose IO starts beside the other's goes on the time line that
  // suits its own rate.
  if (count == 0 && relaxed(gRingBuffer) != nullptr) placeOnClockLine(inDeviceObjectID);
  if (relaxed(gRingBuffer) == nullptr) {
    Float32* ring = allocateRing();
    if (ring == nullptr) return kAudioHardwareUnspecifiedError;
    declareRingRaces(ring);
    // No device runs, so no IO thread moves these meanwhile.
    anchorClock(mach_absolute_time());
    for (FurthestWrite& furthest : lastOutputSampleTime) setRelaxed(furthest.end, 0.0);
    for (std::atomic<UInt64>& tag : gRing_ChunkTags) setRelaxed(tag, UInt64{0});
    setRelaxed(gRing_Generation, UInt32{0});
    setRelaxed(isBufferClear, true);
    setRelaxed(gRingBuffer, ring);
  }
  client->device = inDeviceObjectID;
  client->client = inClientID;
  ++client->starts;
  ++count;
  return kAudioHardwareNoError;
}

// Counts a stop of IO by a client on a device; a client that has no start
// to stop is refused, whatever other clients run. The stop that leaves no
// client running on either device frees the ring. The server makes no IO
// call for a device after its last stop, so no IO thread still uses the
// ring.
OSStatus Umbra_StopIO(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID) {
  if (!isDriverRef(inDriver) || !isDevice(inDeviceObjectID)) return kAudioHardwareBadObjectError;

  Locked lock(gPlugIn_StateMutex);
  IOClientStarts* client = findClientStarts(inDeviceObjectID, inClientID);
  if (client == nullptr) return kAudioHardwareIllegalOperationError;
  --client->starts;
  UInt64& count = ioStartCount(inDeviceObjectID);
  --count;
  if (gDevice_IOIsRunning == 0 && gDevice2_IOIsRunning == 0) {
    Float32* ring = relaxed(gRingBuffer);
    setRelaxed(gRingBuffer, static_cast<Float32*>(nullptr));
    std::free(ring);
  }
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
                                UInt32, const AudioServerPlugInIOCycleInfo*) UMBRA_REALTIME {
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
  const UInt32 writer = deviceIndex(inDeviceObjectID);
#if defined(__x86_64__)
  if (wideVectorsUsable())
    return moveBlockWide(inOperationID, writer, ring, buffer, inIOBufferFrameSize, *inIOCycleInfo);
#endif
  return moveBlockNarrow(inOperationID, writer, ring, buffer, inIOBufferFrameSize, *inIOCycleInfo);
}

OSStatus Umbra_EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                              UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                              const AudioServerPlugInIOCycleInfo* inIOCycleInfo) UMBRA_REALTIME {
  return Umbra_BeginIOOperation(inDriver, inDeviceObjectID, inClientID, inOperationID, inIOBufferFrameSize,
                                inIOCycleInfo);
}

}  // namespace veyra::umbra
