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
//   lastOutputSampleTime, gRing_SilenceBefore and isBufferClear, all atomics.
//   A write's common case stores its device's own furthest write and
//   changes nothing the other device's IO thread writes.
//   It touches no more of the ring than the block it moves: what a silent
//   read discards is not zeroed but placed behind gRing_SilenceBefore.
// - The ring's samples are plain floats shared by both IO threads without
//   ordering (a read that overlaps a write of the same frames sees old or
//   new samples), so that the copy loops stay vectorised: a designed race,
//   declared so to ThreadSanitizer.
// - The ring's pages are all written when IO starts, so the IO thread never
//   takes a page fault on a fresh page.
// - The copies' speed does not depend on where the server's buffers lie
//   relative to the ring (sample_copy.hpp).
// - GetZeroTimeStamp takes no lock: the clock's values sit in two slots
//   behind a sequence number (ClockSlots below). It reads the clock source
//   and both ticks-per-frame values without the state lock.
//
// StartIO and StopIO run on the server's work threads and take the state
// lock: they count the starts per client, and allocate or free the ring.

#include <CoreAudio/AudioServerPlugIn.h>
#include <mach/mach_time.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "arithmetic.hpp"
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

// ---------------------------------------------------------------------------
// The zero-time-stamp clock, without a lock
// ---------------------------------------------------------------------------
//
// The clock's three values live in two slots. gClock_Sequence names the
// current one: while it is even, slot (sequence / 2) % 2 is current; while it
// is odd, a writer is filling the other slot. A writer takes the odd number
// with one compare-and-swap from the even number it read, so that two
// writers never fill a slot at once, and publishes with the next even
// number. A reader copies the current slot and knows its copy is whole when
// the sequence has not moved on far enough for a writer to reuse that slot.
//
// The IO threads of both devices advance the clock: one that finds another
// writer busy returns the stamp as it stands, and the next call catches up.
// StartIO anchors the clock as a writer too, and is the only writer that
// waits for its turn (for at most one clock step of an IO thread).

struct ClockValues {
  UInt64 anchorHostTime;
  UInt64 numberTimeStamps;
  Float64 previousTicks;
};

// Acquire loads, so that the sequence number read after them is not read
// before them.
ClockValues readSlot(UInt64 sequence) {
  const ClockSlot& slot = gClock_Slots[(sequence >> 1) & 1];
  return {slot.anchorHostTime.load(std::memory_order_acquire), slot.numberTimeStamps.load(std::memory_order_acquire),
          slot.previousTicks.load(std::memory_order_acquire)};
}

void fillSlot(UInt64 oddSequence, const ClockValues& v) {
  ClockSlot& slot = gClock_Slots[((oddSequence + 1) >> 1) & 1];
  setRelaxed(slot.anchorHostTime, v.anchorHostTime);
  setRelaxed(slot.numberTimeStamps, v.numberTimeStamps);
  setRelaxed(slot.previousTicks, v.previousTicks);
}

// The current values and the even sequence number they belong to.
struct ClockSnapshot {
  ClockValues values;
  UInt64 sequence;
  bool stable;  // no writer was busy: values are those of `sequence`
};
ClockSnapshot readClock() {
  for (;;) {
    const UInt64 before = gClock_Sequence.load(std::memory_order_acquire);
    const ClockValues values = readSlot(before);
    const UInt64 after = gClock_Sequence.load(std::memory_order_relaxed);
    // The slot read is reused only by the writer after next.
    if (after <= (before & ~UInt64{1}) + 2) return {values, before, before == after && (before & 1) == 0};
  }
}

// Publishes values computed from the snapshot of `evenSequence`, unless
// another writer came first.
bool tryPublishClock(UInt64 evenSequence, const ClockValues& values) {
  UInt64 expected = evenSequence;
  if (!gClock_Sequence.compare_exchange_strong(expected, evenSequence + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed))
    return false;
  fillSlot(evenSequence + 1, values);
  gClock_Sequence.store(evenSequence + 2, std::memory_order_release);
  return true;
}

// Anchors the clock at a host time, with no stamp counted yet.
void anchorClock(UInt64 hostTime) {
  for (;;) {
    const UInt64 sequence = gClock_Sequence.load(std::memory_order_relaxed);
    if ((sequence & 1) == 0 && tryPublishClock(sequence, {hostTime, 0, 0.0})) return;
  }
}

// Plain loops in place of the platform's vector routines. The copies
// (sample_copy_loops.hpp) run in whichever direction the two addresses allow at
// full speed; copy and scale are one pass, the same samples as a copy
// followed by an in-place scale at one read and one write each.
void clearSamples(Float32* dst, UInt32 count) {
  for (UInt32 i = 0; i < count; ++i) dst[i] = 0.0f;
}

// Moves an atomic sample time up to `time`, never down.
void raiseTo(std::atomic<Float64>& value, Float64 time) {
  Float64 current = value.load(std::memory_order_relaxed);
  while (current < time &&
         !value.compare_exchange_weak(current, time, std::memory_order_release, std::memory_order_relaxed)) {}
}

// The loopback's furthest write: the later of the two devices'. Acquire
// loads, paired with the writers' release stores, so that the samples of
// the blocks they count are there to read.
Float64 furthestWrite() {
  const Float64 device = lastOutputSampleTime[0].end.load(std::memory_order_acquire);
  const Float64 mirror = lastOutputSampleTime[1].end.load(std::memory_order_acquire);
  return device > mirror ? device : mirror;
}

// The rare turns of the IO path are functions of their own, out of the way
// of the common case, whose code then makes no call and saves fewer
// registers.

// A write that follows a discard starts a new stretch: the frames it makes
// readable begin at its own start, and the furthest write is its own end,
// so the other device's furthest write comes down to it too; what that
// device wrote beyond was discarded. A compare-and-swap, so that a store the
// other device makes meanwhile, of a block written since, stands.
void startStretch(UInt32 slot, Float64 outputTime, Float64 end) {
  setRelaxed(gRing_SilenceBefore, outputTime);
  std::atomic<Float64>& other = lastOutputSampleTime[1 - slot].end;
  Float64 theirs = relaxed(other);
  while (theirs > end &&
         !other.compare_exchange_weak(theirs, end, std::memory_order_release, std::memory_order_relaxed)) {}
  lastOutputSampleTime[slot].end.store(end, std::memory_order_release);
}

// A write within a stretch: its device's furthest write moves on by a plain
// store. A write within a stretch that begins before the silence point but
// reaches it (the other device's cycles may lag by part of a block) moves
// the point back to its start, since every frame from there on is fresh.
[[gnu::always_inline]] inline void recordWrite(UInt32 slot, Float64 outputTime, Float64 end) {
  const Float64 silenceBefore = relaxed(gRing_SilenceBefore);
  if (outputTime < silenceBefore && end >= silenceBefore) setRelaxed(gRing_SilenceBefore, outputTime);
  std::atomic<Float64>& furthest = lastOutputSampleTime[slot].end;
  if (end > relaxed(furthest)) furthest.store(end, std::memory_order_release);
}

// The first write since the ring was fresh or discarded: the one write that
// changes the ring's state, and starts a new stretch after a discard.
[[gnu::noinline]] OSStatus recordFirstWrite(UInt32 slot, Float64 outputTime, Float64 end) UMBRA_REALTIME {
  if (isBufferClear.exchange(RingState::Written, std::memory_order_acq_rel) == RingState::Discarded)
    startStretch(slot, outputTime, end);
  else
    recordWrite(slot, outputTime, end);
  return kAudioHardwareNoError;
}

// The server's mix goes into the ring as it is: volume and mute act on the
// reading side only. `slot` is the writing device's furthest write, which
// only its own IO thread moves: no read-modify-write shared with the other
// device.
template <typename Vector>
[[gnu::always_inline]] inline OSStatus writeMix(Float32* ring, const Float32* buffer, UInt32 frames,
                                                const AudioServerPlugInIOCycleInfo& cycle, UInt32 slot) {
  const Float64 outputTime = cycle.mOutputTime.mSampleTime;
  const Float64 end = outputTime + frames;
  // A block that ends before the current sample time is already in the past.
  if (cycle.mCurrentTime.mSampleTime > end) return kAudioHardwareUnspecifiedError;

  const UInt32 frame = ringFrame(outputTime);
  const RingSplit split = ringSplit(frame, frames);
  loops::moveRuns<Vector>({ring + frame * kChannelCount, buffer, split.firstFrames * kChannelCount},
                          {ring, buffer + split.firstFrames * kChannelCount, split.secondFrames * kChannelCount},
                          nullptr);
  if (relaxed(isBufferClear) != RingState::Written) return recordFirstWrite(slot, outputTime, end);
  recordWrite(slot, outputTime, end);
  return kAudioHardwareNoError;
}

// Silence while muted, and for a block that reaches past the end of the
// furthest write: the ring holds nothing newer there. The first silent read
// after a stretch of writing discards the whole stretch, so that its frames
// never come back a ring length later: reads see zeros before the silence
// point, which the next write's stretch starts from.
[[gnu::noinline]] OSStatus readSilence(Float32* buffer, UInt32 frames, Float64 written) UMBRA_REALTIME {
  clearSamples(buffer, frames * kChannelCount);
  if (relaxed(isBufferClear) == RingState::Written) {
    raiseTo(gRing_SilenceBefore, written);
    // Release: the write that takes the discard moves the silence point
    // after this read has.
    isBufferClear.store(RingState::Discarded, std::memory_order_release);
  }
  return kAudioHardwareNoError;
}

// A block that begins before the silence point: zeros up to it, the ring
// from there on.
[[gnu::noinline]] OSStatus readFromSilencePoint(Float32* ring, Float32* buffer, UInt32 frames, Float64 inputTime,
                                                Float64 silenceBefore) UMBRA_REALTIME {
  const Float64 before = std::ceil(silenceBefore - inputTime);
  const UInt32 silent = before >= frames ? frames : static_cast<UInt32>(before);
  clearSamples(buffer, silent * kChannelCount);
  const UInt32 copied = frames - silent;
  if (copied == 0) return kAudioHardwareNoError;

  Float32* out = buffer + silent * kChannelCount;
  const UInt32 frame = ringFrame(inputTime + silent);
  const RingSplit split = ringSplit(frame, copied);
  copyScaledSamples({out, ring + frame * kChannelCount, split.firstFrames * kChannelCount},
                    {out + split.firstFrames * kChannelCount, ring, split.secondFrames * kChannelCount},
                    relaxed(gVolume_Master_Value));
  return kAudioHardwareNoError;
}

template <typename Vector>
[[gnu::always_inline]] inline OSStatus readInput(Float32* ring, Float32* buffer, UInt32 frames,
                                                 const AudioServerPlugInIOCycleInfo& cycle) {
  const Float64 inputTime = cycle.mInputTime.mSampleTime;
  const Float64 written = furthestWrite();
  if (relaxed(gMute_Master_Value) || written - frames < inputTime) return readSilence(buffer, frames, written);
  // Frames before the silence point read as zeros.
  const Float64 silenceBefore = relaxed(gRing_SilenceBefore);
  if (inputTime < silenceBefore) return readFromSilencePoint(ring, buffer, frames, inputTime, silenceBefore);

  const Float32 gain = relaxed(gVolume_Master_Value);
  const UInt32 frame = ringFrame(inputTime);
  const RingSplit split = ringSplit(frame, frames);
  loops::moveRuns<Vector>({buffer, ring + frame * kChannelCount, split.firstFrames * kChannelCount},
                          {buffer + split.firstFrames * kChannelCount, ring, split.secondFrames * kChannelCount},
                          &gain);
  return kAudioHardwareNoError;
}

// One operation, its copies compiled in at one vector width: the block
// moves within this one call, its runs passed in registers.
template <typename Vector>
[[gnu::always_inline]] inline OSStatus moveBlock(UInt32 operation, UInt32 slot, Float32* ring, Float32* buffer,
                                                 UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle) {
  if (operation == kAudioServerPlugInIOOperationWriteMix) return writeMix<Vector>(ring, buffer, frames, cycle, slot);
  return readInput<Vector>(ring, buffer, frames, cycle);
}
[[gnu::noinline]] OSStatus moveBlockNarrow(UInt32 operation, UInt32 slot, Float32* ring, Float32* buffer, UInt32 frames,
                                           const AudioServerPlugInIOCycleInfo& cycle) UMBRA_REALTIME {
  return moveBlock<loops::NarrowVector>(operation, slot, ring, buffer, frames, cycle);
}
#if defined(__x86_64__)
__attribute__((target("avx"))) OSStatus moveBlockWide(UInt32 operation, UInt32 slot, Float32* ring, Float32* buffer,
                                                      UInt32 frames,
                                                      const AudioServerPlugInIOCycleInfo& cycle) UMBRA_REALTIME {
  return moveBlock<loops::WideVector>(operation, slot, ring, buffer, frames, cycle);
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
  if (relaxed(gRingBuffer) == nullptr) {
    Float32* ring = allocateRing();
    if (ring == nullptr) return kAudioHardwareUnspecifiedError;
    declareRingRaces(ring);
    // No device runs, so no IO thread moves these meanwhile.
    anchorClock(mach_absolute_time());
    for (FurthestWrite& furthest : lastOutputSampleTime) setRelaxed(furthest.end, 0.0);
    setRelaxed(gRing_SilenceBefore, 0.0);
    setRelaxed(isBufferClear, RingState::Clear);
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

  const UInt64 now = mach_absolute_time();
  const Float64 ticksPerFrame = relaxed(gClockSource_Value) == kClockSourceItem_Fixed
                                    ? relaxed(gDevice_HostTicksPerFrame)
                                    : relaxed(gDevice_AdjustedTicksPerFrame);
  ClockSnapshot clock = readClock();
  const Float64 next = clock.values.previousTicks + ticksPerFrame * kZeroTimeStampPeriod;
  if (clock.stable && clock.values.anchorHostTime + static_cast<UInt64>(next) <= now) {
    const ClockValues advanced{clock.values.anchorHostTime, clock.values.numberTimeStamps + 1, next};
    // Another writer came first: its stamp stands, whichever it is.
    if (tryPublishClock(clock.sequence, advanced))
      clock.values = advanced;
    else
      clock = readClock();
  }
  *outSampleTime = static_cast<Float64>(clock.values.numberTimeStamps) * kZeroTimeStampPeriod;
  *outHostTime = static_cast<UInt64>(clock.values.previousTicks + static_cast<Float64>(clock.values.anchorHostTime));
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
  const UInt32 slot = inDeviceObjectID == kObject_Device ? 0 : 1;
#if defined(__x86_64__)
  if (wideVectorsUsable()) return moveBlockWide(inOperationID, slot, ring, buffer, inIOBufferFrameSize, *inIOCycleInfo);
#endif
  return moveBlockNarrow(inOperationID, slot, ring, buffer, inIOBufferFrameSize, *inIOCycleInfo);
}

OSStatus Umbra_EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                              UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                              const AudioServerPlugInIOCycleInfo* inIOCycleInfo) UMBRA_REALTIME {
  return Umbra_BeginIOOperation(inDriver, inDeviceObjectID, inClientID, inOperationID, inIOBufferFrameSize,
                                inIOCycleInfo);
}

}  // namespace veyra::umbra
