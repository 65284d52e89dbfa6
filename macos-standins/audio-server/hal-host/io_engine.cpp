/*
 * Runs the audio server's IO cycles for a set of devices, using the driver calls the Server
 * exposes. start checks its clients and prepares each device: its streams, the operations the
 * driver declares and its rate. It then registers each device as a client, and launch starts IO
 * and the threads that call cycle. halt ends the threads and undoes StartIO and AddDeviceClient in
 * that order, and aroundChange uses each device's gate to hold its IO while a configuration change
 * stops and restarts it. lifecycle_ serializes starting, stopping and changes. mutex_ guards
 * stats_ and the finished_ wait on running_.
 */
#include "io_engine.hpp"

#include <mach/mach_time.h>
#include <pthread.h>
#include <unistd.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "four_cc.hpp"
#include "server.hpp"

namespace veyra::halhost {
namespace {

// Every call the engine makes as a client uses this ID, so AddDeviceClient, StartIO, the IO
// operations and StopIO all name the same client.
constexpr UInt32 kClientID = 1;
// A client the server knows that never starts IO: the server passes its
// StopIO on as well (a client may stop without having started).
constexpr UInt32 kStrayClientID = 99;

// The operations of one cycle, in the order the server performs them.
constexpr UInt32 kCycleOperations[] = {
    kAudioServerPlugInIOOperationCycle,         kAudioServerPlugInIOOperationReadInput,
    kAudioServerPlugInIOOperationConvertInput,  kAudioServerPlugInIOOperationProcessInput,
    kAudioServerPlugInIOOperationProcessOutput, kAudioServerPlugInIOOperationMixOutput,
    kAudioServerPlugInIOOperationProcessMix,    kAudioServerPlugInIOOperationConvertMix,
    kAudioServerPlugInIOOperationWriteMix,
};

// Everything else, including the Cycle operation, is treated as output-side: it uses the output
// stream and buffer.
bool isInputOperation(UInt32 op) {
  return op == kAudioServerPlugInIOOperationReadInput || op == kAudioServerPlugInIOOperationConvertInput ||
         op == kAudioServerPlugInIOOperationProcessInput;
}

// Who the engine is to the driver, as the server describes a client.
AudioServerPlugInClientInfo clientInfo() {
  // Value-initialized, so every field not set below is zero.
  AudioServerPlugInClientInfo info{};
  info.mClientID = kClientID;
  info.mProcessID = getpid();
  info.mIsNativeEndian = true;
  info.mBundleID = CFSTR("org.veyra.hal-host");
  return info;
}

// Seconds of CPU used by the calling thread; callers take the difference between two readings on
// the same thread.
double threadCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Real-time priority where the system grants it; an ordinary thread otherwise.
bool raisePriority() {
  sched_param param{};
  // Asks for 47 or the SCHED_FIFO maximum, whichever is lower; a refusal only returns false and
  // the thread keeps its old policy.
  param.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), 47);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// The stream of a device in one scope and its channels per frame; the
// server mixes 32-bit float only.
void findStream(const Server& server, AudioObjectID device, UInt32 scope, AudioObjectID& stream, UInt32& channels) {
  // Only the first stream of the scope is used. With none, stream and channels keep their earlier
  // values, 0 for a fresh Device, which prepare then checks.
  const auto streams = server.objects(device, kAudioDevicePropertyStreams, scope);
  if (streams.empty()) return;
  stream = streams.front();
  AudioStreamBasicDescription format{};
  const auto addr = address(kAudioStreamPropertyVirtualFormat);
  UInt32 size = 0;
  const OSStatus status =
      server.calls().GetPropertyData(server.driver(), stream, 0, &addr, 0, nullptr, sizeof format, &size, &format);
  if (status != 0) throw DriverError("reading " + describe(stream, addr), status);
  // Zero channels is rejected here too, so a found stream always gives a nonzero channel count.
  if (format.mFormatID != kAudioFormatLinearPCM || !(format.mFormatFlags & kAudioFormatFlagIsFloat) ||
      format.mBitsPerChannel != 32 || (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ||
      format.mChannelsPerFrame == 0)
    throw std::invalid_argument("stream " + std::to_string(stream) +
                                " is not interleaved 32-bit float linear PCM; this server mixes nothing else");
  channels = format.mChannelsPerFrame;
}

}  // namespace

IOEngine::IOEngine(Server& server) : server_(server) {}

IOEngine::~IOEngine() { stop(); }

void IOEngine::prepare(Device& d) {
  const auto& calls = server_.calls();
  // process needs the input side; it needs the output side only when it writes output.
  const bool wantsInput = d.client.capture || d.client.process;
  const bool wantsOutput = d.client.render || (d.client.process && d.client.processWritesOutput);
  if (wantsInput) findStream(server_, d.client.device, kScopeInput, d.inputStream, d.inputChannels);
  if (wantsOutput) findStream(server_, d.client.device, kScopeOutput, d.outputStream, d.outputChannels);
  if (d.client.capture && d.inputStream == 0)
    throw std::invalid_argument("device " + std::to_string(d.client.device) + " has no input stream");
  if (d.client.render && d.outputStream == 0)
    throw std::invalid_argument("device " + std::to_string(d.client.device) + " has no output stream");
  // frames times channels, at least one channel, so a side without a stream still has a buffer:
  // 512 frames of stereo give 1024 floats.
  d.inputBuffer.assign(size_t{options_.bufferFrames} * std::max<UInt32>(d.inputChannels, 1), 0.0f);
  d.outputBuffer.assign(size_t{options_.bufferFrames} * std::max<UInt32>(d.outputChannels, 1), 0.0f);

  for (UInt32 op : kCycleOperations) {
    const bool input = isInputOperation(op);
    // Input operations need an input stream and output-side ones an output stream; the Cycle
    // operation is always asked about.
    if (input ? d.inputStream == 0 : (op != kAudioServerPlugInIOOperationCycle && d.outputStream == 0)) continue;
    Boolean willDo = false;
    Boolean inPlace = true;
    const OSStatus status =
        calls.WillDoIOOperation(server_.driver(), d.client.device, kClientID, op, &willDo, &inPlace);
    if (status != 0)
      throw DriverError("WillDoIOOperation " + fourccText(op) + " of device " + std::to_string(d.client.device),
                        status);
    // Only operations the driver will do are kept, in kCycleOperations order, which is the order
    // cycle performs them.
    if (willDo) d.operations.push_back(op);
  }

  readRate(d);
}

void IOEngine::readRate(Device& d) {
  UInt32 period = 0;
  const auto addr = address(kAudioDevicePropertyZeroTimeStampPeriod);
  UInt32 size = 0;
  // The period is optional: a failed read or an unexpected size leaves the old value, and
  // runFreeRunning then uses at least one frame.
  if (server_.calls().GetPropertyData(server_.driver(), d.client.device, 0, &addr, 0, nullptr, sizeof period, &size,
                                      &period) == 0 &&
      size == sizeof period)
    d.zeroStampPeriod = period;
  mach_timebase_info_data_t timebase;
  mach_timebase_info(&timebase);
  const Float64 rate = server_.f64(d.client.device, kAudioDevicePropertyNominalSampleRate);
  // Host ticks per nanosecond are denom/numer, so this is ticks per second over the rate: with
  // numer = denom = 1 at 48000 Hz, about 20833.3 ticks per frame.
  d.ticksPerFrame = static_cast<Float64>(timebase.denom) / timebase.numer * 1e9 / rate;
  // With zeroHost 0, the next zero time stamp only records a starting point and measures nothing.
  d.deviceTicksPerFrame = 0;  // measured again from the next two zero time stamps
  d.zeroHost = 0;
}

void IOEngine::observeZeroStamp(Device& d, Float64 sampleTime, UInt64 hostTime) {
  // Measures only between two stamps where both times increase: sample 0 at host 1000, then sample
  // 512 at host 11000, gives 10000 / 512 ≈ 19.53 ticks per frame.
  if (d.zeroHost != 0 && sampleTime > d.zeroSample && hostTime > d.zeroHost)
    d.deviceTicksPerFrame = static_cast<Float64>(hostTime - d.zeroHost) / (sampleTime - d.zeroSample);
  d.zeroSample = sampleTime;
  d.zeroHost = hostTime;
}

void IOEngine::start(std::vector<IOClient> clients, IOOptions options) {
  // A running engine is stopped first, so a second start begins with no threads or clients left
  // over.
  stop();
  if (options.bufferFrames == 0) throw std::invalid_argument("the IO buffer must hold at least one frame");
  if (clients.empty()) throw std::invalid_argument("no device to run");
  options_ = options;
  devices_.clear();
  for (auto& c : clients) {
    // A duplicate device throws before any driver call is made.
    for (const auto& d : devices_)
      if (d.client.device == c.device)
        throw std::invalid_argument("device " + std::to_string(c.device) + " given twice");
    // IO threads keep references into devices_, so it must not grow or shrink while they run; it
    // changes only here, before launch.
    devices_.push_back(Device{});
    devices_.back().client = std::move(c);
  }
  // A throw from prepare leaves nothing added to the driver.
  for (auto& d : devices_) prepare(d);
  {
    std::lock_guard lock(mutex_);
    stats_ = IOStats{};
  }
  cyclesDone_ = 0;
  {
    // Held across registration and launch; active_ stays false until both succeed, so aroundChange
    // ignores changes until then.
    std::lock_guard lock(lifecycle_);
    const AudioServerPlugInClientInfo client = clientInfo();
    for (auto& d : devices_) {
      const OSStatus status = server_.calls().AddDeviceClient(server_.driver(), d.client.device, &client);
      if (status != 0) {
        // halt removes the clients already marked added before the error propagates.
        halt();
        throw DriverError("AddDeviceClient of device " + std::to_string(d.client.device), status);
      }
      d.added = true;
    }
    launch();
    active_ = true;
  }
  if (options_.installChangeHook) {
    // The hook captures this, so stop must remove it before the engine goes away; the destructor
    // calls stop.
    server_.host().setChangeHook([this](AudioObjectID device, bool before) { aroundChange(device, before); });
    ownsHook_ = true;
  }
}

void IOEngine::launch() {
  // Cleared before the threads exist, or a flag left by the previous halt would end them at once.
  stopping_ = false;
  for (auto& d : devices_) {
    const OSStatus status = server_.calls().StartIO(server_.driver(), d.client.device, kClientID);
    if (status != 0) {
      halt();
      throw DriverError("StartIO of device " + std::to_string(d.client.device), status);
    }
    d.started = true;
  }
  // A stray StopIO must be refused and leave the IO running.
  for (auto& d : devices_) {
    // A refusal is the expected answer. Acceptance is counted as an error and reported only if it
    // is the first error.
    if (server_.calls().StopIO(server_.driver(), d.client.device, kStrayClientID) != 0) continue;
    std::lock_guard lock(mutex_);
    // errors++ == 0 holds only for the first error, so firstError keeps the first message and
    // later ones are only counted.
    if (stats_.errors++ == 0)
      stats_.firstError = "device " + std::to_string(d.client.device) + " accepted a StopIO from client " +
                          std::to_string(kStrayClientID) + ", which never started its IO";
  }
  // Sample times start at the device's zero time stamp.
  for (auto& d : devices_) {
    Float64 sampleTime = 0;
    UInt64 hostTime = 0;
    UInt64 seed = 0;
    const OSStatus status =
        server_.calls().GetZeroTimeStamp(server_.driver(), d.client.device, kClientID, &sampleTime, &hostTime, &seed);
    if (status != 0) {
      halt();
      throw DriverError("GetZeroTimeStamp of device " + std::to_string(d.client.device), status);
    }
    // Each device's first cycle is at the sample time of its zero time stamp.
    d.nextSampleTime = sampleTime;
  }

  if (options_.freeRunning) {
    // running_ counts live IO threads, and waitFor waits for it to reach zero: one thread
    // free-running, one per device otherwise.
    running_ = 1;
    threads_.emplace_back([this] { runFreeRunning(); });
  } else {
    running_ = static_cast<unsigned>(devices_.size());
    for (auto& d : devices_) threads_.emplace_back([this, &d] { runFollowingClock(d); });
  }
}

void IOEngine::halt() {
  // Set before joining so each IO loop, which checks it every pass, ends.
  stopping_ = true;
  for (auto& t : threads_) t.join();
  threads_.clear();
  for (auto& d : devices_) {
    // Only started devices get StopIO. Refusals are recorded, not thrown, so every other device is
    // still stopped and removed.
    if (!d.started) continue;
    const OSStatus status = server_.calls().StopIO(server_.driver(), d.client.device, kClientID);
    if (status != 0) refuse("StopIO of device " + std::to_string(d.client.device), status);
    d.started = false;
  }
  const AudioServerPlugInClientInfo client = clientInfo();
  for (auto& d : devices_) {
    if (!d.added) continue;
    const OSStatus status = server_.calls().RemoveDeviceClient(server_.driver(), d.client.device, &client);
    if (status != 0) refuse("RemoveDeviceClient of device " + std::to_string(d.client.device), status);
    d.added = false;
    d.stoppedForChange = false;
    // Releases any hold left from a change, so the device is not skipped the next time IO runs.
    d.gate->suspended.store(false);
  }
}

void IOEngine::suspend(Device& d) {
  // With enter's order, either enter sees suspended or this loop sees inCycle set, so no cycle of
  // the device runs once suspend returns.
  d.gate->suspended.store(true);
  while (d.gate->inCycle.load()) std::this_thread::yield();
}

bool IOEngine::enter(Device& d) {
  // inCycle must be set before suspended is read; the other order would let a cycle start after
  // suspend had returned.
  d.gate->inCycle.store(true);
  if (!d.gate->suspended.load()) return true;
  d.gate->inCycle.store(false);
  return false;
}

void IOEngine::leave(Device& d) { d.gate->inCycle.store(false); }

void IOEngine::aroundChange(AudioObjectID device, bool before) {
  // Serializes with start and stop, so devices_ and the started flags do not change under it.
  std::lock_guard lock(lifecycle_);
  if (!active_) return;
  for (auto& d : devices_) {
    if (d.client.device != device) continue;
    if (before) {
      // Only running devices are stopped; stoppedForChange marks which to restart after the
      // change.
      if (!d.started) continue;
      suspend(d);
      const OSStatus status = server_.calls().StopIO(server_.driver(), device, kClientID);
      if (status != 0) refuse("StopIO of device " + std::to_string(device) + " for a configuration change", status);
      d.started = false;
      d.stoppedForChange = true;
      continue;
    }
    // The after-call restarts only devices that its before-call stopped.
    if (!d.stoppedForChange) continue;
    d.stoppedForChange = false;
    try {
      // Picks up the rate the change left and clears the measured ticks per frame.
      readRate(d);
      OSStatus status = server_.calls().StartIO(server_.driver(), device, kClientID);
      if (status != 0) throw DriverError("StartIO of device " + std::to_string(device), status);
      d.started = true;
      Float64 sampleTime = 0;
      UInt64 hostTime = 0;
      UInt64 seed = 0;
      status = server_.calls().GetZeroTimeStamp(server_.driver(), device, kClientID, &sampleTime, &hostTime, &seed);
      if (status != 0) throw DriverError("GetZeroTimeStamp of device " + std::to_string(device), status);
      d.nextSampleTime = sampleTime;
      // Setting nextZeroStamp to the new start makes the free-running thread read a fresh zero
      // time stamp on its next cycle.
      d.nextZeroStamp = sampleTime;
      // Released only here, after StartIO and GetZeroTimeStamp both succeeded.
      d.gate->suspended.store(false);
      std::lock_guard stats(mutex_);
      ++stats_.restarts;
    } catch (const std::exception& e) {
      // The device stays held; the others run on.
      std::lock_guard stats(mutex_);
      if (stats_.errors++ == 0)
        stats_.firstError = std::string("restarting IO after a configuration change: ") + e.what();
    }
  }
}

bool IOEngine::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // finishThread changes running_ and notifies under mutex_, so no notification is lost between
  // the check and the wait.
  return finished_.wait_for(lock, timeout, [this] { return running_.load() == 0; });
}

void IOEngine::wait() {
  std::unique_lock lock(mutex_);
  // Returns at once when running_ is already zero, as before any start.
  finished_.wait(lock, [this] { return running_.load() == 0; });
}

void IOEngine::stop() {
  // First the hook, which waits for a change in progress to be done.
  if (ownsHook_) server_.host().setChangeHook(nullptr);
  ownsHook_ = false;
  std::lock_guard lock(lifecycle_);
  // Threads are joined under lifecycle_, so a change cannot restart a device while it is being
  // stopped.
  halt();
  active_ = false;
}

IOStats IOEngine::stats() const {
  std::lock_guard lock(mutex_);
  IOStats s = stats_;
  // The cycle count lives in its own atomic, not in stats_, and is copied in here.
  s.cycles = cyclesDone_.load();
  return s;
}

void IOEngine::refuse(const std::string& what, OSStatus status) {
  std::lock_guard lock(mutex_);
  if (stats_.errors++ == 0) stats_.firstError = what + ": " + statusText(status);
}

void IOEngine::finishThread(double wall, double cpu, bool realtime) {
  std::lock_guard lock(mutex_);
  // Wall time is the longest thread's and CPU time the sum: threads of 1.0 s and 1.2 s give 1.2 s
  // wall. realtimePriority is whichever thread finished last.
  stats_.wallSeconds = std::max(stats_.wallSeconds, wall);
  stats_.cpuSeconds += cpu;
  stats_.realtimePriority = realtime;
  // The last thread to finish wakes wait and waitFor.
  if (--running_ == 0) finished_.notify_all();
}

// One IO cycle of one device. Runs on an IO thread: no allocation, no
// lock unless the driver refuses something.
void IOEngine::cycle(Device& d, Float64 current, UInt64 hostTime) {
  const auto& calls = server_.calls();
  const auto driver = server_.driver();
  const UInt32 frames = options_.bufferFrames;
  // With 512 frames and 64 safety frames the distance is 576: at current 10000, input is at 9424
  // and output at 10576.
  const Float64 distance = static_cast<Float64>(frames) + options_.safetyFrames;

  // The measured rate is used once two zero time stamps gave one; until then the nominal rate.
  const Float64 ticks = d.deviceTicksPerFrame > 0 ? d.deviceTicksPerFrame : d.ticksPerFrame;
  const auto at = [&](Float64 sampleTime) {
    AudioTimeStamp stamp{};
    stamp.mSampleTime = sampleTime;
    // The host time is projected from the current one: 576 frames ahead at 20833.3 ticks adds
    // about 12,000,000 ticks. A negative result is clamped to 0.
    const Float64 host = static_cast<Float64>(hostTime) + (sampleTime - current) * ticks;
    stamp.mHostTime = host > 0 ? static_cast<UInt64>(host) : 0;
    // Measured over nominal, so 1.0 while nothing is measured; 1.0 too when the nominal rate is
    // unknown.
    stamp.mRateScalar = d.ticksPerFrame > 0 ? ticks / d.ticksPerFrame : 1.0;
    stamp.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
    return stamp;
  };
  AudioServerPlugInIOCycleInfo info{};
  info.mIOCycleCounter = d.cycle + 1;  // the server counts cycles from 1
  info.mNominalIOBufferFrameSize = frames;
  info.mCurrentTime = at(current);
  info.mInputTime = at(current - distance);
  info.mOutputTime = at(current + distance);
  info.mMainHostTicksPerFrame = d.ticksPerFrame;
  info.mDeviceHostTicksPerFrame = ticks;

  // render fills the output before any operation. With only process, the output starts as silence.
  if (d.client.render)
    d.client.render(info.mOutputTime.mSampleTime, d.outputBuffer.data(), frames);
  else if (d.client.process)
    std::fill(d.outputBuffer.begin(), d.outputBuffer.end(), 0.0f);
  bool captured = false;
  // Without a process callback it starts as done, so the lambda does nothing.
  bool processed = !d.client.process;
  const auto process = [&] {
    if (processed) return;
    processed = true;
    if (!captured) std::fill(d.inputBuffer.begin(), d.inputBuffer.end(), 0.0f);
    d.client.process(info, d.inputBuffer.data(), d.outputBuffer.data(), frames);
  };
  for (UInt32 op : d.operations) {
    const bool input = isInputOperation(op);
    // Input operations come first in the cycle order, so process runs once, after all input and
    // before the first output-side operation.
    if (!input && op != kAudioServerPlugInIOOperationCycle) process();
    const AudioObjectID stream = input ? d.inputStream : d.outputStream;
    void* buffer = input ? d.inputBuffer.data() : d.outputBuffer.data();
    // DoIOOperation runs only after a successful Begin, and End is always called; End's status
    // counts only when the earlier ones succeeded.
    OSStatus status = calls.BeginIOOperation(driver, d.client.device, kClientID, op, frames, &info);
    if (status == 0)
      status = calls.DoIOOperation(driver, d.client.device, stream, kClientID, op, frames, &info, buffer, nullptr);
    const OSStatus end = calls.EndIOOperation(driver, d.client.device, kClientID, op, frames, &info);
    if (status == 0) status = end;
    if (status != 0)
      refuse(fourccText(op) + " on device " + std::to_string(d.client.device) + " at sample time " +
                 std::to_string(static_cast<long long>(current)),
             status);
    // Only a successful ReadInput makes the input buffer real data.
    if (op == kAudioServerPlugInIOOperationReadInput) captured = status == 0;
  }
  // Runs process when the driver declared no output-side operation.
  process();
  if (d.client.capture) {
    // An input the driver does not read, or refused to read, is silence.
    if (!captured) std::fill(d.inputBuffer.begin(), d.inputBuffer.end(), 0.0f);
    d.client.capture(info.mInputTime.mSampleTime, d.inputBuffer.data(), frames);
  }
  ++d.cycle;
}

// Free-running, sample times do not follow the host clock, so the zero time
// stamp is read once per period of the device's time line (at the first
// cycle and whenever a period boundary is passed) rather than every cycle;
// it places the cycles' host times.
void IOEngine::runFreeRunning() {
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = threadCPUSeconds();
  const auto& calls = server_.calls();
  // Making the first cycle reach nextZeroStamp forces a zero time stamp read before any cycle.
  for (auto& d : devices_) d.nextZeroStamp = d.nextSampleTime;
  while (!stopping_.load(std::memory_order_relaxed) &&
         (options_.cycles == 0 || cyclesDone_.load(std::memory_order_relaxed) < options_.cycles)) {
    for (auto& d : devices_) {
      // A held device is skipped without advancing its sample time.
      if (!enter(d)) continue;
      if (d.nextSampleTime >= d.nextZeroStamp) {
        UInt64 seed = 0;
        Float64 zeroSample = 0;
        UInt64 zeroHost = 0;
        const OSStatus status =
            calls.GetZeroTimeStamp(server_.driver(), d.client.device, kClientID, &zeroSample, &zeroHost, &seed);
        if (status != 0)
          refuse("GetZeroTimeStamp of device " + std::to_string(d.client.device), status);
        else
          observeZeroStamp(d, zeroSample, zeroHost);
        // A period of 0 reads the stamp every cycle; with a period of 16384 and 512-frame buffers,
        // every 32 cycles.
        d.nextZeroStamp = d.nextSampleTime + std::max<Float64>(d.zeroStampPeriod, 1);
      }
      // Host time from the latest zero time stamp at the nominal rate; before any stamp succeeded,
      // zeroHost is 0.
      const Float64 host = static_cast<Float64>(d.zeroHost) + (d.nextSampleTime - d.zeroSample) * d.ticksPerFrame;
      cycle(d, d.nextSampleTime, host > 0 ? static_cast<UInt64>(host) : 0);
      d.nextSampleTime += options_.bufferFrames;
      leave(d);
    }
    // This thread is the count's only writer.
    cyclesDone_.store(cyclesDone_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart;
  // The free-running thread never raises its priority, so it reports false.
  finishThread(wall.count(), threadCPUSeconds() - cpuStart, false);
}

void IOEngine::runFollowingClock(Device& d) {
  const bool realtime = raisePriority();
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = threadCPUSeconds();
  const auto& calls = server_.calls();
  // Only the first device's thread advances cyclesDone_, so it counts cycles per device.
  const bool counts = &d == &devices_.front();
  const Float64 frames = options_.bufferFrames;
  // Each thread stops after the requested cycles of its own device.
  while (!stopping_.load(std::memory_order_relaxed) && (options_.cycles == 0 || d.cycle < options_.cycles)) {
    if (!enter(d)) {  // held around a configuration change
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
      continue;
    }
    Float64 zeroSample = 0;
    UInt64 zeroHost = 0;
    UInt64 seed = 0;
    OSStatus status =
        calls.GetZeroTimeStamp(server_.driver(), d.client.device, kClientID, &zeroSample, &zeroHost, &seed);
    if (status != 0) {
      refuse("GetZeroTimeStamp of device " + std::to_string(d.client.device), status);
      leave(d);
      // A refused zero time stamp ends this device's thread; the others run on.
      break;
    }
    // Only a changed stamp is observed, so each measurement spans two distinct stamps.
    if (zeroSample != d.zeroSample || zeroHost != d.zeroHost) observeZeroStamp(d, zeroSample, zeroHost);
    // The cycle is due when the host clock reaches its current sample time
    // on the time line the zero time stamp gives.
    const auto hostFor = [&](Float64 sampleTime) {
      return static_cast<UInt64>(static_cast<Float64>(zeroHost) + (sampleTime - zeroSample) * d.ticksPerFrame);
    };
    const UInt64 due = hostFor(d.nextSampleTime);
    UInt64 now = mach_absolute_time();
    while (now < due && !stopping_.load(std::memory_order_relaxed)) {
      mach_timebase_info_data_t timebase;
      mach_timebase_info(&timebase);
      // Ticks to nanoseconds by numer/denom. Sleeps of at most 2 ms let a stop be noticed within
      // about that time.
      const double ns = static_cast<double>(due - now) * timebase.numer / timebase.denom;
      const timespec pause{0, static_cast<long>(std::min(ns, 2e6))};
      nanosleep(&pause, nullptr);
      now = mach_absolute_time();
    }
    if (stopping_.load(std::memory_order_relaxed)) {
      leave(d);
      break;
    }
    // Woken more than a buffer late: those cycles are lost, as they would
    // be on a real overloaded server; continue at the present.
    if (now > hostFor(d.nextSampleTime + 2 * frames)) {
      // Whole buffers behind: being 3 × 512 frames of ticks late skips 3 cycles and moves the
      // sample time 1536 frames on.
      const Float64 behind = (static_cast<Float64>(now - due) / d.ticksPerFrame) / frames;
      const auto skip = static_cast<UInt64>(std::floor(behind));
      d.nextSampleTime += static_cast<Float64>(skip) * frames;
      std::lock_guard lock(mutex_);
      stats_.skippedCycles += skip;
    }
    // The cycle is given its due host time, not the time the thread woke.
    cycle(d, d.nextSampleTime, hostFor(d.nextSampleTime));
    d.nextSampleTime += frames;
    leave(d);
    if (counts) cyclesDone_.fetch_add(1, std::memory_order_relaxed);
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart;
  // Reports whether this thread got real-time priority.
  finishThread(wall.count(), threadCPUSeconds() - cpuStart, realtime);
}

}  // namespace veyra::halhost
