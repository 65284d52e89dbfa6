#include "request.hpp"

#include <nlohmann/json.hpp>

namespace veyra::helper {

std::optional<Request> parseRequest(std::string_view bytes) {
  if (bytes.size() >= kRequestLimit) return std::nullopt;
  // A parse failure yields a discarded value, which is not an object.
  const nlohmann::json object = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  const auto id = object.find("id");
  if (id == object.end() || !id->is_string()) return std::nullopt;
  const auto source = object.find("source");
  if (source == object.end() || !source->is_string()) return std::nullopt;
  const auto& path = source->get_ref<const std::string&>();
  if (path.empty() || path.front() != '/') return std::nullopt;
  return Request{id->get<std::string>(), path};
}

}  // namespace veyra::helper
