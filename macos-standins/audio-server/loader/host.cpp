/*
 * Plays the host a plug-in driver calls back into for notices, stored settings and
 * configuration-change requests, each callback reaching this object through the slot whose address
 * the driver holds. Notices, and change requests unless synchronous mode is set, are queued by
 * post() and handled one at a time on the thread started in the constructor. That thread records
 * each notice or refuses it by the object check, calls listeners, and performs changes under
 * changeMutex_ between the change hook's before and after calls. Storage is one property-list file
 * per bundle identifier, read whole on every access and rewritten by rename. Changes are performed
 * and notices read back only while a driver is attached; detach drains the queue and joins every
 * thread.
 */
#include "host.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>

#include "cf_values.hpp"

namespace veyra::halhost {
namespace {

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

// The identifier becomes a file name, so it may not climb out of the folder.
bool usableIdentifier(const std::string& id) {
  // Only letters, digits, '.', '-' and '_' pass, so no '/' can appear: "com.x.drv" is accepted,
  // "../x" and ".." are not.
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void makeFolders(const std::string& folder) {
  std::string partial;
  size_t at = 0;
  while (at != std::string::npos) {
    // Searching from at + 1 skips a leading '/'; for "/a/b" the prefixes made are "/a" and then
    // "/a/b", since substr with npos takes the whole string.
    at = folder.find('/', at + 1);
    partial = folder.substr(0, at);
    if (partial.empty()) continue;
    // EEXIST is accepted for every prefix, even an existing file; the stat below catches a final
    // component that is not a folder.
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw StorageError("cannot create the storage folder " + partial + ": " + std::strerror(errno));
  }
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw StorageError("the storage folder " + folder + " is not a folder");
}

std::string cfText(CFStringRef s) {
  const CFIndex units = CFStringGetLength(s);
  // Four bytes per UTF-16 unit plus a terminator always holds the UTF-8 form; a failed conversion
  // gives an empty string.
  std::string buffer(static_cast<size_t>(units) * 4 + 1, '\0');
  if (!CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8)) return {};
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

// A stored value as the driver gets it: its own reference (Copy rule).
CFPropertyListRef toCF(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      // The constant is retained too, so every value returned carries a reference the driver may
      // release.
      return CFRetain(b ? kCFBooleanTrue : kCFBooleanFalse);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // The unsigned node is read as signed, so a negative integer stored through the cast in
      // toPlist comes back unchanged.
      const auto i = static_cast<SInt64>(v);
      return CFNumberCreate(nullptr, kCFNumberSInt64Type, &i);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
    }
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      // A string node without text yields null, as do dictionaries, arrays, data and dates below,
      // so the driver sees such a key as absent.
      CFStringRef s = text ? CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8) : nullptr;
      std::free(text);
      return s;
    }
    default:
      return nullptr;
  }
}

// Null for a value that storage cannot keep.
plist_t toPlist(CFPropertyListRef value) {
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFBooleanGetTypeID()) return plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(value)));
  if (type == CFNumberGetTypeID()) {
    SInt64 i = 0;
    // Any number convertible to SInt64 without loss is stored as an integer: a Float64 48000.0
    // reads back as an integer number, while 44100.5 is kept as a real.
    if (CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &i))
      return plist_new_uint(static_cast<uint64_t>(i));
    Float64 d = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &d);
    return plist_new_real(d);
  }
  if (type == CFStringGetTypeID()) return plist_new_string(cfText(static_cast<CFStringRef>(value)).c_str());
  return nullptr;
}

// The stored dictionary; a missing or unreadable file holds nothing (a
// folder in its place too: no exception may reach the driver).
PlistPtr readStore(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data;
  try {
    if (in) data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    data.clear();
  }
  plist_t root = nullptr;
  // Unparsable data leaves root null and a non-dictionary root is freed; both give an empty
  // dictionary, so the next write replaces the file.
  if (!data.empty()) plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (root != nullptr && plist_get_node_type(root) == PLIST_DICT) return PlistPtr(root, plist_free);
  if (root != nullptr) plist_free(root);
  return PlistPtr(plist_new_dict(), plist_free);
}

// Written to a temporary file beside the store and renamed over it, so a
// crash leaves either the old or the new store, never half of one. Returns
// the reason it failed, empty when written.
std::string writeStore(const std::string& path, plist_t dict) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  if (xml == nullptr) return "the settings cannot be written as a property list";
  // mkstemp fills in the six X's in place, so the same string later names the file to rename or
  // unlink.
  std::string temp = path + ".XXXXXX";
  std::string failure;
  const auto failed = [&](const char* step) {
    // Only the first step's reason is kept; later steps such as closing still run but do not
    // replace it.
    if (failure.empty()) failure = std::string(step) + ": " + std::strerror(errno);
  };
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    failed("creating a file in its folder");
  } else {
    size_t done = 0;
    while (failure.empty() && done < length) {
      const ssize_t n = ::write(fd, xml + done, length - done);
      // An interrupted write is retried, and a write of zero bytes counts as a failure so the loop
      // cannot spin.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failed("writing");
      if (n > 0) done += static_cast<size_t>(n);
    }
    // Flushing and closing run even after a failed write, so the descriptor is closed on every
    // path.
    if (::fsync(fd) != 0) failed("flushing");
    if (::close(fd) != 0) failed("closing");
    if (failure.empty() && std::rename(temp.c_str(), path.c_str()) != 0) failed("renaming it into place");
    // On any failure the temporary file is removed and the previous store is left as it was.
    if (!failure.empty()) ::unlink(temp.c_str());
  }
  plist_to_xml_free(xml);
  return failure;
}

}  // namespace

Host::Host(const std::string& storageFolder, const std::string& bundleIdentifier)
    : slot_{{propertiesChanged, copyFromStorage, writeToStorage, deleteFromStorage, requestConfigurationChange}, this},
      storagePath_(storageFolder + "/" + bundleIdentifier + ".plist") {
  // Both checks throw before the serving thread exists, so a rejected host leaves no thread to
  // join.
  if (!usableIdentifier(bundleIdentifier))
    throw StorageError("the bundle identifier \"" + bundleIdentifier + "\" cannot name a storage file");
  if (storageFolder.empty()) throw StorageError("no storage folder given");
  makeFolders(storageFolder);
  thread_ = std::thread([this] { serve(); });
}

Host::~Host() { detach(); }

// The host reference the driver passes back is the address of slot_, so casting it reaches the
// Slot and its owner.
Host& Host::self(AudioServerPlugInHostRef ref) { return *reinterpret_cast<const Slot*>(ref)->self; }

void Host::attach(AudioServerPlugInDriverRef driver) {
  std::lock_guard lock(mutex_);
  driver_ = driver;
}

void Host::detach() {
  // A storage write held open is released first, so a driver thread blocked in writeToStorage can
  // return before threads are joined.
  holdStorageWrites(false);
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mutex_);
    // A second detach, such as the destructor's after an explicit call, returns here.
    if (stopping_) return;
    stopping_ = true;
    readers.swap(stalledReaders_);
  }
  // Readers stalled in read-back are joined before the serving thread, so a reader still blocked
  // in the driver keeps detach waiting.
  for (auto& reader : readers) reader.join();
  wake_.notify_all();
  // serve() leaves its loop only once the queue is empty, so every event posted before this point
  // is handled before driver_ is cleared.
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    driver_ = nullptr;
    stopped_ = true;
  }
  idle_.notify_all();
}

int Host::addListener(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_[nextListener_] = std::move(listener);
  // Ids come from a counter that only increases, so a removed id is not handed out again.
  return nextListener_++;
}

void Host::removeListener(int id) {
  std::lock_guard lock(mutex_);
  // A listener removed while a notice is being handled may still be called once, because handle()
  // calls a copy of the map.
  listeners_.erase(id);
}

// Waits for a change being performed, so that once this returns the old
// hook is neither running nor called again.
void Host::setChangeHook(ChangeHook hook) {
  std::lock_guard change(changeMutex_);
  hook_ = std::move(hook);
}

void Host::setObjectCheck(ObjectCheck check) {
  std::lock_guard lock(mutex_);
  objectCheck_ = std::move(check);
}

void Host::setPerformMode(PerformMode mode) {
  std::lock_guard lock(mutex_);
  performMode_ = mode;
}

void Host::abortNextChanges(unsigned count) {
  std::lock_guard lock(mutex_);
  // The count is replaced, not added to: abortNextChanges(2) followed by abortNextChanges(1)
  // leaves one abort due.
  abortsDue_ = count;
}

void Host::setReadBack(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(mutex_);
  readBackLimit_ = limit;
}

std::vector<Notice> Host::stalledNotices() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

void Host::holdStorageWrites(bool on, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(holdMutex_);
    holding_ = on;
    holdLimit_ = limit;
  }
  holdWake_.notify_all();
}

bool Host::waitStorageHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(holdMutex_);
  // True once some writeToStorage call is parked in the hold; false when the timeout passes first.
  return holdWake_.wait_for(lock, timeout, [this] { return held_ > 0; });
}

// On the thread that sent the notice, which waits for the reader as a
// server that reads back at once would wait for its own read.
void Host::readBack(AudioServerPlugInDriverRef driver, const Notice& notice, std::chrono::milliseconds limit) {
  // The promise is shared with the reader, so it stays valid if this function returns before the
  // reader finishes.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread reader([driver, notice, done] {
    for (const auto& addr : notice.addresses) {
      UInt32 size = 0;
      if ((*driver)->GetPropertyDataSize(driver, notice.object, 0, &addr, 0, nullptr, &size) != 0) continue;
      // At least one byte, so data() points at storage even when the property announces a size of
      // 0.
      std::vector<UInt8> bytes(std::max<UInt32>(size, 1));
      UInt32 delivered = 0;
      if ((*driver)->GetPropertyData(driver, notice.object, 0, &addr, 0, nullptr, size, &delivered, bytes.data()) ==
              0 &&
          holdsReference(addr.mSelector) && delivered >= sizeof(CFTypeRef)) {
        CFTypeRef ref = nullptr;
        std::memcpy(&ref, bytes.data(), sizeof ref);
        // The reference is released at once for selectors whose value is a reference, as the
        // server would release what it reads.
        OwnedReference owned(ref, ref != nullptr && callerReleases(addr.mSelector));
      }
    }
    done->set_value();
  });
  // A reader not done within the limit is kept for detach to join instead of being joined here,
  // and its notice is recorded as stalled.
  if (finished.wait_for(limit) == std::future_status::ready) {
    reader.join();
    return;
  }
  std::lock_guard lock(mutex_);
  stalled_.push_back(notice);
  readBackLimit_.reset();  // one is enough to know; the rest would each cost the limit
  stalledReaders_.push_back(std::move(reader));
}

void Host::waitIdle() {
  std::unique_lock lock(mutex_);
  // stopped_ also ends the wait, since nothing is served after detach.
  idle_.wait(lock, [this] { return (queue_.empty() && !busy_) || stopped_; });
}

uint64_t Host::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<Notice> Host::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<Notice> Host::refusedNotices() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::vector<PerformedChange> Host::performedChanges() const {
  std::lock_guard lock(mutex_);
  return performed_;
}

void Host::clearRecords() {
  std::lock_guard lock(mutex_);
  notices_.clear();
  refused_.clear();
  performed_.clear();
}

void Host::post(Event event) {
  {
    std::lock_guard lock(mutex_);
    // Every posted event is counted, requests as well as notices, including notices later refused.
    ++received_;
    queue_.push_back(std::move(event));
  }
  wake_.notify_all();
}

void Host::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // A wake by stopping_ with events still queued handles the next one, so the loop ends only
    // when stopping and the queue is empty.
    if (queue_.empty()) break;  // stopping, and everything queued was handled
    Event event = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // The lock is dropped while handling so that listeners, the object check and the driver can
    // call back into the host without deadlocking.
    lock.unlock();
    handle(event);
    lock.lock();
    busy_ = false;
    // busy_ lets waitIdle tell an event still being handled apart from an empty queue.
    idle_.notify_all();
  }
  idle_.notify_all();
}

void Host::handle(const Event& event) {
  if (!event.isRequest) {
    ObjectCheck check;
    {
      std::lock_guard lock(mutex_);
      check = objectCheck_;
    }
    // The check and listeners are copied under the lock and called without it, so they may use the
    // host's own accessors.
    if (check && !check(event.notice.object)) {
      std::lock_guard lock(mutex_);
      // A refused notice goes into refused_ only; it is neither recorded in notices_ nor passed to
      // any listener.
      refused_.push_back(event.notice);
      return;
    }
    std::map<int, Listener> listeners;
    {
      std::lock_guard lock(mutex_);
      notices_.push_back(event.notice);
      listeners = listeners_;
    }
    for (auto& [id, listener] : listeners) listener(event.notice);
    return;
  }
  perform(event.device, event.action, event.info, event.from);
}

void Host::perform(AudioObjectID device, UInt64 action, void* info, std::thread::id from) {
  AudioServerPlugInDriverRef driver;
  bool abort = false;
  {
    std::lock_guard lock(mutex_);
    driver = driver_;
    // An abort is used up only when a driver is attached, so a request dropped for want of a
    // driver consumes none.
    if (driver != nullptr && abortsDue_ > 0) {
      --abortsDue_;
      abort = true;
    }
  }
  if (driver == nullptr) return;  // no driver attached: nobody to perform it
  // Holding changeMutex_ across the hook and the driver call is what makes setChangeHook wait for
  // a change in progress.
  std::lock_guard change(changeMutex_);
  // An aborted request changes nothing, so the device's IO is left alone.
  if (hook_ && !abort) hook_(device, true);
  const OSStatus status = abort ? (*driver)->AbortDeviceConfigurationChange(driver, device, action, info)
                                : (*driver)->PerformDeviceConfigurationChange(driver, device, action, info);
  // The after call runs whatever status the driver returned.
  if (hook_ && !abort) hook_(device, false);
  std::lock_guard lock(mutex_);
  // from records the requesting thread, so a caller can tell a change performed on the driver's
  // own thread from one performed on the serving thread.
  performed_.push_back({device, action, abort, status, from});
}

OSStatus Host::propertiesChanged(AudioServerPlugInHostRef ref, AudioObjectID object, UInt32 count,
                                 const AudioObjectPropertyAddress* addresses) {
  // A non-zero count with no addresses is refused; a count of 0 posts a notice with an empty
  // address list.
  if (count > 0 && addresses == nullptr) return kAudioHardwareIllegalOperationError;
  Host& host = self(ref);
  Event event;
  event.notice.object = object;
  if (count > 0) event.notice.addresses.assign(addresses, addresses + count);
  std::optional<std::chrono::milliseconds> limit;
  AudioServerPlugInDriverRef driver = nullptr;
  {
    std::lock_guard lock(host.mutex_);
    // Once detach has begun, notices are posted without read-back.
    if (!host.stopping_) {
      limit = host.readBackLimit_;
      driver = host.driver_;
    }
  }
  // The read-back runs on the driver's notifying thread before the notice is queued, so a driver
  // that notifies while holding a lock its reads need stalls here for up to the limit.
  if (limit && driver != nullptr) host.readBack(driver, event.notice, *limit);
  host.post(std::move(event));
  return kAudioHardwareNoError;
}

OSStatus Host::copyFromStorage(AudioServerPlugInHostRef ref, CFStringRef key, CFPropertyListRef* outData) {
  if (outData == nullptr) return kAudioHardwareIllegalOperationError;
  *outData = nullptr;
  if (key == nullptr) return kAudioHardwareIllegalOperationError;
  Host& host = self(ref);
  std::lock_guard lock(host.storageMutex_);
  // The file is reread on each call, and storageMutex_ keeps a read from interleaving with a
  // write's rename.
  PlistPtr store = readStore(host.storagePath_);
  if (plist_t node = plist_dict_get_item(store.get(), cfText(key).c_str())) *outData = toCF(node);
  return kAudioHardwareNoError;
}

OSStatus Host::writeToStorage(AudioServerPlugInHostRef ref, CFStringRef key, CFPropertyListRef value) {
  if (key == nullptr) return kAudioHardwareIllegalOperationError;
  Host& host = self(ref);
  {
    std::unique_lock hold(host.holdMutex_);
    // While the hold is on, the write waits up to holdLimit_ before touching storage; held_ counts
    // the waiters for waitStorageHeld, and when the wait times out the write still goes ahead.
    if (host.holding_) {
      ++host.held_;
      host.holdWake_.notify_all();
      host.holdWake_.wait_for(hold, host.holdLimit_, [&] { return !host.holding_; });
      --host.held_;
    }
  }
  std::lock_guard lock(host.storageMutex_);
  PlistPtr store = readStore(host.storagePath_);
  const std::string name = cfText(key);
  // A null value removes the key, which is how deleteFromStorage works.
  if (value == nullptr) {
    plist_dict_remove_item(store.get(), name.c_str());
  } else {
    plist_t node = toPlist(value);
    // Only booleans, numbers and strings can be kept; anything else is refused before the file is
    // touched.
    if (node == nullptr) return kAudioHardwareIllegalOperationError;
    plist_dict_set_item(store.get(), name.c_str(), node);
  }
  const std::string failure = writeStore(host.storagePath_, store.get());
  if (failure.empty()) return kAudioHardwareNoError;
  // Only the first failure's message is kept for storageFailure().
  if (!host.storageFailure_)
    host.storageFailure_ = "cannot write the driver's storage " + host.storagePath_ + ": " + failure;
  return kAudioHardwareUnspecifiedError;
}

std::optional<std::string> Host::storageFailure() const {
  std::lock_guard lock(storageMutex_);
  return storageFailure_;
}

OSStatus Host::deleteFromStorage(AudioServerPlugInHostRef ref, CFStringRef key) {
  return writeToStorage(ref, key, nullptr);
}

OSStatus Host::requestConfigurationChange(AudioServerPlugInHostRef ref, AudioObjectID device, UInt64 action,
                                          void* info) {
  Host& host = self(ref);
  bool now = false;
  {
    std::lock_guard lock(host.mutex_);
    // In synchronous mode the change is performed on the requesting thread before this returns;
    // otherwise it is queued for the serving thread.
    now = host.performMode_ == PerformMode::Synchronous && !host.stopping_;
  }
  if (now) {
    host.perform(device, action, info, std::this_thread::get_id());
    return kAudioHardwareNoError;
  }
  Event event;
  event.isRequest = true;
  event.device = device;
  event.action = action;
  event.info = info;
  event.from = std::this_thread::get_id();
  // NoError is returned however the change later turns out; its status is found only in
  // performedChanges().
  host.post(std::move(event));
  return kAudioHardwareNoError;
}

}  // namespace veyra::halhost
