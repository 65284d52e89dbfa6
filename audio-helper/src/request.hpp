// What a request file must hold to be acted on: fewer than 4096 bytes of one
// JSON object with the string members "id" (any text) and "source" (an
// absolute path). Other members are ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veyra::helper {

// A request of this many bytes or more is refused without being parsed.
inline constexpr std::size_t kRequestLimit = 4096;

struct Request {
  std::string id;
  std::string source;
};

// The request the bytes hold, or nothing when they do not make one.
std::optional<Request> parseRequest(std::string_view bytes);

}  // namespace veyra::helper
