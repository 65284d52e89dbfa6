// The driver's module state: the definitions behind state.hpp, where each
// value's lock is noted.

#include "state.hpp"

namespace veyra::umbra {

// Initialized statically, so both mutexes can be locked before any setup code runs.
pthread_mutex_t gPlugIn_StateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gBox_StorageMutex = PTHREAD_MUTEX_INITIALIZER;

UInt32 gPlugIn_RefCount = 0;
AudioServerPlugInHostRef gPlugIn_Host = nullptr;
// Starts acquired, so the plug-in and the box list the devices from the start.
std::atomic<Boolean> gBox_Acquired{true};
CFStringRef gBox_Name = nullptr;
bool gBox_NameRetained = false;
Float64 gDevice_SampleRate = kDevice_DefaultSampleRate;
Float64 gDevice2_SampleRate = kDevice_DefaultSampleRate;
Float64 gDevice_RequestedSampleRate = 0.0;
UInt64 gDevice_RateRequests = 0;
Float32 gPitch_Adjust = kPitchAdjustDefault;
Boolean gPitch_Adjust_Enabled = false;
std::atomic<UInt32> gClockSource_Value{kClockSourceItem_Fixed};
UInt64 gClockSource_Changes = 0;
// Gain starts at unity and mute starts off.
std::atomic<Float32> gVolume_Master_Value{1.0f};
std::atomic<Boolean> gMute_Master_Value{false};
Boolean gStream_Input_IsActive = true;
Boolean gStream_Output_IsActive = true;
UInt64 gDevice_IOIsRunning = 0;
UInt64 gDevice2_IOIsRunning = 0;
std::atomic<Float32*> gRingBuffer{nullptr};
// Zero-filled, so every entry starts with no starts and is free.
IOClientStarts gDevice_IOClients[kMaxIOClients] = {};

FurthestWrite lastOutputSampleTime[2];
// Starts true because nothing has been written yet: IO has not run.
std::atomic<bool> isBufferClear{true};
std::atomic<UInt64> gRing_ChunkTags[kRingChunks] = {};
std::atomic<UInt32> gRing_Generation{0};

}  // namespace veyra::umbra
