// The text rules through CFString (the Apple build): composed character
// sequences for user-perceived characters, canonical composition (NFC) for
// the order of names. (Other builds use ICU: text_icu.cpp.)
#include "cf_string.hpp"
#include "text.hpp"

namespace veyra::helper {

std::string firstCharacters(std::string_view text, std::size_t count) {
  if (text.size() <= count) return std::string(text);  // never more characters than bytes
  const auto string = cfString(text);
  if (!string) return std::string(text.substr(0, count));
  const CFIndex length = CFStringGetLength(string.get());
  CFIndex end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // An index past the end is undefined behaviour for CoreFoundation: stop first.
    if (end >= length) return std::string(text);
    const CFRange character = CFStringGetRangeOfComposedCharactersAtIndex(string.get(), end);
    end = character.location + character.length;
  }
  if (end >= length) return std::string(text);
  auto prefix = utf8Prefix(string.get(), end);
  return prefix ? *prefix : std::string(text.substr(0, count));
}

std::string nameOrderKey(std::string_view name) {
  if (!isValidUtf8(name)) return std::string(name);
  const auto string = cfString(name);
  if (!string) return std::string(name);
  const CfOwned<CFMutableStringRef> composed(CFStringCreateMutableCopy(kCFAllocatorDefault, 0, string.get()));
  if (!composed) return std::string(name);
  CFStringNormalize(composed.get(), kCFStringNormalizationFormC);
  auto key = utf8(composed.get());
  return key ? *key : std::string(name);
}

}  // namespace veyra::helper
