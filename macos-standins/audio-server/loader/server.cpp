#include "server.hpp"

#include <mach/mach_time.h>
#include <standin/control.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "cf_values.hpp"

namespace veyra::halhost {

DriverError::DriverError(const std::string& what, OSStatus status)
    : std::runtime_error(what + ": the driver answered " + statusText(status)), status_(status) {}

// Scope and element are named only when not global and main; an output-scope read of element 2 on
// object 5 gives the selector, "in scope" with the scope's code, "element 2" and "of object 5".
std::string describe(AudioObjectID object, const AudioObjectPropertyAddress& addr) {
  std::string text = fourccText(addr.mSelector);
  if (addr.mScope != kScopeGlobal) text += " in scope " + fourccText(addr.mScope);
  if (addr.mElement != kAudioObjectPropertyElementMain) text += " element " + std::to_string(addr.mElement);
  return text + " of object " + std::to_string(object);
}

namespace {

// The server loads a plug-in once: a second load in the same process would
// share the first one's module state and take over its host.
std::mutex gLoadedMutex;
std::set<std::string>& loadedExecutables() {
  static std::set<std::string> loaded;
  return loaded;
}

}  // namespace

Server::Server(const std::string& bundlePath, const std::string& storageFolder) {
  const BundleInfo info = readBundleInfo(bundlePath);
  std::error_code ignored;
  // Canonicalising makes two spellings of one executable path, such as one through a symlink,
  // count as one load; a canonicalisation error is ignored.
  const auto executable = std::filesystem::weakly_canonical(bundlePath + "/Contents/MacOS/" + info.executable, ignored);
  {
    std::lock_guard lock(gLoadedMutex);
    if (!loadedExecutables().insert(executable.string()).second)
      throw BundleError(bundlePath + ": this driver is already loaded in this process");
  }
  executable_ = executable.string();
  try {
    load(bundlePath, storageFolder, info);
  } catch (...) {
    std::lock_guard lock(gLoadedMutex);
    loadedExecutables().erase(executable_);
    throw;
  }
}

void Server::load(const std::string& bundlePath, const std::string& storageFolder, const BundleInfo& info) {
  host_ = std::make_unique<Host>(storageFolder, info.identifier);
  plugIn_ = std::make_unique<PlugIn>(bundlePath);
  host_->attach(plugIn_->driver());
  // Runs on the host's thread for each notice and walks the driver's lists afresh, so objects
  // added later are accepted.
  host_->setObjectCheck([this](AudioObjectID object) { return publishedObjects().count(object) > 0; });
  const OSStatus status = calls().Initialize(driver(), host_->ref());
  if (status != 0) {
    // The host's thread stops before the plug-in is released and unloaded, so nothing queued calls
    // into the driver after its code is gone.
    host_->detach();
    plugIn_.reset();
    throw DriverError(bundlePath + ": Initialize", status);
  }
}

Server::~Server() {
  // Deferred work, including delayed work, must finish before detach and unload.
  settleDelayed();
  host_->detach();
  plugIn_.reset();
  std::lock_guard lock(gLoadedMutex);
  loadedExecutables().erase(executable_);
}

bool Server::has(AudioObjectID object, const AudioObjectPropertyAddress& addr) const {
  return calls().HasProperty(driver(), object, 0, &addr);
}

OSStatus Server::isSettable(AudioObjectID object, const AudioObjectPropertyAddress& addr, bool& out) const {
  Boolean settable = false;
  const OSStatus status = calls().IsPropertySettable(driver(), object, 0, &addr, &settable);
  out = settable;
  return status;
}

OSStatus Server::dataSize(AudioObjectID object, const AudioObjectPropertyAddress& addr, UInt32& out,
                          const void* qualifier, UInt32 qualifierSize) const {
  return calls().GetPropertyDataSize(driver(), object, 0, &addr, qualifierSize, qualifier, &out);
}

OSStatus Server::data(AudioObjectID object, const AudioObjectPropertyAddress& addr, std::vector<UInt8>& bytes,
                      const void* qualifier, UInt32 qualifierSize) const {
  UInt32 size = 0;
  OSStatus status = dataSize(object, addr, size, qualifier, qualifierSize);
  if (status != 0) return status;
  // One byte at least, so that the data pointer is never null for an
  // empty list.
  bytes.assign(size > 0 ? size : 1, 0);
  UInt32 delivered = 0;
  status =
      calls().GetPropertyData(driver(), object, 0, &addr, qualifierSize, qualifier, size, &delivered, bytes.data());
  // Trimmed to what the driver says it wrote, never past the buffer: size 12 with 8 delivered
  // keeps 8 bytes; a failed read leaves bytes empty.
  bytes.resize(status == 0 ? std::min(delivered, size) : 0);
  return status;
}

OSStatus Server::setData(AudioObjectID object, const AudioObjectPropertyAddress& addr, const void* value,
                         UInt32 size) const {
  return calls().SetPropertyData(driver(), object, 0, &addr, 0, nullptr, size, value);
}

namespace {

// Reads exactly sizeof(T) bytes with no qualifier and demands exactly that many back; a UInt32
// read returning 2 bytes throws with kAudioHardwareBadPropertySizeError.
template <typename T>
T fixed(const Server& server, AudioObjectID object, const AudioObjectPropertyAddress& addr) {
  T value{};
  UInt32 delivered = 0;
  const OSStatus status =
      server.calls().GetPropertyData(server.driver(), object, 0, &addr, 0, nullptr, sizeof value, &delivered, &value);
  if (status != 0) throw DriverError("reading " + describe(object, addr), status);
  if (delivered != sizeof value)
    throw DriverError("reading " + describe(object, addr) + " delivered " + std::to_string(delivered) + " bytes",
                      kAudioHardwareBadPropertySizeError);
  return value;
}

}  // namespace

UInt32 Server::u32(AudioObjectID object, UInt32 selector, UInt32 scope) const {
  return fixed<UInt32>(*this, object, address(selector, scope));
}

Float32 Server::f32(AudioObjectID object, UInt32 selector, UInt32 scope) const {
  return fixed<Float32>(*this, object, address(selector, scope));
}

Float64 Server::f64(AudioObjectID object, UInt32 selector, UInt32 scope) const {
  return fixed<Float64>(*this, object, address(selector, scope));
}

std::string Server::string(AudioObjectID object, UInt32 selector, UInt32 scope) const {
  const auto ref = fixed<CFStringRef>(*this, object, address(selector, scope));
  // Wrapped before any check, so the type-mismatch throw also goes through the owner;
  // callerReleases decides per selector whether it releases.
  OwnedReference owned(ref, callerReleases(selector));
  if (ref == nullptr) return {};
  if (CFGetTypeID(ref) != CFStringGetTypeID())
    throw DriverError("reading " + describe(object, address(selector, scope)) + " gave no string",
                      kAudioHardwareUnspecifiedError);
  return cfString(ref);
}

std::vector<AudioObjectID> Server::objects(AudioObjectID object, UInt32 selector, UInt32 scope) const {
  const auto addr = address(selector, scope);
  std::vector<UInt8> bytes;
  const OSStatus status = data(object, addr, bytes);
  if (status != 0) throw DriverError("reading " + describe(object, addr), status);
  // Trailing bytes short of a whole ID are dropped (10 bytes give 2 IDs); memcpy avoids reading
  // IDs from a possibly unaligned byte buffer.
  std::vector<AudioObjectID> ids(bytes.size() / sizeof(AudioObjectID));
  if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), ids.size() * sizeof(AudioObjectID));
  return ids;
}

void Server::set(AudioObjectID object, const AudioObjectPropertyAddress& addr, const void* value, UInt32 size) const {
  const OSStatus status = setData(object, addr, value, size);
  if (status != 0) throw DriverError("writing " + describe(object, addr), status);
}

std::vector<AudioObjectID> Server::devices() const {
  return objects(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList);
}

AudioObjectID Server::findDevice(const std::string& nameOrUID) const {
  // Per device, name is tried before UID and the first match in list order wins.
  for (AudioObjectID device : devices()) {
    if (string(device, kAudioObjectPropertyName) == nameOrUID) return device;
    if (string(device, kAudioDevicePropertyDeviceUID) == nameOrUID) return device;
  }
  // A hidden device, or one of a box that is not acquired, is still found
  // through its UID, as the server's translation finds it.
  CFStringRef uid = CFStringCreateWithCString(nullptr, nameOrUID.c_str(), kCFStringEncodingUTF8);
  if (uid != nullptr) {
    const auto addr = address(kAudioPlugInPropertyTranslateUIDToDevice);
    AudioObjectID found = kAudioObjectUnknown;
    UInt32 delivered = 0;
    // The qualifier is the CFStringRef itself, so its size is the pointer's; the string is
    // released whatever the status.
    const OSStatus status = calls().GetPropertyData(driver(), kAudioObjectPlugInObject, 0, &addr, sizeof uid, &uid,
                                                    sizeof found, &delivered, &found);
    CFRelease(uid);
    if (status == 0 && found != kAudioObjectUnknown) return found;
  }
  throw std::runtime_error("no device named or with the UID \"" + nameOrUID + "\" in " + info().path);
}

std::set<AudioObjectID> Server::publishedObjects() const {
  static constexpr UInt32 kLists[] = {kAudioObjectPropertyOwnedObjects, kAudioPlugInPropertyBoxList,
                                      kAudioPlugInPropertyDeviceList,   kAudioBoxPropertyDeviceList,
                                      kAudioDevicePropertyStreams,      kAudioObjectPropertyControlList};
  // Worklist walk from the plug-in object: each ID is pushed only when first found, so cycles or
  // IDs in several lists are visited once and the loop ends.
  std::set<AudioObjectID> found{kAudioObjectPlugInObject};
  std::vector<AudioObjectID> pending{kAudioObjectPlugInObject};
  while (!pending.empty()) {
    const AudioObjectID object = pending.back();
    pending.pop_back();
    for (UInt32 selector : kLists) {
      const auto addr = address(selector);
      // Lists an object lacks or fails to deliver are skipped, not thrown.
      if (!has(object, addr)) continue;
      std::vector<UInt8> bytes;
      if (data(object, addr, bytes) != 0) continue;
      for (size_t at = 0; at + sizeof(AudioObjectID) <= bytes.size(); at += sizeof(AudioObjectID)) {
        AudioObjectID id = 0;
        std::memcpy(&id, bytes.data() + at, sizeof id);
        // A trailing partial ID is cut off by the loop bound; kAudioObjectUnknown entries are
        // ignored.
        if (id != kAudioObjectUnknown && found.insert(id).second) pending.push_back(id);
      }
    }
  }
  return found;
}

void Server::settle() {
  // Drains the dispatch workers, the host's queue, then the workers again, since handling a notice
  // or change can queue dispatch work that sends more notices; a round that leaves received()
  // unchanged ends the loop.
  for (;;) {
    const uint64_t before = host_->received();
    standin_dispatch_wait_idle();
    host_->waitIdle();
    standin_dispatch_wait_idle();
    if (host_->received() == before) return;
  }
}

// Work the driver queued for later (a delayed notice) must run before its
// code is unloaded. With the real clock that means waiting for it; a test
// that froze the clock has it moved forward instead.
void Server::settleDelayed() {
  settle();
  while (standin_dispatch_pending_delayed() > 0) {
    const uint64_t due = standin_dispatch_next_due_ticks();
    const uint64_t before = mach_absolute_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t now = mach_absolute_time();
    // If 1 ms of sleep did not move mach_absolute_time the clock is frozen, so it is advanced just
    // to the next due time: now 1000, due 5000 advances 4000 ticks. A running clock is simply
    // waited on.
    if (now == before && due > now) standin_clock_advance(due - now);
    settle();
  }
}

}  // namespace veyra::halhost
