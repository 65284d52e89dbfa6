// Property lists through CoreFoundation (the Apple build), which reads every
// format the platform writes. (Other builds use libplist: plist_libplist.cpp.)
#include "cf_string.hpp"
#include "plist.hpp"

namespace veyra::helper {

std::optional<std::vector<std::optional<std::string>>> dictionaryTexts(std::string_view bytes,
                                                                       const std::vector<std::string>& keys) {
  if (bytes.empty()) return std::nullopt;
  const CfOwned<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                             static_cast<CFIndex>(bytes.size())));
  if (!data) return std::nullopt;
  // The format is detected from the bytes themselves, and any error detail is discarded because
  // the caller only learns that no list was found.
  const CfOwned<CFPropertyListRef> root(
      CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr, nullptr));
  // A top level of another kind, such as an array, gives nothing at all rather than a vector of
  // empty slots.
  if (!root || CFGetTypeID(root.get()) != CFDictionaryGetTypeID()) return std::nullopt;
  const auto dictionary = static_cast<CFDictionaryRef>(root.get());
  std::vector<std::optional<std::string>> texts;
  for (const auto& key : keys) {
    // A key that cfString cannot convert gets an empty slot, the same as a missing entry.
    const auto cfKey = cfString(key);
    const void* value = cfKey ? CFDictionaryGetValue(dictionary, cfKey.get()) : nullptr;  // Get rule
    // Numbers, dates and other non-text values also get an empty slot, so the output stays
    // index-aligned with `keys`.
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
      texts.emplace_back();
      continue;
    }
    // The value belongs to `root`, so it is converted to UTF-8 before `root` is released.
    texts.emplace_back(utf8(static_cast<CFStringRef>(value)));
  }
  return texts;
}

}  // namespace veyra::helper
