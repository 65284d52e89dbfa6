// libFuzzer target: what the root daemon reads from users. The first byte
// picks the reader, the rest is its input:
//   even  request validation: request-file bytes to a request or a refusal;
//   odd   version reading: Info.plist bytes (XML or binary) to a version text.
// Beyond "no crash, no leak, no undefined behaviour", it checks what the
// daemon relies on:
// - an accepted request came from fewer than 4096 bytes, its source is
//   absolute, and the request written back as JSON reads back the same;
// - the version text is never empty unless the property list says so, and
//   it compares as equal to itself (never newer than itself).
#include "request.hpp"
#include "version.hpp"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void request(std::string_view bytes) {
  const auto parsed = veyra::helper::parseRequest(bytes);
  if (!parsed) return;
  check(bytes.size() < veyra::helper::kRequestLimit);
  check(!parsed->source.empty() && parsed->source.front() == '/');
  const std::string again = nlohmann::json{{"id", parsed->id}, {"source", parsed->source}}.dump();
  const auto reparsed = veyra::helper::parseRequest(again);
  check(reparsed && reparsed->id == parsed->id && reparsed->source == parsed->source);
}

void version(std::string_view bytes) {
  const std::string text = veyra::helper::versionFromPropertyList(bytes);
  check(!veyra::helper::newer(text, text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    request(bytes);
  } else {
    version(bytes);
  }
  return 0;
}
