// veyra-check: the drivers as an application sees them through the audio
// hardware's client interface. One row per check, with a verdict and the
// figure behind it; exit status 0 only when every row passes.
//
// usage: veyra-check [--build speaker|mic]... [--loop-seconds S] [--jitter-seconds S]
//                    [--lenient-timing] [--skip TEXT]...
#include <CoreAudio/AudioHardware.h>
#include <mach/mach_time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signal.hpp"
#include "umbra_bundles.hpp"

namespace veyra::check {
namespace {

// The thirteen nominal rates, in ascending order. rateList compares the device's list with them
// index by index, formats expects one available format per entry, and everyRate sets each in turn.
constexpr double kRates[] = {8000,   16000,  24000,  44100,  48000,  88200, 96000,
                             176400, 192000, 352800, 384000, 705600, 768000};

// Filled by parse and read by every Checker through a reference, so it must outlive them; run
// keeps it as a local for the whole program.
struct Options {
  // Empty after the loop in parse only when no --build was given, in which case parse fills it
  // with every build.
  std::vector<const bundles::Build*> builds;
  // mirrorThroughRateChange also derives its spans from this length, so it scales that check too.
  double loopSeconds = 1.0;
  // Also sizes the jitter client's tables, which hold one entry per expected cycle of this run.
  double jitterSeconds = 60.0;
  bool lenientTiming = false;  // timing faults of a loaded machine are reported, not failed
  // Substrings matched against the full row name "build: check", so one text can skip the same
  // check in both builds.
  std::vector<std::string> skip;
};

// ---- the table ----------------------------------------------------------------------

struct Row {
  // The build's name, a colon and the check's text; skip texts are matched against it.
  std::string name;
  std::string verdict;  // pass, FAIL, skip
  std::string figure;
};
// Rows from every Checker, across all builds, in the order the checks ran; run prints them only
// after the last build.
std::vector<Row> gRows;

// The format attribute lets the compiler check each call's arguments against its printf pattern.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  // vsnprintf cuts a longer text to 511 characters plus the terminator, so a long figure is
  // shortened rather than written past the buffer.
  char text[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// The verdicts are printed once, in the table at the end. A run takes a
// minute or more, so a terminal is shown which check runs meanwhile, on one
// line rewritten in place and cleared when the table comes.
void progress(const std::string& name) {
  // When stderr goes to a file or pipe, nothing is written, so a log holds no carriage returns or
  // escape sequences.
  if (isatty(STDERR_FILENO) == 0) return;
  // The carriage return goes back to the line's start and the escape sequence erases to its end,
  // so each name replaces the last.
  std::fprintf(stderr, "\r\033[Kveyra-check: %s ...", name.c_str());
  // The line ends without a newline, so it is flushed for the name to appear at once.
  std::fflush(stderr);
}

void progressDone() {
  // Erases the last progress line before the table is printed on stdout, which shares the
  // terminal.
  if (isatty(STDERR_FILENO) != 0) std::fputs("\r\033[K", stderr);
}

void row(const std::string& name, bool pass, const std::string& figure) {
  // Only pass and FAIL come from here; skip rows are pushed by Checker::check directly.
  gRows.push_back({name, pass ? "pass" : "FAIL", figure});
}

// Shows a status or selector as its four bytes in quotes, most significant first, when every byte
// is printable ASCII (32 to 126); otherwise as a decimal number. Example: 0x41424344 gives 'ABCD',
// while -50 has a first byte of 0xff and gives "-50", and 0 gives "0".
std::string fourcc(OSStatus status) {
  const auto u = static_cast<uint32_t>(status);
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((u >> shift) & 0xff);
    if (c < 32 || c > 126) return std::to_string(status);
    text += c;
  }
  return text + "'";
}

// ---- property helpers -------------------------------------------------------------------

AudioObjectPropertyAddress addr(UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal) {
  // Every property here is read on the main element; the scope defaults to global.
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// A property call that failed: which, and what the system answered.
struct Failure {
  // Checker::check catches it and records a FAIL row with this text as the figure, so a failed
  // property call ends only the check it happened in.
  std::string what;
};

template <typename T>
T read(AudioObjectID object, UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal) {
  // T must have exactly the property's size: the call is given sizeof(T) bytes, and an answer of
  // another size throws as a short answer.
  T value{};
  UInt32 size = sizeof value;
  const auto a = addr(selector, scope);
  const OSStatus status = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value);
  // The selector is printed through fourcc too, so the message names the property by its four
  // characters.
  if (status != 0 || size != sizeof value)
    throw Failure{format("reading %s of object %u: %s", fourcc(static_cast<OSStatus>(selector)).c_str(), object,
                         status != 0 ? fourcc(status).c_str() : "short answer")};
  return value;
}

template <typename T>
std::vector<T> readList(AudioObjectID object, UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal) {
  const auto a = addr(selector, scope);
  UInt32 size = 0;
  OSStatus status = AudioObjectGetPropertyDataSize(object, &a, 0, nullptr, &size);
  // One element more than the answer keeps the vector non-empty, so data() points at storage even
  // for an empty property. Example: a 208-byte answer for AudioValueRange (16 bytes each) gives 14
  // elements.
  std::vector<T> values(size / sizeof(T) + 1);
  // Passes the answered size rounded down to whole elements, 13 × 16 = 208 in the example, leaving
  // the extra element unused.
  size = static_cast<UInt32>((values.size() - 1) * sizeof(T));
  // When the size query already failed, the data call is skipped and the first status is the one
  // reported.
  if (status == 0) status = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, values.data());
  if (status != 0)
    throw Failure{format("reading %s of object %u: %s", fourcc(static_cast<OSStatus>(selector)).c_str(), object,
                         fourcc(status).c_str())};
  // The data call sets size to the bytes it wrote, so the list is trimmed to what was written.
  values.resize(size / sizeof(T));
  return values;
}

std::string readString(AudioObjectID object, UInt32 selector) {
  // A null reference gives an empty string; otherwise the text is copied out and the reference
  // released, as the caller owns a string property's result.
  const auto ref = read<CFStringRef>(object, selector);
  if (ref == nullptr) return {};
  // Zero-filled and 256 bytes, which bounds the UTF-8 text this returns.
  char text[256] = {};
  CFStringGetCString(ref, text, sizeof text, kCFStringEncodingUTF8);
  CFRelease(ref);
  return text;
}

template <typename T>
void write(AudioObjectID object, UInt32 selector, T value, UInt32 scope = kAudioObjectPropertyScopeGlobal) {
  const auto a = addr(selector, scope);
  // Sends sizeof(T) bytes, so callers pick T to match the property: Float64 for the nominal rate,
  // Float32 for level values, UInt32 for mute and identify.
  const OSStatus status = AudioObjectSetPropertyData(object, &a, 0, nullptr, sizeof value, &value);
  if (status != 0)
    throw Failure{format("writing %s of object %u: %s", fourcc(static_cast<OSStatus>(selector)).c_str(), object,
                         fourcc(status).c_str())};
}

AudioObjectID translate(UInt32 selector, const char* uid) {
  // The UID goes in as the property's qualifier; the string is released after the call whatever
  // its status.
  CFStringRef text = CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8);
  AudioObjectID found = kAudioObjectUnknown;
  UInt32 size = sizeof found;
  const auto a = addr(selector);
  const OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof text, &text, &size, &found);
  CFRelease(text);
  // A failing call gives kAudioObjectUnknown, and callers compare against that value alone.
  return status == 0 ? found : AudioObjectID{kAudioObjectUnknown};
}

double seconds(UInt64 hostTicks) {
  // The tick-to-nanosecond ratio is computed once, on the first call. With a timebase of 125/3,
  // about 41.67 ns per tick, 24,000,000 ticks give 1 second. seconds(1) is thus seconds per tick,
  // which mirrorThroughRateChange divides by to turn seconds into ticks.
  static const double nsPerTick = [] {
    mach_timebase_info_data_t tb;
    mach_timebase_info(&tb);
    return static_cast<double>(tb.numer) / tb.denom;
  }();
  return static_cast<double>(hostTicks) * nsPerTick * 1e-9;
}

// Waits for a property's announcement on one object.
class Announcement {
 public:
  // The listener is added here and removed in the destructor, with this object's address as client
  // data. It must therefore not be copied or moved, and callers construct it before the write
  // whose announcement they await, so none is missed.
  Announcement(AudioObjectID object, UInt32 selector) : object_(object), address_(addr(selector)) {
    AudioObjectAddPropertyListener(object_, &address_, heard, this);
  }
  ~Announcement() { AudioObjectRemovePropertyListener(object_, &address_, heard, this); }
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;
  // Returns true as soon as any announcement has been counted since construction, and false when
  // the timeout passes first.
  bool wait(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [this] { return count_ > 0; });
  }
  // Waits until something was announced and `holds`, looking again after
  // each announcement: an announcement says that the value changed, not that
  // it is the one awaited, and an earlier change's may still be on its way
  // from the notification thread.
  bool until(double timeoutSeconds, const std::function<bool()>& holds) {
    // One deadline for the whole wait, so repeated wake-ups do not lengthen it.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
      int seen = 0;
      {
        std::lock_guard lock(mutex_);
        // Takes a snapshot of the count, then tests holds without the mutex, so heard can keep
        // counting while holds reads properties.
        seen = count_;
      }
      if (seen > 0 && holds()) return true;
      std::unique_lock lock(mutex_);
      // Sleeps until the count passes the snapshot; an announcement that came after the snapshot
      // but before this wait still ends it at once.
      if (!wake_.wait_until(lock, deadline, [&] { return count_ > seen; })) {
        lock.unlock();
        // A last look at the deadline. At least one announcement must have come, so a value that
        // holds with no announcement at all does not pass.
        return holds() && seen > 0;
      }
    }
  }

 private:
  // Runs on the system's notification thread. It counts under the mutex and wakes every waiter;
  // count_ is never reset, so waits compare against snapshots.
  static OSStatus heard(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) {
    auto* self = static_cast<Announcement*>(data);
    std::lock_guard lock(self->mutex_);
    ++self->count_;
    self->wake_.notify_all();
    return 0;
  }
  AudioObjectID object_;
  AudioObjectPropertyAddress address_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int count_ = 0;
};

// Sets a device's rate and waits for it to be announced and reported.
bool setRate(AudioObjectID device, double rate, double& waited) {
  const auto start = std::chrono::steady_clock::now();
  // At the requested rate already, no announcement would come, so it returns at once with no
  // write. The exact comparison suits the whole-number rates used here.
  if (read<Float64>(device, kAudioDevicePropertyNominalSampleRate) == rate) {
    waited = 0;
    return true;
  }
  // Added before the write, so an announcement that arrives before until starts is still counted.
  // A Failure thrown by the write leaves through its destructor, which removes the listener.
  Announcement announced(device, kAudioDevicePropertyNominalSampleRate);
  write<Float64>(device, kAudioDevicePropertyNominalSampleRate, rate);
  const bool heard =
      announced.until(5.0, [&] { return read<Float64>(device, kAudioDevicePropertyNominalSampleRate) == rate; });
  // Measured from before the first read, so it includes the write and the whole wait.
  waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return heard;
}

// ---- IO ---------------------------------------------------------------------------------------

// One IO proc: plays the signal, records its input, notes each cycle's times.
struct Client {
  // One IO proc's tables. The proc fills slot b of each, then publishes b + 1 in blocks; finish,
  // after the stop, trims every table to that count.
  AudioObjectID device = 0;
  bool play = false;
  bool record = true;
  // The block size the tables are laid out by. A cycle whose buffer differs sets
  // frameCountChanged, and its copy is cut to this size.
  UInt32 frames = 0;    // per block, fixed at the first call
  // Example: 1 s at 48000 Hz with 512-frame blocks gives 93 + 64 = 157 blocks; cycles after the
  // last slot are not recorded.
  size_t capacity = 0;  // blocks
  // Written only by the proc. The release store makes each slot's writes visible to a thread that
  // later loads the count.
  std::atomic<size_t> blocks{0};
  std::atomic<bool> frameCountChanged{false};
  // The index of the next signal frame to play, continuing across blocks; after a run it is the
  // count of frames played.
  uint64_t nextIndex = 0;
  Played played;
  Recorded recorded;
  std::vector<double> nowSample;
  std::vector<UInt64> nowHost;
  std::vector<UInt64> callHost;
  AudioDeviceIOProcID id = nullptr;

  Client(AudioObjectID d, bool plays, double seconds, UInt32 bufferFrames, double rate) : device(d), play(plays) {
    frames = bufferFrames;
    capacity = static_cast<size_t>(seconds * rate / bufferFrames) + 64;
    played.frames = recorded.frames = frames;
    played.blocks.resize(capacity);
    recorded.blocks.resize(capacity);
    // Two interleaved channels, so frames × 2 floats per block; 512-frame blocks take 1024 floats
    // each.
    recorded.samples.assign(capacity * frames * 2, 0.0f);
    nowSample.resize(capacity);
    nowHost.resize(capacity);
    callHost.resize(capacity);
  }
  // Trims the tables to the blocks that were recorded.
  void finish() {
    // blocks never passes capacity, since the proc returns before storing once the tables are
    // full; the min guards the trim all the same.
    const size_t n = std::min(blocks.load(), capacity);
    // A recording client plays nothing, so it keeps no played blocks.
    played.blocks.resize(play ? n : 0);
    recorded.blocks.resize(n);
    recorded.samples.resize(n * frames * 2);
    nowSample.resize(n);
    nowHost.resize(n);
    callHost.resize(n);
  }

  static OSStatus proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* input,
                       const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp* outputTime,
                       void* data) {
    auto& c = *static_cast<Client*>(data);
    const UInt64 called = mach_absolute_time();
    const size_t b = c.blocks.load(std::memory_order_relaxed);
    // Tables full: this cycle is dropped and blocks stays at capacity.
    if (b >= c.capacity) return 0;
    // The host time of the call itself, which jitter measures; nowHost is the time stamp the
    // system gives the cycle, which pace and clockPace use.
    c.callHost[b] = called;
    c.nowSample[b] = now->mSampleTime;
    c.nowHost[b] = now->mHostTime;
    if (input != nullptr && input->mNumberBuffers > 0 && input->mBuffers[0].mData != nullptr) {
      // A count of Float32 values, two per frame. 4096 bytes make 1024 samples, which is 512
      // frames as expected.
      const UInt32 samples = input->mBuffers[0].mDataByteSize / sizeof(Float32);
      if (samples != c.frames * 2) c.frameCountChanged = true;
      // The copy takes the smaller of the two counts, so a larger buffer cannot write past this
      // block's slot.
      std::memcpy(&c.recorded.samples[b * c.frames * 2], input->mBuffers[0].mData,
                  std::min<UInt32>(samples, c.frames * 2) * sizeof(Float32));
    }
    c.recorded.blocks[b].sampleTime = inputTime->mSampleTime;
    if (c.play && output != nullptr && output->mNumberBuffers > 0 && output->mBuffers[0].mData != nullptr) {
      auto* out = static_cast<Float32*>(output->mBuffers[0].mData);
      const UInt32 frames = output->mBuffers[0].mDataByteSize / (2 * sizeof(Float32));
      if (frames != c.frames) c.frameCountChanged = true;
      // Pairs the output sample time of the block with the signal index of its first frame, so
      // each played frame has a sample time.
      c.played.blocks[b] = {outputTime->mSampleTime, c.nextIndex};
      for (UInt32 k = 0; k < frames; ++k) {
        // The left channel carries code(n) and the right its negation, for signal frame n.
        out[2 * k] = code(c.nextIndex + k);
        out[2 * k + 1] = -code(c.nextIndex + k);
      }
      c.nextIndex += frames;
    }
    // Published last, after every table write for slot b.
    c.blocks.store(b + 1, std::memory_order_release);
    return 0;
  }

  void start() {
    OSStatus status = AudioDeviceCreateIOProcID(device, proc, this, &id);
    // Every failing step leaves the remaining steps undone and ends in one Failure naming the
    // device.
    if (status == 0 && !play) {
      // A recording client plays nothing: its output streams are off, so
      // the device does not write silence over what another client plays.
      AudioHardwareIOProcStreamUsage usage{};
      usage.mIOProc = reinterpret_cast<void*>(id);
      // One stream switched off, matching the single output stream that the streams check
      // requires.
      usage.mNumberStreams = 1;
      usage.mStreamIsOn[0] = 0;
      const auto a = addr(kAudioDevicePropertyIOProcStreamUsage, kAudioObjectPropertyScopeOutput);
      status = AudioObjectSetPropertyData(device, &a, 0, nullptr, sizeof usage, &usage);
    }
    if (status == 0) status = AudioDeviceStart(device, id);
    if (status != 0) throw Failure{format("starting IO on device %u: %s", device, fourcc(status).c_str())};
  }
  void stop() {
    // A no-op when not started or already stopped, so the stopping order in the checks needs no
    // care about repeated calls.
    if (id == nullptr) return;
    AudioDeviceStop(device, id);
    AudioDeviceDestroyIOProcID(device, id);
    id = nullptr;
    // Trimming comes after the proc is stopped and destroyed, so the count it reads is settled.
    finish();
  }
};

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// ---- the checks ----------------------------------------------------------------------------------

struct Devices {
  // Zero until findObjects fills them.
  AudioObjectID box = 0, device = 0, mirror = 0;
};

// Runs one build's checks in a fixed order, each as a table row. Later checks use what earlier
// ones found: streams sets input_ and output_, controls sets volume_ and mute_, and the unity
// loopback sets delay_. When an earlier check fails or is skipped, later ones work with 0 or an
// empty delay and record what follows.
class Checker {
 public:
  // Holds both references; run keeps the options, and the build belongs to bundles::kBuilds.
  Checker(const bundles::Build& build, const Options& options) : b_(build), o_(options) {}

  void run() {
    check("box and devices found by UID", [&] { return findObjects(); });
    // Also reached when the first check is skipped, since found_ is then still false; that build
    // then has only the one row.
    if (!found_) return;
    check("names", [&] { return names(); });
    check("hidden flags", [&] { return hidden(); });
    check("one clock for both devices", [&] { return oneClock(); });
    check("streams", [&] { return streams(); });
    check("formats", [&] { return formats(); });
    check("rate list", [&] { return rateList(); });
    check("controls and ranges", [&] { return controls(); });
    check("box identify announced", [&] { return identify(); });
    // Ends with the device at 48000 Hz, the rate the loopbacks then run at.
    check("every sample rate announced", [&] { return everyRate(); });
    check("loopback at unity gain, bit-exact", [&] { return loopbackUnity(); });
    check("reported latency matches the loopback", [&] { return latency(); });
    check("loopback at volume 0.5, scaled", [&] { return loopbackHalf(); });
    check("loopback muted, silent", [&] { return loopbackMuted(); });
    check("mirror's second client through a rate change", [&] { return mirrorThroughRateChange(); });
    check("clock paced at the nominal rate, 44.1 and 48 kHz", [&] { return clockPace(); });
    check("IO timing jitter", [&] { return jitter(); });
  }

 private:
  using Result = std::pair<bool, std::string>;

  template <typename F>
  void check(const std::string& what, F f) {
    // The full row name, which is both what is printed and what --skip texts are matched against.
    const std::string name = std::string(b_.name) + ": " + what;
    for (const auto& s : o_.skip)
      if (name.find(s) != std::string::npos) {
        gRows.push_back({name, "skip", "skipped (--skip " + s + ")"});
        return;
      }
    progress(name);
    try {
      // Each check returns its verdict and figure; exceptions other than Failure are not caught
      // here.
      const auto [pass, figure] = f();
      row(name, pass, figure);
    } catch (const Failure& e) {
      row(name, false, e.what);
    }
  }

  Result findObjects() {
    // The box is looked up by the device's UID, not by one of its own.
    d_.box = translate(kAudioHardwarePropertyTranslateUIDToBox, b_.deviceUID);
    d_.device = translate(kAudioHardwarePropertyTranslateUIDToDevice, b_.deviceUID);
    d_.mirror = translate(kAudioHardwarePropertyTranslateUIDToDevice, b_.device2UID);
    // found_ needs only the two devices, so the remaining checks still run without a box; identify
    // answers for that case itself.
    found_ = d_.device != kAudioObjectUnknown && d_.mirror != kAudioObjectUnknown;
    bool boxLists = false;
    if (d_.box != kAudioObjectUnknown) {
      const auto listed = readList<AudioObjectID>(d_.box, kAudioBoxPropertyDeviceList);
      // Each device must appear exactly once in the box's list, not merely somewhere in it.
      boxLists = std::count(listed.begin(), listed.end(), d_.device) == 1 &&
                 std::count(listed.begin(), listed.end(), d_.mirror) == 1;
    }
    return {found_ && d_.box != kAudioObjectUnknown && boxLists,
            format("box %u (%s), device %u (%s), mirror %u (%s); the box lists both: %s", d_.box, b_.deviceUID,
                   d_.device, b_.deviceUID, d_.mirror, b_.device2UID, boxLists ? "yes" : "no")};
  }

  Result names() {
    const auto device = readString(d_.device, kAudioObjectPropertyName);
    const auto mirror = readString(d_.mirror, kAudioObjectPropertyName);
    const auto model = readString(d_.device, kAudioDevicePropertyModelUID);
    const auto model2 = readString(d_.mirror, kAudioDevicePropertyModelUID);
    const auto maker = readString(d_.device, kAudioObjectPropertyManufacturer);
    // An application keeps its choice of device as the UID.
    const auto uid = readString(d_.device, kAudioDevicePropertyDeviceUID);
    const auto uid2 = readString(d_.mirror, kAudioDevicePropertyDeviceUID);
    // Both devices must carry the device's model UID. The manufacturer is only shown in the
    // figure.
    const bool pass = device == b_.deviceName && mirror == b_.device2Name && model == b_.deviceModelUID &&
                      model2 == model && uid == b_.deviceUID && uid2 == b_.device2UID;
    return {pass, format("\"%s\", \"%s\", UIDs \"%s\", \"%s\", model \"%s\", maker \"%s\"", device.c_str(),
                         mirror.c_str(), uid.c_str(), uid2.c_str(), model.c_str(), maker.c_str())};
  }

  Result hidden() {
    const UInt32 device = read<UInt32>(d_.device, kAudioDevicePropertyIsHidden);
    const UInt32 mirror = read<UInt32>(d_.mirror, kAudioDevicePropertyIsHidden);
    const auto listed = readList<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    const bool deviceListed = std::count(listed.begin(), listed.end(), d_.device) > 0;
    const bool mirrorListed = std::count(listed.begin(), listed.end(), d_.mirror) > 0;
    // A flag the device does not say it has counts as not hidden.
    const auto a = addr(kAudioDevicePropertyIsHidden);
    const bool both = AudioObjectHasProperty(d_.device, &a) && AudioObjectHasProperty(d_.mirror, &a);
    // Passes when the device is visible, the mirror hidden, the device in the system's list, and
    // both objects have the property. Whether the mirror is listed is only shown.
    return {
        device == 0 && mirror == 1 && deviceListed && both,
        format("device %u, mirror %u%s; in the system's device list: device %s, mirror %s", device, mirror,
               both ? "" : " (not both have the property)", deviceListed ? "yes" : "no", mirrorListed ? "yes" : "no")};
  }

  // The mirror shares the device's clock: an application that combines
  // the two (an aggregate device) must see one clock, or it resamples
  // between them.
  Result oneClock() {
    // Equal clock domains and equal zero time stamp periods are what this check reads as one
    // clock.
    const UInt32 domain = read<UInt32>(d_.device, kAudioDevicePropertyClockDomain);
    const UInt32 domain2 = read<UInt32>(d_.mirror, kAudioDevicePropertyClockDomain);
    const UInt32 period = read<UInt32>(d_.device, kAudioDevicePropertyZeroTimeStampPeriod);
    const UInt32 period2 = read<UInt32>(d_.mirror, kAudioDevicePropertyZeroTimeStampPeriod);
    return {
        domain == domain2 && period == period2,
        format("clock domains %u and %u, zero time stamp periods %u and %u frames", domain, domain2, period, period2)};
  }

  Result streams() {
    bool pass = true;
    std::string figure;
    for (AudioObjectID dev : {d_.device, d_.mirror}) {
      const auto in = readList<AudioObjectID>(dev, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
      const auto out = readList<AudioObjectID>(dev, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
      // The && chain stops before front() when a list has other than one stream. Direction 1 is
      // input and 0 output.
      pass = pass && in.size() == 1 && out.size() == 1 &&
             read<UInt32>(in.front(), kAudioStreamPropertyDirection) == 1 &&
             read<UInt32>(out.front(), kAudioStreamPropertyDirection) == 0;
      figure += format("%sdevice %u: %zu in, %zu out", figure.empty() ? "" : "; ", dev, in.size(), out.size());
      // Only the device's streams are kept; the mirror's are counted and checked, not stored.
      if (dev == d_.device && !in.empty() && !out.empty()) {
        input_ = in.front();
        output_ = out.front();
      }
    }
    return {pass, figure};
  }

  Result formats() {
    bool pass = true;
    std::string figure;
    const Float64 rate = read<Float64>(d_.device, kAudioDevicePropertyNominalSampleRate);
    for (AudioObjectID stream : {input_, output_}) {
      const auto f = read<AudioStreamBasicDescription>(stream, kAudioStreamPropertyVirtualFormat);
      const auto available =
          readList<AudioStreamRangedDescription>(stream, kAudioStreamPropertyAvailableVirtualFormats);
      // 8 bytes per frame is two channels of 4-byte floats. Each stream must run at the device's
      // current nominal rate and offer exactly one format per entry of kRates.
      pass = pass && f.mFormatID == kAudioFormatLinearPCM &&
             f.mFormatFlags == (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked) && f.mBytesPerFrame == 8 &&
             f.mChannelsPerFrame == 2 && f.mBitsPerChannel == 32 && f.mSampleRate == rate &&
             available.size() == std::size(kRates);
      // Overwritten on each pass, so the figure shows the output stream, the last one read.
      figure = format("%.0f Hz, flags %u, %u channels of %u bits, %zu available", f.mSampleRate, f.mFormatFlags,
                      f.mChannelsPerFrame, f.mBitsPerChannel, available.size());
    }
    return {pass, figure};
  }

  Result rateList() {
    const auto ranges = readList<AudioValueRange>(d_.device, kAudioDevicePropertyAvailableNominalSampleRates);
    bool pass = ranges.size() == std::size(kRates);
    for (size_t i = 0; pass && i < ranges.size(); ++i)
      pass = ranges[i].mMinimum == kRates[i] && ranges[i].mMaximum == kRates[i];
    return {pass, format("%zu rates, %.0f to %.0f Hz", ranges.size(), ranges.empty() ? 0 : ranges.front().mMinimum,
                         ranges.empty() ? 0 : ranges.back().mMaximum)};
  }

  Result controls() {
    const auto list = readList<AudioObjectID>(d_.device, kAudioObjectPropertyControlList);
    const auto mirrorList = readList<AudioObjectID>(d_.mirror, kAudioObjectPropertyControlList);
    int volumes = 0, mutes = 0, clocks = 0;
    bool ranges = true;
    for (AudioObjectID c : list) {
      const UInt32 cls = read<UInt32>(c, kAudioObjectPropertyClass);
      if (cls == kAudioVolumeControlClassID) {
        ++volumes;
        const auto range = read<AudioValueRange>(c, kAudioLevelControlPropertyDecibelRange);
        const Float32 scalar = read<Float32>(c, kAudioLevelControlPropertyScalarValue);
        // Each volume must span -64 to 0 dB and hold a scalar between 0 and 1.
        ranges = ranges && range.mMinimum == -64.0 && range.mMaximum == 0.0 && scalar >= 0 && scalar <= 1;
        // An output-scope volume is the one the loopbacks drive; with more than one, the last in
        // the list is kept.
        if (read<UInt32>(c, kAudioControlPropertyScope) == kAudioObjectPropertyScopeOutput) volume_ = c;
      } else if (cls == kAudioMuteControlClassID) {
        ++mutes;
        if (read<UInt32>(c, kAudioControlPropertyScope) == kAudioObjectPropertyScopeOutput) mute_ = c;
      } else if (cls == kAudioClockSourceControlClassID) {
        ++clocks;
        // A clock source must offer exactly two items.
        ranges = ranges && readList<UInt32>(c, kAudioSelectorControlPropertyAvailableItems).size() == 2;
      }
    }
    // The mirror's controls are only counted, against four.
    const bool pass =
        volumes == 2 && mutes == 2 && clocks == 1 && mirrorList.size() == 4 && ranges && volume_ != 0 && mute_ != 0;
    return {pass, format("device: %d volumes, %d mutes, %d clock source; mirror: %zu controls; ranges %s", volumes,
                         mutes, clocks, mirrorList.size(), ranges ? "as published" : "differ")};
  }

  // The box's identify action: the driver logs its message and announces
  // the property about two seconds later.
  Result identify() {
    if (d_.box == kAudioObjectUnknown) return {false, "no box"};
    const auto start = std::chrono::steady_clock::now();
    // Listens before the write, so an announcement that comes quickly is still counted.
    Announcement announced(d_.box, kAudioObjectPropertyIdentify);
    write<UInt32>(d_.box, kAudioObjectPropertyIdentify, 1);
    const bool heard = announced.wait(10.0);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {heard, heard ? format("announced %.1f s after the write", waited) : "not announced within 10 s"};
  }

  Result everyRate() {
    int good = 0;
    double slowest = 0;
    std::string failed;
    for (double rate : kRates) {
      double waited = 0;
      // Created before the device's change, so the mirror's announcement is counted even when it
      // comes first.
      Announcement mirrorAnnounced(d_.mirror, kAudioDevicePropertyNominalSampleRate);
      const bool set = setRate(d_.device, rate, waited);
      // The mirror takes the rate when the server performs the mirror's own
      // change, which may come after the device's.
      if (read<Float64>(d_.mirror, kAudioDevicePropertyNominalSampleRate) != rate)
        mirrorAnnounced.until(5.0,
                              [&] { return read<Float64>(d_.mirror, kAudioDevicePropertyNominalSampleRate) == rate; });
      // The rate counts only when the mirror reports it and the device's output stream format
      // carries it too.
      const bool shared =
          read<Float64>(d_.mirror, kAudioDevicePropertyNominalSampleRate) == rate &&
          read<AudioStreamBasicDescription>(output_, kAudioStreamPropertyVirtualFormat).mSampleRate == rate;
      // The slowest wait is the device's alone; the mirror's extra wait is not included.
      slowest = std::max(slowest, waited);
      if (set && shared)
        ++good;
      else if (failed.empty())
        failed = format("; first refused or unannounced: %.0f Hz", rate);
    }
    double waited = 0;
    // Returns to 48000 Hz whatever the loop found; its result is not judged. A Failure thrown
    // inside the loop skips this and leaves the device at the last rate it reached.
    setRate(d_.device, 48000, waited);
    return {good == static_cast<int>(std::size(kRates)),
            format("%d of %zu announced and shared with the mirror, slowest %.0f ms%s", good, std::size(kRates),
                   slowest * 1000, failed.c_str())};
  }

  // Plays into the device's output while the device's input and the
  // mirror's input record, for the loop's length.
  struct Loop {
    Loop(AudioObjectID device, AudioObjectID mirrorDevice, double seconds, UInt32 frames, double rate)
        : player(device, true, seconds, frames, rate), mirror(mirrorDevice, false, seconds, frames, rate) {}
    // A player on the device, which plays and records, and a recorder on the mirror with its
    // output streams off.
    Client player, mirror;
  };
  std::unique_ptr<Loop> loop(double seconds) {
    // Block size and rate are read once, before either client starts; both clients lay out their
    // tables by them.
    const UInt32 frames = read<UInt32>(d_.device, kAudioDevicePropertyBufferFrameSize);
    const Float64 rate = read<Float64>(d_.device, kAudioDevicePropertyNominalSampleRate);
    // The clients' addresses are handed to their IO procs, so they sit on the heap and stay put
    // while the Loop is passed back.
    auto l = std::make_unique<Loop>(d_.device, d_.mirror, seconds, frames, rate);
    // The mirror starts first, so its recording is running when the player's first block goes out.
    l->mirror.start();
    l->player.start();
    sleepSeconds(seconds);
    l->player.stop();
    l->mirror.stop();
    return l;
  }

  std::string dropoutsNote(const Judgement& j) const {
    // Empty when nothing was dropped, so the figure mentions dropouts only when there are some.
    return j.dropouts == 0 ? "" : format(", %llu frames dropped", static_cast<unsigned long long>(j.dropouts));
  }

  Result loopbackUnity() {
    // Full level and no mute, so the recording should equal the played signal frame for frame.
    write<Float32>(volume_, kAudioLevelControlPropertyScalarValue, 1.0f);
    write<UInt32>(mute_, kAudioBooleanControlPropertyValue, 0);
    const auto l = loop(o_.loopSeconds);
    const auto own = judgeExact(l->player.played, l->player.recorded);
    const auto mirror = judgeExact(l->player.played, l->mirror.recorded);
    const auto fine = [&](const Judgement& j) {
      // A judgement passes with at least one exact frame, none changed, one delay that does not
      // vary, and no dropouts unless timing is lenient.
      return j.exact > 0 && j.changed == 0 && j.delay && !j.delayVaries && (j.dropouts == 0 || o_.lenientTiming);
    };
    // The mirror's delay is what latency and loopbackHalf use; when it varies, delay_ keeps any
    // value it had.
    if (!mirror.delayVaries) delay_ = mirror.delay;
    const auto describe = [&](const char* who, const Judgement& j) {
      // A delay of -1 in the figure means none was found.
      return format("%s %llu frames exact, delay %.0f%s%s%s", who, static_cast<unsigned long long>(j.exact),
                    j.delay ? *j.delay : -1.0, j.delayVaries ? " (varies)" : "", dropoutsNote(j).c_str(),
                    j.changed ? (", " + std::to_string(j.changed) + " changed, first " + j.firstChange).c_str() : "");
    };
    // The recording is laid out by the buffer size read before the start.
    const bool varied = l->player.frameCountChanged || l->mirror.frameCountChanged;
    return {fine(own) && fine(mirror) && !varied, describe("device", own) + "; " + describe("mirror", mirror) +
                                                      (varied ? "; the IO buffer size varied between cycles" : "")};
  }

  // What the devices report as their latency is what an application
  // subtracts to line a recording up with what it played: it must be the
  // delay the loopback has, measured from played to recorded sample time.
  Result latency() {
    // Without the unity loopback's delay there is nothing to compare with, so the check fails
    // without reading.
    if (!delay_) return {false, "no delay known: the unity loopback found none"};
    const UInt32 out = read<UInt32>(d_.device, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput);
    const UInt32 outStream = read<UInt32>(output_, kAudioStreamPropertyLatency);
    const UInt32 in = read<UInt32>(d_.mirror, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput);
    const UInt32 inStream = read<UInt32>(input_, kAudioStreamPropertyLatency);
    // Device output latency plus its stream's, plus the mirror's input latency plus the device's
    // input stream's, all in frames; the sum must equal the measured delay exactly.
    const double reported = static_cast<double>(out) + outStream + in + inStream;
    return {*delay_ == reported, format("a played frame is recorded %.0f frames later; the devices report %.0f "
                                        "(output %u + stream %u, input %u + stream %u)",
                                        *delay_, reported, out, outStream, in, inStream)};
  }

  Result loopbackHalf() {
    if (!delay_) return {false, "no delay known: the unity loopback found none"};
    // 20 · log10(0.5), about -6.02 dB, is the decibel value whose scalar gain is 0.5.
    const Float32 decibels = 20.0f * std::log10(0.5f);
    write<Float32>(volume_, kAudioLevelControlPropertyDecibelValue, decibels);
    write<UInt32>(mute_, kAudioBooleanControlPropertyValue, 0);
    const auto l = loop(o_.loopSeconds);
    // Restored before judging, so later checks start at full level; a Failure thrown by loop skips
    // this.
    write<Float32>(volume_, kAudioLevelControlPropertyScalarValue, 1.0f);
    // Compares the mirror's recording with what was played, at the delay the unity loopback found.
    const auto j = judgeScaled(l->player.played, l->mirror.recorded, *delay_);
    // The lowest and highest gain must each lie within 0.005 of 0.5 and differ by at most 1e-6, so
    // one constant factor scaled every frame.
    const bool pass = j.exact > 0 && j.changed == 0 && std::fabs(j.gainMin - 0.5) < 0.005 &&
                      std::fabs(j.gainMax - 0.5) < 0.005 && j.gainMax - j.gainMin <= 1e-6 &&
                      (j.dropouts == 0 || o_.lenientTiming);
    return {pass, format("gain %.6f (%.7f to %.7f) over %llu frames%s%s", (j.gainMin + j.gainMax) / 2, j.gainMin,
                         j.gainMax, static_cast<unsigned long long>(j.exact), dropoutsNote(j).c_str(),
                         j.changed ? (", " + std::to_string(j.changed) + " off, first " + j.firstChange).c_str() : "")};
  }

  Result loopbackMuted() {
    write<UInt32>(mute_, kAudioBooleanControlPropertyValue, 1);
    const auto l = loop(o_.loopSeconds);
    write<UInt32>(mute_, kAudioBooleanControlPropertyValue, 0);
    // Two floats per frame in each recording, counted over both clients.
    const size_t frames = l->mirror.recorded.samples.size() / 2 + l->player.recorded.samples.size() / 2;
    float peak = 0;
    for (float s : l->mirror.recorded.samples) peak = std::max(peak, std::fabs(s));
    for (float s : l->player.recorded.samples) peak = std::max(peak, std::fabs(s));
    const bool played = l->player.nextIndex > 0;
    // Passes only when something was played, something was recorded, and every recorded sample is
    // exactly zero.
    return {played && frames > 0 && peak == 0.0f,
            format("peak %.9g over %zu recorded frames while %llu were played", static_cast<double>(peak), frames,
                   static_cast<unsigned long long>(l->player.nextIndex))};
  }

  // The sample rate at which a client's cycles advance on the host clock,
  // from the time stamps after `fromHost`: the median over consecutive
  // cycles of sample time gained per host second. A server that places the
  // cycles by a rate it was never told of shows that rate here, whatever
  // corrections it makes at the zero time stamps.
  static double pace(const Client& c, UInt64 fromHost) {
    std::vector<double> rates;
    for (size_t i = 1; i < c.nowHost.size(); ++i) {
      // Skips pairs whose earlier call came before fromHost, and pairs whose host time did not
      // advance, which would divide by zero or less.
      if (c.callHost[i - 1] < fromHost || c.nowHost[i] <= c.nowHost[i - 1]) continue;
      // Example: 512 samples over 0.010667 s of host time give 48000 Hz.
      rates.push_back((c.nowSample[i] - c.nowSample[i - 1]) / seconds(c.nowHost[i] - c.nowHost[i - 1]));
    }
    // Fewer than three rates give 0, which lies outside any tolerance a caller applies.
    if (rates.size() < 3) return 0;
    // nth_element places the middle value at size / 2 without sorting the rest; for an even count
    // this is the upper of the two middle values.
    std::nth_element(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2), rates.end());
    return rates[rates.size() / 2];
  }

  // Playing into the device with a client on the mirror, a second client
  // joins the mirror and the rate changes under both: the mirror must go on
  // at the new rate, bit-exact, as the device does.
  Result mirrorThroughRateChange() {
    write<Float32>(volume_, kAudioLevelControlPropertyScalarValue, 1.0f);
    write<UInt32>(mute_, kAudioBooleanControlPropertyValue, 0);
    double waited = 0;
    // Begins at 48000 Hz, so the change to 96000 Hz is a real change.
    if (!setRate(d_.device, 48000, waited)) return {false, "the device did not return to 48000 Hz"};
    const double newRate = 96000;
    const double span = 2.0 + 3 * o_.loopSeconds;
    const UInt32 frames = read<UInt32>(d_.device, kAudioDevicePropertyBufferFrameSize);
    // Tables sized for twice the span at the higher rate, so they hold the whole run. With
    // loopSeconds 1 the span is 5 s, the tables hold about 10 s at 96 kHz, and the run lasts about
    // 3 s plus the change.
    Client player(d_.device, true, span * 2, frames, newRate);
    Client first(d_.mirror, false, span * 2, frames, newRate);
    Client second(d_.mirror, false, span * 2, frames, newRate);
    first.start();
    player.start();
    sleepSeconds(o_.loopSeconds / 2);
    // The second client joins half a loop after the first, while playback is running.
    second.start();
    sleepSeconds(o_.loopSeconds / 2);
    const bool changed = setRate(d_.device, newRate, waited);
    // Taken after setRate returns, so the pace window starts after the change was announced or
    // timed out.
    const UInt64 changedAt = mach_absolute_time();
    const double after = std::max(1.0, o_.loopSeconds * 2);
    sleepSeconds(after);
    player.stop();
    second.stop();
    first.stop();
    // Read before the device returns to 48000 Hz, so it shows the rate the mirror reached.
    const Float64 mirrorRate = read<Float64>(d_.mirror, kAudioDevicePropertyNominalSampleRate);
    setRate(d_.device, 48000, waited);

    // The pace of the second half after the change: a server may perform
    // the change for one device a little after the other's.
    const UInt64 from = changedAt + static_cast<UInt64>(after / 2 / seconds(1));
    const double devicePace = pace(player, from);
    const double firstPace = pace(first, from);
    const double secondPace = pace(second, from);
    // Within 2 % of 96000 Hz: 94080 to 97920 Hz.
    const auto near = [&](double p) { return std::fabs(p - newRate) <= 0.02 * newRate; };
    const auto a = judgeExact(player.played, first.recorded);
    const auto b = judgeExact(player.played, second.recorded);
    // The mirror's clients are judged bit-exact against the player; the player's own recording is
    // not judged here.
    const bool pass = changed && mirrorRate == newRate && near(devicePace) && near(firstPace) && near(secondPace) &&
                      a.changed == 0 && b.changed == 0 && a.exact > 0 && b.exact > 0;
    return {pass, format("mirror reports %.0f Hz; cycles paced at %.0f Hz (device), %.0f and %.0f Hz (mirror's "
                         "clients); mirror frames exact %llu and %llu, changed %llu and %llu%s",
                         mirrorRate, devicePace, firstPace, secondPace, static_cast<unsigned long long>(a.exact),
                         static_cast<unsigned long long>(b.exact), static_cast<unsigned long long>(a.changed),
                         static_cast<unsigned long long>(b.changed), changed ? "" : "; the change was not announced")};
  }

  // The sample time a device's cycles carry advances at its nominal rate
  // on the host clock, at a rate of each family: a recording made at
  // 44.1 kHz that the clock paces otherwise plays back at another speed.
  Result clockPace() {
    bool pass = true;
    std::string figure;
    double waited = 0;
    for (const double rate : {44100.0, 48000.0}) {
      // A refused change ends the check at once, without returning to 48000 Hz.
      if (!setRate(d_.device, rate, waited)) return {false, format("the device did not change to %.0f Hz", rate)};
      const UInt32 frames = read<UInt32>(d_.device, kAudioDevicePropertyBufferFrameSize);
      const UInt32 period = read<UInt32>(d_.device, kAudioDevicePropertyZeroTimeStampPeriod);
      // Over several zero time stamps, so that their spacing decides.
      const double span = std::max(1.2, 3.5 * period / rate);
      Client c(d_.device, false, span, frames, rate);
      c.start();
      sleepSeconds(span);
      c.stop();
      // The same three-cycle floor as pace; this rate fails and the next is still tried.
      if (c.nowSample.size() < 3) {
        pass = false;
        figure += format("%s%.0f Hz: the IO proc was not called", figure.empty() ? "" : "; ", rate);
        continue;
      }
      // By the cycles' own host times, which a late wake-up does not move.
      const double paced = (c.nowSample.back() - c.nowSample.front()) / seconds(c.nowHost.back() - c.nowHost.front());
      // Within 3 %: 42777 to 45423 Hz at 44100, 46560 to 49440 Hz at 48000.
      pass = pass && std::fabs(paced - rate) <= 0.03 * rate;
      figure += format("%s%.0f Hz paced at %.0f Hz", figure.empty() ? "" : ", ", rate, paced);
    }
    setRate(d_.device, 48000, waited);
    return {pass, figure + " (within 3 %)"};
  }

  Result jitter() {
    const UInt32 frames = read<UInt32>(d_.device, kAudioDevicePropertyBufferFrameSize);
    const Float64 rate = read<Float64>(d_.device, kAudioDevicePropertyNominalSampleRate);
    Client c(d_.device, false, o_.jitterSeconds, frames, rate);
    c.record = false;
    c.start();
    sleepSeconds(o_.jitterSeconds);
    c.stop();
    // The expected time between calls; 512 frames at 48000 Hz give about 10.667 ms.
    const double period = frames / rate;
    std::vector<double> deviation;
    size_t late = 0, gaps = 0;
    for (size_t i = 1; i < c.callHost.size(); ++i) {
      // By the host time at which each call began, so a late wake-up shows here.
      const double interval = seconds(c.callHost[i] - c.callHost[i - 1]);
      deviation.push_back(std::fabs(interval - period));
      // Late cycles are counted for the figure only; the verdict rests on gaps and the worst
      // deviation.
      if (interval > 1.5 * period) ++late;
      // A cycle whose sample time did not advance by exactly one block counts as skipped.
      if (c.nowSample[i] - c.nowSample[i - 1] != frames) ++gaps;
    }
    if (deviation.empty()) return {false, "the IO proc was not called"};
    std::sort(deviation.begin(), deviation.end());
    // The 99th percentile by index: 5624 deviations give index 5567.
    const double p99 = deviation[deviation.size() * 99 / 100];
    const double worst = deviation.back();
    // Strict timing passes only with no skipped cycle and every interval within one period of the
    // expected one; lenient timing always passes and only reports.
    const bool pass = o_.lenientTiming || (gaps == 0 && worst < period);
    return {pass, format("%zu cycles of %.3f ms over %.1f s: jitter p99 %.0f us, max %.0f us; %zu late, %zu skipped%s",
                         deviation.size() + 1, period * 1000, o_.jitterSeconds, p99 * 1e6, worst * 1e6, late, gaps,
                         o_.lenientTiming ? " (reported, not judged)" : "")};
  }

  const bundles::Build& b_;
  const Options& o_;
  Devices d_;
  bool found_ = false;
  AudioObjectID input_ = 0, output_ = 0, volume_ = 0, mute_ = 0;
  // Set by the unity loopback from the mirror's recording; latency and loopbackHalf need it.
  std::optional<double> delay_;
};

// ---- command line -----------------------------------------------------------------------------------

const char* const kUsage =
    "usage: veyra-check [--build speaker|mic]... [--loop-seconds S] [--jitter-seconds S]\n"
    "                   [--lenient-timing] [--skip TEXT]...\n"
    "Checks both driver builds (or those named) through the audio hardware's client interface and\n"
    "prints one row per check: its verdict (pass, FAIL, skip) and the figure behind it. Exit status 0\n"
    "only when every row passes; 1 when one fails; 2 for a command line it does not understand.\n"
    "  --loop-seconds S    length of each loopback run (default 1)\n"
    "  --jitter-seconds S  length of the IO timing run (default 60)\n"
    "  --lenient-timing    report dropouts and late cycles without failing (a loaded machine)\n"
    "  --skip TEXT         skip the checks whose row name contains TEXT\n"
#if VEYRA_CHECK_STANDIN
    "Built against the stand-in audio system (not on a Mac), which loads the drivers itself:\n"
    "  VEYRA_HAL_PLUGINS   colon-separated driver bundles, or folders of them, to load (required)\n"
    "  VEYRA_HAL_STORAGE   folder for the drivers' stored settings (default $XDG_STATE_HOME/hal-host\n"
    "                      or ~/.local/state/hal-host; with neither XDG_STATE_HOME nor HOME set it\n"
    "                      must be given)\n"
#endif
    ;

// What is wrong with the command line, or nothing.
std::optional<std::string> parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value and moves i past it; null when nothing is
    // left.
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const auto number = [&](double& out) {
      const char* v = value();
      char* end = nullptr;
      if (v == nullptr) return false;
      out = std::strtod(v, &end);
      // The whole text must be a number above 0 and below 86400 s, one day; "1.5s" stops at 's'
      // and is refused, and so is "0".
      return end != v && *end == '\0' && out > 0 && out < 86400;
    };
    if (arg == "--build") {
      const char* v = value();
      const bundles::Build* found = nullptr;
      // Names are matched exactly. A repeated --build adds the build again, so it is checked
      // twice.
      for (const auto* b : bundles::kBuilds)
        if (v != nullptr && std::string(v) == b->name) found = b;
      if (found == nullptr) return "--build wants speaker or mic";
      o.builds.push_back(found);
    } else if (arg == "--loop-seconds" || arg == "--jitter-seconds") {
      if (!number(arg == "--loop-seconds" ? o.loopSeconds : o.jitterSeconds))
        return arg + " wants a number of seconds above 0 and below a day";
    } else if (arg == "--lenient-timing") {
      o.lenientTiming = true;
    } else if (arg == "--skip") {
      const char* v = value();
      if (v == nullptr) return "--skip wants a text";
      o.skip.emplace_back(v);
    } else {
      // rfind('-', 0) == 0 tests whether the argument starts with a dash, telling an unknown
      // option from a stray word.
      return arg.rfind('-', 0) == 0 ? "unknown option " + arg : "takes no argument like \"" + arg + "\"";
    }
  }
  // No --build means every build, in the order of bundles::kBuilds.
  if (o.builds.empty()) o.builds.assign(std::begin(bundles::kBuilds), std::end(bundles::kBuilds));
  return std::nullopt;
}

int run(int argc, char** argv) {
  Options options;
  // --help is recognised only as the first argument; anywhere else it is an unknown option and
  // exits with 2.
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (const auto mistake = parse(argc, argv, options)) {
    std::fprintf(stderr, "veyra-check: %s (veyra-check --help shows the usage)\n", mistake->c_str());
    return 2;
  }
#if VEYRA_CHECK_STANDIN
  // Without it the stand-in audio system loads nothing, and every row would
  // fail for a reason no row names.
  if (const char* plugIns = std::getenv("VEYRA_HAL_PLUGINS"); plugIns == nullptr || *plugIns == '\0') {
    std::fputs("veyra-check: VEYRA_HAL_PLUGINS is not set: name the driver bundles to load (veyra-check --help)\n",
               stderr);
    return 1;
  }
#endif
  // Each Checker is a temporary; its rows stay in gRows after it is gone.
  for (const auto* build : options.builds) Checker(*build, options).run();
  progressDone();

  // At least 5, the width of the header "check", so the header fits even when every name is
  // shorter.
  size_t width = 5;
  for (const auto& r : gRows) width = std::max(width, r.name.size());
  std::printf("%-*s  %-7s  %s\n", static_cast<int>(width), "check", "verdict", "figure");
  bool all = true;
  for (const auto& r : gRows) {
    std::printf("%-*s  %-7s  %s\n", static_cast<int>(width), r.name.c_str(), r.verdict.c_str(), r.figure.c_str());
    // Skipped rows do not fail the run; only FAIL rows do.
    all = all && r.verdict != "FAIL";
  }
  std::fflush(stdout);
  // 0 when nothing failed, 1 otherwise; 2 is used only for a command line parse refuses.
  return all ? 0 : 1;
}

}  // namespace
}  // namespace veyra::check

int main(int argc, char** argv) { return veyra::check::run(argc, argv); }
