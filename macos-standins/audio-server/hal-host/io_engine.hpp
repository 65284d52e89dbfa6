// IO cycles as the audio server runs them for its running devices.
//
// Each cycle of a device: ask GetZeroTimeStamp for the device's time line,
// derive the cycle's current sample time, put the input time one buffer
// plus the safety distance before it and the output time one buffer plus
// the safety distance after it, and call Begin/Do/EndIOOperation for each
// operation that WillDoIOOperation declared: the input is read into the
// client's capture, the client's render is written as the mix. The cycle
// information is filled whole, as the server fills it: the counter from 1,
// the three times with their host times and validity flags, the nominal
// ticks per frame and the device's as its zero time stamps measure them.
//
// Two ways to keep time:
// - following the clock: one thread per device, with real-time priority
//   where the system allows it, waking when the host clock reaches each
//   cycle's time as the zero time stamps place it;
// - free-running: no waiting; sample times advance by one buffer per cycle,
//   and the zero time stamp is read once per period of the device's time
//   line to place the cycles' host times.
//   All devices are stepped in lock-step on one thread, in the order given,
//   so that a loopback run is deterministic and runs as fast as the driver.
//
// Each device is a client of the driver's (AddDeviceClient before its IO
// starts, RemoveDeviceClient after it stops); once its IO runs, a StopIO
// from a client that never started it is passed on too, as the server may,
// and counted as an error unless the driver refuses it. While it runs, the engine
// stops the IO of the one device a configuration change names, around the
// change, and starts it again afterwards at that device's new rate, as the
// server does; every other device's IO runs on untouched.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veyra::halhost {

class Server;

struct IOClient {
  AudioObjectID device = 0;
  // Fills `frames` interleaved frames (channels as the output stream's
  // format says) to be written at the output sample time.
  std::function<void(Float64 sampleTime, Float32* buffer, UInt32 frames)> render;
  // Gets what the device's input delivered for the input sample time.
  std::function<void(Float64 sampleTime, const Float32* buffer, UInt32 frames)> capture;
  // As a client of the audio server sees a cycle: called once, after the
  // input was read and before the output is written, with both buffers
  // (interleaved, the channels of each stream) and the cycle's times. The
  // output buffer holds what render put there, or silence.
  std::function<void(const AudioServerPlugInIOCycleInfo& cycle, const Float32* input, Float32* output, UInt32 frames)>
      process{};
  // Without it, process gets the input only: the device's output side is
  // not run (no client of the server is doing output on it).
  bool processWritesOutput = true;
};

struct IOOptions {
  UInt32 bufferFrames = 512;
  UInt32 safetyFrames = 0;  // between the current time and the input and output times
  bool freeRunning = true;
  UInt64 cycles = 0;  // stop after this many cycles per device; 0 runs until stop()
  // The engine stops and restarts a device around a configuration change
  // through the host's change hook. Without it, whoever owns the hook calls
  // aroundChange() for the changes (the host has one hook, and a client
  // side may run one engine per device).
  bool installChangeHook = true;
};

struct IOStats {
  UInt64 cycles = 0;         // cycles done (per device)
  UInt64 errors = 0;         // operations the driver refused
  std::string firstError;    // which, and what it answered
  UInt64 skippedCycles = 0;  // following the clock: cycles missed because a thread woke too late
  double wallSeconds = 0;    // from the first cycle to the last
  double cpuSeconds = 0;     // CPU time of the IO threads
  bool realtimePriority = false;
  UInt64 restarts = 0;  // IO stopped and started again around a configuration change
};

class IOEngine {
 public:
  explicit IOEngine(Server& server);
  ~IOEngine();  // stops
  IOEngine(const IOEngine&) = delete;
  IOEngine& operator=(const IOEngine&) = delete;

  // Starts IO on every client's device and the IO threads. Throws
  // DriverError (nothing left started) or std::invalid_argument. The engine
  // must end before its server.
  void start(std::vector<IOClient> clients, IOOptions options);
  // Until the requested cycles are done; false when the time ran out first.
  bool waitFor(std::chrono::milliseconds timeout);
  void wait();
  // Ends the threads and stops IO on every device; a no-op when not running.
  void stop();

  UInt64 cyclesDone() const { return cyclesDone_.load(std::memory_order_relaxed); }
  // IO threads still at work (0 once the requested cycles are done).
  unsigned running() const { return running_.load(std::memory_order_acquire); }
  IOStats stats() const;

  // On the performing thread, around a configuration change: the named
  // device's IO stops before it and starts again after it, at the rate the
  // change left; the other devices' IO is not touched.
  void aroundChange(AudioObjectID device, bool before);

 private:
  struct Device {
    IOClient client;
    AudioObjectID inputStream = 0;
    AudioObjectID outputStream = 0;
    UInt32 inputChannels = 0;
    UInt32 outputChannels = 0;
    std::vector<UInt32> operations;  // declared ones, in cycle order
    std::vector<Float32> inputBuffer;
    std::vector<Float32> outputBuffer;
    Float64 ticksPerFrame = 0;        // the nominal rate's, on the host clock
    Float64 deviceTicksPerFrame = 0;  // as the device's zero time stamps measure it
    Float64 zeroStampPeriod = 0;      // frames between zero time stamps, as the device reports
    Float64 zeroSample = 0;           // the latest zero time stamp read
    UInt64 zeroHost = 0;
    Float64 nextZeroStamp = 0;  // free-running: read the next one from this sample time on
    Float64 nextSampleTime = 0;
    UInt64 cycle = 0;
    bool started = false;
    bool added = false;             // a client of the driver's
    bool stoppedForChange = false;  // its IO is stopped around a configuration change
    // Lets the host's thread hold this device's IO between cycles without a
    // lock on the IO thread: the IO thread marks each cycle in progress and
    // skips the device while it is suspended.
    struct Gate {
      std::atomic<bool> suspended{false};
      std::atomic<bool> inCycle{false};
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  };

  void prepare(Device& device);
  void readRate(Device& device);
  // Under lifecycle_: StartIO on every device, sample times from the zero
  // time stamps, the threads. Throws DriverError with nothing left started.
  void launch();
  // Under lifecycle_: the threads ended, StopIO on every started device.
  void halt();
  // Waits until the device's IO thread is between cycles and holds it there.
  static void suspend(Device& device);
  // On the IO thread: false when the device is held (skip it this time).
  static bool enter(Device& device);
  static void leave(Device& device);
  void runFreeRunning();
  void runFollowingClock(Device& device);
  void cycle(Device& device, Float64 currentSampleTime, UInt64 currentHostTime);
  // Takes a zero time stamp in; a new one measures the device's ticks per frame.
  static void observeZeroStamp(Device& device, Float64 sampleTime, UInt64 hostTime);
  void refuse(const std::string& what, OSStatus status);
  void finishThread(double wall, double cpu, bool realtime);

  Server& server_;
  IOOptions options_;
  std::vector<Device> devices_;
  std::vector<std::thread> threads_;
  std::mutex lifecycle_;  // starting, stopping, pausing
  bool active_ = false;
  bool ownsHook_ = false;  // this engine installed the host's change hook
  // The IO thread writes its count every cycle, so it has a cache line of
  // its own; others poll the flags beside it without disturbing it.
  alignas(64) std::atomic<UInt64> cyclesDone_{0};
  alignas(64) std::atomic<bool> stopping_{false};
  std::atomic<unsigned> running_{0};

  mutable std::mutex mutex_;
  std::condition_variable finished_;
  IOStats stats_;
};

}  // namespace veyra::halhost
