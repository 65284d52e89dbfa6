// Property lists through libplist. (The Apple build uses CoreFoundation:
// plist_cf.cpp.)
#include "plist.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <plist/plist.h>

namespace veyra::helper {

std::optional<std::vector<std::optional<std::string>>> dictionaryTexts(std::string_view bytes,
                                                                       const std::vector<std::string>& keys) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  std::vector<std::optional<std::string>> texts;
  for (const auto& key : keys) {
    plist_t node = plist_dict_get_item(root, key.c_str());
    char* value = nullptr;
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) plist_get_string_val(node, &value);
    if (value == nullptr) {
      texts.emplace_back();
      continue;
    }
    texts.emplace_back(std::string(value));
    std::free(value);
  }
  return texts;
}

}  // namespace veyra::helper
