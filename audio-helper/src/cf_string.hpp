// UTF-8 in and out of CoreFoundation strings, for the Apple build's
// platform files (text_cf.cpp, plist_cf.cpp).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <string>
#include <string_view>

namespace veyra::helper {

// Owns one CoreFoundation reference (Create or Copy rule).
template <typename Ref>
class CfOwned {
 public:
  explicit CfOwned(Ref ref) : ref_(ref) {}
  CfOwned(const CfOwned&) = delete;
  CfOwned& operator=(const CfOwned&) = delete;
  ~CfOwned() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  Ref ref_;
};

// A string made from UTF-8 bytes; null when they are not valid UTF-8.
inline CfOwned<CFStringRef> cfString(std::string_view utf8) {
  return CfOwned<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.data()),
                                                      static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false));
}

// The UTF-8 bytes of the UTF-16 units [0, length) of a string.
inline std::optional<std::string> utf8Prefix(CFStringRef string, CFIndex length) {
  const CFRange range{0, length};
  CFIndex size = 0;
  CFStringGetBytes(string, range, kCFStringEncodingUTF8, 0, false, nullptr, 0, &size);
  std::string out(static_cast<std::size_t>(size), '\0');
  CFIndex used = 0;
  const CFIndex converted = CFStringGetBytes(string, range, kCFStringEncodingUTF8, 0, false,
                                             reinterpret_cast<UInt8*>(out.data()), size, &used);
  if (converted != length || used != size) return std::nullopt;
  return out;
}

inline std::optional<std::string> utf8(CFStringRef string) { return utf8Prefix(string, CFStringGetLength(string)); }

}  // namespace veyra::helper
