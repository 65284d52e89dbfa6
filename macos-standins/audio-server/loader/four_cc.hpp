// Four-character codes as the audio object model writes them: 'abcd', the
// first character being the most significant byte of the 32-bit value.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veyra::halhost {

// The code of four characters, e.g. fourcc("nsrt"); also of a table's
// string, which must hold at least four.
constexpr UInt32 fourcc(const char* s) {
  return (UInt32(UInt8(s[0])) << 24) | (UInt32(UInt8(s[1])) << 16) | (UInt32(UInt8(s[2])) << 8) | UInt32(UInt8(s[3]));
}

// True when all four bytes are printable ASCII.
bool isPrintableCode(UInt32 code);

// 'abcd' when printable, else the number in hexadecimal (0x00000001).
std::string fourccText(UInt32 code);

// Parses "abcd" or "'abcd'" (exactly four characters) or a decimal or 0x
// number; nullopt for anything else.
std::optional<UInt32> parseCode(std::string_view text);

// An OSStatus for people: "0 (no error)", "'!obj' (bad object)", or the
// signed decimal value when it is not a printable code.
std::string statusText(OSStatus status);

}  // namespace veyra::halhost
