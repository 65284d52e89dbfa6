#include "emit.hpp"

#include "text.hpp"

#include <cerrno>
#include <unistd.h>

namespace veyra::helper {

std::optional<std::string> serialise(const nlohmann::json& value) {
  std::string compact;
  try {
    // nlohmann's object keeps its members in a std::map: ascending key order.
    compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // In compact JSON a slash can only occur inside a string, so every one of
  // them is escaped.
  std::string out;
  out.reserve(compact.size() + 16);
  for (const char c : compact) {
    if (c == '/') out += '\\';
    out += c;
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

void emit(const nlohmann::json& object) {
  auto line = serialise(object);
  if (!line) return;
  *line += '\n';
  const char* p = line->data();
  std::size_t left = line->size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nobody reads our output; the outcome stays in the exit status or the status file
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace veyra::helper
