// CoreFoundation values that properties hand out: who releases a reference
// a property answers with, and the text of a string.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <string>

namespace veyra::halhost {

// Whether the caller releases a CoreFoundation reference that a property
// answers with. The server releases every one, so a driver must hand out
// its own reference (or a constant, which survives any release).
bool callerReleases(UInt32 selector);

// Whether a property's value is a CoreFoundation reference (a name, a UID,
// a URL) rather than plain data.
bool holdsReference(UInt32 selector);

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
