#include "arguments.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <system_error>

namespace veyra::screen {

std::optional<std::int64_t> acceptInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a leading "-" but not a "+", so hand it the digits with
  // the minus sign only.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<double> acceptFloat(const std::string& text) {
  if (text.empty()) return std::nullopt;
  switch (text.front()) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return std::nullopt;
    default:
      break;
  }
  // The POSIX locale, whatever the environment sets: the main application
  // always writes "0.55", never "0,55".
  static const locale_t posix = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (posix == locale_t{}) return std::nullopt;
  char* end = nullptr;
  double value = strtod_l(text.c_str(), &end, posix);
  // Out-of-range magnitudes come back as infinity or zero, which the
  // encoder bounds like any other value outside 0 ... 1.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

bool asksForUsage(const std::vector<std::string>& args) {
  return args.size() == 2 && (args[1] == "-h" || args[1] == "--help");
}

Settings readSettings(const std::vector<std::string>& args) {
  Settings settings;
  if (args.size() >= 2) settings.width = acceptInteger(args[1]).value_or(kDefaultWidth);
  if (args.size() >= 3) {
    settings.fps = acceptInteger(args[2]).value_or(kDefaultFps);
    if (args.size() >= 4) settings.quality = acceptFloat(args[3]).value_or(kDefaultQuality);
  }
  return settings;
}

}  // namespace veyra::screen
