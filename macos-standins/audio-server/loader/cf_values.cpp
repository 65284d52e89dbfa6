#include "cf_values.hpp"

#include <cstring>

namespace veyra::halhost {

bool callerReleases(UInt32) {
  // The server owns every object a property hands it and releases it once
  // read, whatever the property: a driver hands out a constant it keeps as
  // it is (a constant survives any release) and retains anything else.
  return true;
}

bool holdsReference(UInt32 selector) {
  switch (selector) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertySerialNumber:
    case kAudioObjectPropertyFirmwareVersion:
    case kAudioBoxPropertyBoxUID:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyIcon:
    case kAudioPlugInPropertyResourceBundle:
      return true;
    default:
      return false;
  }
}

std::string cfString(CFStringRef s) {
  if (s == nullptr) return {};
  const CFIndex units = CFStringGetLength(s);
  std::string buffer(static_cast<size_t>(units) * 4 + 1, '\0');
  if (!CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8)) return {};
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

}  // namespace veyra::halhost
