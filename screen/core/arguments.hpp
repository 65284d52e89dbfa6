// The streamer's command line: up to three positional arguments -- frame
// width, frames per second, JPEG quality -- each falling back to its default
// when absent or not in its accepted form. The main application is the only
// caller and leaves an argument out by leaving out all that follow it. The
// one option is for a person: "-h" or "--help" alone asks for the usage
// (with anything after it, it is a width like any other and gets the
// default, so no command line the application writes changes meaning).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::screen {

inline constexpr std::int64_t kDefaultWidth = 1280;
inline constexpr std::int64_t kDefaultFps = 10;
inline constexpr double kDefaultQuality = 0.55;

struct Settings {
  std::int64_t width = kDefaultWidth;
  std::int64_t fps = kDefaultFps;
  double quality = kDefaultQuality;
};

// An optional "+" or "-" and one or more decimal digits, the whole text,
// within the signed 64-bit range.
std::optional<std::int64_t> acceptInteger(std::string_view text);

// A floating-point number in the POSIX locale's syntax (decimal, hexadecimal,
// infinity, not-a-number), the whole text, not empty and not starting with
// white space.
std::optional<double> acceptFloat(const std::string& text);

// `args` holds the program path first.
Settings readSettings(const std::vector<std::string>& args);

// Whether the command line is "-h" or "--help" alone.
bool asksForUsage(const std::vector<std::string>& args);

inline constexpr const char* kUsage =
    "usage: veyra-screen [WIDTH [FPS [QUALITY]]]   (defaults 1280 10 0.55)\n"
    "Streams the main display as JPEG frame records (a 4-byte big-endian length, then the JPEG)\n"
    "on standard output until standard input ends. Exit status: 0 input ended, 1 no display or\n"
    "capture failed, 2 capture stopped or standard output failed.\n";

}  // namespace veyra::screen
