// Loading an audio-server plug-in bundle the way the audio server does:
// Contents/Info.plist (XML or binary) names, for the plug-in type, a factory
// UUID; CFPlugInFactories maps that UUID to the factory's symbol in
// Contents/MacOS/<CFBundleExecutable>. The factory is called with the plug-in
// type and the result is asked for the driver interface.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <stdexcept>
#include <string>

namespace veyra::halhost {

// A bundle that cannot be loaded: the message names the bundle and what is
// wrong with it.
class BundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BundleInfo {
  std::string path;         // the .driver folder
  std::string identifier;   // CFBundleIdentifier
  std::string executable;   // CFBundleExecutable
  std::string version;      // CFBundleShortVersionString ("" when absent)
  std::string factoryUUID;  // registered for the audio-server plug-in type
  std::string factoryName;  // the factory function's symbol
};

// Reads and checks a bundle's Info.plist; throws BundleError.
BundleInfo readBundleInfo(const std::string& bundlePath);

// One loaded plug-in: the shared object stays open while this object lives.
// Construction dlopens the executable, calls the factory and negotiates the
// driver interface (which takes one reference); destruction releases that
// reference and closes the shared object.
class PlugIn {
 public:
  explicit PlugIn(const std::string& bundlePath);
  ~PlugIn();
  PlugIn(const PlugIn&) = delete;
  PlugIn& operator=(const PlugIn&) = delete;

  const BundleInfo& info() const { return info_; }
  AudioServerPlugInDriverRef driver() const { return driver_; }
  const AudioServerPlugInDriverInterface& calls() const { return **driver_; }
  // The factory as found through Info.plist, for tests of the factory.
  using Factory = void* (*)(CFAllocatorRef, CFUUIDRef);
  Factory factory() const { return factory_; }

 private:
  BundleInfo info_;
  void* handle_ = nullptr;
  Factory factory_ = nullptr;
  AudioServerPlugInDriverRef driver_ = nullptr;
};

}  // namespace veyra::halhost
