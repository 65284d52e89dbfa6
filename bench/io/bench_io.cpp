// bench-io: the cost of one IO cycle of the loopback beside the floor of
// moving the same bytes, in one run, at every alignment of the server's
// buffers.
//
// Ours: the speaker bundle, loaded as the audio server loads it, called
// through its entry points as the server's IO thread calls them: a WriteMix
// of a 512-frame stereo block on the output stream, then a ReadInput of 512
// frames on the input stream at volume 0.5.
// Floor: memcpy of the block into a ring of the same size, with the same
// split, then memcpy of it out again. The floor's ring is placed so that each
// of its pieces sits at the same offset within a page as the buffer bytes
// copied to or from it: no relative alignment stalls those copies, and both
// sides copy from and to buffers at the same offset from a page.
//
// The driver chooses its ring's alignment but not the server's buffers, and
// a copy loop whose stores land a little ahead of its next loads modulo
// 4 KiB stalls on every iteration on common x86 cores. So every case runs at
// ring frame 1024 (one piece) and at 65280 (256 frames at the ring's end,
// 256 at its start), with the server's buffers at every 16-byte offset
// within a page: 512 cases. Each case times batches of cycles of both sides
// in turns, in an order that alternates, and keeps the median of each side;
// the worst cases are measured again (below). The cases' ratios are printed
// worst first, and the last line is `ratio: X`, the worst over all cases,
// named on the line before. The whole run takes a few seconds.
//
// Usage: bench-io [ROUNDS [CYCLES]]: the batches per side and case (41) and
// the cycles per batch (128).

#include <CoreAudio/AudioServerPlugIn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "plug_in_bundle.hpp"
#include "umbra_bundles.hpp"

namespace {

constexpr UInt32 kFrames = 512;
constexpr UInt32 kChannels = 2;
constexpr UInt32 kRingFrames = 65536;
constexpr std::size_t kFrameBytes = kChannels * sizeof(Float32);
constexpr std::size_t kRingBytes = kRingFrames * kFrameBytes;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kOffsetStep = 16;
constexpr UInt32 kRingFramesTested[] = {1024, 65280};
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

// Page-aligned memory of its own, with room to place a block at any offset
// within its first page.
class Pages {
 public:
  explicit Pages(std::size_t bytes)
      : memory_(static_cast<unsigned char*>(std::aligned_alloc(kPage, bytes + kPage)), std::free) {
    if (memory_ == nullptr) throw std::bad_alloc();
    std::memset(memory_.get(), 0, bytes + kPage);
  }
  Float32* at(std::size_t offset) const { return reinterpret_cast<Float32*>(memory_.get() + offset); }

 private:
  std::unique_ptr<unsigned char, void (*)(void*)> memory_;
};

// Keeps the compiler from dropping or merging the copies of a batch.
inline void clobberMemory() { asm volatile("" : : : "memory"); }

struct Loaded {
  veyra::halhost::PlugIn plugIn{veyra::bundles::kSpeaker.bundlePath};
  const AudioServerPlugInDriverInterface& calls = plugIn.calls();
  AudioServerPlugInDriverRef ref = plugIn.driver();
  // The sample time of the ring's frame 0 in the latest cycle. The server's
  // cycles never repeat a time: each write is the furthest so far, and the
  // driver records it as such. Every cycle, of every case, moves on by one
  // ring length, so that the block stays at the case's ring frame.
  mutable Float64 lap = 0;
};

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One case: both sides' buffers at `offset` bytes from a page, the block at
// `ringFrame`.
class Case {
 public:
  Case(const Loaded& driver, std::size_t offset, UInt32 ringFrame)
      : driver_(driver),
        offset_(offset),
        ringFrame_(ringFrame),
        cycle_(cycleAt(ringFrame)),
        firstBytes_(std::min(kFrames, kRingFrames - ringFrame) * kFrameBytes),
        secondBytes_(kFrames * kFrameBytes - firstBytes_),
        buffers_(6 * kPage),
        floorRingPages_(kRingBytes) {
    out_ = buffers_.at(offset);
    in_ = buffers_.at(2 * kPage + offset);
    floorIn_ = buffers_.at(4 * kPage + offset);
    fill(out_);
    // The floor's ring starts where the block's frame lands at the buffer's
    // offset within a page; the ring is a whole number of pages, so the
    // piece at the ring's start then lines up with the rest of the buffer.
    floorRing_ = floorRingPages_.at((offset + kRingBytes - ringFrame * kFrameBytes) % kPage);
  }

  std::size_t offset() const { return offset_; }
  UInt32 ringFrame() const { return ringFrame_; }
  std::string name() const {
    return "buffer offset " + std::to_string(offset_) + ", ring frame " + std::to_string(ringFrame_);
  }

  double driverBatch(UInt32 cycles) const {
    const auto& c = driver_.calls;
    Float64 lap = driver_.lap;
    const auto start = std::chrono::steady_clock::now();
    for (UInt32 i = 0; i < cycles; ++i) {
      lap += kRingFrames;
      cycle_.mOutputTime.mSampleTime = lap + ringFrame_;
      cycle_.mInputTime.mSampleTime = lap + ringFrame_;
      c.DoIOOperation(driver_.ref, 3, 7, 0, kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle_, out_, nullptr);
      c.DoIOOperation(driver_.ref, 3, 4, 0, kAudioServerPlugInIOOperationReadInput, kFrames, &cycle_, in_, nullptr);
      clobberMemory();
    }
    const double nanoseconds = nanosecondsSince(start) / cycles;
    driver_.lap = lap;
    return nanoseconds;
  }

  double floorBatch(UInt32 cycles) const {
    auto* at = reinterpret_cast<unsigned char*>(floorRing_) + ringFrame_ * kFrameBytes;
    auto* ring = reinterpret_cast<unsigned char*>(floorRing_);
    auto* out = reinterpret_cast<const unsigned char*>(out_);
    auto* in = reinterpret_cast<unsigned char*>(floorIn_);
    const auto start = std::chrono::steady_clock::now();
    for (UInt32 i = 0; i < cycles; ++i) {
      std::memcpy(at, out, firstBytes_);
      if (secondBytes_ > 0) std::memcpy(ring, out + firstBytes_, secondBytes_);
      clobberMemory();
      std::memcpy(in, at, firstBytes_);
      if (secondBytes_ > 0) std::memcpy(in + firstBytes_, ring, secondBytes_);
      clobberMemory();
    }
    return nanosecondsSince(start) / cycles;
  }

  // Whether the driver's last read gave the written block scaled by the
  // volume.
  bool driverReadBack() const {
    for (UInt32 i = 0; i < kFrames * kChannels; ++i)
      // The gain of -6.0206 dB is 0.5 within float rounding.
      if (std::fabs(in_[i] - out_[i] * kGain) > 1e-6f * std::fabs(out_[i])) return false;
    return true;
  }

 private:
  static double nanosecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }

  const Loaded& driver_;
  std::size_t offset_;
  UInt32 ringFrame_;
  mutable AudioServerPlugInIOCycleInfo cycle_;  // the current time stays at the first cycle's
  std::size_t firstBytes_, secondBytes_;
  Pages buffers_;
  Pages floorRingPages_;
  Float32* out_ = nullptr;
  Float32* in_ = nullptr;
  Float32* floorIn_ = nullptr;
  Float32* floorRing_ = nullptr;
};

struct Result {
  std::size_t offset;
  UInt32 ringFrame;
  std::string name;
  double driver, floor, ratio;
  bool confirmed;  // measured again, on its own
};

Result measure(const Case& c, UInt32 rounds, UInt32 cycles) {
  // A batch of each side first to bring the code and the bytes into the
  // caches, then the rounds, each side first in every other one.
  c.driverBatch(cycles);
  c.floorBatch(cycles);
  std::vector<double> driver(rounds), floor(rounds), ratio(rounds);
  for (UInt32 r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      driver[r] = c.driverBatch(cycles);
      floor[r] = c.floorBatch(cycles);
    } else {
      floor[r] = c.floorBatch(cycles);
      driver[r] = c.driverBatch(cycles);
    }
    ratio[r] = driver[r] / floor[r];
  }
  // The ratio is the median of the rounds' own ratios: the two batches of a
  // round run back to back, under the same load of a shared machine.
  return {c.offset(), c.ringFrame(), c.name(), median(driver), median(floor), median(ratio), false};
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "bench-io: usage: bench-io [ROUNDS [CYCLES]]\n");
  std::exit(2);
}

UInt32 argument(int argc, char** argv, int index, UInt32 fallback) {
  if (argc <= index) return fallback;
  char* end = nullptr;
  const unsigned long value = std::strtoul(argv[index], &end, 10);
  if (*end != '\0' || value == 0 || value > 100000) usage();
  return static_cast<UInt32>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: bench-io [ROUNDS [CYCLES]]   (41 rounds of 128 cycles by default)\n");
    return 0;
  }
  const UInt32 rounds = argument(argc, argv, 1, 41);
  const UInt32 cycles = argument(argc, argv, 2, 128);
  if (argc > 3) usage();

  Loaded driver;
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

  // The processor and the caches settle on the first case before any is
  // measured.
  {
    const Case first(driver, 0, kRingFramesTested[0]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until) {
      first.driverBatch(cycles);
      first.floorBatch(cycles);
    }
  }

  std::vector<Result> results;
  for (UInt32 ringFrame : kRingFramesTested) {
    for (std::size_t offset = 0; offset < kPage; offset += kOffsetStep) {
      const Case c(driver, offset, ringFrame);
      results.push_back(measure(c, rounds, cycles));
      if (!c.driverReadBack()) {
        std::fprintf(stderr, "bench-io: %s: the read did not give the written block scaled by the volume\n",
                     c.name().c_str());
        return 1;
      }
    }
  }
  // The largest of 512 noisy figures is biased upwards, and a burst of load
  // on a shared machine lifts whichever case runs under it. So the cases that
  // came out worst are measured again, eight at a time, three times each in
  // turns a little apart, at twice the rounds; the middle one of the three
  // stands. That repeats until the worst case is one so confirmed.
  const auto worstFirst = [](const Result& a, const Result& b) { return a.ratio > b.ratio; };
  constexpr std::size_t kConfirmedAtOnce = 8;
  constexpr std::size_t kConfirmedAtMost = 64;
  constexpr int kConfirmations = 3;
  std::size_t confirmed = 0;
  for (std::sort(results.begin(), results.end(), worstFirst);
       !results.front().confirmed && confirmed < kConfirmedAtMost;
       std::sort(results.begin(), results.end(), worstFirst)) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < results.size() && chosen.size() < kConfirmedAtOnce; ++i)
      if (!results[i].confirmed) chosen.push_back(i);
    std::vector<std::vector<Result>> again(chosen.size());
    for (int turn = 0; turn < kConfirmations; ++turn)
      for (std::size_t k = 0; k < chosen.size(); ++k) {
        const Case c(driver, results[chosen[k]].offset, results[chosen[k]].ringFrame);
        again[k].push_back(measure(c, 2 * rounds, cycles));
      }
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      std::sort(again[k].begin(), again[k].end(), worstFirst);
      results[chosen[k]] = again[k][kConfirmations / 2];
      results[chosen[k]].confirmed = true;
    }
    confirmed += chosen.size();
  }
  driver.calls.StopIO(driver.ref, 3, 0);

  std::vector<double> ratios;
  ratios.reserve(results.size());
  for (const Result& r : results) ratios.push_back(r.ratio);
  std::printf("%zu cases, %u rounds of %u cycles per side each, the %zu worst measured again; worst first:\n",
              results.size(), rounds, cycles, confirmed);
  for (std::size_t i = 0; i < std::min<std::size_t>(results.size(), 8); ++i)
    std::printf("  %-34s driver %7.1f ns, floor %7.1f ns, ratio %.2f\n", results[i].name.c_str(), results[i].driver,
                results[i].floor, results[i].ratio);
  std::printf("ratio over all cases: best %.2f, median %.2f\n", *std::min_element(ratios.begin(), ratios.end()),
              median(ratios));
  std::printf("worst: %s (driver %.1f ns, floor %.1f ns)\n", results.front().name.c_str(), results.front().driver,
              results.front().floor);
  std::printf("ratio: %.2f\n", results.front().ratio);
  return 0;
}
