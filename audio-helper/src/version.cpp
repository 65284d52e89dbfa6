/*
 * Answers three questions about a driver bundle: which code requirement its signature must meet,
 * which version its Info.plist names, and whether one version text is higher than another. version
 * reads the plist through readRegularFile and hands the bytes to versionFromPropertyList. newer
 * splits both texts with components, which turns each piece into a number through component.
 */
#include "version.hpp"

#include "fd.hpp"
#include "plist.hpp"
#include "sys.hpp"
#include "values.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace veyra::helper {

// The team is read from values(), so setValues must have run first; team and identifier are placed
// between quotes as given.
std::string requirement(const std::string& identifier) {
  return "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
         "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = " +
         std::string("\"") + values().team + "\"" + " and identifier " + "\"" + identifier + "\"";
}

namespace {

// The whole content of a regular file. Opened without blocking, so a FIFO in
// a bundle cannot stall the helper; anything but a regular file yields nothing.
std::optional<std::string> readRegularFile(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO; the fstat check below then turns
  // anything that is not a regular file away.
  const UniqueFd file(sys::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  const int fd = file.get();
  struct stat st{};
  if (sys::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = sys::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      // Content longer than 4294967295 bytes is refused instead of being read to its end.
      if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::int64_t component(std::string_view piece) {
  std::string_view digits = piece;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // An empty piece, a lone sign or any other character gives 0: "1a", "-" and "1-2" all count as
  // 0.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // Parsed with its sign, so that the most negative value still fits.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value outside the int64 range also gives 0: "9223372036854775808" fails in from_chars, while
  // "-9223372036854775808" still fits.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::vector<std::int64_t> components(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    // Empty pieces are skipped, so "1..2." gives {1, 2}. After the last piece, start moves past
    // the end, which ends the loop.
    if (dot > start) out.push_back(component(text.substr(start, dot - start)));
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::string version(const std::filesystem::path& bundle) {
  const auto bytes = readRegularFile(bundle / "Contents/Info.plist");
  return bytes ? versionFromPropertyList(*bytes) : "0";
}

std::string versionFromPropertyList(std::string_view bytes) {
  const auto texts = dictionaryTexts(bytes, {"CFBundleShortVersionString", "CFBundleVersion"});
  if (!texts) return "0";
  for (const auto& text : *texts)
    if (text) return *text;
  return "0";
}

bool newer(std::string_view candidate, std::string_view than) {
  const auto a = components(candidate);
  const auto b = components(than);
  // The shorter list counts as padded with zeros: "1.0" and "1" are equal, so neither is newer.
  // "1.10" is newer than "1.9" because 10 > 9.
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < a.size() ? a[i] : 0;
    const std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace veyra::helper
