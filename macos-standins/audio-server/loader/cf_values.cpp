#include "cf_values.hpp"

#include <cstring>

namespace veyra::halhost {

bool callerReleases(UInt32 selector) {
  switch (selector) {
    case kAudioObjectPropertyName:             // made for each query, or retained for the caller
    case kAudioObjectPropertyFirmwareVersion:  // retained for the caller
    case kAudioBoxPropertyBoxUID:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyIcon:  // copied for the caller
      return true;
    default:  // manufacturer, model name, serial number, resource bundle, item names: constants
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
