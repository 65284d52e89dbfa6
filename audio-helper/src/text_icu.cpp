// The text rules through ICU: extended grapheme clusters for user-perceived
// characters, NFC for the order of names. (The Apple build uses CFString
// instead: text_cf.cpp.)
#include "text.hpp"

#include <memory>
#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace veyra::helper {

std::string firstCharacters(std::string_view text, std::size_t count) {
  if (text.size() <= count) return std::string(text);  // never more characters than bytes
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                                &ubrk_close);
  if (U_FAILURE(status)) return std::string(text.substr(0, count));
  ubrk_setUText(breaks.get(), ut.get(), &status);
  if (U_FAILURE(status)) return std::string(text.substr(0, count));
  int32_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int32_t next = ubrk_next(breaks.get());
    if (next == UBRK_DONE) return std::string(text);
    end = next;  // native index: a byte offset into the UTF-8 text
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

std::string nameOrderKey(std::string_view name) {
  if (!isValidUtf8(name)) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(name);
  const icu::UnicodeString composed = nfc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))), status);
  if (U_FAILURE(status)) return std::string(name);
  std::string key;
  composed.toUTF8String(key);
  return key;
}

}  // namespace veyra::helper
