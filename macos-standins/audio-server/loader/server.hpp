// The audio-server stand-in with one driver loaded: the bundle is opened
// as the server opens it (PlugInBundle.h), given a host with persistent
// storage (Host.h) and initialised; from then on the server learns and
// changes the driver's objects through the property entry points.
//
// As strict as the server: it releases every object a property hands it,
// refuses a notice for an object the driver does not publish (kept in the
// host's refusedNotices()), and around a configuration change stops only
// the device the request names (IOEngine).
//
// The driver's deferred work runs on the dispatch stand-in's worker
// threads in this process; settle() waits until that work and the host's
// queue have run dry, which is how tests and the command line see the
// effect of a write that the driver completes later.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "four_cc.hpp"
#include "host.hpp"
#include "plug_in_bundle.hpp"

namespace veyra::halhost {

// The driver refused an operation; the message names it and the status.
class DriverError : public std::runtime_error {
 public:
  DriverError(const std::string& what, OSStatus status);
  OSStatus status() const { return status_; }

 private:
  OSStatus status_;
};

constexpr UInt32 kScopeGlobal = kAudioObjectPropertyScopeGlobal;
constexpr UInt32 kScopeInput = kAudioObjectPropertyScopeInput;
constexpr UInt32 kScopeOutput = kAudioObjectPropertyScopeOutput;

inline AudioObjectPropertyAddress address(UInt32 selector, UInt32 scope = kScopeGlobal,
                                          UInt32 element = kAudioObjectPropertyElementMain) {
  return {selector, scope, element};
}

// "'nsrt' of object 3" for messages.
std::string describe(AudioObjectID object, const AudioObjectPropertyAddress& addr);

class Server {
 public:
  // Loads, negotiates and initialises the driver; the storage file for its
  // bundle identifier lives in storageFolder. Throws BundleError (also for
  // a driver this process has loaded already), StorageError or DriverError.
  Server(const std::string& bundlePath, const std::string& storageFolder);
  // Waits for the driver's deferred work (also work due later, such as a
  // delayed notice), stops the host and unloads the driver.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const BundleInfo& info() const { return plugIn_->info(); }
  AudioServerPlugInDriverRef driver() const { return plugIn_->driver(); }
  const AudioServerPlugInDriverInterface& calls() const { return plugIn_->calls(); }
  Host& host() { return *host_; }

  // The entry points, as the server calls them (client process 0).
  bool has(AudioObjectID object, const AudioObjectPropertyAddress& addr) const;
  OSStatus isSettable(AudioObjectID object, const AudioObjectPropertyAddress& addr, bool& out) const;
  OSStatus dataSize(AudioObjectID object, const AudioObjectPropertyAddress& addr, UInt32& out,
                    const void* qualifier = nullptr, UInt32 qualifierSize = 0) const;
  // Asks the size, then the data; bytes hold what the driver delivered.
  OSStatus data(AudioObjectID object, const AudioObjectPropertyAddress& addr, std::vector<UInt8>& bytes,
                const void* qualifier = nullptr, UInt32 qualifierSize = 0) const;
  OSStatus setData(AudioObjectID object, const AudioObjectPropertyAddress& addr, const void* value, UInt32 size) const;

  // Typed reads and writes that throw DriverError when refused.
  UInt32 u32(AudioObjectID object, UInt32 selector, UInt32 scope = kScopeGlobal) const;
  Float32 f32(AudioObjectID object, UInt32 selector, UInt32 scope = kScopeGlobal) const;
  Float64 f64(AudioObjectID object, UInt32 selector, UInt32 scope = kScopeGlobal) const;
  // A string property, released afterwards when the driver made it for us.
  std::string string(AudioObjectID object, UInt32 selector, UInt32 scope = kScopeGlobal) const;
  std::vector<AudioObjectID> objects(AudioObjectID object, UInt32 selector, UInt32 scope = kScopeGlobal) const;
  void set(AudioObjectID object, const AudioObjectPropertyAddress& addr, const void* value, UInt32 size) const;
  template <typename T>
  void setValue(AudioObjectID object, UInt32 selector, T value, UInt32 scope = kScopeGlobal) const {
    set(object, address(selector, scope), &value, sizeof value);
  }

  // The devices the plug-in lists; a device found by name or UID (also a
  // hidden or unlisted one, through the UID translation).
  std::vector<AudioObjectID> devices() const;
  AudioObjectID findDevice(const std::string& nameOrUID) const;

  // Every object the driver publishes: the plug-in and everything reachable
  // from it through the owned-object, box, device, stream and control lists.
  std::set<AudioObjectID> publishedObjects() const;

  // Lets the driver's queued work and the host's notices and configuration
  // changes run until nothing more arrives. Work due later is not waited for.
  void settle();
  // As settle(), and waits for work due later too (such as the identify
  // notice two seconds after the write); a frozen host clock is moved on.
  void settleDelayed();

 private:
  void load(const std::string& bundlePath, const std::string& storageFolder, const BundleInfo& info);

  std::string executable_;

  std::unique_ptr<Host> host_;
  std::unique_ptr<PlugIn> plugIn_;
};

}  // namespace veyra::halhost
