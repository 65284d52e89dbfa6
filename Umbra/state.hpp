// The driver's module state, all in one place with the lock that guards
// each value.
//
// The audio server loads the driver once into its plug-in host process, so
// every setting is a module-level variable that lives as long as that
// process. The server calls in from several threads at once:
//
// - Settings are guarded by gPlugIn_StateMutex, the zero-time-stamp clock by
//   gDevice_IOMutex; no thread ever holds both. Both are held only for a few
//   loads and stores (Locked).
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
extern pthread_mutex_t gDevice_IOMutex;

extern UInt32 gPlugIn_RefCount;                             // state lock
extern AudioServerPlugInHostRef gPlugIn_Host;               // written once, by Umbra_Initialize
extern std::atomic<Boolean> gBox_Acquired;                  // state lock; the plug-in's lists read it without
extern CFStringRef gBox_Name;                               // state lock; owned unless the build's default
extern bool gBox_NameRetained;                              // state lock; whether gBox_Name holds our reference
extern Float64 gDevice_SampleRate;                          // state lock
extern Float64 gDevice_RequestedSampleRate;                 // state lock
extern std::atomic<Float64> gDevice_HostTicksPerFrame;      // written under the state lock; the clock reads it without
extern std::atomic<Float64> gDevice_AdjustedTicksPerFrame;  // written under the state lock; the clock reads it without
extern Float32 gPitch_Adjust;                               // state lock
extern Boolean gPitch_Adjust_Enabled;                       // state lock
extern std::atomic<UInt32> gClockSource_Value;              // state lock; the clock reads it without
extern std::atomic<Float32> gVolume_Master_Value;           // state lock; IO reads it without
extern std::atomic<Boolean> gMute_Master_Value;             // state lock; IO reads it without
extern Boolean gStream_Input_IsActive;                      // state lock
extern Boolean gStream_Output_IsActive;                     // state lock
extern UInt64 gDevice_IOIsRunning;                          // state lock
extern UInt64 gDevice2_IOIsRunning;                         // state lock
extern std::atomic<Float32*> gRingBuffer;  // allocated and freed under the state lock; IO reads it without
extern UInt64 gDevice_NumberTimeStamps;    // gDevice_IOMutex
extern UInt64 gDevice_AnchorHostTime;      // gDevice_IOMutex
extern Float64 gDevice_PreviousTicks;      // gDevice_IOMutex

// Private to the IO operation and never reset by starting or stopping IO:
// the sample time just past the last block written into the ring, and
// whether the ring has been written since it was last zeroed. Only the IO
// threads touch them.
extern std::atomic<Float64> lastOutputSampleTime;
extern std::atomic<Boolean> isBufferClear;

static_assert(std::atomic<Float64>::is_always_lock_free && std::atomic<Float32>::is_always_lock_free &&
                  std::atomic<Float32*>::is_always_lock_free,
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

// Recomputes both ticks-per-frame values from the current rate and pitch.
// Called at initialisation and, under the state lock, after a rate change.
void computeTicksPerFrame();

}  // namespace veyra::umbra
