/*
 * Plays a stereo signal into one device of an audio server plug-in, records what comes back from
 * another, and measures the delay, gain, residual and dropouts. runLoopback picks the visible and
 * hidden devices unless they are named, and checks the signal's rate against the play device. It
 * then sets the input volume and mute, derives the gain it expects, and runs an IOEngine with
 * render and capture callbacks that share frame counters. Afterwards analyse aligns the recording
 * with the signal by their first nonzero frames and fills the report. makeTone, readAudioFile and
 * writeWav make and store the interleaved stereo Signals.
 */
#include "Loopback.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

#include "Server.h"

namespace halhost {
namespace {

using SndFile = std::unique_ptr<SNDFILE, decltype(&sf_close)>;

// The first frame with any nonzero sample, or npos.
size_t firstSound(const std::vector<Float32>& samples, UInt32 channels, size_t from = 0) {
  // Scans samples and divides by the channel count, so stereo sound only at index 7 (right
  // channel) gives frame 3.
  for (size_t i = from * channels; i < samples.size(); ++i)
    if (samples[i] != 0.0f) return i / channels;
  return std::string::npos;
}

AudioObjectID deviceByHidden(const Server& server, bool hidden) {
  const auto devices = server.devices();
  // An empty list gets its own message, apart from finding no device of the wanted kind.
  if (devices.empty())
    throw std::runtime_error(server.info().path + ": the plug-in lists no device (is its box acquired?)");
  for (AudioObjectID d : devices)
    if ((server.u32(d, kAudioDevicePropertyIsHidden) != 0) == hidden) return d;
  throw std::runtime_error(server.info().path + ": the plug-in lists no " + (hidden ? "hidden" : "visible") +
                           " device");
}

// The device's control of a class in a scope, or 0.
AudioObjectID control(const Server& server, AudioObjectID device, UInt32 scope, UInt32 classID) {
  // Only the first control of that class in the scope is returned.
  for (AudioObjectID c : server.objects(device, kAudioObjectPropertyControlList, scope))
    if (server.u32(c, kAudioObjectPropertyClass) == classID) return c;
  return 0;
}

}  // namespace

Signal makeTone(double frequency, double amplitude, double seconds, double sampleRate) {
  Signal s;
  s.sampleRate = sampleRate;
  s.channels = 2;
  // Frames are rounded, not truncated: 0.5 s at 44100 Hz gives 22050 frames.
  const auto frames = static_cast<size_t>(std::llround(seconds * sampleRate));
  s.samples.resize(frames * 2);
  const double step = 2 * std::numbers::pi * frequency / sampleRate;
  for (size_t i = 0; i < frames; ++i) {
    s.samples[2 * i] = static_cast<Float32>(amplitude * std::sin(step * static_cast<double>(i)));
    // The right channel runs at 1.25 times the left frequency, so the two channels carry different
    // signals.
    s.samples[2 * i + 1] = static_cast<Float32>(amplitude * std::sin(1.25 * step * static_cast<double>(i)));
  }
  return s;
}

Signal readAudioFile(const std::string& path) {
  SF_INFO info{};
  // The unique_ptr closes the file on every exit path, the throws below included.
  SndFile file(sf_open(path.c_str(), SFM_READ, &info), sf_close);
  if (!file) throw std::runtime_error(path + ": cannot read it as audio: " + sf_strerror(nullptr));
  if (info.channels < 1 || info.channels > 2)
    throw std::runtime_error(path + ": has " + std::to_string(info.channels) +
                             " channels; the loopback plays mono or stereo");
  std::vector<Float32> raw(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_float(file.get(), raw.data(), info.frames);
  // A short read is an error rather than a shorter signal.
  if (got != info.frames) throw std::runtime_error(path + ": ends early: " + sf_strerror(file.get()));
  Signal s;
  s.sampleRate = info.samplerate;
  // The result is always stereo: mono [a, b] becomes [a, a, b, b].
  s.channels = 2;
  if (info.channels == 2) {
    s.samples = std::move(raw);
  } else {
    s.samples.resize(raw.size() * 2);
    for (size_t i = 0; i < raw.size(); ++i) s.samples[2 * i] = s.samples[2 * i + 1] = raw[i];
  }
  return s;
}

void writeWav(const std::string& path, const Signal& signal) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(signal.sampleRate));
  info.channels = static_cast<int>(signal.channels);
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SndFile file(sf_open(path.c_str(), SFM_WRITE, &info), sf_close);
  if (!file) throw std::runtime_error(path + ": cannot write it: " + sf_strerror(nullptr));
  const auto frames = static_cast<sf_count_t>(signal.frames());
  if (sf_writef_float(file.get(), signal.samples.data(), frames) != frames)
    throw std::runtime_error(path + ": writing failed: " + sf_strerror(file.get()));
  // release() hands the handle to an explicit sf_close so that its result can be checked; the
  // emptied unique_ptr then closes nothing again.
  if (sf_close(file.release()) != 0) throw std::runtime_error(path + ": writing failed when closing it");
}

AudioObjectID visibleDevice(const Server& server) { return deviceByHidden(server, false); }
AudioObjectID mirrorDevice(const Server& server) { return deviceByHidden(server, true); }

void setSampleRate(Server& server, AudioObjectID device, double rate) {
  // An unchanged rate returns without a write or a settle.
  if (server.f64(device, kAudioDevicePropertyNominalSampleRate) == rate) return;
  server.setValue<Float64>(device, kAudioDevicePropertyNominalSampleRate, rate);
  server.settle();
  const double now = server.f64(device, kAudioDevicePropertyNominalSampleRate);
  // The read-back follows settle(), and any rate other than the one asked for throws.
  if (now != rate)
    throw std::runtime_error("device " + std::to_string(device) + " accepted " + std::to_string(rate) +
                             " Hz but still runs at " + std::to_string(now) + " Hz after the configuration change");
}

void analyse(const Signal& played, LoopbackReport& r) {
  const UInt32 ch = played.channels;
  const auto& rec = r.recording.samples;
  const auto& sig = played.samples;
  const size_t recFrames = r.recording.frames();
  const size_t a = firstSound(sig, ch);
  const size_t b = firstSound(rec, ch);
  r.silent = b == std::string::npos;
  r.delayFrames.reset();
  // Delay is the recording's first sound minus the signal's, e.g. 612 − 100 = 512 frames; it stays
  // empty when either side is all silence.
  if (a != std::string::npos && b != std::string::npos) r.delayFrames = static_cast<long>(b) - static_cast<long>(a);

  // Gain by least squares over the aligned span; the residual over the
  // whole recording, so that sound outside the span counts as well.
  const long delay = r.delayFrames.value_or(0);
  double cross = 0, power = 0, sum2 = 0, peak = 0;
  size_t silentRun = 0;
  r.dropouts = r.dropoutFrames = 0;
  for (size_t j = 0; j < recFrames; ++j) {
    // Recorded frame j lines up with played frame j − delay; frames outside the played span
    // compare against silence.
    const long i = static_cast<long>(j) - delay;
    const bool inSpan = i >= 0 && static_cast<size_t>(i) < played.frames();
    bool recordedSilent = true;
    bool due = false;
    for (UInt32 c = 0; c < ch; ++c) {
      const double x = rec[j * ch + c];
      const double p = inSpan ? sig[static_cast<size_t>(i) * ch + c] : 0.0;
      // The residual of float arithmetic, as the driver scales in float.
      const double expected = static_cast<Float32>(static_cast<Float32>(r.expectedGain) * static_cast<Float32>(p));
      const double e = x - expected;
      cross += x * p;
      power += p * p;
      sum2 += e * e;
      peak = std::max(peak, std::fabs(e));
      recordedSilent = recordedSilent && x == 0.0;
      due = due || expected != 0.0;
    }
    // A gap frame lies inside the span with every recorded channel exactly zero while some
    // expected channel is nonzero; without a delay, no gaps are counted.
    const bool gap = r.delayFrames && inSpan && recordedSilent && due;
    if (gap) {
      ++r.dropoutFrames;
      // A run of consecutive gap frames counts as one dropout, counted on its first frame.
      if (silentRun++ == 0) ++r.dropouts;
    } else {
      silentRun = 0;
    }
  }
  // The least-squares gain is Σxp/Σp²; with nothing played in the span it is 0.
  r.measuredGain = power > 0 ? cross / power : 0;
  r.residualPeak = peak;
  // Averages over every sample of the recording; an empty recording gives 0.
  r.residualRms = recFrames ? std::sqrt(sum2 / static_cast<double>(recFrames * ch)) : 0;
  r.bitExact = r.delayFrames.has_value() && r.expectedGain == 1.0 && peak == 0.0;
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
    // The negated range check also rejects NaN.
    if (!(*options.volume >= 0 && *options.volume <= 1)) throw std::invalid_argument("the volume is a gain from 0 to 1");
    // 20·log10 turns gain into decibels, e.g. 0.5 gives about −6.02 dB; zero has no logarithm and
    // is sent as −100 dB.
    const Float32 dB = *options.volume > 0 ? static_cast<Float32>(20 * std::log10(*options.volume)) : -100.0f;
    server.setValue<Float32>(volume, kAudioLevelControlPropertyDecibelValue, dB);
  }
  // Mute is written whenever a mute control exists, so a run that does not ask for mute also
  // clears a mute left from before.
  if (options.mute || mute != 0) {
    if (mute == 0) throw std::runtime_error(r.recordName + " has no input mute control");
    server.setValue<UInt32>(mute, kAudioBooleanControlPropertyValue, options.mute ? 1 : 0);
  }
  server.settle();
  r.expectedGain = 1.0;
  if (volume != 0) {
    const Float32 scalar = server.f32(volume, kAudioLevelControlPropertyScalarValue);
    const Float32 dB = server.f32(volume, kAudioLevelControlPropertyDecibelValue);
    // The expected gain comes from the decibel value the device reports after settling, computed
    // in float, so any clamping by the device is taken into account; a scalar of 0 means silence.
    r.expectedGain = scalar == 0.0f ? 0.0 : static_cast<double>(std::pow(10.0f, dB / 20.0f));
  }
  if (options.mute) r.expectedGain = 0;

  // Long enough for the whole signal to come back after the server's
  // distance between output and input, with a cycle to spare.
  IOOptions io = options.io;
  const size_t n = io.bufferFrames;
  // E.g. 48000 frames, 512-frame buffers and 32 safety frames give 48000 + 2·544 + 512 = 49600
  // frames, which rounds up to 97 cycles.
  const size_t span = signal.frames() + 2 * (n + io.safetyFrames) + n;
  io.cycles = (span + n - 1) / n;

  r.recording.sampleRate = r.sampleRate;
  r.recording.channels = 2;
  // Zero-filled, so any tail the engine never delivers reads as silence.
  r.recording.samples.assign(io.cycles * n * 2, 0.0f);
  size_t playedFrames = 0;
  size_t recordedFrames = 0;
  const auto render = [&](Float64, Float32* buffer, UInt32 frames) {
    // Once the signal is used up, take is 0 and silence is rendered; playedFrames keeps growing
    // past the end, which the inner min guards against.
    const size_t take = std::min<size_t>(frames, signal.frames() - std::min(playedFrames, signal.frames()));
    std::copy_n(signal.samples.data() + playedFrames * 2, take * 2, buffer);
    std::fill(buffer + take * 2, buffer + size_t{frames} * 2, 0.0f);
    playedFrames += frames;
  };
  const auto capture = [&](Float64, const Float32* buffer, UInt32 frames) {
    // Frames beyond the recording's capacity are dropped.
    const size_t take = std::min<size_t>(frames, r.recording.frames() - recordedFrames);
    std::copy_n(buffer, take * 2, r.recording.samples.data() + recordedFrames * 2);
    recordedFrames += take;
  };
  std::vector<IOClient> clients;
  // A single device gets one client that both renders and captures.
  if (r.playDevice == r.recordDevice) {
    clients.push_back({r.playDevice, render, capture});
  } else {
    clients.push_back({r.playDevice, render, nullptr});
    clients.push_back({r.recordDevice, nullptr, capture});
  }

  IOEngine engine(server);
  engine.start(std::move(clients), io);
  const auto began = std::chrono::steady_clock::now();
  const double total = static_cast<double>(signal.frames()) / r.sampleRate;
  // Progress is reported only after the first second, and capped at the signal's length because
  // cycles run past it.
  while (!engine.waitFor(std::chrono::milliseconds(500))) {
    if (options.progress && std::chrono::steady_clock::now() - began >= std::chrono::seconds(1)) {
      const double done = static_cast<double>(engine.cyclesDone() * n) / r.sampleRate;
      options.progress(std::min(done, total), total);
    }
  }
  engine.stop();
  // The stats are taken after stop(), so they cover the whole run before the analysis.
  r.io = engine.stats();
  analyse(signal, r);
  return r;
}

}  // namespace halhost
