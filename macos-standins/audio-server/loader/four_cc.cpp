/*
 * Converts 32-bit codes to and from text: a code whose four bytes are all printable ASCII is shown
 * quoted, most significant byte first, and any other code in hexadecimal. Parsing also takes four
 * bare characters or a decimal or 0x number, and a status is shown with a short meaning when it is
 * a known hardware error.
 */
#include "four_cc.hpp"

#include <charconv>
#include <cstdio>

namespace veyra::halhost {

bool isPrintableCode(UInt32 code) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned c = (code >> shift) & 0xFF;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string fourccText(UInt32 code) {
  if (!isPrintableCode(code)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    return hex;
  }
  std::string s = "'";
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((code >> shift) & 0xFF);
  return s + "'";
}

std::optional<UInt32> parseCode(std::string_view text) {
  // Quotes are stripped only around exactly four characters, so "'ab'" keeps them and fails to
  // parse.
  if (text.size() == 6 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, 4);
  const bool numeric = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  // Four digits are read as a number, not a code: "1234" gives 1234, so a code made only of digits
  // cannot be entered by its characters.
  if (text.size() == 4 && !numeric) {
    UInt32 code = 0;
    for (char c : text) code = (code << 8) | static_cast<UInt8>(c);
    return isPrintableCode(code) ? std::optional<UInt32>(code) : std::nullopt;
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  UInt32 value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be consumed and must fit in 32 bits: empty text, "12ab", a lone "0x" (read
  // in base 10, so the x is left over) or 4294967296 all give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

const char* statusMeaning(OSStatus status) {
  switch (status) {
    case kAudioHardwareNoError:
      return "no error";
    case kAudioHardwareNotRunningError:
      return "not running";
    case kAudioHardwareUnspecifiedError:
      return "unspecified error";
    case kAudioHardwareUnknownPropertyError:
      return "unknown property";
    case kAudioHardwareBadPropertySizeError:
      return "bad property size";
    case kAudioHardwareIllegalOperationError:
      return "illegal operation";
    case kAudioHardwareBadObjectError:
      return "bad object";
    case kAudioHardwareBadDeviceError:
      return "bad device";
    case kAudioHardwareBadStreamError:
      return "bad stream";
    case kAudioHardwareUnsupportedOperationError:
      return "unsupported operation";
    case kAudioDeviceUnsupportedFormatError:
      return "unsupported format";
    default:
      return nullptr;
  }
}

}  // namespace

std::string statusText(OSStatus status) {
  const auto code = static_cast<UInt32>(status);
  // Casting to unsigned lets a negative status such as '!obj' print as its characters; a status
  // with any unprintable byte prints as signed decimal.
  std::string text = (status != 0 && isPrintableCode(code)) ? fourccText(code) : std::to_string(status);
  if (const char* meaning = statusMeaning(status)) text += std::string(" (") + meaning + ")";
  return text;
}

}  // namespace veyra::halhost
