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
    // By pointer and length: a binary property list may hold a NUL inside a
    // string, which plist_get_string_val refuses with an assertion.
    std::uint64_t length = 0;
    const char* value = nullptr;
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) value = plist_get_string_ptr(node, &length);
    if (value == nullptr) {
      texts.emplace_back();
      continue;
    }
    texts.emplace_back(std::string(value, static_cast<std::size_t>(length)));
  }
  return texts;
}

}  // namespace veyra::helper
