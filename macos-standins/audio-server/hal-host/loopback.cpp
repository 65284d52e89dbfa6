#include "loopback.hpp"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "server.hpp"

namespace veyra::halhost {
namespace {

using SndFile = std::unique_ptr<SNDFILE, decltype(&sf_close)>;

constexpr size_t kNone = static_cast<size_t>(-1);

AudioObjectID deviceByHidden(const Server& server, bool hidden) {
  const auto devices = server.devices();
  if (devices.empty())
    throw std::runtime_error(server.info().path + ": the plug-in lists no device (is its box acquired?)");
  for (AudioObjectID d : devices)
    if ((server.u32(d, kAudioDevicePropertyIsHidden) != 0) == hidden) return d;
  throw std::runtime_error(server.info().path + ": the plug-in lists no " + (hidden ? "hidden" : "visible") +
                           " device");
}

// The device's control of a class in a scope, or 0.
AudioObjectID control(const Server& server, AudioObjectID device, UInt32 scope, UInt32 classID) {
  for (AudioObjectID c : server.objects(device, kAudioObjectPropertyControlList, scope))
    if (server.u32(c, kAudioObjectPropertyClass) == classID) return c;
  return 0;
}

// Waiting for the other side of the queue: spin briefly (the other thread
// is usually a block away), then give the processor up.
class BackOff {
 public:
  void pause() {
    if (++spins_ < 4096) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    } else {
      std::this_thread::yield();
    }
  }
  void reset() { spins_ = 0; }

 private:
  unsigned spins_ = 0;
};

// Recorded blocks on their way from the IO thread to the thread that keeps
// or writes them: one producer, one consumer, fixed slots, no lock and no
// allocation.
class BlockQueue {
 public:
  BlockQueue(size_t slots, size_t samplesPerBlock)
      : slots_(slots), size_(samplesPerBlock), memory_(slots * samplesPerBlock) {}

  // Each side looks at the other side's index only when its own copy of it
  // says the queue is full (or empty), so the two threads rarely touch the
  // same cache line.
  bool push(const Float32* block) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - headSeen_ == slots_) {
      headSeen_ = head_.load(std::memory_order_acquire);
      if (tail - headSeen_ == slots_) return false;
    }
    std::memcpy(&memory_[(tail % slots_) * size_], block, size_ * sizeof(Float32));
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  const Float32* front() {
    const size_t head = head_.load(std::memory_order_relaxed);
    if (head == tailSeen_) {
      tailSeen_ = tail_.load(std::memory_order_acquire);
      if (head == tailSeen_) return nullptr;
    }
    return &memory_[(head % slots_) * size_];
  }
  void pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

 private:
  const size_t slots_;
  const size_t size_;
  std::vector<Float32> memory_;
  alignas(64) std::atomic<size_t> head_{0};  // the consumer's
  size_t tailSeen_ = 0;
  alignas(64) std::atomic<size_t> tail_{0};  // the producer's
  size_t headSeen_ = 0;
};

// The null test, a block at a time, as the recording arrives. Until the first sound arrives the
// recording is silence and nothing is owed; from then on frame j of the
// recording is compared with frame j - delay of the signal, scaled by the
// expected gain in float as the driver scales. Blocks that match exactly
// are recognised by comparing their bytes, which keeps the analysis of a
// clean run cheap.
class Analyser {
 public:
  Analyser(const Signal& signal, double gain) : sig_(signal), gain_(static_cast<Float32>(gain)) {
    for (size_t i = 0; i < sig_.samples.size(); ++i)
      if (sig_.samples[i] != 0.0f) {
        first_ = i / sig_.channels;
        break;
      }
    if (first_ >= sig_.length) first_ = kNone;
    // The signal's energy up to each frame, so that a block that matches
    // exactly adds its share to the gain estimate without a pass over it.
    energy_.resize(sig_.period() + 1);
    for (size_t f = 0; f < sig_.period(); ++f) {
      double e = 0;
      for (UInt32 c = 0; c < sig_.channels; ++c)
        e += double(sig_.samples[f * sig_.channels + c]) * sig_.samples[f * sig_.channels + c];
      energy_[f + 1] = energy_[f] + e;
    }
  }

  void add(const Float32* x, size_t frames) {
    const UInt32 ch = sig_.channels;
    size_t k = 0;
    if (!aligned_) {
      while (k < frames && std::all_of(x + k * ch, x + (k + 1) * ch, [](Float32 v) { return v == 0.0f; })) ++k;
      if (k < frames) {
        aligned_ = true;
        heard_ = true;
        if (first_ != kNone) delay_ = static_cast<long>(seen_ + k) - static_cast<long>(first_);
      }
    }
    if (aligned_ && k < frames) compare(x + k * ch, seen_ + k, frames - k);
    seen_ += frames;
  }

  void finish(LoopbackReport& r) const {
    r.silent = !heard_;
    r.delayFrames.reset();
    if (heard_ && first_ != kNone) r.delayFrames = delay_;
    r.measuredGain = power_ > 0 ? cross_ / power_ : 0.0;
    r.residualPeak = peak_;
    r.residualRms = seen_ ? std::sqrt(sum2_ / static_cast<double>(seen_ * sig_.channels)) : 0.0;
    r.dropouts = dropouts_;
    r.dropoutFrames = dropoutFrames_;
    r.framesRecorded = seen_;
    r.bitExact = r.delayFrames.has_value() && r.expectedGain == 1.0 && peak_ == 0.0;
  }

 private:
  // Recorded frames [at, at + n) against the signal at at - delay.
  void compare(const Float32* x, size_t at, size_t n) {
    const UInt32 ch = sig_.channels;
    while (n > 0) {
      const long i = static_cast<long>(at) - delay_;
      size_t run;
      const Float32* expected = nullptr;  // null: silence is due
      if (i < 0) {
        run = std::min<size_t>(n, static_cast<size_t>(-i));
      } else if (first_ == kNone || static_cast<size_t>(i) >= sig_.length) {
        run = n;
      } else {
        const size_t inPeriod = static_cast<size_t>(i) % sig_.period();
        run = std::min({n, sig_.period() - inPeriod, sig_.length - static_cast<size_t>(i)});
        expected = &sig_.samples[inPeriod * ch];
      }
      segment(x, expected, run, expected ? static_cast<size_t>(i) % sig_.period() : 0);
      x += run * ch;
      at += run;
      n -= run;
    }
  }

  // n recorded frames x against the signal's frames p, which start at
  // frame `from` of its period (null p: silence).
  void segment(const Float32* x, const Float32* p, size_t n, size_t from) {
    const UInt32 ch = sig_.channels;
    const size_t samples = n * ch;
    const bool exact = p ? gain_ == 1.0f && std::memcmp(x, p, samples * sizeof(Float32)) == 0
                         : std::all_of(x, x + samples, [](Float32 v) { return v == 0.0f; });
    if (exact) {
      if (p) {
        const double e = energy_[from + n] - energy_[from];
        cross_ += e;  // gain 1: what came back is what was played
        power_ += e;
      }
      silentRun_ = 0;
      return;
    }
    for (size_t f = 0; f < n; ++f) {
      bool recordedSilent = true;
      bool due = false;
      for (UInt32 c = 0; c < ch; ++c) {
        const Float32 played = p ? p[f * ch + c] : 0.0f;
        const Float32 want = gain_ * played;
        const double e = static_cast<double>(x[f * ch + c]) - static_cast<double>(want);
        cross_ += static_cast<double>(x[f * ch + c]) * played;
        power_ += static_cast<double>(played) * played;
        sum2_ += e * e;
        peak_ = std::max(peak_, std::fabs(e));
        recordedSilent = recordedSilent && x[f * ch + c] == 0.0f;
        due = due || want != 0.0f;
      }
      if (recordedSilent && due) {
        ++dropoutFrames_;
        if (silentRun_++ == 0) ++dropouts_;
      } else {
        silentRun_ = 0;
      }
    }
  }

  const Signal& sig_;
  const Float32 gain_;
  size_t first_ = kNone;  // first frame of the signal with sound
  size_t seen_ = 0;
  bool aligned_ = false;
  bool heard_ = false;
  long delay_ = 0;
  double cross_ = 0, power_ = 0, sum2_ = 0, peak_ = 0;
  std::vector<double> energy_;
  size_t dropouts_ = 0, dropoutFrames_ = 0, silentRun_ = 0;
};

}  // namespace

void Signal::copy(size_t from, Float32* dst, size_t n) const {
  const size_t p = period();
  while (n > 0 && from < length && p > 0) {
    const size_t at = from % p;
    const size_t run = std::min({n, p - at, length - from});
    std::memcpy(dst, &samples[at * channels], run * channels * sizeof(Float32));
    dst += run * channels;
    from += run;
    n -= run;
  }
  std::fill(dst, dst + n * channels, 0.0f);
}

Signal makeTone(double frequency, double amplitude, double seconds, double sampleRate) {
  Signal s;
  s.sampleRate = sampleRate;
  s.channels = 2;
  s.length = static_cast<size_t>(std::llround(seconds * sampleRate));
  // A tenth of a second, repeated: small enough to stay in the cache while
  // the driver's ring streams through it.
  const size_t period = std::min(s.length, static_cast<size_t>(std::llround(sampleRate / 10)));
  s.samples.resize(period * 2);
  const double step = 2 * std::numbers::pi * frequency / sampleRate;
  for (size_t i = 0; i < period; ++i) {
    s.samples[2 * i] = static_cast<Float32>(amplitude * std::sin(step * static_cast<double>(i)));
    s.samples[2 * i + 1] = static_cast<Float32>(amplitude * std::sin(1.25 * step * static_cast<double>(i)));
  }
  return s;
}

Signal readAudioFile(const std::string& path) {
  SF_INFO info{};
  SndFile file(sf_open(path.c_str(), SFM_READ, &info), sf_close);
  if (!file) throw std::runtime_error(path + ": cannot read it as audio: " + sf_strerror(nullptr));
  if (info.channels < 1 || info.channels > 2)
    throw std::runtime_error(path + ": has " + std::to_string(info.channels) +
                             " channels; the loopback plays mono or stereo");
  std::vector<Float32> raw(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_float(file.get(), raw.data(), info.frames);
  if (got != info.frames) throw std::runtime_error(path + ": ends early: " + sf_strerror(file.get()));
  Signal s;
  s.sampleRate = info.samplerate;
  s.channels = 2;
  s.length = static_cast<size_t>(info.frames);
  if (info.channels == 2) {
    s.samples = std::move(raw);
  } else {
    s.samples.resize(raw.size() * 2);
    for (size_t i = 0; i < raw.size(); ++i) s.samples[2 * i] = s.samples[2 * i + 1] = raw[i];
  }
  return s;
}

namespace {

SndFile openWav(const std::string& path, double rate, UInt32 channels) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(rate));
  info.channels = static_cast<int>(channels);
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SndFile file(sf_open(path.c_str(), SFM_WRITE, &info), sf_close);
  if (!file) throw std::runtime_error(path + ": cannot write it: " + sf_strerror(nullptr));
  return file;
}

void closeWav(const std::string& path, SndFile& file) {
  if (sf_close(file.release()) != 0) throw std::runtime_error(path + ": writing failed when closing it");
}

}  // namespace

void writeWav(const std::string& path, const Signal& signal) {
  SndFile file = openWav(path, signal.sampleRate, signal.channels);
  std::vector<Float32> block(4096 * signal.channels);
  for (size_t at = 0; at < signal.frames(); at += 4096) {
    const size_t n = std::min<size_t>(4096, signal.frames() - at);
    signal.copy(at, block.data(), n);
    if (sf_writef_float(file.get(), block.data(), static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n))
      throw std::runtime_error(path + ": writing failed: " + sf_strerror(file.get()));
  }
  closeWav(path, file);
}

LoopbackReport analyseRecording(const Signal& played, const Signal& recording, double expectedGain) {
  LoopbackReport r;
  r.expectedGain = expectedGain;
  r.framesPlayed = played.frames();
  Analyser analyser(played, expectedGain);
  std::vector<Float32> block(512 * recording.channels);
  for (size_t at = 0; at < recording.frames(); at += 512) {
    const size_t n = std::min<size_t>(512, recording.frames() - at);
    recording.copy(at, block.data(), n);
    analyser.add(block.data(), n);
  }
  analyser.finish(r);
  return r;
}

AudioObjectID visibleDevice(const Server& server) { return deviceByHidden(server, false); }
AudioObjectID mirrorDevice(const Server& server) { return deviceByHidden(server, true); }

void setSampleRate(Server& server, AudioObjectID device, double rate) {
  if (server.f64(device, kAudioDevicePropertyNominalSampleRate) == rate) return;
  server.setValue<Float64>(device, kAudioDevicePropertyNominalSampleRate, rate);
  server.settle();
  const double now = server.f64(device, kAudioDevicePropertyNominalSampleRate);
  if (now != rate)
    throw std::runtime_error("device " + std::to_string(device) + " accepted " + std::to_string(rate) +
                             " Hz but still runs at " + std::to_string(now) + " Hz after the configuration change");
}

LoopbackReport runLoopback(Server& server, const Signal& signal, const LoopbackOptions& options) {
  if (signal.channels != 2) throw std::invalid_argument("the loopback plays stereo signals");
  LoopbackReport r;
  r.playDevice = options.playDevice.empty() ? visibleDevice(server) : server.findDevice(options.playDevice);
  r.recordDevice = options.recordDevice.empty() ? mirrorDevice(server) : server.findDevice(options.recordDevice);
  r.playName = server.string(r.playDevice, kAudioObjectPropertyName);
  r.recordName = server.string(r.recordDevice, kAudioObjectPropertyName);
  r.sampleRate = server.f64(r.playDevice, kAudioDevicePropertyNominalSampleRate);
  if (r.sampleRate != signal.sampleRate)
    throw std::invalid_argument("the signal is at " + std::to_string(signal.sampleRate) + " Hz but " + r.playName +
                                " runs at " + std::to_string(r.sampleRate) + " Hz");
  r.framesPlayed = signal.frames();

  // Volume and mute of the recording side, where the driver applies them.
  const AudioObjectID volume = control(server, r.recordDevice, kScopeInput, kAudioVolumeControlClassID);
  const AudioObjectID mute = control(server, r.recordDevice, kScopeInput, kAudioMuteControlClassID);
  if (options.volume) {
    if (volume == 0) throw std::runtime_error(r.recordName + " has no input volume control");
    // Written so that NaN is refused too.
    if (!(*options.volume >= 0 && *options.volume <= 1))  // NOLINT(readability-simplify-boolean-expr)
      throw std::invalid_argument("the volume is a gain from 0 to 1");
    const Float32 dB = *options.volume > 0 ? static_cast<Float32>(20 * std::log10(*options.volume)) : -100.0f;
    server.setValue<Float32>(volume, kAudioLevelControlPropertyDecibelValue, dB);
  }
  if (options.mute && mute == 0) throw std::runtime_error(r.recordName + " has no input mute control");
  if (mute != 0) server.setValue<UInt32>(mute, kAudioBooleanControlPropertyValue, options.mute ? 1 : 0);
  server.settle();
  r.expectedGain = 1.0;
  if (volume != 0) {
    const Float32 scalar = server.f32(volume, kAudioLevelControlPropertyScalarValue);
    const Float32 dB = server.f32(volume, kAudioLevelControlPropertyDecibelValue);
    r.expectedGain = scalar == 0.0f ? 0.0 : static_cast<double>(std::pow(10.0f, dB / 20.0f));
  }
  if (options.mute) r.expectedGain = 0;

  // Long enough for the whole signal to come back after the server's
  // distance between output and input, with a cycle to spare.
  IOOptions io = options.io;
  const size_t n = io.bufferFrames;
  const size_t span = signal.frames() + 2 * (n + io.safetyFrames) + n;
  io.cycles = (span + n - 1) / n;

  SndFile file(nullptr, sf_close);
  if (!options.recordingFile.empty()) file = openWav(options.recordingFile, r.sampleRate, 2);
  r.recording.sampleRate = r.sampleRate;
  r.recording.channels = 2;
  if (options.keepRecording) r.recording.samples.reserve(io.cycles * n * 2);

  // The analysis is the recording client's work in its IO callback, on
  // the IO thread, as a client's is on a server's. Only a recording that is
  // kept or written leaves that thread, through the queue, so that file
  // writes and growing memory stay off it. Free-running, the IO thread
  // waits for the queue when it is ahead; following the clock it never
  // waits, and the queue holds two seconds.
  Analyser analyser(signal, r.expectedGain);
  const bool passOn = options.keepRecording || file;
  const bool wait = io.freeRunning;
  std::unique_ptr<BlockQueue> queue;
  if (passOn)
    queue = std::make_unique<BlockQueue>(wait ? 16 : std::max<size_t>(16, static_cast<size_t>(2 * r.sampleRate) / n),
                                         n * 2);
  std::atomic<size_t> overruns{0};
  std::atomic<bool> abandon{false};
  size_t playedFrames = 0;
  const auto render = [&](Float64, Float32* buffer, UInt32 frames) {
    signal.copy(playedFrames, buffer, frames);
    playedFrames += frames;
  };
  BackOff producerBackOff;
  const auto capture = [&](Float64, const Float32* buffer, UInt32 frames) {
    analyser.add(buffer, frames);
    if (!queue) return;
    producerBackOff.reset();
    while (!queue->push(buffer)) {
      if (!wait) {
        overruns.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (abandon.load(std::memory_order_relaxed)) return;
      producerBackOff.pause();
    }
  };
  std::vector<IOClient> clients;
  if (r.playDevice == r.recordDevice) {
    clients.push_back({r.playDevice, render, capture});
  } else {
    clients.push_back({r.playDevice, render, nullptr});
    clients.push_back({r.recordDevice, nullptr, capture});
  }

  IOEngine engine(server);
  try {
    engine.start(std::move(clients), io);
    const auto began = std::chrono::steady_clock::now();
    auto nextReport = began + std::chrono::seconds(1);
    const double total = static_cast<double>(signal.frames()) / r.sampleRate;
    const auto report = [&] {
      if (!options.progress || std::chrono::steady_clock::now() < nextReport) return;
      nextReport += std::chrono::milliseconds(500);
      const double done = static_cast<double>(engine.cyclesDone() * n) / r.sampleRate;
      options.progress(std::min(done, total), total);
    };
    if (!queue) {
      while (!engine.waitFor(std::chrono::milliseconds(100))) report();
    } else {
      bool finished = false;
      BackOff consumerBackOff;
      for (;;) {
        if (const Float32* block = queue->front()) {
          consumerBackOff.reset();
          if (options.keepRecording) r.recording.samples.insert(r.recording.samples.end(), block, block + n * 2);
          if (file && sf_writef_float(file.get(), block, static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n))
            throw std::runtime_error(options.recordingFile + ": writing failed: " + sf_strerror(file.get()));
          queue->pop();
          continue;
        }
        if (finished) break;  // the queue was drained after the last cycle
        finished = engine.running() == 0;
        report();
        if (finished) continue;
        if (wait)
          consumerBackOff.pause();
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } catch (...) {
    abandon = true;
    engine.stop();
    // A recording cut short is not left behind as if it were whole.
    if (file) {
      file.reset();
      std::remove(options.recordingFile.c_str());
    }
    throw;
  }
  engine.stop();
  r.io = engine.stats();
  r.overruns = overruns.load();
  r.recording.length = r.recording.period();
  if (file) closeWav(options.recordingFile, file);
  analyser.finish(r);
  return r;
}

}  // namespace veyra::halhost
