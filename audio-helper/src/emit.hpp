// The helper's only output: one compact JSON object per line on standard
// output. Keys are sorted, a forward slash is written as \/ (as the platform's
// JSON writer does, which the main application's reader is used to), text
// outside ASCII is UTF-8. If the object cannot be serialised, nothing at all
// is printed.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace veyra::helper {

// Compact serialisation with sorted keys and escaped slashes, or nothing
// when a text in the value is not valid UTF-8.
std::optional<std::string> serialise(const nlohmann::json& value);

void emit(const nlohmann::json& object);

}  // namespace veyra::helper
