// The driver's module state, all in one place with the lock that guards
// each value.
//
// The audio server loads the driver once into its plug-in host process, so
// every setting is a module-level variable that lives as long as that
// process. The server calls in from several threads at once:
//
// - Settings are guarded by gPlugIn_StateMutex, held only for a few loads and
//   stores (Locked); the box's storage writes are ordered by
//   gBox_StorageMutex, never held with it. The zero-time-stamp clock takes
//   no lock (clock.cpp).
// - The real-time IO path takes no lock. The values it reads that other
//   threads write are relaxed atomics, as is the box-acquired flag that the
//   plug-in's lists read without the lock: a racing read sees either the old
//   or the new value, never a torn one.
// - Notices go to the server only after the state lock is released, and
//   calls that must not be made on the calling thread run as work items on
//   the global dispatch queue (writes.cpp).
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <pthread.h>

#include <atomic>

#include "object_model.hpp"

namespace veyra::umbra {

// The address of gAudioServerPlugInDriverInterfacePtr is the one driver
// reference the server ever holds (Umbra.cpp).
extern AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr;
inline AudioServerPlugInDriverRef driverRef() { return &gAudioServerPlugInDriverInterfacePtr; }
inline bool isDriverRef(const void* inDriver) { return inDriver == driverRef(); }

extern pthread_mutex_t gPlugIn_StateMutex;
// Orders the box's storage writes among themselves; held for the round trip
// to the server, never together with the state lock.
extern pthread_mutex_t gBox_StorageMutex;

extern UInt32 gPlugIn_RefCount;                    // state lock
extern AudioServerPlugInHostRef gPlugIn_Host;      // written once, by Umbra_Initialize
extern std::atomic<Boolean> gBox_Acquired;         // state lock; the plug-in's lists read it without
extern CFStringRef gBox_Name;                      // state lock; owned unless the build's default
extern bool gBox_NameRetained;                     // state lock; whether gBox_Name holds our reference
extern Float64 gDevice_SampleRate;                 // state lock; the device's, and the streams'
extern Float64 gDevice2_SampleRate;                // state lock; the mirror's
extern Float64 gDevice_RequestedSampleRate;        // state lock
extern UInt64 gDevice_RateRequests;                // state lock; rate changes asked for so far
extern Float32 gPitch_Adjust;                      // state lock
extern Boolean gPitch_Adjust_Enabled;              // state lock
extern std::atomic<UInt32> gClockSource_Value;     // state lock; the clock reads it without
extern UInt64 gClockSource_Changes;                // state lock; clock-source changes made so far
extern std::atomic<Float32> gVolume_Master_Value;  // state lock; IO reads it without
extern std::atomic<Boolean> gMute_Master_Value;    // state lock; IO reads it without
extern Boolean gStream_Input_IsActive;             // state lock
extern Boolean gStream_Output_IsActive;            // state lock
extern UInt64 gDevice_IOIsRunning;                 // state lock
extern UInt64 gDevice2_IOIsRunning;                // state lock
extern std::atomic<Float32*> gRingBuffer;          // allocated and freed under the state lock; IO reads it without

// IO starts per client and device, under the state lock; an entry with no
// starts is free. gDevice_IOIsRunning and gDevice2_IOIsRunning are the sums
// per device.
struct IOClientStarts {
  AudioObjectID device;
  UInt32 client;
  UInt64 starts;
};
inline constexpr UInt32 kMaxIOClients = 64;
extern IOClientStarts gDevice_IOClients[kMaxIOClients];

// Private to the IO operation, reset only when IO starts from a standstill
// and the clock begins a new time line.
//
// lastOutputSampleTime, kept per device (0 the device, 1 the mirror): the
// sample time just past the furthest block that device's IO thread wrote
// into the ring. The loopback's last output sample time is the later of the
// two. The server runs one IO thread per device, so each has one writer,
// which moves it with a plain store; the only other store is the lowering
// by a write that starts a new stretch after a discard, with a
// compare-and-swap. Each has a cache line of its own (128 bytes on Apple
// silicon), so that the two IO threads' stores do not contend.
struct alignas(128) FurthestWrite {
  std::atomic<Float64> end{0.0};
};
extern FurthestWrite lastOutputSampleTime[2];
// isBufferClear: the ring holds no write since IO started or since a silent
// read last discarded what it held. The first write after a discard starts
// a new stretch.
extern std::atomic<bool> isBufferClear;

// What a silent read discards is not zeroed but outdated: the ring is kept
// in chunks of kRingChunkFrames frames, each tagged with the discard
// generation and the chunk number (absolute frame / kRingChunkFrames, its
// low 32 bits) of the write that last made it current. A read takes a
// chunk's frames only when its tag is of the current generation and of the
// read's own chunk number or a later one (a ring length on); every other
// chunk reads as zeros. A write that makes a chunk current zeroes the part
// of it the block does not cover, so a current chunk holds nothing from
// before: no frame a discard outdated, nor one a ring length old, reads
// back, whatever later writes skip. A discard is one increment of the
// generation, and a block touches only its own chunks' tags.
inline constexpr UInt32 kRingChunkFrames = 64;
inline constexpr UInt32 kRingChunks = kRingBufferFrames / kRingChunkFrames;
static_assert(kRingBufferFrames % kRingChunkFrames == 0, "a chunk never straddles the ring's end");
extern std::atomic<UInt64> gRing_ChunkTags[kRingChunks];
extern std::atomic<UInt32> gRing_Generation;

static_assert(std::atomic<Float64>::is_always_lock_free && std::atomic<Float32>::is_always_lock_free &&
                  std::atomic<Float32*>::is_always_lock_free && std::atomic<UInt64>::is_always_lock_free,
              "the IO path must never wait on a lock hidden in an atomic");

template <typename T>
inline T relaxed(const std::atomic<T>& a) {
  return a.load(std::memory_order_relaxed);
}
template <typename T>
inline void setRelaxed(std::atomic<T>& a, T v) {
  a.store(v, std::memory_order_relaxed);
}

// Scoped hold of a pthread mutex; the driver's critical sections are short
// and never nest.
class Locked {
 public:
  explicit Locked(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Locked() { pthread_mutex_unlock(&m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t& m_;
};

// Reads a setting under the state lock.
template <typename T>
T lockedRead(const T& value) {
  Locked lock(gPlugIn_StateMutex);
  return value;
}
template <typename T>
T lockedRead(const std::atomic<T>& value) {
  Locked lock(gPlugIn_StateMutex);
  return relaxed(value);
}

}  // namespace veyra::umbra
