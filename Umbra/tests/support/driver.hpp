// A freshly loaded driver bundle, called the way the audio server calls it:
// the bundle is opened through the factory its Info.plist names, the driver
// interface is negotiated, and Initialize gets a recording host. Each Driver
// loads its own copy of the module's state and unloads it at the end, after
// letting the driver's deferred work run.
//
// The host clock is frozen while a Driver lives (at kStartTicks), so tests
// decide when time passes (standin/control.h).
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>
#include <standin/control.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "four_cc.hpp"
#include "plug_in_bundle.hpp"
#include "recording_host.hpp"
#include "stream_format.hpp"
#include "umbra_bundles.hpp"

namespace veyra::bundles {
// A build as a test parameter prints as its name, not as its address.
inline void PrintTo(const Build* build, std::ostream* os) { *os << build->name; }
}  // namespace veyra::bundles

namespace veyra::umbra_test {

// Four-character codes and the streams' format, as the stand-in server
// writes them.
using halhost::fourcc;
using halhost::fourccText;
using halhost::streamFormat;

// The builds and the names in which they differ.
using veyra::bundles::Build;
using veyra::bundles::kBuilds;
using veyra::bundles::kMic;
using veyra::bundles::kSpeaker;

// Names the cases run once per build after the build: "speaker", "mic".
inline std::string buildName(const testing::TestParamInfo<const Build*>& info) { return info.param->name; }

// The build's default box name: a constant string, shared with the driver
// like every constant string of the process (the driver's CFSTR of the same
// text).
inline CFStringRef defaultBoxName(const Build& b) { return __CFStringMakeConstantString(b.boxNameDefault); }

// The driver's fixed object tree, as the tests address it.
constexpr AudioObjectID kPlugIn = 1;
constexpr AudioObjectID kBox = 2;
constexpr AudioObjectID kDevice = 3;
constexpr AudioObjectID kInputStream = 4;
constexpr AudioObjectID kInputVolume = 5;
constexpr AudioObjectID kInputMute = 6;
constexpr AudioObjectID kOutputStream = 7;
constexpr AudioObjectID kOutputVolume = 8;
constexpr AudioObjectID kOutputMute = 9;
constexpr AudioObjectID kPitchAdjust = 10;
constexpr AudioObjectID kClockSource = 11;
constexpr AudioObjectID kDevice2 = 12;

constexpr uint64_t kStartTicks = 1000000000ull;

constexpr UInt32 kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr UInt32 kInput = kAudioObjectPropertyScopeInput;
constexpr UInt32 kOutput = kAudioObjectPropertyScopeOutput;

// Pattern that a property answer must leave alone when it fails.
constexpr UInt8 kUntouchedByte = 0xAB;
constexpr UInt32 kUntouchedSize = 0xDEADBEEF;

struct Answer {
  OSStatus status;
  UInt32 size;               // outDataSize as left by the driver (kUntouchedSize if not written)
  std::vector<UInt8> bytes;  // the whole buffer of the requested room
  bool untouched() const;    // no byte of the buffer written
  template <typename T>
  T as(size_t index = 0) const {
    T v;
    std::memcpy(&v, bytes.data() + index * sizeof(T), sizeof(T));
    return v;
  }
};

class Driver {
 public:
  struct Options {
    bool initialize = true;
  };
  explicit Driver(const Build& build) : Driver(build, Options{}) {}
  Driver(const Build& build, Options options);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const Build& build;
  RecordingHost host;

  AudioServerPlugInDriverRef ref() const { return plugIn_->driver(); }
  const AudioServerPlugInDriverInterface& calls() const { return plugIn_->calls(); }
  halhost::PlugIn& plugIn() { return *plugIn_; }
  OSStatus initialize();

  // Property calls with the global scope unless given.
  bool has(AudioObjectID obj, UInt32 selector, UInt32 scope = kGlobal) const;
  OSStatus settable(AudioObjectID obj, UInt32 selector, Boolean* out, UInt32 scope = kGlobal) const;
  OSStatus size(AudioObjectID obj, UInt32 selector, UInt32* out, UInt32 scope = kGlobal,
                const void* qualifier = nullptr, UInt32 qualifierSize = 0) const;
  Answer get(AudioObjectID obj, UInt32 selector, UInt32 room, UInt32 scope = kGlobal, const void* qualifier = nullptr,
             UInt32 qualifierSize = 0) const;
  OSStatus set(AudioObjectID obj, UInt32 selector, const void* data, UInt32 dataSize, UInt32 scope = kGlobal) const;

  // A fixed-size value that must be answered with status 0.
  template <typename T>
  T value(AudioObjectID obj, UInt32 selector, UInt32 scope = kGlobal) const {
    const Answer a = get(obj, selector, sizeof(T), scope);
    EXPECT_EQ(a.status, 0) << fourccText(selector) << " of object " << obj;
    EXPECT_EQ(a.size, sizeof(T)) << fourccText(selector) << " of object " << obj;
    return a.as<T>();
  }
  template <typename T>
  OSStatus setValue(AudioObjectID obj, UInt32 selector, T v, UInt32 scope = kGlobal) const {
    return set(obj, selector, &v, sizeof v, scope);
  }

 private:
  std::unique_ptr<halhost::PlugIn> plugIn_;
};

// Runs deferred work that is due now; moves the frozen clock by `ns` first.
void advanceClockNanoseconds(uint64_t ns);

}  // namespace veyra::umbra_test
