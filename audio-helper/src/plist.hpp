// Property lists as the platform writes them (XML and binary). The reader is
// the platform's: plist_libplist.cpp (libplist) or plist_cf.cpp
// (CoreFoundation on macOS), picked by CMake.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::helper {

// Reads `bytes` as a property list whose top level is a dictionary and gives,
// for each of `keys` in order, its value when that is a text (nothing when
// the entry is missing or of another kind). Nothing at all when the bytes are
// no property list or its top level is not a dictionary.
std::optional<std::vector<std::optional<std::string>>> dictionaryTexts(std::string_view bytes,
                                                                       const std::vector<std::string>& keys);

}  // namespace veyra::helper
