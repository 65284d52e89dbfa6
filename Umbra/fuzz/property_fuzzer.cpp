// libFuzzer target: drives the property entry points of both driver bundles
// (HasProperty, IsPropertySettable, GetPropertyDataSize, GetPropertyData,
// SetPropertyData) and the configuration-change entry points with
// fuzzer-chosen objects, addresses, qualifiers and sizes, and checks what
// must hold for any of them:
//
// - every buffer handed to the driver is a heap block of exactly the size
//   the driver is told, so AddressSanitizer sees any byte written past it;
// - a successful answer never reports more bytes than the buffer holds;
// - a size answered by GetPropertyDataSize is accepted by GetPropertyData;
// - a property that HasProperty or IsPropertySettable answers also has a
//   size;
// - references follow the hand-out rules: the harness releases exactly the
//   answers that pass a reference to the caller, as the server does, and
//   after each input the number of live CoreFoundation objects is back at
//   its baseline, so a string made for the caller that the driver also
//   keeps, or one it hands out without a reference, shows up as a leak or a
//   use after free (constant strings outlive any number of releases, as on
//   macOS, and are not counted);
// - notices carry one or two global, main-element addresses, and
//   configuration-change requests name a device the action concerns.
//
// The host performs every configuration change the driver asks for, as the
// server would, after each write.
//
// Input format (missing bytes read as zero):
//   build byte (bit 0: speaker or microphone), then up to kMaxOps operations:
//   op        byte % 7: 0 has, 1 settable, 2 size then get, 3 get, 4 set,
//             5 perform, 6 abort
//   object    byte < 0xF0: byte % 16; else a u32 follows
//   -- ops 5 and 6: action byte < 0xF0: byte % 8; else a u64 follows
//   selector  byte 0xFF: a u32 follows; else kSelectors[byte % count]
//   scope     byte % 5: global, input, output, play-through, or a u32 follows
//   element   byte < 0xF0: main; else the byte
//   qualifier byte % 5: none; null with a size byte; a string (byte picks
//             it); a u32 item (u32 follows); raw bytes (size byte, never 8,
//             then the bytes)
//   size      byte < 0xF0: kSizes[byte % count]; else a u16 follows
//   -- op 4 only: data kind byte % 6, then its payload:
//             raw bytes (size of them); Float32 (index byte into kFloats);
//             Float64 (index byte into kRates); u32; a stream format (rate
//             index byte, spoil byte); a string reference (byte picks it)
// All integers are little-endian.

#include <CoreAudio/AudioServerPlugIn.h>
#include <standin/control.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "plug_in_bundle.hpp"
#include "stream_format.hpp"
#include "umbra_bundles.hpp"

namespace {

constexpr int kMaxOps = 64;

constexpr UInt32 kSelectors[] = {
    kAudioObjectPropertyBaseClass,
    kAudioObjectPropertyClass,
    kAudioObjectPropertyOwner,
    kAudioObjectPropertyName,
    kAudioObjectPropertyModelName,
    kAudioObjectPropertyManufacturer,
    kAudioObjectPropertyOwnedObjects,
    kAudioObjectPropertyIdentify,
    kAudioObjectPropertySerialNumber,
    kAudioObjectPropertyFirmwareVersion,
    kAudioObjectPropertyControlList,
    kAudioPlugInPropertyBoxList,
    kAudioPlugInPropertyTranslateUIDToBox,
    kAudioPlugInPropertyDeviceList,
    kAudioPlugInPropertyTranslateUIDToDevice,
    kAudioPlugInPropertyResourceBundle,
    kAudioBoxPropertyBoxUID,
    kAudioBoxPropertyTransportType,
    kAudioBoxPropertyHasAudio,
    kAudioBoxPropertyHasVideo,
    kAudioBoxPropertyHasMIDI,
    kAudioBoxPropertyIsProtected,
    kAudioBoxPropertyAcquired,
    kAudioBoxPropertyAcquisitionFailed,
    kAudioBoxPropertyDeviceList,
    kAudioDevicePropertyDeviceUID,
    kAudioDevicePropertyModelUID,
    kAudioDevicePropertyRelatedDevices,
    kAudioDevicePropertyClockDomain,
    kAudioDevicePropertyDeviceIsAlive,
    kAudioDevicePropertyDeviceIsRunning,
    kAudioDevicePropertyDeviceCanBeDefaultDevice,
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
    kAudioDevicePropertyLatency,
    kAudioDevicePropertyStreams,
    kAudioDevicePropertySafetyOffset,
    kAudioDevicePropertyNominalSampleRate,
    kAudioDevicePropertyAvailableNominalSampleRates,
    kAudioDevicePropertyIcon,
    kAudioDevicePropertyIsHidden,
    kAudioDevicePropertyPreferredChannelsForStereo,
    kAudioDevicePropertyPreferredChannelLayout,
    kAudioDevicePropertyZeroTimeStampPeriod,
    kAudioStreamPropertyIsActive,
    kAudioStreamPropertyDirection,
    kAudioStreamPropertyTerminalType,
    kAudioStreamPropertyStartingChannel,
    kAudioStreamPropertyVirtualFormat,
    kAudioStreamPropertyAvailableVirtualFormats,
    kAudioStreamPropertyPhysicalFormat,
    kAudioStreamPropertyAvailablePhysicalFormats,
    kAudioControlPropertyScope,
    kAudioControlPropertyElement,
    kAudioLevelControlPropertyScalarValue,
    kAudioLevelControlPropertyDecibelValue,
    kAudioLevelControlPropertyDecibelRange,
    kAudioLevelControlPropertyConvertScalarToDecibels,
    kAudioLevelControlPropertyConvertDecibelsToScalar,
    kAudioBooleanControlPropertyValue,
    kAudioSelectorControlPropertyCurrentItem,
    kAudioSelectorControlPropertyAvailableItems,
    kAudioSelectorControlPropertyItemName,
    kAudioStereoPanControlPropertyValue,
};

// Sizes around every fixed size and list length the driver answers.
constexpr UInt32 kSizes[] = {0,  1,  2,  3,  4,  5,  7,  8,   9,   12,  15,  16,  17,  24,  39,  40,
                             41, 51, 52, 53, 55, 56, 57, 111, 112, 113, 207, 208, 209, 727, 728, 729};

constexpr Float32 kFloats[] = {0.0f,
                               -0.0f,
                               0.5f,
                               1.0f,
                               -1.0f,
                               2.0f,
                               -64.0f,
                               -63.9f,
                               -70.0f,
                               6.0f,
                               0.00063095725f,
                               std::numeric_limits<Float32>::infinity(),
                               -std::numeric_limits<Float32>::infinity(),
                               std::numeric_limits<Float32>::quiet_NaN(),
                               std::numeric_limits<Float32>::denorm_min(),
                               std::numeric_limits<Float32>::max()};

constexpr Float64 kRates[] = {
    8000.0,   16000.0,  22050.0,  24000.0,  44100.0,  48000.0,
    88200.0,  96000.0,  176400.0, 192000.0, 352800.0, 384000.0,
    705600.0, 768000.0, 0.0,      -48000.0, 1e300,    std::numeric_limits<Float64>::quiet_NaN()};

[[noreturn]] void fail(const char* what, UInt32 object, UInt32 selector) {
  std::fprintf(stderr, "invariant broken: %s (object %u, selector %c%c%c%c)\n", what, object,
               static_cast<char>(selector >> 24), static_cast<char>(selector >> 16), static_cast<char>(selector >> 8),
               static_cast<char>(selector));
  std::abort();
}

// Reads the input front to back; past its end every value is zero.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <typename T>
  T integer() {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(byte()) << (8 * i);
    return v;
  }
  void bytes(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = byte();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A heap block of exactly `size` bytes; a zero-size block is still a
// distinct pointer that must not be written.
class Block {
 public:
  explicit Block(size_t size) : size_(size), bytes_(static_cast<uint8_t*>(std::malloc(size))) {}
  ~Block() { std::free(bytes_); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  uint8_t* data() { return bytes_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  uint8_t* bytes_;
};

// A configuration change the driver asked for, with the information it
// sent along.
struct Request {
  AudioObjectID device;
  UInt64 action;
  void* info;
};

// The host: storage in memory, notices checked, configuration-change
// requests queued for the harness to perform.
struct Host {
  // The host reference the driver gets is the address of slot.iface.
  struct Slot {
    AudioServerPlugInHostInterface iface;
    Host* self;
  } slot;
  std::mutex mutex;
  CFPropertyListRef stored = nullptr;
  std::vector<Request> requests;

  static Host& self(AudioServerPlugInHostRef ref) { return *reinterpret_cast<const Slot*>(ref)->self; }
  static OSStatus propertiesChanged(AudioServerPlugInHostRef, AudioObjectID object, UInt32 count,
                                    const AudioObjectPropertyAddress* addresses) {
    if (count < 1 || count > 2 || addresses == nullptr) fail("notice with a bad address count", object, 0);
    for (UInt32 i = 0; i < count; ++i)
      if (addresses[i].mScope != kAudioObjectPropertyScopeGlobal ||
          addresses[i].mElement != kAudioObjectPropertyElementMain)
        fail("notice address not global and main", object, addresses[i].mSelector);
    return 0;
  }
  static OSStatus copyFromStorage(AudioServerPlugInHostRef ref, CFStringRef, CFPropertyListRef* out) {
    Host& h = self(ref);
    std::lock_guard lock(h.mutex);
    *out = h.stored ? CFRetain(h.stored) : nullptr;
    return 0;
  }
  static OSStatus writeToStorage(AudioServerPlugInHostRef ref, CFStringRef, CFPropertyListRef value) {
    Host& h = self(ref);
    std::lock_guard lock(h.mutex);
    if (value) CFRetain(value);
    if (h.stored) CFRelease(h.stored);
    h.stored = value;
    return 0;
  }
  // A rate concerns both devices' IO, so it is asked for on each; the pitch
  // control only on the visible device.
  static OSStatus requestChange(AudioServerPlugInHostRef ref, AudioObjectID device, UInt64 action, void* info) {
    const bool rate = action == 1 && (device == 3 || device == 12);
    const bool pitch = (action == 2 || action == 3) && device == 3;
    if (!rate && !pitch) fail("configuration change for the wrong device or action", device, 0);
    Host& h = self(ref);
    std::lock_guard lock(h.mutex);
    h.requests.push_back({device, action, info});
    return 0;
  }
  static OSStatus deleteFromStorage(AudioServerPlugInHostRef ref, CFStringRef key) {
    return writeToStorage(ref, key, nullptr);
  }
  Host() : slot{{propertiesChanged, copyFromStorage, writeToStorage, deleteFromStorage, requestChange}, this} {}
};

struct Loaded {
  Host host;
  std::unique_ptr<veyra::halhost::PlugIn> plugIn;
  const AudioServerPlugInDriverInterface& calls() const { return plugIn->calls(); }
  AudioServerPlugInDriverRef ref() const { return plugIn->driver(); }
};

Loaded* gDrivers[2];
long gBaseline = 0;
// Qualifiers and names the harness hands in; they live as long as the
// process, so the vector is never destroyed.
std::vector<CFStringRef>& gStrings = *new std::vector<CFStringRef>;

OSStatus set(const Loaded& d, AudioObjectID object, UInt32 selector, const void* data, UInt32 size) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  return d.calls().SetPropertyData(d.ref(), object, 0, &address, 0, nullptr, size, data);
}

// Performs what the driver asked for, as the server would.
void performRequests(Loaded& d) {
  standin_dispatch_wait_idle();
  std::vector<Request> pending;
  {
    std::lock_guard lock(d.host.mutex);
    pending.swap(d.host.requests);
  }
  // The server hands the change information back as the driver sent it.
  for (const auto& [device, action, info] : pending)
    if (d.calls().PerformDeviceConfigurationChange(d.ref(), device, action, info) != 0)
      fail("a requested configuration change was refused", device, 0);
}

// Brings a driver back to its state at load, through its own interface, so
// that every input starts from the same place.
void reset(Loaded& d) {
  const UInt32 one = 1;
  const UInt32 zero = 0;
  const Float32 full = 1.0f;
  const Float32 middle = 0.5f;
  const Float64 rate = 48000.0;
  CFStringRef name = CFSTR("Fuzzed Box");
  set(d, 2, kAudioBoxPropertyAcquired, &one, 4);
  set(d, 2, kAudioObjectPropertyName, &name, 8);  // drops any name the input made
  set(d, 5, kAudioLevelControlPropertyScalarValue, &full, 4);
  set(d, 6, kAudioBooleanControlPropertyValue, &zero, 4);
  set(d, 10, kAudioStereoPanControlPropertyValue, &middle, 4);
  set(d, 11, kAudioSelectorControlPropertyCurrentItem, &zero, 4);
  set(d, 4, kAudioStreamPropertyIsActive, &one, 4);
  set(d, 7, kAudioStreamPropertyIsActive, &one, 4);
  set(d, 3, kAudioDevicePropertyNominalSampleRate, &rate, 8);
  performRequests(d);
  d.calls().PerformDeviceConfigurationChange(d.ref(), 3, 1, nullptr);
  d.calls().PerformDeviceConfigurationChange(d.ref(), 3, 3, nullptr);
}

// Whether a successful answer passes a reference to the caller: strings
// made for the query and values retained for it. Constant strings do not.
bool passesReference(AudioObjectID object, UInt32 selector) {
  if (object == 2)
    return selector == kAudioObjectPropertyName || selector == kAudioObjectPropertyFirmwareVersion ||
           selector == kAudioBoxPropertyBoxUID;
  if (object == 3 || object == 12)
    return selector == kAudioObjectPropertyName || selector == kAudioDevicePropertyDeviceUID ||
           selector == kAudioDevicePropertyModelUID || selector == kAudioDevicePropertyIcon;
  return false;
}

struct Qualifier {
  std::vector<uint8_t> bytes;
  UInt32 size = 0;
  bool present = false;
  bool isString = false;
  const void* data() const { return present ? bytes.data() : nullptr; }
};

Qualifier readQualifier(Reader& in) {
  Qualifier q;
  switch (in.byte() % 5) {
    case 0:
      break;
    case 1:
      q.size = in.byte();
      break;
    case 2: {
      const CFStringRef s = gStrings[in.byte() % gStrings.size()];
      q.bytes.resize(sizeof s);
      std::memcpy(q.bytes.data(), &s, sizeof s);
      q.size = sizeof s;
      q.present = q.isString = true;
      break;
    }
    case 3: {
      const UInt32 item = in.integer<UInt32>();
      q.bytes.resize(sizeof item);
      std::memcpy(q.bytes.data(), &item, sizeof item);
      q.size = sizeof item;
      q.present = true;
      break;
    }
    default: {
      // Never 8 raw bytes: an 8-byte qualifier is a string reference, which
      // the server always hands in valid.
      UInt32 n = in.byte();
      if (n == 8) n = 9;
      q.bytes.resize(n ? n : 1);
      in.bytes(q.bytes.data(), n);
      q.size = n;
      q.present = true;
      break;
    }
  }
  return q;
}

// Asks for a property's data into a heap block of exactly `size` bytes and
// checks the answer; releases what the answer passes to the caller.
OSStatus getChecked(const Loaded& d, AudioObjectID object, const AudioObjectPropertyAddress& address,
                    const Qualifier& q, UInt32 size) {
  Block buffer(size);
  UInt32 written = 0;
  const OSStatus status =
      d.calls().GetPropertyData(d.ref(), object, 0, &address, q.size, q.data(), size, &written, buffer.data());
  if (status != 0) return status;
  if (written > size) fail("answer reports more bytes than the buffer holds", object, address.mSelector);
  if (passesReference(object, address.mSelector)) {
    if (written != sizeof(CFTypeRef)) fail("reference answer of the wrong size", object, address.mSelector);
    CFTypeRef ref;
    std::memcpy(&ref, buffer.data(), sizeof ref);
    if (ref != nullptr) CFRelease(ref);
  }
  return status;
}

void fillData(Reader& in, Block& block, AudioObjectID object, UInt32 selector) {
  uint8_t* out = block.data();
  const size_t size = block.size();
  auto put = [&](const void* v, size_t n) { std::memcpy(out, v, n < size ? n : size); };
  if (size > 0) std::memset(out, 0, size);
  unsigned kind = in.byte() % 6;
  // The box name is a string reference, which the server always hands in
  // valid (or null).
  if (object == 2 && selector == kAudioObjectPropertyName && size == sizeof(CFStringRef)) kind = 5;
  switch (kind) {
    case 0:
      in.bytes(out, size);
      break;
    case 1: {
      const Float32 v = kFloats[in.byte() % (sizeof kFloats / sizeof kFloats[0])];
      put(&v, sizeof v);
      break;
    }
    case 2: {
      const Float64 v = kRates[in.byte() % (sizeof kRates / sizeof kRates[0])];
      put(&v, sizeof v);
      break;
    }
    case 3: {
      const UInt32 v = in.integer<UInt32>();
      put(&v, sizeof v);
      break;
    }
    case 4: {
      AudioStreamBasicDescription f =
          veyra::halhost::streamFormat(kRates[in.byte() % (sizeof kRates / sizeof kRates[0])]);
      const uint8_t spoil = in.byte();
      if (spoil >= 0x80) {
        // Change one field after the rate to another value.
        UInt32 fields[8];
        std::memcpy(fields, reinterpret_cast<uint8_t*>(&f) + sizeof(Float64), sizeof fields);
        fields[spoil % 8] ^= 1u << (spoil % 5);
        std::memcpy(reinterpret_cast<uint8_t*>(&f) + sizeof(Float64), fields, sizeof fields);
      }
      put(&f, sizeof f);
      break;
    }
    default: {
      const uint8_t pick = in.byte();
      const CFStringRef s = pick % 4 == 0 ? nullptr : gStrings[pick % gStrings.size()];
      put(&s, sizeof s);
      break;
    }
  }
}

void runOne(Loaded& d, Reader& in) {
  const unsigned op = in.byte() % 7;
  const uint8_t objectByte = in.byte();
  const AudioObjectID object = objectByte < 0xF0 ? objectByte % 16 : in.integer<UInt32>();

  if (op >= 5) {
    const uint8_t actionByte = in.byte();
    const UInt64 action = actionByte < 0xF0 ? actionByte % 8 : in.integer<UInt64>();
    const OSStatus status = op == 5 ? d.calls().PerformDeviceConfigurationChange(d.ref(), object, action, nullptr)
                                    : d.calls().AbortDeviceConfigurationChange(d.ref(), object, action, nullptr);
    const bool device = object == 3 || object == 12;
    if (!device && status != kAudioHardwareBadObjectError)
      fail("configuration change answered for an object that is no device", object, 0);
    // A rate is always recorded by now (the reset writes one), so every
    // action on a device succeeds.
    if (device && status != 0) fail("configuration change refused for a device", object, 0);
    return;
  }

  const uint8_t selectorByte = in.byte();
  const UInt32 selector = selectorByte == 0xFF ? in.integer<UInt32>()
                                               : kSelectors[selectorByte % (sizeof kSelectors / sizeof kSelectors[0])];
  const uint8_t scopeByte = in.byte() % 5;
  const UInt32 scopes[] = {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
                           kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopePlayThrough};
  const UInt32 scope = scopeByte < 4 ? scopes[scopeByte] : in.integer<UInt32>();
  const uint8_t elementByte = in.byte();
  const AudioObjectPropertyAddress address{
      selector, scope, elementByte < 0xF0 ? UInt32{kAudioObjectPropertyElementMain} : UInt32{elementByte}};
  const Qualifier q = readQualifier(in);
  const uint8_t sizeByte = in.byte();
  const UInt32 size = sizeByte < 0xF0 ? kSizes[sizeByte % (sizeof kSizes / sizeof kSizes[0])] : in.integer<uint16_t>();

  switch (op) {
    case 0:
      if (d.calls().HasProperty(d.ref(), object, 0, &address)) {
        UInt32 answered = 0;
        if (d.calls().GetPropertyDataSize(d.ref(), object, 0, &address, q.size, q.data(), &answered) != 0)
          fail("a property the object has has no size", object, selector);
      }
      break;
    case 1: {
      Boolean settable = 2;
      const OSStatus status = d.calls().IsPropertySettable(d.ref(), object, 0, &address, &settable);
      if (status == 0) {
        if (settable > 1) fail("settable answer not written", object, selector);
        UInt32 answered = 0;
        if (d.calls().GetPropertyDataSize(d.ref(), object, 0, &address, q.size, q.data(), &answered) != 0)
          fail("a property that can be asked whether it is settable has no size", object, selector);
      }
      break;
    }
    case 2: {
      UInt32 answered = 0;
      if (d.calls().GetPropertyDataSize(d.ref(), object, 0, &address, q.size, q.data(), &answered) != 0) break;
      const OSStatus status = getChecked(d, object, address, q, answered);
      // The qualified properties check their qualifier only when the data
      // is asked for.
      const bool qualified = selector == kAudioPlugInPropertyTranslateUIDToBox ||
                             selector == kAudioPlugInPropertyTranslateUIDToDevice ||
                             selector == kAudioSelectorControlPropertyItemName;
      if (status == kAudioHardwareBadPropertySizeError && !qualified)
        fail("the size answered is refused by GetPropertyData", object, selector);
      break;
    }
    case 3:
      getChecked(d, object, address, q, size);
      break;
    default: {
      Block data(size);
      fillData(in, data, object, selector);
      d.calls().SetPropertyData(d.ref(), object, 0, &address, q.size, q.data(), size, data.data());
      performRequests(d);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using veyra::bundles::kMic;
  using veyra::bundles::kSpeaker;
  for (const char* text : {kSpeaker.deviceUID, kSpeaker.device2UID, kMic.deviceUID, kMic.device2UID, "",
                           "veyraspeaker_uid", "VeyraSpeaker_UID ", "Fuzzed \xC3\xA9"})
    gStrings.push_back(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8));
  gStrings.push_back(CFSTR("Veyra Box"));
  const char* bundles[2] = {kSpeaker.bundlePath, kMic.bundlePath};
  for (int i = 0; i < 2; ++i) {
    gDrivers[i] = new Loaded;
    gDrivers[i]->plugIn = std::make_unique<veyra::halhost::PlugIn>(bundles[i]);
    if (gDrivers[i]->calls().Initialize(gDrivers[i]->ref(), &gDrivers[i]->host.slot.iface) != 0) {
      std::fprintf(stderr, "cannot initialise %s\n", bundles[i]);
      std::abort();
    }
    reset(*gDrivers[i]);
    // The first look-up of the driver's bundle reads its property list into
    // a cache that lives as long as the process; do it before counting.
    const Qualifier none;
    for (const auto& [object, selector] :
         {std::pair<AudioObjectID, UInt32>{2, kAudioObjectPropertyFirmwareVersion}, {3, kAudioDevicePropertyIcon}}) {
      const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
      getChecked(*gDrivers[i], object, address, none, sizeof(CFTypeRef));
    }
  }
  standin_dispatch_wait_idle();
  gBaseline = standin_cf_live_objects();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Loaded& d = *gDrivers[in.byte() & 1];
  for (int i = 0; i < kMaxOps && !in.done(); ++i) runOne(d, in);
  reset(d);
  standin_dispatch_wait_idle();
  if (standin_cf_live_objects() != gBaseline) fail("CoreFoundation objects leaked", 0, 0);
  return 0;
}
