// A host interface whose four operations record every call the driver makes.
// Storage lives in memory. Thread-safe: the driver calls it from its work
// items on the dispatch queue as well as from the calling thread.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veyra::umbra_test {

struct HostCall {
  enum Kind { PropertiesChanged, CopyFromStorage, WriteToStorage, RequestConfigurationChange };
  Kind kind = PropertiesChanged;
  AudioObjectID object = 0;                           // PropertiesChanged, RequestConfigurationChange
  std::vector<AudioObjectPropertyAddress> addresses;  // PropertiesChanged
  std::string key;                                    // storage calls
  CFPropertyListRef value = nullptr;                  // WriteToStorage: retained while recorded
  UInt64 action = 0;                                  // RequestConfigurationChange
  void* changeInfo = nullptr;                         // RequestConfigurationChange
  std::thread::id thread;                             // the thread the driver called from
};

class RecordingHost {
 public:
  RecordingHost();
  ~RecordingHost();
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  AudioServerPlugInHostRef ref() const { return &slot_.iface; }

  // Storage as the server keeps it; values are retained by the host.
  void store(const std::string& key, CFPropertyListRef value);
  CFPropertyListRef stored(const std::string& key) const;  // null when absent; Get rule

  std::vector<HostCall> calls() const;
  std::vector<HostCall> calls(HostCall::Kind kind) const;
  void clearCalls();

  // Called (outside the host's lock) for each configuration-change request,
  // e.g. to perform it as the server would.
  void onConfigurationChangeRequest(std::function<void(AudioObjectID, UInt64)> f);
  // As above, with the change information the driver sent, which the server
  // hands back when it performs the change.
  void onConfigurationChangeRequestWithInfo(std::function<void(AudioObjectID, UInt64, void*)> f);
  // Called (outside the host's lock) during each WriteToStorage, on the
  // driver's thread, before the write returns.
  void onStorageWrite(std::function<void()> f);

 private:
  static OSStatus propertiesChanged(AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress*);
  static OSStatus copyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef*);
  static OSStatus writeToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef);
  static OSStatus deleteFromStorage(AudioServerPlugInHostRef, CFStringRef);
  static OSStatus requestConfigurationChange(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*);
  static RecordingHost& self(AudioServerPlugInHostRef ref);
  void record(HostCall call);

  // The host reference the driver gets is the address of slot_.iface, from
  // which the static operations find their host again.
  struct Slot {
    AudioServerPlugInHostInterface iface;
    RecordingHost* self;
  } slot_;
  mutable std::mutex mutex_;
  std::vector<HostCall> calls_;
  std::map<std::string, CFPropertyListRef> storage_;
  std::function<void(AudioObjectID, UInt64, void*)> onRequest_;
  std::function<void()> onStorageWrite_;
};

std::string text(CFStringRef s);  // UTF-8 contents of a CoreFoundation string

}  // namespace veyra::umbra_test
