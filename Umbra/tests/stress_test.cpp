// Both driver builds loaded at once and driven by every kind of server
// thread together, on the running host clock:
//
// - an IO thread per device, serving the clients started on it: a known
//   signal goes out through the output and is checked on the way back in;
// - readers of every property of every object, with exact and short buffers;
// - a writer that moves every setting;
// - clients that start and stop, and a stray stop from one that never started;
// - a server thread per device that performs the configuration changes the
//   driver asks for as the real server does: each after a delay of its own,
//   so that the two devices' changes come apart in time, it stops only the
//   device a request names, performs the change and starts that device
//   again.
//
// Checked throughout: no IO call takes a lock; within each IO session of a
// device (from a start of its first client, or its restart by the server,
// to its stop) its zero time stamps move forwards and pace at the rate the
// device reported when the session started (within the adjustable clock's
// 1 %); both devices' stamps lie on one time line while both run at one
// rate; every block read back is the signal, exact or scaled by one gain,
// or silence. Checked once everything has settled: the settings are as last
// written, and no device runs at a rate the server never restarted it at.
//
// It runs for VEYRA_STRESS_SECONDS seconds (2 by default, as in CI).

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>
#include <mach/mach_time.h>
#include <standin/control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "arithmetic.hpp"
#include "catalogue.hpp"
#include "driver.hpp"
#include "realtime_guard.hpp"

namespace veyra::umbra_test {
namespace {

constexpr UInt32 kFrames = 512;
constexpr UInt32 kRing = 65536;
constexpr UInt32 kPeriod = 16384;
constexpr AudioObjectID kDevices[] = {kDevice, kDevice2};
constexpr Float64 kRates[] = {44100.0, 48000.0, 96000.0};
constexpr Float32 kScalars[] = {1.0f, 0.5f, 0.25f, 0.0f, 0.75f};

// VEYRA_STRESS_SECONDS, 2 when it is unset; -1 for anything but a number of
// seconds above 0, which the test refuses rather than run its default.
double stressSeconds() {
  const char* text = std::getenv("VEYRA_STRESS_SECONDS");
  if (text == nullptr) return 2.0;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(seconds) && seconds > 0 ? seconds : -1.0;
}

// The signal both devices play: a value per ring frame, never zero, the
// same a ring length later, so that any frame still in the ring from an
// earlier lap reads as the same value.
Float32 signal(UInt64 frame, UInt32 channel) {
  const auto v = static_cast<Float32>(frame % kRing + 1) / 131072.0f;
  return channel == 0 ? v : -v;
}

// The gains the writer's scalars give, as the driver computes them.
std::vector<Float32> possibleGains() {
  std::vector<Float32> gains{1.0f};
  for (Float32 s : kScalars) gains.push_back(veyra::umbra::gainFromScalar(s));
  return gains;
}

// Failures found on the threads, kept with the first few descriptions.
class Findings {
 public:
  void add(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (++count_ <= 5) first_.push_back(what);
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& f : first_) out += "\n  " + f;
    return out;
  }

 private:
  mutable std::mutex mutex_;
  size_t count_ = 0;
  std::vector<std::string> first_;
};

// One loaded build with the server's threads around it.
class Bench {
 public:
  Bench(const Build& build, Findings& findings) : d(build), findings_(findings), gains_(possibleGains()) {}

  Driver d;

  void start() {
    d.host.onConfigurationChangeRequestWithInfo([this](AudioObjectID device, UInt64 action, void* info) {
      {
        std::lock_guard lock(serverMutex_);
        requests_.push_back({device, action, info, std::chrono::steady_clock::now()});
      }
      serverWake_.notify_all();
    });
    for (AudioObjectID device : kDevices) {
      Device& dev = devices_[index(device)];
      dev.id = device;
      std::unique_lock gate(dev.gate);
      startClient(dev, kBaseClient);
    }
    for (AudioObjectID device : kDevices) threads_.emplace_back([this, device] { serve(devices_[index(device)]); });
    for (AudioObjectID device : kDevices) threads_.emplace_back([this, device] { runIO(devices_[index(device)]); });
    threads_.emplace_back([this] { readProperties(); });
    threads_.emplace_back([this] { writeSettings(); });
    threads_.emplace_back([this] { churnClients(); });
  }

  // Stops the threads that make work, lets the server perform what is still
  // asked, then stops the rest.
  void stop() {
    stopping_ = true;
    for (size_t i = 2; i < threads_.size(); ++i) threads_[i].join();  // IO, readers, writer, churn
    for (;;) {
      standin_dispatch_wait_idle();
      std::unique_lock lock(serverMutex_);
      serverIdle_.wait(lock, [this] { return requests_.empty() && performing_ == 0; });
      lock.unlock();
      standin_dispatch_wait_idle();
      std::lock_guard again(serverMutex_);
      if (requests_.empty() && performing_ == 0) break;
    }
    {
      std::lock_guard lock(serverMutex_);
      serverDone_ = true;
    }
    serverWake_.notify_all();
    threads_[0].join();
    threads_[1].join();
    d.host.onConfigurationChangeRequestWithInfo(nullptr);
  }

  // The settled state: as last written, and each running device restarted
  // at the rate it now runs at.
  void expectSettled() {
    SCOPED_TRACE(d.build.name);
    for (AudioObjectID device : kDevices) EXPECT_EQ(rate(device), lastRate_) << device;
    EXPECT_EQ(d.value<Float32>(kInputVolume, kAudioLevelControlPropertyScalarValue), lastScalarRead_);
    EXPECT_EQ(d.value<UInt32>(kOutputMute, kAudioBooleanControlPropertyValue), lastMute_);
    EXPECT_EQ(d.value<UInt32>(kClockSource, kAudioSelectorControlPropertyCurrentItem), lastClockSource_);
    UInt32 size = 0;
    EXPECT_EQ(d.size(kDevice, kAudioObjectPropertyControlList, &size), 0);
    EXPECT_EQ(size, lastClockSource_ ? 24u : 20u) << "the pitch control listed as the clock source asks";
    EXPECT_EQ(d.value<UInt32>(kBox, kAudioBoxPropertyAcquired), lastAcquired_);
    for (Device& dev : devices_) {
      std::unique_lock gate(dev.gate);
      SCOPED_TRACE(dev.id);
      EXPECT_EQ(dev.toldRate, lastRate_) << "running at a rate it was never restarted at";
      EXPECT_GT(dev.cycles, 0u);
      for (UInt32 client : dev.clients) EXPECT_EQ(d.calls().StopIO(d.ref(), dev.id, client), 0);
      dev.clients.clear();
    }
    // Both devices' stamps lie on one time line while both run at one rate:
    // a stamp's count gives one host time, whichever device asked.
    std::map<Float64, UInt64> line;
    size_t forks = 0;
    for (Device& dev : devices_)
      for (const auto& [sampleTime, hostTime] : dev.sharedStamps) {
        const auto [it, fresh] = line.emplace(sampleTime, hostTime);
        if (!fresh && it->second != hostTime) ++forks;
      }
    EXPECT_EQ(forks, 0u);
  }

  UInt64 cycles() const { return devices_[0].cycles + devices_[1].cycles; }
  UInt64 performed() const { return performed_; }
  UInt64 reads() const { return reads_; }

 private:
  static constexpr UInt32 kBaseClient = 1;

  struct Device {
    AudioObjectID id = 0;
    // IO cycles and client starts hold it shared; the server holds it
    // alone while it stops, changes and restarts the device.
    std::shared_mutex gate;
    std::multiset<UInt32> clients;  // started, under the gate
    Float64 toldRate = 0;           // the rate the device was last (re)started at, under the gate
    UInt64 session = 0;             // IO sessions begun: starts from no client and restarts, under the gate
    UInt64 cycles = 0;              // the IO thread's alone
    // Stamps taken while the other device ran at the same rate; the IO
    // thread's alone.
    std::vector<std::pair<Float64, UInt64>> sharedStamps;
  };
  struct Request {
    AudioObjectID device;
    UInt64 action;
    void* info;
    std::chrono::steady_clock::time_point asked;
  };

  static size_t index(AudioObjectID device) { return device == kDevice ? 0 : 1; }

  Float64 rate(AudioObjectID device) const { return d.value<Float64>(device, kAudioDevicePropertyNominalSampleRate); }

  // Under the device's gate held alone (or before any thread runs).
  void startClient(Device& dev, UInt32 client) {
    const OSStatus status = d.calls().StartIO(d.ref(), dev.id, client);
    if (status != 0) return findings_.add("StartIO refused: " + std::to_string(status));
    if (dev.clients.empty()) {
      dev.toldRate = rate(dev.id);
      ++dev.session;
    }
    dev.clients.insert(client);
  }

  // The server's thread for one device: performs each request that names
  // that device, on it only, a while after it was asked for (0 to 30 ms,
  // drawn per device), so that the other device's change of the same write
  // may come well before or after.
  void serve(Device& dev) {
    std::minstd_rand random(static_cast<unsigned>(dev.id) * 7919u);
    std::unique_lock lock(serverMutex_);
    for (;;) {
      const auto mine = [&] {
        return std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.device == dev.id; });
      };
      serverWake_.wait(lock, [&] { return serverDone_ || mine() != requests_.end(); });
      auto it = mine();
      if (it == requests_.end()) return;
      const Request r = *it;
      requests_.erase(it);
      ++performing_;
      lock.unlock();
      std::this_thread::sleep_until(r.asked + std::chrono::milliseconds(random() % 31));
      {
        // One device restarts at a time: the other's IO runs on meanwhile,
        // so the time line never starts again from a standstill.
        std::lock_guard oneAtATime(restartMutex_);
        std::unique_lock gate(dev.gate);
        for (UInt32 client : dev.clients)
          if (d.calls().StopIO(d.ref(), dev.id, client) != 0) findings_.add("the server's StopIO was refused");
        const OSStatus status = d.calls().PerformDeviceConfigurationChange(d.ref(), r.device, r.action, r.info);
        if (status != 0) findings_.add("a change the driver asked for failed: " + std::to_string(status));
        for (UInt32 client : dev.clients)
          if (d.calls().StartIO(d.ref(), dev.id, client) != 0) findings_.add("the server's StartIO was refused");
        if (!dev.clients.empty()) {
          dev.toldRate = rate(dev.id);
          ++dev.session;
        }
      }
      ++performed_;
      lock.lock();
      --performing_;
      serverIdle_.notify_all();
    }
  }

  // One device's IO thread, following the host clock through the device's
  // zero time stamps.
  void runIO(Device& dev) {
    const auto& c = d.calls();
    std::vector<Float32> out(kFrames * 2), in(kFrames * 2);
    Device& other = devices_[1 - index(dev.id)];
    Float64 next = -1;  // sample time of the next cycle
    UInt64 session = 0;
    Float64 lastStamp = -1;
    UInt64 lastHost = 0;
    while (!stopping_) {
      std::shared_lock gate(dev.gate);
      if (dev.clients.empty()) {
        gate.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (dev.session != session) {  // a new session: its own stamps from here on
        session = dev.session;
        lastStamp = -1;
        lastHost = 0;
      }
      mach_timebase_info_data_t timebase;
      mach_timebase_info(&timebase);
      const Float64 ticksPerFrame = veyra::umbra::hostTicksPerFrame(timebase, dev.toldRate);
      // Whether the other device runs at this one's rate, held so while the
      // stamp is taken. Never waited for, so that the two IO threads cannot
      // hold each other up.
      std::shared_lock otherGate(other.gate, std::try_to_lock);
      const bool sameRate = otherGate.owns_lock() && !other.clients.empty() && other.toldRate == dev.toldRate;
      Float64 stampTime = 0;
      UInt64 stampHost = 0, seed = 0;
      OSStatus status;
      {
        RealTimeSection realTime;
        status = c.GetZeroTimeStamp(d.ref(), dev.id, 0, &stampTime, &stampHost, &seed);
      }
      if (otherGate.owns_lock()) otherGate.unlock();
      if (status != 0) findings_.add("GetZeroTimeStamp failed");
      if (stampTime < lastStamp || stampHost < lastHost) findings_.add("a zero time stamp went backwards");
      checkPace(dev, lastStamp, lastHost, stampTime, stampHost, ticksPerFrame);
      if (sameRate && stampTime != lastStamp) dev.sharedStamps.emplace_back(stampTime, stampHost);
      lastStamp = stampTime;
      lastHost = stampHost;
      const Float64 now =
          stampTime + static_cast<Float64>(static_cast<int64_t>(mach_absolute_time() - stampHost)) / ticksPerFrame;
      if (next < 0 || std::fabs(now - next) > 8 * kFrames) next = std::floor(now / kFrames) * kFrames;
      if (now < next) {
        gate.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      cycle(dev, next, out, in);
      next += kFrames;
      ++dev.cycles;
    }
  }

  // A period counted within one session lasts the session's ticks per
  // frame, or up to 1 % more or less on the adjustable clock. The rates the
  // writer moves between lie 8 % or more apart.
  void checkPace(const Device& dev, Float64 lastStamp, UInt64 lastHost, Float64 stamp, UInt64 host,
                 Float64 ticksPerFrame) {
    if (lastStamp < 0 || stamp != lastStamp + kPeriod) return;
    const Float64 ticks = static_cast<Float64>(host - lastHost) / kPeriod;
    // Host times are whole ticks: a period may come out a tick short or long.
    const Float64 tick = 2.0 / kPeriod;
    if (ticks >= 0.99 * ticksPerFrame - tick && ticks <= 1.01 * ticksPerFrame + tick) return;
    findings_.add("device " + std::to_string(dev.id) + " in a session started at " + std::to_string(dev.toldRate) +
                  " Hz: a period of stamps paced at " + std::to_string(ticks) + " ticks per frame, not " +
                  std::to_string(ticksPerFrame));
  }

  void cycle(Device& dev, Float64 time, std::vector<Float32>& out, std::vector<Float32>& in) {
    const auto& c = d.calls();
    const Float64 outputTime = time + kFrames;
    const Float64 inputTime = time - 2 * kFrames;
    for (UInt32 f = 0; f < kFrames; ++f)
      for (UInt32 ch = 0; ch < 2; ++ch) out[2 * f + ch] = signal(static_cast<UInt64>(outputTime) + f, ch);
    AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = dev.cycles + 1;
    info.mNominalIOBufferFrameSize = kFrames;
    info.mCurrentTime.mSampleTime = time;
    info.mInputTime.mSampleTime = inputTime;
    info.mOutputTime.mSampleTime = outputTime;
    OSStatus status[4];
    {
      RealTimeSection realTime;
      status[0] = c.BeginIOOperation(d.ref(), dev.id, 0, kAudioServerPlugInIOOperationCycle, kFrames, &info);
      status[1] = c.DoIOOperation(d.ref(), dev.id, kInputStream, 0, kAudioServerPlugInIOOperationReadInput, kFrames,
                                  &info, in.data(), nullptr);
      status[2] = c.DoIOOperation(d.ref(), dev.id, kOutputStream, 0, kAudioServerPlugInIOOperationWriteMix, kFrames,
                                  &info, out.data(), nullptr);
      status[3] = c.EndIOOperation(d.ref(), dev.id, 0, kAudioServerPlugInIOOperationCycle, kFrames, &info);
    }
    for (OSStatus s : status)
      if (s != 0) findings_.add("an IO operation failed: " + std::to_string(s));
    checkBlock(in, static_cast<UInt64>(std::max(inputTime, 0.0)), dev.id);
  }

  // Silence, or the signal scaled by one of the writer's gains.
  void checkBlock(const std::vector<Float32>& block, UInt64 firstFrame, AudioObjectID device) {
    const Float32* gain = nullptr;
    for (UInt32 i = 0; i < block.size(); ++i) {
      if (block[i] == 0.0f) continue;
      const Float32 want = signal(firstFrame + i / 2, i % 2);
      if (gain == nullptr) {
        for (const Float32& g : gains_)
          if (want * g == block[i]) gain = &g;
        if (gain == nullptr) {
          findings_.add("device " + std::to_string(device) + " read " + std::to_string(block[i]) + " at frame " +
                        std::to_string(firstFrame + i / 2) + ", not the signal at any gain");
          return;
        }
      }
      if (want * *gain != block[i]) {
        findings_.add("device " + std::to_string(device) + ": a block mixes gains or frames");
        return;
      }
    }
  }

  void readProperties() {
    while (!stopping_) {
      for (AudioObjectID object = 1; object <= 12 && !stopping_; ++object) {
        for (const CatalogueEntry& e : catalogueOf(object)) {
          const Qualifier q(d.build, e.selector);
          UInt32 size = 0;
          if (d.size(object, e.selector, &size, kGlobal, q.data(), q.size()) != 0) {
            findings_.add("size of " + fourccText(e.selector) + " refused");
            continue;
          }
          for (UInt32 room : {size, size > 0 ? size - 1 : 0u}) {
            const Answer a = d.get(object, e.selector, room, kGlobal, q.data(), q.size());
            if (a.status == 0) {
              if (a.size > room) findings_.add(fourccText(e.selector) + " delivered more than its room");
              if (a.size >= sizeof(CFTypeRef)) releaseAnswer(e, a);
            } else if (a.status != kAudioHardwareBadPropertySizeError ||
                       (room >= size && e.selector != kAudioBoxPropertyDeviceList)) {
              // Only a short buffer is refused for its size, and the box's
              // device list, which may have grown since its size was asked.
              findings_.add(fourccText(e.selector) + " of object " + std::to_string(object) + " answered " +
                            std::to_string(a.status) + " with room " + std::to_string(room));
            }
            ++reads_;
          }
        }
      }
    }
  }

  // Every setting, in turn; the last value of each is remembered.
  void writeSettings() {
    CFStringRef names[] = {CFSTR("Stress A"), CFSTR("Stress B")};
    for (UInt64 i = 0; !stopping_; ++i) {
      const auto expectOK = [&](OSStatus s, const char* what) {
        if (s != 0) findings_.add(std::string("writing ") + what + " answered " + std::to_string(s));
      };
      const Float32 scalar = kScalars[i % std::size(kScalars)];
      expectOK(d.setValue(i % 2 ? kInputVolume : kOutputVolume, kAudioLevelControlPropertyScalarValue, scalar),
               "volume");
      lastScalarRead_ = d.value<Float32>(kOutputVolume, kAudioLevelControlPropertyScalarValue);
      lastMute_ = i % 7 == 0 ? 1 : 0;
      expectOK(d.setValue<UInt32>(i % 2 ? kInputMute : kOutputMute, kAudioBooleanControlPropertyValue, lastMute_),
               "mute");
      expectOK(
          d.setValue<Float32>(kPitchAdjust, kAudioStereoPanControlPropertyValue, static_cast<Float32>(i % 5) / 4.0f),
          "pitch");
      lastClockSource_ = (i / 3) % 2;
      expectOK(d.setValue<UInt32>(kClockSource, kAudioSelectorControlPropertyCurrentItem, lastClockSource_),
               "clock source");
      expectOK(d.setValue<UInt32>(i % 2 ? kInputStream : kOutputStream, kAudioStreamPropertyIsActive, 1), "activity");
      expectOK(d.setValue(kBox, kAudioObjectPropertyName, names[i % 2]), "box name");
      if (i % 5 == 0) {
        lastAcquired_ = (i / 5) % 2 ? 0 : 1;
        expectOK(d.setValue<UInt32>(kBox, kAudioBoxPropertyAcquired, lastAcquired_), "acquired");
      }
      if (i % 4 == 0) {
        lastRate_ = kRates[(i / 4) % std::size(kRates)];
        if (i % 8 == 0)
          expectOK(d.setValue(i % 16 ? kDevice : kDevice2, kAudioDevicePropertyNominalSampleRate, lastRate_), "rate");
        else
          expectOK(d.setValue(kInputStream, kAudioStreamPropertyVirtualFormat, streamFormat(lastRate_)), "format");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Extra clients come and go on both devices; a client that never started
  // tries to stop.
  void churnClients() {
    for (UInt32 i = 0; !stopping_; ++i) {
      Device& dev = devices_[i % 2];
      const UInt32 client = 100 + i % 3;
      {
        std::shared_lock gate(dev.gate);
        if (d.calls().StopIO(d.ref(), dev.id, 999) != kAudioHardwareIllegalOperationError)
          findings_.add("a stray StopIO was not refused");
      }
      {
        // Starting and stopping changes the client list the server walks.
        std::unique_lock gate(dev.gate);
        if (dev.clients.count(client) != 0) {
          if (d.calls().StopIO(d.ref(), dev.id, client) != 0) findings_.add("a client's StopIO was refused");
          dev.clients.erase(dev.clients.find(client));
        } else {
          startClient(dev, client);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }

  Findings& findings_;
  const std::vector<Float32> gains_;
  Device devices_[2];
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;

  std::mutex serverMutex_;
  std::mutex restartMutex_;
  std::condition_variable serverWake_, serverIdle_;
  std::deque<Request> requests_;
  int performing_ = 0;
  bool serverDone_ = false;
  std::atomic<UInt64> performed_{0};
  std::atomic<UInt64> reads_{0};

  // The writer's, read after it has stopped.
  Float64 lastRate_ = 48000.0;
  Float32 lastScalarRead_ = 1.0f;
  UInt32 lastMute_ = 0;
  UInt32 lastClockSource_ = 0;
  UInt32 lastAcquired_ = 1;
};

TEST(Stress, BothBuildsUnderEveryServerThreadAtOnce) {
  const double seconds = stressSeconds();
  ASSERT_GT(seconds, 0.0) << "VEYRA_STRESS_SECONDS wants a number of seconds above 0, not \""
                          << std::getenv("VEYRA_STRESS_SECONDS") << "\"";
  Findings findings;
  std::vector<std::unique_ptr<Bench>> benches;
  for (const Build* build : kBuilds) benches.push_back(std::make_unique<Bench>(*build, findings));
  standin_clock_thaw();
  const long locksBefore = realTimeLocks();
  for (auto& b : benches) b->start();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (auto& b : benches) b->stop();

  EXPECT_EQ(realTimeLocks(), locksBefore) << "an IO call took a lock";
  EXPECT_EQ(findings.count(), 0u) << findings.text();
  for (auto& b : benches) {
    b->expectSettled();
    std::printf("%s: %llu IO cycles, %llu changes performed, %llu property reads\n", b->d.build.name,
                static_cast<unsigned long long>(b->cycles()), static_cast<unsigned long long>(b->performed()),
                static_cast<unsigned long long>(b->reads()));
  }
  standin_clock_freeze(kStartTicks);
}

}  // namespace
}  // namespace veyra::umbra_test
