// The audio server's side of the plug-in interface: the host operations a
// driver calls through the AudioServerPlugInHostRef it was given at
// initialisation.
//
// - Storage: one property list file per plug-in, named after its bundle
//   identifier, in a folder chosen by whoever runs the server. Values are
//   booleans, integers, reals and strings. What a driver stores survives
//   its unloading and the end of the process, as on macOS.
// - Change notices and configuration-change requests are queued and handled
//   in order on the host's own thread: notices go to the registered
//   listeners, and each request is performed by calling the driver's
//   PerformDeviceConfigurationChange (or, when the host is told to, aborted
//   with AbortDeviceConfigurationChange, as the server may). A request may
//   also be performed at once, on the thread that asked (setPerformMode):
//   the server promises neither, so a driver must cope with both.
// - A notice for an object that the driver does not publish is refused, as
//   the server refuses (and logs) it: it reaches no listener and is kept
//   in refusedNotices() for whoever checks the driver.
//
// - Read-back (setReadBack): a server that refreshes what it shows at once
//   reads a changed property back from inside PropertiesChanged. The host
//   does that on a thread of its own and waits a bounded time for it, so
//   that a driver which sends its notice while holding a lock its property
//   reads take is named (stalledNotices()) instead of hanging the caller.
// - Held storage writes (holdStorageWrites): the driver may store while it
//   holds its state lock; holding such a write open lets a checker see what
//   else of the driver waits for that lock meanwhile.
//
// Thread contract: the four operations may be called from any thread at
// any time between attach() and the host's destruction.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veyra::halhost {

// A storage folder or file that cannot be used.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One PropertiesChanged call as the driver made it.
struct Notice {
  AudioObjectID object = 0;
  std::vector<AudioObjectPropertyAddress> addresses;
};

// One configuration change the host performed for the driver.
struct PerformedChange {
  AudioObjectID device = 0;
  UInt64 action = 0;
  bool aborted = false;         // AbortDeviceConfigurationChange was called in its place
  OSStatus status = 0;          // what the driver's Perform (or Abort) returned
  std::thread::id requestedOn;  // the thread that called RequestDeviceConfigurationChange
};

class Host {
 public:
  using Listener = std::function<void(const Notice&)>;
  // Around each performed change, e.g. to stop and restart the named
  // device's IO as the server does; called on the performing thread, before
  // and after.
  using ChangeHook = std::function<void(AudioObjectID device, bool before)>;
  // Whether the driver publishes an object; called on the host's thread
  // before a notice for it is delivered.
  using ObjectCheck = std::function<bool(AudioObjectID object)>;
  enum class PerformMode {
    OwnThread,    // queued, performed on the host's thread (the default)
    Synchronous,  // performed inside RequestDeviceConfigurationChange
  };

  // storageFolder is created when missing; bundleIdentifier names the file.
  Host(const std::string& storageFolder, const std::string& bundleIdentifier);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  AudioServerPlugInHostRef ref() const { return &slot_.iface; }
  const std::string& storagePath() const { return storagePath_; }
  // The first write to storage that failed, as one line naming the file and
  // the reason; the driver only sees an error status and goes on.
  std::optional<std::string> storageFailure() const;

  // The driver whose configuration changes this host performs. Call before
  // Initialize; detach() stops the host's thread (after handling what is
  // queued) before the driver goes away.
  void attach(AudioServerPlugInDriverRef driver);
  void detach();

  // Listeners get every notice on the host's thread, in the order sent.
  int addListener(Listener listener);
  void removeListener(int id);
  void setChangeHook(ChangeHook hook);
  void setObjectCheck(ObjectCheck check);
  void setPerformMode(PerformMode mode);
  // The next `count` requests are aborted instead of performed.
  void abortNextChanges(unsigned count);

  // With a limit, every notice's addresses are read back from the notified
  // object inside PropertiesChanged (see above), waiting at most `limit`;
  // the first read-back that does not finish in time is recorded and ends
  // the mode. Without, notices are only queued.
  void setReadBack(std::optional<std::chrono::milliseconds> limit);
  // Notices whose read-back did not finish within the limit.
  std::vector<Notice> stalledNotices() const;

  // While on, each WriteToStorage call waits (at most `limit` in all) until
  // holdStorageWrites(false); waitStorageHeld() waits until one is waiting.
  void holdStorageWrites(bool on, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool waitStorageHeld(std::chrono::milliseconds timeout);

  // Blocks until every notice and request queued so far has been handled.
  void waitIdle();
  // Number of requests and notices received so far (to see whether more came).
  uint64_t received() const;

  std::vector<Notice> notices() const;
  std::vector<Notice> refusedNotices() const;
  std::vector<PerformedChange> performedChanges() const;
  void clearRecords();

 private:
  struct Event {
    bool isRequest = false;
    Notice notice;
    AudioObjectID device = 0;
    UInt64 action = 0;
    void* info = nullptr;
    std::thread::id from;
  };

  static Host& self(AudioServerPlugInHostRef ref);
  static OSStatus propertiesChanged(AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress*);
  static OSStatus copyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef*);
  static OSStatus writeToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef);
  static OSStatus deleteFromStorage(AudioServerPlugInHostRef, CFStringRef);
  static OSStatus requestConfigurationChange(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*);

  void post(Event event);
  void readBack(AudioServerPlugInDriverRef driver, const Notice& notice, std::chrono::milliseconds limit);
  void serve();
  void handle(const Event& event);
  void perform(AudioObjectID device, UInt64 action, void* info, std::thread::id from);

  // The reference handed to the driver is the address of slot_.iface; the
  // static operations find their host from it.
  struct Slot {
    AudioServerPlugInHostInterface iface;
    Host* self;
  } slot_;

  const std::string storagePath_;
  mutable std::mutex storageMutex_;
  std::optional<std::string> storageFailure_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Event> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  uint64_t received_ = 0;
  AudioServerPlugInDriverRef driver_ = nullptr;
  std::map<int, Listener> listeners_;
  int nextListener_ = 1;
  std::mutex changeMutex_;  // held while a change is performed; guards hook_
  ChangeHook hook_;
  ObjectCheck objectCheck_;
  PerformMode performMode_ = PerformMode::OwnThread;
  unsigned abortsDue_ = 0;
  std::vector<Notice> notices_;
  std::vector<Notice> refused_;
  std::vector<PerformedChange> performed_;
  std::optional<std::chrono::milliseconds> readBackLimit_;
  std::vector<Notice> stalled_;
  std::vector<std::thread> stalledReaders_;  // joined in detach(), once the driver let go of its lock

  std::mutex holdMutex_;
  std::condition_variable holdWake_;
  bool holding_ = false;
  unsigned held_ = 0;  // writes waiting in WriteToStorage
  std::chrono::milliseconds holdLimit_{0};

  std::thread thread_;
};

}  // namespace veyra::halhost
