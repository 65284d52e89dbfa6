/*
 * Implements the CoreAudio client entry points (AudioObject property calls, listeners and IO
 * procs) on top of HAL plug-in bundles, each hosted by a halhost::Server. A process-wide System,
 * built on first use, loads the configured bundles and gives each plug-in a block of client object
 * IDs. It answers the system object and a few device properties (buffer frame size, its range, IO
 * proc stream usage) itself and forwards everything else to the driver, translating IDs both ways.
 * Plug-in notices and local changes are queued by post and handed to matching listeners, in order,
 * on one delivery thread. Starting the first IO proc on a device creates an IOEngine whose
 * per-cycle callback calls every started proc of that device and mixes their output. Stopping the
 * last proc ends the engine.
 */
#include "hal_client.hpp"

#include <CoreAudio/AudioHardware.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cf_values.hpp"
#include "io_engine.hpp"
#include "server.hpp"

namespace veyra::halclient {
namespace {

using halhost::Server;

// Each plug-in owns a block of 0x10000 client IDs starting at (index + 1) * stride, so driver ID 5
// of the second loaded plug-in (index 1) is seen by clients as 0x20005. Every client ID below the
// stride, the system object included, names no plug-in object.
constexpr AudioObjectID kPlugInStride = 0x10000;
// Buffer frame size is kept locally per device: 512 until a client sets one, and sets are accepted
// only within 15..4096 inclusive, the range that BufferFrameSizeRange reports.
constexpr UInt32 kDefaultBufferFrames = 512;
constexpr UInt32 kMinBufferFrames = 15;
constexpr UInt32 kMaxBufferFrames = 4096;
// cycle overwrites the flags of every timestamp it passes to a proc with this value, whatever
// flags the engine supplied.
constexpr UInt32 kTimeStampValid = 1u | 2u | 4u;  // sample time, host time, rate scalar

// Selectors whose values are object IDs (one or a list), which the client
// sees under its own IDs.
bool holdsObjectIDs(UInt32 selector) {
  // get rewrites each AudioObjectID in these properties' data with toClient, so a driver ID of 0
  // or one outside the plug-in's block reaches the client as kAudioObjectUnknown.
  switch (selector) {
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyControlList:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioPlugInPropertyDeviceList:
    case kAudioPlugInPropertyBoxList:
    case kAudioPlugInPropertyTranslateUIDToDevice:
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioBoxPropertyDeviceList:
      return true;
    default:
      return false;
  }
}

// Selector, scope and element each agree when equal or when either side holds its wildcard. A
// listener registered for the wildcard selector therefore receives every change on its object, and
// a change posted with a wildcard reaches every listener of that object.
bool matches(const AudioObjectPropertyAddress& wanted, const AudioObjectPropertyAddress& changed) {
  const auto same = [](UInt32 a, UInt32 b, UInt32 wildcard) { return a == b || a == wildcard || b == wildcard; };
  return same(wanted.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
         same(wanted.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
         same(wanted.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

// An entry ending in .driver, or one that is not a directory (including one whose status cannot be
// read), is kept as given. Any other directory contributes its .driver children, sorted so that
// load order, and with it each plug-in's ID base, does not depend on directory listing order.
std::vector<std::string> expandPlugIns(const std::vector<std::string>& entries) {
  std::vector<std::string> bundles;
  for (const auto& entry : entries) {
    if (entry.empty()) continue;
    std::error_code error;
    if (std::filesystem::path(entry).extension() == ".driver" || !std::filesystem::is_directory(entry, error)) {
      bundles.push_back(entry);
      continue;
    }
    std::vector<std::string> found;
    // The error_code overload yields the end iterator when the directory cannot be opened, so an
    // unreadable directory adds no bundles instead of throwing.
    for (const auto& item : std::filesystem::directory_iterator(entry, error))
      if (item.path().extension() == ".driver") found.push_back(item.path().string());
    std::sort(found.begin(), found.end());
    bundles.insert(bundles.end(), found.begin(), found.end());
  }
  return bundles;
}

// One listener registration as passed to AudioObjectAddPropertyListener. removeListener matches
// every field exactly, while delivery checks that a listener is still registered by object, proc
// and data only.
struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* data;
};

// One IO proc registration, owned by procs_ under its token ID. A Running device lists raw
// pointers to the started ones, so a Proc must leave that list before procs_ erases it.
struct Proc {
  AudioObjectID device = 0;  // the client's ID
  AudioDeviceIOProc proc = nullptr;
  void* data = nullptr;
  // Written by client threads and by the device's IO thread (a proc that
  // stops itself); read by the IO thread.
  std::atomic<bool> started{false};
  // Read only when a device's IO starts or a proc joins a running device; later stream usage
  // changes do not alter a running engine.
  bool usesOutput = true;       // its output streams are on (stream usage)
  // Sized at start to frames * max(outputChannels, 1) floats; cycle zeroes it, hands it to the
  // proc and then adds it into the engine's output.
  std::vector<Float32> output;  // this proc's own output, mixed into the cycle's
};

// A list of object IDs a plug-in answers; empty when it refuses.
std::vector<AudioObjectID> driverList(const Server& server, AudioObjectID object, UInt32 selector) {
  // Reads the raw bytes and keeps only whole IDs: a 10-byte answer yields two IDs and its last two
  // bytes are dropped. Any non-zero status from the server yields an empty list.
  std::vector<UInt8> bytes;
  if (server.data(object, halhost::address(selector), bytes) != 0) return {};
  std::vector<AudioObjectID> ids(bytes.size() / sizeof(AudioObjectID));
  if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), ids.size() * sizeof(AudioObjectID));
  return ids;
}

// Set by cycle for the length of one cycle and reset to 0 afterwards. Being thread-local, it lets
// destroyProc and stop tell that they are being called from inside a proc on an IO thread.
thread_local AudioObjectID tIODevice = 0;  // the device whose IO thread this is

// The state behind the C entry points, one instance held in gSystem at a time. Every object ID it
// takes or returns is a client ID; driver IDs stay inside, reached through locate and toClient.
class System {
 public:
  explicit System(const Config& config);
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // Messages for bundles that failed to load, or the single missing-storage error; loadErrors
  // hands out a copy.
  const std::vector<std::string>& errors() const { return errors_; }
  // The engine's restart count for a running device, or 0 when the device is not running.
  UInt64 ioRestarts(AudioObjectID device);

  Boolean has(AudioObjectID object, const AudioObjectPropertyAddress& addr);
  OSStatus settable(AudioObjectID object, const AudioObjectPropertyAddress& addr, Boolean* out);
  OSStatus size(AudioObjectID object, const AudioObjectPropertyAddress& addr, UInt32 qualifierSize,
                const void* qualifier, UInt32* out);
  OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& addr, UInt32 qualifierSize,
               const void* qualifier, UInt32* ioSize, void* out);
  OSStatus set(AudioObjectID object, const AudioObjectPropertyAddress& addr, UInt32 qualifierSize,
               const void* qualifier, UInt32 size, const void* data);
  OSStatus addListener(const Listener& listener);
  OSStatus removeListener(const Listener& listener);

  OSStatus createProc(AudioObjectID device, AudioDeviceIOProc proc, void* data, AudioDeviceIOProcID* out);
  OSStatus destroyProc(AudioObjectID device, AudioDeviceIOProcID id);
  OSStatus start(AudioObjectID device, AudioDeviceIOProcID id);
  OSStatus stop(AudioObjectID device, AudioDeviceIOProcID id);

 private:
  // A loaded bundle with the first client ID of its block; base is stride * (index + 1) at load
  // time.
  struct PlugIn {
    std::unique_ptr<Server> server;
    AudioObjectID base = 0;
  };
  // A device with its IO running: the engine and the procs it calls.
  struct Running {
    // Index into plugIns_ of the plug-in that owns this device.
    size_t plugIn = 0;
    AudioObjectID driverDevice = 0;
    AudioObjectID device = 0;
    // Channel counts come from the first stream's virtual format in each scope at start; either is
    // 0 when the scope has no stream or the format cannot be read.
    UInt32 inputChannels = 0;
    UInt32 outputChannels = 0;
    // Fixed when the IO starts: a later buffer frame size set only changes bufferFrames_, not a
    // running engine.
    UInt32 frames = 0;
    std::unique_ptr<halhost::IOEngine> engine;
    std::mutex procsMutex;     // the IO thread holds it for one cycle's calls
    std::vector<Proc*> procs;  // started procs of this device
    // Started with a null proc ID; keeps the device running even with no proc started, until a
    // stop with a null ID clears it.
    bool withoutProc = false;  // started with a null proc ID
    // Decided by whoever starts the device's IO; while false, only procs that have their output
    // streams off may join.
    bool output = true;        // the device's output side runs
  };

  // The plug-in and the driver's ID for a client ID; nullopt for the
  // system object or an ID that names nothing.
  std::optional<std::pair<size_t, AudioObjectID>> locate(AudioObjectID object) const;
  // Driver ID 0, or one too large for the block, maps to kAudioObjectUnknown; otherwise base +
  // driverID.
  AudioObjectID toClient(size_t plugIn, AudioObjectID driverID) const;
  // Asks the driver for the object's class; a throwing query counts as not a device.
  bool isDevice(size_t plugIn, AudioObjectID driverID) const;

  OSStatus systemGet(const AudioObjectPropertyAddress& addr, UInt32 qualifierSize, const void* qualifier,
                     UInt32* ioSize, void* out);
  std::vector<AudioObjectID> systemDevices();
  std::vector<AudioObjectID> systemBoxes();
  AudioObjectID systemTranslate(UInt32 selector, UInt32 qualifierSize, const void* qualifier);

  // Queues one notice for delivery; an unknown object or an empty address list is dropped.
  void post(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses);
  void deliverLoop();
  void aroundChange(size_t plugIn, AudioObjectID driverDevice, bool before);
  // The driver's nominal sample rate, or 0 when the query throws.
  Float64 nominalRate(size_t plugIn, AudioObjectID driverDevice) const;

  OSStatus startDevice(AudioObjectID device, Proc* proc);
  // Static so it can act on a Running that has already been taken out of running_.
  static void stopDevice(const std::shared_ptr<Running>& running);
  void cycle(Running& running, const AudioServerPlugInIOCycleInfo& info, const Float32* input, Float32* output,
             UInt32 frames);

  std::vector<PlugIn> plugIns_;
  std::vector<std::string> errors_;

  std::mutex stateMutex_;  // listeners, procs, running devices, buffer sizes
  std::vector<Listener> listeners_;
  // Keyed by the token handed to the client as its AudioDeviceIOProcID.
  std::map<uintptr_t, std::unique_ptr<Proc>> procs_;
  // Tokens start at 1 and only grow, so a token is not null; start and stop read a null ID as "no
  // proc".
  uintptr_t nextProc_ = 1;
  // Shared with the host's thread, which may still hold a device's entry
  // while a client thread stops it.
  std::map<AudioObjectID, std::shared_ptr<Running>> running_;
  // Holds only devices whose size a client has set; every other device reads as
  // kDefaultBufferFrames.
  std::map<AudioObjectID, UInt32> bufferFrames_;
  // Each device's nominal rate as last announced (or first seen). A change
  // performed for one device may also change another's rate (the drivers'
  // two devices share theirs); that one is announced at its own change.
  std::map<AudioObjectID, Float64> knownRate_;

  // Notifications: queued by any thread, delivered in order by one thread.
  std::mutex noticeMutex_;
  // Signalled by post for each queued notice and by the destructor when it sets noticeStop_.
  std::condition_variable noticeWake_;
  std::deque<std::pair<AudioObjectID, std::vector<AudioObjectPropertyAddress>>> notices_;
  bool noticeStop_ = false;
  // Held by the delivery thread for each whole notice; removeListener takes it briefly to wait out
  // a delivery in progress.
  std::mutex deliverMutex_;  // held while listeners are being called
  std::thread deliverer_;
};

System::System(const Config& config) {
  // Started first, so the destructor's join finds a running thread even when loading returns early
  // below.
  deliverer_ = std::thread([this] { deliverLoop(); });
  // With plug-ins listed but no storage folder, none is loaded and a single error is recorded;
  // with no plug-ins listed, an empty storage setting is not an error.
  if (config.storage.empty() && !config.plugIns.empty()) {
    errors_.emplace_back(
        "no storage folder for the drivers' settings: set VEYRA_HAL_STORAGE (neither XDG_STATE_HOME nor HOME is set)");
    std::fprintf(stderr, "audio system: no driver loaded: %s\n", errors_.back().c_str());
    return;
  }
  for (const auto& bundle : expandPlugIns(config.plugIns)) {
    try {
      PlugIn plugIn;
      plugIn.server = std::make_unique<Server>(bundle, config.storage);
      // Uses the count before this push, so the first plug-in that loads gets base 0x10000. A
      // bundle that fails takes no slot, so the bundles after it take the lower bases.
      plugIn.base = kPlugInStride * static_cast<AudioObjectID>(plugIns_.size() + 1);
      plugIns_.push_back(std::move(plugIn));
    } catch (const std::exception& e) {
      errors_.push_back(bundle + ": " + e.what());
      std::fprintf(stderr, "audio system: %s not loaded: %s\n", bundle.c_str(), e.what());
    }
  }
  // Runs after every bundle is loaded. The lambdas capture index k, which stays valid because
  // plugIns_ is not resized again until the destructor clears it.
  for (size_t k = 0; k < plugIns_.size(); ++k) {
    // Records the rate of every device in the driver's list, hidden ones included, so the first
    // change after startup has a value to compare with.
    for (AudioObjectID d : driverList(*plugIns_[k].server, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList))
      knownRate_[toClient(k, d)] = nominalRate(k, d);
    auto& host = plugIns_[k].server->host();
    host.addListener([this, k](const halhost::Notice& notice) {
      // The notice's object is translated into this plug-in's block; the plug-in object itself
      // becomes base + kAudioObjectPlugInObject.
      post(toClient(k, notice.object), notice.addresses);
      // The plug-in's device list is part of the system's.
      for (const auto& a : notice.addresses)
        if (notice.object == kAudioObjectPlugInObject && a.mSelector == kAudioPlugInPropertyDeviceList)
          post(kAudioObjectSystemObject, {halhost::address(kAudioHardwarePropertyDevices)});
    });
    // The host calls this before and after each configuration change of a driver device;
    // aroundChange stops and restarts the device's engine around it.
    host.setChangeHook([this, k](AudioObjectID device, bool before) { aroundChange(k, device, before); });
  }
}

// Running devices are taken out under the lock and stopped after it is released, since a proc in a
// running cycle may itself call stop, which takes stateMutex_.
System::~System() {
  std::map<AudioObjectID, std::shared_ptr<Running>> running;
  {
    std::lock_guard lock(stateMutex_);
    running.swap(running_);
  }
  for (auto& [id, r] : running) stopDevice(r);
  // Removes the change hooks before the servers are destroyed, so no aroundChange reaches this
  // object from then on.
  for (auto& p : plugIns_) p.server->host().setChangeHook(nullptr);
  plugIns_.clear();
  {
    std::lock_guard lock(noticeMutex_);
    noticeStop_ = true;
  }
  noticeWake_.notify_all();
  // deliverLoop returns only once the queue is empty, so every notice queued before noticeStop_
  // was seen is delivered before the join completes.
  deliverer_.join();
}

// Inverts toClient: 0x20005 gives index 1 and driver ID 5. 0x20000 gives driver ID 0 and is
// refused, and 0x30001 is refused while only two plug-ins are loaded.
std::optional<std::pair<size_t, AudioObjectID>> System::locate(AudioObjectID object) const {
  if (object < kPlugInStride) return std::nullopt;
  const size_t k = object / kPlugInStride - 1;
  const AudioObjectID driverID = object % kPlugInStride;
  if (k >= plugIns_.size() || driverID == kAudioObjectUnknown) return std::nullopt;
  return std::make_pair(k, driverID);
}

// The inverse of locate for IDs the driver hands out.
AudioObjectID System::toClient(size_t plugIn, AudioObjectID driverID) const {
  if (driverID == kAudioObjectUnknown || driverID >= kPlugInStride) return kAudioObjectUnknown;
  return plugIns_[plugIn].base + driverID;
}

// The class query runs on every locally answered device selector, so each such call reaches the
// driver once.
bool System::isDevice(size_t plugIn, AudioObjectID driverID) const {
  try {
    return plugIns_[plugIn].server->u32(driverID, kAudioObjectPropertyClass) == kAudioDeviceClassID;
  } catch (const std::exception&) {
    return false;
  }
}

Float64 System::nominalRate(size_t plugIn, AudioObjectID driverDevice) const {
  try {
    return plugIns_[plugIn].server->f64(driverDevice, kAudioDevicePropertyNominalSampleRate);
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- properties --------------------------------------------------------------------

Boolean System::has(AudioObjectID object, const AudioObjectPropertyAddress& addr) {
  // The system object answers exactly the selectors that systemGet serves.
  if (object == kAudioObjectSystemObject) {
    switch (addr.mSelector) {
      case kAudioObjectPropertyClass:
      case kAudioObjectPropertyBaseClass:
      case kAudioObjectPropertyOwner:
      case kAudioHardwarePropertyDevices:
      case kAudioHardwarePropertyTranslateUIDToDevice:
      case kAudioHardwarePropertyBoxList:
      case kAudioHardwarePropertyTranslateUIDToBox:
        return true;
      default:
        return false;
    }
  }
  const auto where = locate(object);
  if (!where) return false;
  const auto& server = *plugIns_[where->first].server;
  // These three are claimed for any device object, whatever the driver reports; every other object
  // and selector is asked of the driver with this process's pid.
  if ((addr.mSelector == kAudioDevicePropertyBufferFrameSize ||
       addr.mSelector == kAudioDevicePropertyBufferFrameSizeRange ||
       addr.mSelector == kAudioDevicePropertyIOProcStreamUsage) &&
      isDevice(where->first, where->second))
    return true;
  return server.calls().HasProperty(server.driver(), where->second, getpid(), &addr);
}

// System object properties exist but none is settable; a device's buffer frame size is settable
// because set handles it locally.
OSStatus System::settable(AudioObjectID object, const AudioObjectPropertyAddress& addr, Boolean* out) {
  if (out == nullptr) return kAudioHardwareIllegalOperationError;
  if (object == kAudioObjectSystemObject) {
    if (!has(object, addr)) return kAudioHardwareUnknownPropertyError;
    *out = false;
    return 0;
  }
  const auto where = locate(object);
  if (!where) return kAudioHardwareBadObjectError;
  if (addr.mSelector == kAudioDevicePropertyBufferFrameSize && isDevice(where->first, where->second)) {
    *out = true;
    return 0;
  }
  const auto& server = *plugIns_[where->first].server;
  return server.calls().IsPropertySettable(server.driver(), where->second, getpid(), &addr, out);
}

// Lists, in plug-in load order and then the driver's order, each device whose IsHidden read
// succeeds and is 0. A device whose driver refuses that property is left out.
std::vector<AudioObjectID> System::systemDevices() {
  std::vector<AudioObjectID> devices;
  for (size_t k = 0; k < plugIns_.size(); ++k) {
    const auto& server = *plugIns_[k].server;
    for (AudioObjectID d : driverList(server, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList)) {
      UInt32 hidden = 0;
      UInt32 delivered = 0;
      const auto addr = halhost::address(kAudioDevicePropertyIsHidden);
      const OSStatus status = server.calls().GetPropertyData(server.driver(), d, getpid(), &addr, 0, nullptr,
                                                             sizeof hidden, &delivered, &hidden);
      if (status == 0 && hidden == 0) devices.push_back(toClient(k, d));
    }
  }
  return devices;
}

// Unlike systemDevices, boxes are not filtered.
std::vector<AudioObjectID> System::systemBoxes() {
  std::vector<AudioObjectID> boxes;
  for (size_t k = 0; k < plugIns_.size(); ++k)
    for (AudioObjectID b : driverList(*plugIns_[k].server, kAudioObjectPlugInObject, kAudioPlugInPropertyBoxList))
      boxes.push_back(toClient(k, b));
  return boxes;
}

// Asks each plug-in in load order with the client's qualifier passed through unchanged. The first
// full-size, non-unknown answer wins, translated to a client ID; kAudioObjectUnknown comes back
// when none answers.
AudioObjectID System::systemTranslate(UInt32 selector, UInt32 qualifierSize, const void* qualifier) {
  const UInt32 plugInSelector = selector == kAudioHardwarePropertyTranslateUIDToDevice
                                    ? kAudioPlugInPropertyTranslateUIDToDevice
                                    : kAudioPlugInPropertyTranslateUIDToBox;
  const auto addr = halhost::address(plugInSelector);
  for (size_t k = 0; k < plugIns_.size(); ++k) {
    const auto& server = *plugIns_[k].server;
    AudioObjectID found = kAudioObjectUnknown;
    UInt32 delivered = 0;
    if (server.calls().GetPropertyData(server.driver(), kAudioObjectPlugInObject, getpid(), &addr, qualifierSize,
                                       qualifier, sizeof found, &delivered, &found) == 0 &&
        delivered == sizeof found && found != kAudioObjectUnknown)
      return toClient(k, found);
  }
  return kAudioObjectUnknown;
}

// Answers the system object's properties from the plug-ins as they are at the moment of the call.
OSStatus System::systemGet(const AudioObjectPropertyAddress& addr, UInt32 qualifierSize, const void* qualifier,
                           UInt32* ioSize, void* out) {
  // Writes a single UInt32, failing when the buffer is smaller than four bytes.
  const auto one = [&](UInt32 value) {
    if (*ioSize < sizeof value) return static_cast<OSStatus>(kAudioHardwareBadPropertySizeError);
    std::memcpy(out, &value, sizeof value);
    *ioSize = sizeof value;
    return static_cast<OSStatus>(0);
  };
  // Truncates to the whole IDs that fit without an error: with 3 devices and ioSize 10, it copies
  // 2 IDs and sets ioSize to 8.
  const auto list = [&](const std::vector<AudioObjectID>& ids) {
    const size_t n = std::min<size_t>(ids.size(), *ioSize / sizeof(AudioObjectID));
    if (n > 0) std::memcpy(out, ids.data(), n * sizeof(AudioObjectID));
    *ioSize = static_cast<UInt32>(n * sizeof(AudioObjectID));
    return static_cast<OSStatus>(0);
  };
  switch (addr.mSelector) {
    case kAudioObjectPropertyClass:
      return one(kAudioSystemObjectClassID);
    case kAudioObjectPropertyBaseClass:
      return one(kAudioObjectClassID);
    case kAudioObjectPropertyOwner:
      return one(kAudioObjectUnknown);
    case kAudioHardwarePropertyDevices:
      return list(systemDevices());
    case kAudioHardwarePropertyBoxList:
      return list(systemBoxes());
    case kAudioHardwarePropertyTranslateUIDToDevice:
    case kAudioHardwarePropertyTranslateUIDToBox:
      // The qualifier must be exactly one CFStringRef. A UID that no plug-in knows still succeeds,
      // returning kAudioObjectUnknown.
      if (qualifier == nullptr || qualifierSize != sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      return one(systemTranslate(addr.mSelector, qualifierSize, qualifier));
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// List sizes are computed from the devices and boxes present now. A list that grows before the
// matching get is truncated by systemGet rather than overflowing.
OSStatus System::size(AudioObjectID object, const AudioObjectPropertyAddress& addr, UInt32 qualifierSize,
                      const void* qualifier, UInt32* out) {
  if (out == nullptr) return kAudioHardwareIllegalOperationError;
  if (object == kAudioObjectSystemObject) {
    if (!has(object, addr)) return kAudioHardwareUnknownPropertyError;
    switch (addr.mSelector) {
      case kAudioHardwarePropertyDevices:
        *out = static_cast<UInt32>(systemDevices().size() * sizeof(AudioObjectID));
        return 0;
      case kAudioHardwarePropertyBoxList:
        *out = static_cast<UInt32>(systemBoxes().size() * sizeof(AudioObjectID));
        return 0;
      default:
        *out = sizeof(UInt32);
        return 0;
    }
  }
  const auto where = locate(object);
  if (!where) return kAudioHardwareBadObjectError;
  // Sizes of the locally served device properties; everything else, stream usage included, is
  // sized by the driver.
  if (isDevice(where->first, where->second)) {
    if (addr.mSelector == kAudioDevicePropertyBufferFrameSize) {
      *out = sizeof(UInt32);
      return 0;
    }
    if (addr.mSelector == kAudioDevicePropertyBufferFrameSizeRange) {
      *out = sizeof(AudioValueRange);
      return 0;
    }
  }
  const auto& server = *plugIns_[where->first].server;
  return server.calls().GetPropertyDataSize(server.driver(), where->second, getpid(), &addr, qualifierSize, qualifier,
                                            out);
}

OSStatus System::get(AudioObjectID object, const AudioObjectPropertyAddress& addr, UInt32 qualifierSize,
                     const void* qualifier, UInt32* ioSize, void* out) {
  if (ioSize == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
  if (object == kAudioObjectSystemObject) return systemGet(addr, qualifierSize, qualifier, ioSize, out);
  const auto where = locate(object);
  if (!where) return kAudioHardwareBadObjectError;
  const auto [k, driverID] = *where;
  // Reads the stored size under stateMutex_ and falls back to the default when this device was
  // never set.
  if (addr.mSelector == kAudioDevicePropertyBufferFrameSize && isDevice(k, driverID)) {
    if (*ioSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 frames = kDefaultBufferFrames;
    {
      std::lock_guard lock(stateMutex_);
      if (auto it = bufferFrames_.find(object); it != bufferFrames_.end()) frames = it->second;
    }
    std::memcpy(out, &frames, sizeof frames);
    *ioSize = sizeof frames;
    return 0;
  }
  if (addr.mSelector == kAudioDevicePropertyBufferFrameSizeRange && isDevice(k, driverID)) {
    if (*ioSize < sizeof(AudioValueRange)) return kAudioHardwareBadPropertySizeError;
    const AudioValueRange range{kMinBufferFrames, kMaxBufferFrames};
    std::memcpy(out, &range, sizeof range);
    *ioSize = sizeof range;
    return 0;
  }
  const auto& server = *plugIns_[k].server;
  UInt32 delivered = 0;
  // The driver writes at most ioSize bytes into the client's buffer, in driver IDs and driver
  // form.
  const OSStatus status = server.calls().GetPropertyData(server.driver(), driverID, getpid(), &addr, qualifierSize,
                                                         qualifier, *ioSize, &delivered, out);
  if (status != 0) return status;
  *ioSize = std::min(delivered, *ioSize);
  if (holdsObjectIDs(addr.mSelector)) {
    auto* ids = static_cast<AudioObjectID*>(out);
    // Copies each ID through memcpy because the client's buffer need not be aligned for
    // AudioObjectID.
    for (UInt32 i = 0; i < *ioSize / sizeof(AudioObjectID); ++i) {
      AudioObjectID id = 0;
      std::memcpy(&id, ids + i, sizeof id);
      id = toClient(k, id);
      std::memcpy(ids + i, &id, sizeof id);
    }
  }
  // When halhost marks the selector as carrying a CF reference that callerReleases does not cover,
  // the returned object is retained once before the client gets it.
  if (halhost::holdsReference(addr.mSelector) && *ioSize >= sizeof(CFTypeRef) &&
      !halhost::callerReleases(addr.mSelector)) {
    CFTypeRef ref = nullptr;
    std::memcpy(&ref, out, sizeof ref);
    if (ref != nullptr) CFRetain(ref);
  }
  return 0;
}

OSStatus System::set(AudioObjectID object, const AudioObjectPropertyAddress& addr, UInt32 qualifierSize,
                     const void* qualifier, UInt32 size, const void* data) {
  // Every system object property is read-only: a known one gets IllegalOperation, an unknown one
  // UnknownProperty.
  if (object == kAudioObjectSystemObject)
    return has(object, addr) ? kAudioHardwareIllegalOperationError : kAudioHardwareUnknownPropertyError;
  const auto where = locate(object);
  if (!where) return kAudioHardwareBadObjectError;
  const auto [k, driverID] = *where;
  // The data is an AudioHardwareIOProcStreamUsage: the proc ID, a stream count and one UInt32 flag
  // per stream. With 2 streams, the size must be at least the flags' offset plus 8 bytes.
  if (addr.mSelector == kAudioDevicePropertyIOProcStreamUsage && isDevice(k, driverID)) {
    if (data == nullptr || size < offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn))
      return kAudioHardwareBadPropertySizeError;
    AudioHardwareIOProcStreamUsage usage{};
    // Copies at most the struct's own size, enough for the header; the flags are read straight
    // from data, since there may be more of them than the struct declares.
    std::memcpy(&usage, data, std::min<size_t>(size, sizeof usage));
    if (size < offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn) + usage.mNumberStreams * sizeof(UInt32))
      return kAudioHardwareBadPropertySizeError;
    std::lock_guard lock(stateMutex_);
    // The proc ID is the token from createProc, and the proc must belong to this device.
    const auto it = procs_.find(reinterpret_cast<uintptr_t>(usage.mIOProc));
    if (it == procs_.end() || it->second->device != object) return kAudioHardwareIllegalOperationError;
    // Only the output side is modelled: the input is read whenever the device runs.
    if (addr.mScope == kAudioObjectPropertyScopeOutput) {
      bool on = false;
      for (UInt32 i = 0; i < usage.mNumberStreams; ++i) {
        UInt32 flag = 0;
        std::memcpy(&flag,
                    static_cast<const UInt8*>(data) + offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn) +
                        i * sizeof(UInt32),
                    sizeof flag);
        on = on || flag != 0;
      }
      it->second->usesOutput = on;
    }
    return 0;
  }
  // A size outside 15..4096 is refused. A running engine keeps its frames until the device's IO
  // starts again.
  if (addr.mSelector == kAudioDevicePropertyBufferFrameSize && isDevice(k, driverID)) {
    if (size != sizeof(UInt32) || data == nullptr) return kAudioHardwareBadPropertySizeError;
    UInt32 frames = 0;
    std::memcpy(&frames, data, sizeof frames);
    if (frames < kMinBufferFrames || frames > kMaxBufferFrames) return kAudioHardwareIllegalOperationError;
    bool changed = false;
    {
      std::lock_guard lock(stateMutex_);
      // Starting from the default makes a first set to 512 count as no change, so nothing is
      // posted for it.
      auto& stored = bufferFrames_.try_emplace(object, kDefaultBufferFrames).first->second;
      changed = stored != frames;
      stored = frames;
    }
    // Posted outside stateMutex_; the listener sees the new size on the delivery thread.
    if (changed) post(object, {halhost::address(kAudioDevicePropertyBufferFrameSize)});
    return 0;
  }
  const auto& server = *plugIns_[k].server;
  return server.calls().SetPropertyData(server.driver(), driverID, getpid(), &addr, qualifierSize, qualifier, size,
                                        data);
}

// ---- listeners ----------------------------------------------------------------------

OSStatus System::addListener(const Listener& listener) {
  // The object must be the system object or one that locate resolves. Registrations are not
  // deduplicated: the same one added twice is called twice per notice, and each removal takes one
  // away.
  if (listener.proc == nullptr) return kAudioHardwareIllegalOperationError;
  if (listener.object != kAudioObjectSystemObject && !locate(listener.object)) return kAudioHardwareBadObjectError;
  std::lock_guard lock(stateMutex_);
  listeners_.push_back(listener);
  return 0;
}

OSStatus System::removeListener(const Listener& listener) {
  {
    std::lock_guard lock(stateMutex_);
    // Matches every field exactly and removes only the first match.
    const auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
      return l.object == listener.object && l.proc == listener.proc && l.data == listener.data &&
             l.address.mSelector == listener.address.mSelector && l.address.mScope == listener.address.mScope &&
             l.address.mElement == listener.address.mElement;
    });
    if (it == listeners_.end()) return kAudioHardwareIllegalOperationError;
    listeners_.erase(it);
  }
  // Once this returns, the listener is not running and is not called again
  // (unless it removes itself, on the notification thread).
  if (std::this_thread::get_id() != deliverer_.get_id()) std::lock_guard wait(deliverMutex_);
  return 0;
}

void System::post(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses) {
  if (object == kAudioObjectUnknown || addresses.empty()) return;
  {
    std::lock_guard lock(noticeMutex_);
    notices_.emplace_back(object, std::move(addresses));
  }
  noticeWake_.notify_one();
}

// Handles one notice at a time under deliverMutex_. It snapshots listeners_ and calls them without
// stateMutex_, so a listener may call back into get, set, addListener or removeListener.
void System::deliverLoop() {
  for (;;) {
    std::pair<AudioObjectID, std::vector<AudioObjectPropertyAddress>> notice;
    {
      std::unique_lock lock(noticeMutex_);
      noticeWake_.wait(lock, [this] { return noticeStop_ || !notices_.empty(); });
      // Reached only with noticeStop_ set and the queue drained; until then notices keep being
      // delivered.
      if (notices_.empty()) return;
      notice = std::move(notices_.front());
      notices_.pop_front();
    }
    std::lock_guard delivering(deliverMutex_);
    std::vector<Listener> listeners;
    {
      std::lock_guard lock(stateMutex_);
      listeners = listeners_;
    }
    for (const auto& l : listeners) {
      // A listener receives only the addresses that match its own, and is not called when none
      // match.
      if (l.object != notice.first) continue;
      std::vector<AudioObjectPropertyAddress> mine;
      for (const auto& a : notice.second)
        if (matches(l.address, a)) mine.push_back(a);
      {
        // Removed meanwhile (by an earlier listener of this batch): not called.
        std::lock_guard lock(stateMutex_);
        // Re-checked under stateMutex_ before each call, because an earlier listener in the same
        // batch may have removed this one.
        if (std::none_of(listeners_.begin(), listeners_.end(), [&](const Listener& x) {
              return x.proc == l.proc && x.data == l.data && x.object == l.object;
            }))
          continue;
      }
      if (!mine.empty()) l.proc(notice.first, static_cast<UInt32>(mine.size()), mine.data(), l.data);
    }
  }
}

// ---- configuration changes -------------------------------------------------------------

UInt64 System::ioRestarts(AudioObjectID device) {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(stateMutex_);
    // Copying the shared_ptr keeps the Running and its engine alive while the stats are read, even
    // if a client thread stops the device meanwhile.
    if (auto it = running_.find(device); it != running_.end()) running = it->second;
  }
  return running ? running->engine->stats().restarts : 0;
}

// On the server's host thread. Only the device the change names stops and
// starts again; afterwards a nominal rate that changed is announced on it.
void System::aroundChange(size_t plugIn, AudioObjectID driverDevice, bool before) {
  const AudioObjectID device = toClient(plugIn, driverDevice);
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(stateMutex_);
    if (auto it = running_.find(device); it != running_.end()) running = it->second;
    // Before a change, records the rate of a device not seen before, so the comparison after the
    // change has a starting value.
    if (before) knownRate_.try_emplace(device, nominalRate(plugIn, driverDevice));
  }
  // A client thread that stops the device meanwhile waits for the engine's
  // lifecycle lock; an engine stopped before this call ignores it.
  if (running) running->engine->aroundChange(driverDevice, before);
  if (before) return;
  // After the change, compares against the last announced rate: known 44100 and now 48000 posts
  // NominalSampleRate, and an equal rate posts nothing.
  const Float64 now = nominalRate(plugIn, driverDevice);
  bool changed = false;
  {
    std::lock_guard lock(stateMutex_);
    Float64& known = knownRate_[device];
    changed = known != now;
    known = now;
  }
  if (changed) post(device, {halhost::address(kAudioDevicePropertyNominalSampleRate)});
}

// ---- IO procs ------------------------------------------------------------------------------

OSStatus System::createProc(AudioObjectID device, AudioDeviceIOProc proc, void* data, AudioDeviceIOProcID* out) {
  // Only real devices get procs; the function pointer is stored and called on the IO thread.
  if (proc == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
  const auto where = locate(device);
  if (!where || !isDevice(where->first, where->second)) return kAudioHardwareBadDeviceError;
  auto entry = std::make_unique<Proc>();
  entry->device = device;
  entry->proc = proc;
  entry->data = data;
  std::lock_guard lock(stateMutex_);
  const uintptr_t id = nextProc_++;
  procs_[id] = std::move(entry);
  // The ID is a token, never called: distinct for every creation, as the
  // same function may be registered several times.
  *out = reinterpret_cast<AudioDeviceIOProcID>(id);  // NOLINT(performance-no-int-to-ptr): a token, see above
  return 0;
}

OSStatus System::destroyProc(AudioObjectID device, AudioDeviceIOProcID id) {
  // Refused on any IO thread, whatever device it serves, since the Proc may be in use by the cycle
  // in progress.
  if (tIODevice != 0) return kAudioHardwareIllegalOperationError;  // the IO thread may be calling it
  // The proc leaves the device's running list (under procsMutex) before procs_ frees it. A stop
  // that fails for a bad device or token leaves the registration in place.
  const OSStatus stopped = stop(device, id);
  if (stopped != 0) return stopped;
  std::lock_guard lock(stateMutex_);
  procs_.erase(reinterpret_cast<uintptr_t>(id));
  return 0;
}

OSStatus System::start(AudioObjectID device, AudioDeviceIOProcID id) {
  const auto where = locate(device);
  if (!where || !isDevice(where->first, where->second)) return kAudioHardwareBadDeviceError;
  Proc* proc = nullptr;
  // A null ID starts the device with no proc; any other ID must be one of this device's tokens.
  if (id != nullptr) {
    std::lock_guard lock(stateMutex_);
    const auto it = procs_.find(reinterpret_cast<uintptr_t>(id));
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    proc = it->second.get();
  }
  return startDevice(device, proc);
}

// Joins a running device or starts its IO. Starting holds stateMutex_ through the driver queries
// and the engine start, and the Running enters running_ only once the engine has started.
OSStatus System::startDevice(AudioObjectID device, Proc* proc) {
  std::unique_lock lock(stateMutex_);
  if (auto it = running_.find(device); it != running_.end()) {
    Running& r = *it->second;
    // The output side is decided when the device's IO starts.
    if (!r.output && (proc == nullptr || proc->usesOutput)) return kAudioHardwareIllegalOperationError;
    std::lock_guard procs(r.procsMutex);
    if (proc == nullptr) {
      r.withoutProc = true;
    } else if (!proc->started) {
      // Sized for the running device: 512 frames in stereo gives 1024 floats, and a device with no
      // output channels still gets 512.
      proc->output.assign(size_t{r.frames} * std::max<UInt32>(r.outputChannels, 1), 0.0f);
      proc->started = true;
      // A proc that stopped itself stays listed until its cycle ended.
      if (std::find(r.procs.begin(), r.procs.end(), proc) == r.procs.end()) r.procs.push_back(proc);
    }
    return 0;
  }
  const auto where = locate(device);
  if (!where) return kAudioHardwareBadDeviceError;
  const auto [k, driverID] = *where;
  auto r = std::make_shared<Running>();
  r->plugIn = k;
  r->driverDevice = driverID;
  r->device = device;
  r->frames = kDefaultBufferFrames;
  if (auto it = bufferFrames_.find(device); it != bufferFrames_.end()) r->frames = it->second;
  const auto& server = *plugIns_[k].server;
  // Reads the stream list and format through the server; the first stream's channel count stands
  // for the whole scope.
  const auto channels = [&](UInt32 scope) -> UInt32 {
    const auto streams = server.objects(driverID, kAudioDevicePropertyStreams, scope);
    if (streams.empty()) return 0;
    AudioStreamBasicDescription format{};
    const auto addr = halhost::address(kAudioStreamPropertyVirtualFormat);
    UInt32 delivered = 0;
    if (server.calls().GetPropertyData(server.driver(), streams.front(), getpid(), &addr, 0, nullptr, sizeof format,
                                       &delivered, &format) != 0)
      return 0;
    return format.mChannelsPerFrame;
  };
  try {
    r->inputChannels = channels(halhost::kScopeInput);
    r->outputChannels = channels(halhost::kScopeOutput);
  } catch (const std::exception&) {
    // A query that throws aborts the start before the proc is marked started or any engine exists.
    return kAudioHardwareUnspecifiedError;
  }
  if (proc == nullptr) {
    r->withoutProc = true;
  } else {
    proc->output.assign(size_t{r->frames} * std::max<UInt32>(r->outputChannels, 1), 0.0f);
    proc->started = true;
    r->procs.push_back(proc);
  }
  r->engine = std::make_unique<halhost::IOEngine>(*plugIns_[k].server);
  halhost::IOClient client;
  client.device = driverID;
  Running* raw = r.get();
  // The first starter decides: a null ID or a proc with output on makes the output side run for
  // the engine's whole life.
  r->output = proc == nullptr || proc->usesOutput;
  client.processWritesOutput = r->output;
  client.process = [this, raw](const AudioServerPlugInIOCycleInfo& info, const Float32* input, Float32* output,
                               UInt32 frames) { cycle(*raw, info, input, output, frames); };
  halhost::IOOptions options;
  options.bufferFrames = r->frames;
  options.freeRunning = false;
  // The System already installs the host's change hook and forwards each change to the engine
  // through aroundChange, so the engine does not install its own.
  options.installChangeHook = false;
  try {
    r->engine->start({client}, options);
  } catch (const halhost::DriverError& e) {
    // On failure the proc is unmarked and the new Running, engine included, is dropped without
    // entering running_.
    if (proc != nullptr) proc->started = false;
    return e.status();
  } catch (const std::exception&) {
    if (proc != nullptr) proc->started = false;
    return kAudioHardwareUnspecifiedError;
  }
  running_[device] = r;
  return 0;
}

// Stopping a device that is not running succeeds. The IO ends only when no proc is started and no
// null-ID start remains.
OSStatus System::stop(AudioObjectID device, AudioDeviceIOProcID id) {
  const auto where = locate(device);
  if (!where || !isDevice(where->first, where->second)) return kAudioHardwareBadDeviceError;
  std::shared_ptr<Running> ended;
  {
    std::lock_guard lock(stateMutex_);
    Proc* proc = nullptr;
    if (id != nullptr) {
      const auto it = procs_.find(reinterpret_cast<uintptr_t>(id));
      if (it == procs_.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
      proc = it->second.get();
    }
    const auto it = running_.find(device);
    if (it == running_.end()) return 0;
    Running& r = *it->second;
    // tIODevice equals this device only on its own IO thread, inside cycle, which already holds
    // procsMutex, so that lock is not taken here.
    if (tIODevice == device) {
      // From one of this device's own procs, in the middle of its cycle:
      // the cycle drops the proc when it is done with it, and the engine,
      // which cannot be ended from its own thread, keeps cycling.
      if (proc != nullptr) proc->started = false;
      return 0;
    }
    {
      std::lock_guard procs(r.procsMutex);
      if (proc == nullptr) {
        r.withoutProc = false;
      } else {
        // std::erase removes the pointer wherever it is; a proc not in the list is simply marked
        // stopped.
        std::erase(r.procs, proc);
        proc->started = false;
      }
      if (!r.procs.empty() || r.withoutProc) return 0;
    }
    // Taken out of running_ under the lock and stopped after it is released, since a proc in the
    // current cycle may itself need stateMutex_ to call stop.
    ended = it->second;
    running_.erase(it);
  }
  stopDevice(ended);
  return 0;
}

void System::stopDevice(const std::shared_ptr<Running>& running) {
  // Accepts a null pointer or a Running whose engine was never created.
  if (running && running->engine) running->engine->stop();
}

// On the device's IO thread, once per cycle.
void System::cycle(Running& r, const AudioServerPlugInIOCycleInfo& info, const Float32* input, Float32* output,
                   UInt32 frames) {
  tIODevice = r.device;
  const auto stamp = [](const AudioTimeStamp& t) {
    AudioTimeStamp s = t;
    s.mFlags = kTimeStampValid;
    // A rate scalar of 0 is replaced by 1.0.
    if (s.mRateScalar == 0) s.mRateScalar = 1.0;
    return s;
  };
  const AudioTimeStamp now = stamp(info.mCurrentTime);
  const AudioTimeStamp inputTime = stamp(info.mInputTime);
  const AudioTimeStamp outputTime = stamp(info.mOutputTime);
  AudioBufferList in{};
  // The input is one buffer holding all input channels; with no input channels the list has zero
  // buffers.
  in.mNumberBuffers = r.inputChannels > 0 ? 1 : 0;
  in.mBuffers[0].mNumberChannels = r.inputChannels;
  in.mBuffers[0].mDataByteSize = frames * r.inputChannels * sizeof(Float32);
  in.mBuffers[0].mData = const_cast<Float32*>(input);
  const size_t samples = size_t{frames} * r.outputChannels;
  std::lock_guard lock(r.procsMutex);
  for (Proc* p : r.procs) {
    // Skips a proc whose buffer is too small for this cycle: one sized for 512 stereo frames (1024
    // floats) is skipped in a cycle of 1024 frames, which needs 2048.
    if (!p->started || p->output.size() < samples) continue;
    std::fill(p->output.begin(), p->output.begin() + static_cast<std::ptrdiff_t>(samples), 0.0f);
    AudioBufferList out{};
    out.mNumberBuffers = r.outputChannels > 0 ? 1 : 0;
    out.mBuffers[0].mNumberChannels = r.outputChannels;
    out.mBuffers[0].mDataByteSize = static_cast<UInt32>(samples * sizeof(Float32));
    out.mBuffers[0].mData = p->output.data();
    p->proc(r.device, &now, &in, &inputTime, &out, &outputTime, p->data);
    // With the output side off, the engine has no output buffer to mix into.
    if (r.output)
      for (size_t i = 0; i < samples; ++i) output[i] += p->output[i];
  }
  // Drops procs that stopped themselves during this cycle, while procsMutex is still held.
  std::erase_if(r.procs, [](const Proc* p) { return !p->started; });
  tIODevice = 0;
}

// ---- the process's system ---------------------------------------------------------------------

std::mutex gSystemMutex;
// Never destroyed at exit: IO or notification threads may still be at work
// while static objects go away. resetSystem and shutdownSystem end it.
System* gSystem = nullptr;

// Builds the System from the environment on first use, loading every configured plug-in then.
System& theSystem() {
  std::lock_guard lock(gSystemMutex);
  if (gSystem == nullptr) gSystem = new System(configFromEnvironment());
  return *gSystem;
}

}  // namespace

// VEYRA_HAL_PLUGINS is split on colons and empty entries are skipped, so "a::b:" yields a and b.
// Storage comes from VEYRA_HAL_STORAGE, then XDG_STATE_HOME/hal-host, then
// HOME/.local/state/hal-host, each used only when set and non-empty.
Config configFromEnvironment() {
  Config config;
  if (const char* list = std::getenv("VEYRA_HAL_PLUGINS"); list != nullptr) {
    std::string entry;
    for (const char* c = list;; ++c) {
      if (*c == ':' || *c == '\0') {
        if (!entry.empty()) config.plugIns.push_back(entry);
        entry.clear();
        if (*c == '\0') break;
      } else {
        entry += *c;
      }
    }
  }
  if (const char* storage = std::getenv("VEYRA_HAL_STORAGE"); storage != nullptr && *storage != '\0')
    config.storage = storage;
  else if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0')
    config.storage = std::string(state) + "/hal-host";
  else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    config.storage = std::string(home) + "/.local/state/hal-host";
  // Otherwise none: a folder under the temporary folder would be one that
  // any local user can make first, and with it the drivers' stored settings
  // (hal-host refuses the same).
  return config;
}

// Ends the current System first, then builds the new one outside gSystemMutex, since loading
// plug-ins may take a while.
void resetSystem(const Config& config) {
  shutdownSystem();
  auto* fresh = new System(config);
  std::lock_guard lock(gSystemMutex);
  gSystem = fresh;
}

// The old System is detached under the lock and destroyed outside it; the next theSystem call
// builds a fresh one from the environment.
void shutdownSystem() {
  System* old = nullptr;
  {
    std::lock_guard lock(gSystemMutex);
    old = gSystem;
    gSystem = nullptr;
  }
  delete old;
}

// Returns a copy, loading the plug-ins first if nothing has yet.
std::vector<std::string> loadErrors() { return theSystem().errors(); }

UInt64 ioRestarts(AudioObjectID device) { return theSystem().ioRestarts(device); }

}  // namespace veyra::halclient

using veyra::halclient::theSystem;

extern "C" {

// Each property entry point refuses a null address before reaching theSystem, so such a call does
// not load the plug-ins.
Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
  if (inAddress == nullptr) return false;
  return theSystem().has(inObjectID, *inAddress);
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable) {
  if (inAddress == nullptr) return kAudioHardwareIllegalOperationError;
  return theSystem().settable(inObjectID, *inAddress, outIsSettable);
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize) {
  if (inAddress == nullptr) return kAudioHardwareIllegalOperationError;
  return theSystem().size(inObjectID, *inAddress, inQualifierDataSize, inQualifierData, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
  if (inAddress == nullptr) return kAudioHardwareIllegalOperationError;
  return theSystem().get(inObjectID, *inAddress, inQualifierDataSize, inQualifierData, ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData) {
  if (inAddress == nullptr) return kAudioHardwareIllegalOperationError;
  return theSystem().set(inObjectID, *inAddress, inQualifierDataSize, inQualifierData, inDataSize, inData);
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData) {
  if (inAddress == nullptr) return kAudioHardwareIllegalOperationError;
  return theSystem().addListener({inObjectID, *inAddress, inListener, inClientData});
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData) {
  if (inAddress == nullptr) return kAudioHardwareIllegalOperationError;
  return theSystem().removeListener({inObjectID, *inAddress, inListener, inClientData});
}

// No address to check here; createProc refuses a null proc or a null out pointer.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
  return theSystem().createProc(inDevice, inProc, inClientData, outIOProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
  return theSystem().destroyProc(inDevice, inIOProcID);
}

// A null proc ID starts the device's IO with no proc; stopping it needs AudioDeviceStop with a
// null ID as well.
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  return theSystem().start(inDevice, inProcID);
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  return theSystem().stop(inDevice, inProcID);
}

}  // extern "C"
