/*
 * Implements the host callbacks as static functions in an interface table whose address serves as
 * the host reference. Each callback finds its RecordingHost through the pointer stored beside that
 * table, appends a HostCall, and for storage calls reads or updates the in-memory map. One mutex
 * guards the log, the map and both handlers. Handlers are copied under the lock and called after
 * it is released. Stored values and logged written values each hold their own retain, released on
 * overwrite, clearCalls or destruction.
 */
#include "recording_host.hpp"

namespace veyra::umbra_test {

std::string text(CFStringRef s) {
  if (s == nullptr) return "<null>";
  char buffer[1024];
  // Text that does not fit in 1023 bytes plus the terminator fails to convert and comes back as
  // <unreadable>.
  return CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "<unreadable>";
}

RecordingHost::RecordingHost()
    : slot_{{propertiesChanged, copyFromStorage, writeToStorage, deleteFromStorage, requestConfigurationChange}, this} {
}

RecordingHost::~RecordingHost() {
  // Releases the map's retain on each stored value and the retain held by each logged write.
  for (auto& [key, value] : storage_) CFRelease(value);
  for (auto& call : calls_)
    if (call.value) CFRelease(call.value);
}

// Works because iface is Slot's first member, so the interface address is the Slot's address.
RecordingHost& RecordingHost::self(AudioServerPlugInHostRef ref) { return *reinterpret_cast<const Slot*>(ref)->self; }

void RecordingHost::record(HostCall call) {
  // Taken before locking, on the thread that entered the callback, which is the driver's thread.
  call.thread = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void RecordingHost::store(const std::string& key, CFPropertyListRef value) {
  std::lock_guard lock(mutex_);
  auto it = storage_.find(key);
  if (it != storage_.end()) {
    // The old value is released first; a null value then leaves the key absent, which is how a
    // delete shows in the map.
    CFRelease(it->second);
    storage_.erase(it);
  }
  if (value) storage_[key] = CFRetain(value);
}

CFPropertyListRef RecordingHost::stored(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = storage_.find(key);
  // Not retained: the pointer stays valid only until the key is stored again or the host is
  // destroyed.
  return it == storage_.end() ? nullptr : it->second;
}

std::vector<HostCall> RecordingHost::calls() const {
  std::lock_guard lock(mutex_);
  // The copies share the logged value pointers without retaining them again, so they are valid
  // only until clearCalls or destruction.
  return calls_;
}

std::vector<HostCall> RecordingHost::calls(HostCall::Kind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<HostCall> out;
  for (const auto& c : calls_)
    if (c.kind == kind) out.push_back(c);
  return out;
}

void RecordingHost::clearCalls() {
  std::lock_guard lock(mutex_);
  for (auto& call : calls_)
    if (call.value) CFRelease(call.value);
  calls_.clear();
}

void RecordingHost::onConfigurationChangeRequest(std::function<void(AudioObjectID, UInt64)> f) {
  std::function<void(AudioObjectID, UInt64, void*)> withInfo;
  // An empty f leaves withInfo empty, which clears the handler.
  if (f) withInfo = [f = std::move(f)](AudioObjectID device, UInt64 action, void*) { f(device, action); };
  onConfigurationChangeRequestWithInfo(std::move(withInfo));
}

void RecordingHost::onConfigurationChangeRequestWithInfo(std::function<void(AudioObjectID, UInt64, void*)> f) {
  std::lock_guard lock(mutex_);
  onRequest_ = std::move(f);
}

void RecordingHost::onStorageWrite(std::function<void()> f) {
  std::lock_guard lock(mutex_);
  onStorageWrite_ = std::move(f);
}

OSStatus RecordingHost::propertiesChanged(AudioServerPlugInHostRef ref, AudioObjectID object, UInt32 count,
                                          const AudioObjectPropertyAddress* addresses) {
  HostCall call;
  call.kind = HostCall::PropertiesChanged;
  call.object = object;
  // A null addresses array records no addresses, whatever count says.
  if (addresses) call.addresses.assign(addresses, addresses + count);
  self(ref).record(std::move(call));
  return 0;
}

// Copy rule: the driver gets its own reference to what is stored.
OSStatus RecordingHost::copyFromStorage(AudioServerPlugInHostRef ref, CFStringRef key, CFPropertyListRef* outData) {
  RecordingHost& host = self(ref);
  HostCall call;
  call.kind = HostCall::CopyFromStorage;
  call.key = text(key);
  // stored and record each take the lock separately, so the lookup and the log entry are not one
  // atomic step.
  CFPropertyListRef value = host.stored(call.key);
  host.record(std::move(call));
  // A missing key still returns 0 with null written out; a null outData is skipped.
  if (outData) *outData = value ? CFRetain(value) : nullptr;
  return 0;
}

OSStatus RecordingHost::writeToStorage(AudioServerPlugInHostRef ref, CFStringRef key, CFPropertyListRef value) {
  RecordingHost& host = self(ref);
  HostCall call;
  call.kind = HostCall::WriteToStorage;
  call.key = text(key);
  // The log holds its own retain, so the logged value survives a later overwrite of the key.
  call.value = value ? CFRetain(value) : nullptr;
  host.store(call.key, value);
  host.record(std::move(call));
  // Copied under the lock and called outside it, so the handler can call store, stored or calls
  // without deadlocking on the non-recursive mutex.
  std::function<void()> f;
  {
    std::lock_guard lock(host.mutex_);
    f = host.onStorageWrite_;
  }
  if (f) f();
  return 0;
}

// Recorded as a write of nothing: the driver never deletes, so a test that
// looks at the storage calls sees it.
OSStatus RecordingHost::deleteFromStorage(AudioServerPlugInHostRef ref, CFStringRef key) {
  return writeToStorage(ref, key, nullptr);
}

OSStatus RecordingHost::requestConfigurationChange(AudioServerPlugInHostRef ref, AudioObjectID device, UInt64 action,
                                                   void* info) {
  RecordingHost& host = self(ref);
  HostCall call;
  call.kind = HostCall::RequestConfigurationChange;
  call.object = device;
  call.action = action;
  call.changeInfo = info;
  host.record(std::move(call));
  std::function<void(AudioObjectID, UInt64, void*)> f;
  {
    std::lock_guard lock(host.mutex_);
    f = host.onRequest_;
  }
  // Runs after the request is logged, so a handler that reads calls() already sees it.
  if (f) f(device, action, info);
  return 0;
}

}  // namespace veyra::umbra_test
