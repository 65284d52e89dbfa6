// CoreFoundation values that properties hand out: who releases a reference
// a property answers with, and the text of a string.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <string>

namespace veyra::halhost {

// A property value handed out as a CoreFoundation reference is either made
// (or retained) for the caller, who releases it, or a constant the driver
// keeps. Which one each property is belongs to the driver's contract with
// its server.
bool callerReleases(UInt32 selector);

// Releases a reference on leaving scope when the caller owns it.
class OwnedReference {
 public:
  OwnedReference(CFTypeRef ref, bool owned) : ref_(owned ? ref : nullptr) {}
  ~OwnedReference() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  OwnedReference(const OwnedReference&) = delete;
  OwnedReference& operator=(const OwnedReference&) = delete;

 private:
  CFTypeRef ref_;
};

std::string cfString(CFStringRef s);

}  // namespace veyra::halhost
