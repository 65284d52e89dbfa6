// bench-io: the cost of one IO cycle of the loopback beside the floor of
// moving the same bytes, in one run.
//
// Ours: the speaker bundle, loaded as the audio server loads it, called
// through its entry points as the server's IO thread calls them: a WriteMix
// of a 512-frame stereo block on the output stream, then a ReadInput of 512
// frames on the input stream at volume 0.5.
// Floor: memcpy of the block into a ring of the same size, allocated the same
// way, with the same split, then memcpy of it out again.
//
// Every case runs at ring frame 1024 (one piece) and at 65280 (256 frames at
// the ring's end, 256 at its start), with the IO buffers at several offsets
// from a page boundary: the driver chooses its ring's alignment but not the
// server's buffers, and glibc's memcpy of blocks this size can be much
// slower for some relative alignments. The last line is `ratio: X`, the largest
// ratio of our median to the floor's median over all cases.

#include <CoreAudio/AudioServerPlugIn.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plug_in_bundle.hpp"
#include "umbra_bundles.hpp"

namespace {

constexpr UInt32 kFrames = 512;
constexpr UInt32 kChannels = 2;
constexpr UInt32 kRingFrames = 65536;
constexpr UInt32 kPage = 4096;
constexpr UInt32 kRingFramesTested[] = {1024, 65280};
constexpr UInt32 kBufferOffsets[] = {0, 16, 32, 64};
constexpr Float32 kGain = 0.5f;

// The server's side of the host interface, reduced to what the driver needs
// to initialise: no storage, no notices.
OSStatus propertiesChanged(AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress*) {
  return 0;
}
OSStatus copyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* out) {
  *out = nullptr;
  return 0;
}
OSStatus writeToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) { return 0; }
OSStatus deleteFromStorage(AudioServerPlugInHostRef, CFStringRef) { return 0; }
OSStatus requestChange(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) { return 0; }
const AudioServerPlugInHostInterface kHost{propertiesChanged, copyFromStorage, writeToStorage, deleteFromStorage,
                                           requestChange};

// One IO buffer of a block, `offset` bytes past the start of a page of its
// own.
class IOBuffer {
 public:
  explicit IOBuffer(UInt32 offset)
      : memory_(static_cast<unsigned char*>(std::aligned_alloc(kPage, 2 * kPage)), std::free),
        samples_(reinterpret_cast<Float32*>(memory_.get() + offset)) {}
  Float32* samples() const { return samples_; }

 private:
  std::unique_ptr<unsigned char, void (*)(void*)> memory_;
  Float32* samples_;
};

struct Loaded {
  veyra::halhost::PlugIn plugIn{veyra::bundles::kSpeaker.bundlePath};
  const AudioServerPlugInDriverInterface& calls = plugIn.calls();
  AudioServerPlugInDriverRef ref = plugIn.driver();
};
Loaded* gDriver = nullptr;

AudioServerPlugInIOCycleInfo cycleAt(UInt32 ringFrame) {
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mNominalIOBufferFrameSize = kFrames;
  cycle.mInputTime.mSampleTime = ringFrame;
  cycle.mOutputTime.mSampleTime = ringFrame;
  cycle.mCurrentTime.mSampleTime = ringFrame;
  return cycle;
}

void fill(Float32* samples) {
  for (UInt32 i = 0; i < kFrames * kChannels; ++i) samples[i] = static_cast<Float32>(i % 997) - 498.0f;
}

void driverCycle(benchmark::State& state, UInt32 offset, UInt32 ringFrame) {
  const auto& c = gDriver->calls;
  IOBuffer out(offset), in(offset);
  fill(out.samples());
  const AudioServerPlugInIOCycleInfo cycle = cycleAt(ringFrame);
  for (auto _ : state) {
    c.DoIOOperation(gDriver->ref, 3, 7, 0, kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle, out.samples(),
                    nullptr);
    c.DoIOOperation(gDriver->ref, 3, 4, 0, kAudioServerPlugInIOOperationReadInput, kFrames, &cycle, in.samples(),
                    nullptr);
    benchmark::ClobberMemory();
  }
  for (UInt32 i = 0; i < kFrames * kChannels; ++i) {
    // The gain of -6.0206 dB is 0.5 within float rounding.
    if (std::fabs(in.samples()[i] - out.samples()[i] * kGain) > 1e-6f * std::fabs(out.samples()[i])) {
      state.SkipWithError("the read did not give the written block scaled by the volume");
      break;
    }
  }
}

void floorCycle(benchmark::State& state, UInt32 offset, UInt32 ringFrame) {
  // The driver's ring is one calloc of 65536 stereo frames; so is this one,
  // so that both have the same alignment.
  std::unique_ptr<Float32, void (*)(void*)> ring(
      static_cast<Float32*>(std::calloc(kRingFrames * kChannels, sizeof(Float32))), std::free);
  IOBuffer out(offset), in(offset);
  fill(out.samples());
  const UInt32 first = std::min(kFrames, kRingFrames - ringFrame);
  const UInt32 second = kFrames - first;
  Float32* at = ring.get() + ringFrame * kChannels;
  for (auto _ : state) {
    std::memcpy(at, out.samples(), first * kChannels * sizeof(Float32));
    if (second > 0) std::memcpy(ring.get(), out.samples() + first * kChannels, second * kChannels * sizeof(Float32));
    std::memcpy(in.samples(), at, first * kChannels * sizeof(Float32));
    if (second > 0) std::memcpy(in.samples() + first * kChannels, ring.get(), second * kChannels * sizeof(Float32));
    benchmark::ClobberMemory();
  }
}

// Keeps the median real time of each benchmark while the console shows them.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

std::string caseName(const char* side, UInt32 offset, UInt32 ringFrame) {
  return std::string(side) + "/buffer_offset:" + std::to_string(offset) + "/ring_frame:" + std::to_string(ringFrame);
}

}  // namespace

int main(int argc, char** argv) {
  Loaded driver;
  gDriver = &driver;
  if (driver.calls.Initialize(driver.ref, &kHost) != 0 || driver.calls.StartIO(driver.ref, 3, 0) != 0) {
    std::fprintf(stderr, "bench-io: the driver did not initialise or start IO\n");
    return 1;
  }
  // Volume 0.5 as the server writes it: in decibels on the input volume.
  const Float32 decibels = 20.0f * std::log10(kGain);
  const AudioObjectPropertyAddress volume{kAudioLevelControlPropertyDecibelValue, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
  if (driver.calls.SetPropertyData(driver.ref, 5, 0, &volume, 0, nullptr, sizeof decibels, &decibels) != 0) {
    std::fprintf(stderr, "bench-io: the driver refused volume 0.5\n");
    return 1;
  }

  // Both sides of every case take turns in random order, so that drifts of
  // a noisy machine hit them alike.
  std::vector<std::string> args(argv, argv + argc);
  args.insert(args.begin() + 1, {"--benchmark_repetitions=20", "--benchmark_report_aggregates_only=true",
                                 "--benchmark_min_time=0.05", "--benchmark_enable_random_interleaving=true"});
  std::vector<char*> cargs;
  cargs.reserve(args.size());
  for (std::string& a : args) cargs.push_back(a.data());
  int cargc = static_cast<int>(cargs.size());
  benchmark::Initialize(&cargc, cargs.data());

  for (UInt32 ringFrame : kRingFramesTested) {
    for (UInt32 offset : kBufferOffsets) {
      benchmark::RegisterBenchmark(caseName("driver", offset, ringFrame).c_str(), driverCycle, offset, ringFrame)
          ->Unit(benchmark::kNanosecond);
      benchmark::RegisterBenchmark(caseName("floor", offset, ringFrame).c_str(), floorCycle, offset, ringFrame)
          ->Unit(benchmark::kNanosecond);
    }
  }
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  driver.calls.StopIO(driver.ref, 3, 0);

  double worst = 0.0;
  for (UInt32 ringFrame : kRingFramesTested) {
    for (UInt32 offset : kBufferOffsets) {
      const auto ours = reporter.medians.find(caseName("driver", offset, ringFrame));
      const auto floor = reporter.medians.find(caseName("floor", offset, ringFrame));
      if (ours == reporter.medians.end() || floor == reporter.medians.end()) continue;
      const double ratio = ours->second / floor->second;
      std::printf("buffer offset %2u, ring frame %5u: driver %7.1f ns, floor %7.1f ns, ratio %.2f\n", offset, ringFrame,
                  ours->second, floor->second, ratio);
      if (ratio > worst) worst = ratio;
    }
  }
  if (worst == 0.0) {
    std::fprintf(stderr, "bench-io: no case ran\n");
    return 1;
  }
  std::printf("ratio: %.2f\n", worst);
  return 0;
}
