// Audio through the driver's loopback: a signal is played into the output
// of one device and recorded from the input of another (by default the
// visible device and its hidden mirror), and the recording is compared
// with what was played: the delay in frames, the residual of a null test
// after aligning the two and scaling by the gain the input's volume
// control reports, and the runs of silence inside the played span.
//
// The recording is analysed block by block as it arrives, in the
// recording client's IO callback, so a run of any length needs memory for
// the signal's own samples only (a tone keeps a tenth of a second and
// repeats it). A recording is kept in memory or written to a file only
// when asked; it then leaves the IO thread through a fixed queue.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io_engine.hpp"

namespace veyra::halhost {

class Server;

// Interleaved 32-bit float frames: `samples` holds the first frames, which
// repeat until `length` frames have been played.
struct Signal {
  double sampleRate = 48000;
  UInt32 channels = 2;
  std::vector<Float32> samples;
  size_t length = 0;

  size_t frames() const { return length; }
  size_t period() const { return channels ? samples.size() / channels : 0; }
  // Frames [from, from + n) into dst; silence past the end.
  void copy(size_t from, Float32* dst, size_t n) const;
};

// A stereo test tone: the left channel at `frequency`, the right at 1.25
// times it, so that swapped or repeated channels do not pass. A tenth of a
// second of it is kept and repeated (seamless for multiples of 10 Hz).
Signal makeTone(double frequency, double amplitude, double seconds, double sampleRate);
// Reads a WAV (or any file libsndfile reads) as float; mono becomes
// stereo. Throws std::runtime_error with the file's name and the reason.
Signal readAudioFile(const std::string& path);
// Writes a 32-bit float WAV; throws std::runtime_error.
void writeWav(const std::string& path, const Signal& signal);

struct LoopbackOptions {
  std::string playDevice;        // name or UID; empty: the visible device
  std::string recordDevice;      // name or UID; empty: the hidden mirror device
  IOOptions io;                  // buffer, safety distance, clock or free-running (cycles are computed)
  std::optional<double> volume;  // linear gain set on the recording device's input volume
  bool mute = false;             // mutes the recording device's input
  bool keepRecording = false;    // the report's recording holds every recorded frame
  std::string recordingFile;     // the recording is written there as a 32-bit float WAV
  // Told how many seconds of the signal have passed, about twice a second
  // once a run has lasted a second.
  std::function<void(double done, double total)> progress;
};

struct LoopbackReport {
  AudioObjectID playDevice = 0;
  AudioObjectID recordDevice = 0;
  std::string playName;
  std::string recordName;
  double sampleRate = 0;
  size_t framesPlayed = 0;
  std::optional<long> delayFrames;  // none when nothing came back
  double expectedGain = 1;          // from the input's volume and mute
  double measuredGain = 0;          // least-squares gain of the recording against the signal
  double residualPeak = 0;          // largest |recorded - gain * played| after aligning, over the whole recording
  double residualRms = 0;
  bool bitExact = false;  // delay found, gain 1 and residual exactly zero
  bool silent = false;    // the recording holds no nonzero sample
  size_t dropouts = 0;    // runs of silent frames where signal was due
  size_t dropoutFrames = 0;
  size_t framesRecorded = 0;
  size_t overruns = 0;  // blocks the analysis could not take in time (following the clock)
  IOStats io;
  Signal recording;  // when kept
};

// Sets the volume and mute (when asked), runs IO until the whole signal and
// its delay have passed, and analyses the recording. The signal's sample
// rate must be the device's nominal rate (see setSampleRate). Throws
// DriverError, std::invalid_argument or std::runtime_error.
LoopbackReport runLoopback(Server& server, const Signal& signal, const LoopbackOptions& options);

// Writes a nominal rate to a device and waits for the configuration change
// the driver asks for; throws when the driver refuses the rate or does not
// take it.
void setSampleRate(Server& server, AudioObjectID device, double rate);

// The analysis of a loopback on its own: `recording` (whole, in memory)
// against `played` at the expected gain.
LoopbackReport analyseRecording(const Signal& played, const Signal& recording, double expectedGain);

// The devices a loopback uses by default.
AudioObjectID visibleDevice(const Server& server);
AudioObjectID mirrorDevice(const Server& server);

}  // namespace veyra::halhost
