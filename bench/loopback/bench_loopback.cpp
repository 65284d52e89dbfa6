// bench-loopback: what the audio-server stand-in adds to the driver.
//
// Ours: one cycle of the stand-in's loopback at 48000 Hz with 512-frame
// cycles, free-running (no waiting for the clock), through the loaded
// speaker bundle: the zero time stamp and the write of the visible device,
// the zero time stamp and the read of the mirror device, the signal copied
// in and the recording checked against it as it arrives (the recording
// client's work). Timed on the IO thread over runs of 8 s
// and of 64 s of audio, each of whose recordings must come back bit-exact;
// the cost of a cycle is the difference of the two over the difference of
// their cycles, so that what a run pays once (the IO thread's start, the
// first touch of the ring the driver allocates at StartIO) is not spread
// over its cycles. That start-up is reported beside it, and the times
// faster than real time are those of the whole 64 s run.
// Peer: the driver's own IO cycle as bench-io measures it: a 512-frame
// WriteMix and a ReadInput called straight through the entry points at one
// ring position. Beside it, for reference, the same two calls walking
// through the ring a buffer per cycle as a loopback does (the write one
// buffer ahead, the read one buffer behind), which shows how much of the
// stand-in's cycle is the driver's own at the positions a loopback visits.
//
// The last line is `ratio: X`, the stand-in's cycle over the driver's.

#include <CoreAudio/AudioServerPlugIn.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "loopback.hpp"
#include "umbra_bundles.hpp"
#include "server.hpp"

namespace {

constexpr UInt32 kFrames = 512;
constexpr double kRate = 48000;
constexpr double kShortSeconds = 8;
constexpr double kLongSeconds = 64;

veyra::halhost::Server* gServer = nullptr;

struct Runs {
  std::vector<double> wall, cpu;  // seconds per run
  double cycles = 0;              // per run
};
Runs gShort, gLong;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void driverCycle(benchmark::State& state, bool walking) {
  const auto& c = gServer->calls();
  const auto driver = gServer->driver();
  std::vector<Float32> out(kFrames * 2), in(kFrames * 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<Float32>(i % 997) / 997.0f - 0.5f;
  if (c.StartIO(driver, 3, 0) != 0) {
    state.SkipWithError("StartIO refused");
    return;
  }
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mNominalIOBufferFrameSize = kFrames;
  cycle.mCurrentTime.mSampleTime = 2048;
  cycle.mInputTime.mSampleTime = 2048;
  cycle.mOutputTime.mSampleTime = 2048;
  Float64 now = 2048;
  for (auto _ : state) {
    if (walking) {
      now += kFrames;
      cycle.mCurrentTime.mSampleTime = now;
      cycle.mOutputTime.mSampleTime = now + kFrames;
      cycle.mInputTime.mSampleTime = now - kFrames;
    }
    c.DoIOOperation(driver, 3, 7, 0, kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle, out.data(), nullptr);
    c.DoIOOperation(driver, 3, 4, 0, kAudioServerPlugInIOOperationReadInput, kFrames, &cycle, in.data(), nullptr);
    benchmark::ClobberMemory();
  }
  c.StopIO(driver, 3, 0);
  if (!walking && in != out) state.SkipWithError("the read did not give back the written block");
}

void standInLoopback(benchmark::State& state, double seconds, Runs* runs) {
  const veyra::halhost::Signal tone = veyra::halhost::makeTone(997, 0.5, seconds, kRate);
  veyra::halhost::LoopbackOptions options;
  options.io.bufferFrames = kFrames;
  for (auto _ : state) {
    const auto r = veyra::halhost::runLoopback(*gServer, tone, options);
    if (!r.bitExact || r.io.errors != 0) {
      state.SkipWithError("the loopback did not come back bit-exact");
      return;
    }
    state.SetIterationTime(r.io.wallSeconds);
    runs->cycles = static_cast<double>(r.io.cycles);
    runs->wall.push_back(r.io.wallSeconds);
    runs->cpu.push_back(r.io.cpuSeconds);
  }
  state.counters["cycles/s"] = benchmark::Counter(runs->cycles, benchmark::Counter::kIsIterationInvariantRate);
}

// Keeps the driver's median time per cycle while the console shows it.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  double driverMedian = 0;
  double walkingMedian = 0;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      if (run.run_name.function_name == "driver_io_cycle") driverMedian = run.GetAdjustedRealTime();
      if (run.run_name.function_name == "driver_io_cycle_walking") walkingMedian = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  args.insert(args.begin() + 1, {"--benchmark_repetitions=9", "--benchmark_report_aggregates_only=true",
                                 "--benchmark_min_time=0.05", "--benchmark_enable_random_interleaving=true"});
  std::vector<char*> cargs;
  cargs.reserve(args.size());
  for (std::string& a : args) cargs.push_back(a.data());
  int cargc = static_cast<int>(cargs.size());
  benchmark::Initialize(&cargc, cargs.data());
  // Anything the benchmark library did not take is a mistake, not a run.
  if (benchmark::ReportUnrecognizedArguments(cargc, cargs.data())) return 2;

  std::string storage = (std::filesystem::temp_directory_path() / "bench-loopback.XXXXXX").string();
  if (mkdtemp(storage.data()) == nullptr) {
    std::perror("bench-loopback: mkdtemp");
    return 1;
  }
  int status = 0;
  try {
    veyra::halhost::Server server(veyra::bundles::kSpeaker.bundlePath, storage);
    gServer = &server;

    benchmark::RegisterBenchmark("driver_io_cycle", driverCycle, false)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("driver_io_cycle_walking", driverCycle, true)->Unit(benchmark::kNanosecond);
    for (auto [name, seconds, runs] : {std::tuple{"stand_in_loopback_8s", kShortSeconds, &gShort},
                                       std::tuple{"stand_in_loopback_64s", kLongSeconds, &gLong}})
      benchmark::RegisterBenchmark(name, standInLoopback, seconds, runs)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    // Colours only on a terminal: the output is often kept in a file.
    MedianReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                       : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double extraCycles = gLong.cycles - gShort.cycles;
    const double ours = (median(gLong.wall) - median(gShort.wall)) / extraCycles * 1e9;
    const double oursCPU = (median(gLong.cpu) - median(gShort.cpu)) / extraCycles * 1e9;
    const double startup = median(gLong.wall) - gLong.cycles * ours * 1e-9;
    const double peer = reporter.driverMedian;
    if (!(extraCycles > 0) || ours <= 0 || peer <= 0) {
      std::fprintf(stderr, "bench-loopback: a side did not run\n");
      status = 1;
    } else {
      const double cycleSeconds = kFrames / kRate;
      std::printf("driver IO cycle (512-frame write + read):  %8.1f ns (bench-io's case, one ring position)\n", peer);
      std::printf("the same walking the ring as a loopback:    %8.1f ns\n", reporter.walkingMedian);
      std::printf("stand-in loopback cycle (48000 Hz, 512):    %8.1f ns wall, %.1f ns CPU\n", ours, oursCPU);
      std::printf("stand-in loopback: %.0f cycles/s; start-up of a run %.2f ms\n", 1e9 / ours, startup * 1e3);
      std::printf("stand-in loopback of %.0f s: %.0f cycles in %.2f ms, %.0f times faster than real time\n",
                  kLongSeconds, gLong.cycles, median(gLong.wall) * 1e3,
                  gLong.cycles * cycleSeconds / median(gLong.wall));
      std::printf("stand-in cycle over the walking driver cycle: %.2f (for reference)\n",
                  reporter.walkingMedian > 0 ? ours / reporter.walkingMedian : 0.0);
      std::printf("the ratio: the stand-in cycle over the driver IO cycle at one ring position\n");
      std::printf("ratio: %.2f\n", ours / peer);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-loopback: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(storage, ignored);
  return status;
}
