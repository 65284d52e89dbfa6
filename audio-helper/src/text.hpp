// Unicode text handling the helper needs: validity of UTF-8, cutting a text
// after a number of user-perceived characters, and the ordering key of a
// file name. The segmentation and the normalisation are the platform's:
// text_icu.cpp (ICU) or text_cf.cpp (CFString on macOS), picked by CMake.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veyra::helper {

bool isValidUtf8(std::string_view bytes);

// The first `count` user-perceived characters (extended grapheme clusters) of
// a valid UTF-8 text; the whole text when it is shorter.
std::string firstCharacters(std::string_view text, std::size_t count);

// Orders file names by code point after canonical composition (byte order of
// their NFC UTF-8). A name that is not valid UTF-8 keeps its bytes as its key.
std::string nameOrderKey(std::string_view name);

}  // namespace veyra::helper
