// The text rules: user-perceived characters and the order of names. One
// table for every build of the text seam (ICU, and CoreFoundation: the Apple
// build's file against the stand-in here and against the framework on a Mac).
//
// Cases marked "assumed" rest on no statement of Apple's: there CFString's
// composed character sequences are taken to be extended grapheme clusters.
// On a Mac this table answers them.
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veyra::helper {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TextRules, FirstCharactersCountsUserPerceivedCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {"ASCII", "abcdef", 3, "abc"},
      {"none", "abcdef", 0, ""},
      {"shorter than the count", "ab", 5, "ab"},
      {"as many characters as the count, more bytes", "éé", 2, "éé"},
      {"fewer characters than the count, more bytes", "éé", 3, "éé"},
      {"precomposed letters", "ñandú!", 5, "ñandú"},
      {"a combining accent counts with its base", "e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
      {"several combining marks", "a\u0301\u0302\u0323bc", 2, "a\u0301\u0302\u0323b"},
      {"a surrogate pair is never split", "😀😀😀", 2, "😀😀"},
      {"one character outside the BMP", "😀abc", 1, "😀"},
      {"200 of 300 two-byte letters", repeat("ü", 300), 200, repeat("ü", 200)},
      {"200 accented letters in decomposed form", repeat("u\u0308", 250), 200, repeat("u\u0308", 200)},
      {"assumed: Hangul jamo make one syllable", "\u1100\u1161\u11A8\u1100\u1161", 1, "\u1100\u1161\u11A8"},
      {"assumed: CR LF is one character", "\r\n\r\nx", 1, "\r\n"},
      {"assumed: CR LF then a letter", "\r\nab", 2, "\r\na"},
      {"assumed: emoji joined by ZWJ are one", "👨\u200D👩\u200D👧x", 1, "👨\u200D👩\u200D👧"},
      {"assumed: a flag of two regional indicators", "🇫🇷🇩🇪", 1, "🇫🇷"},
      {"assumed: an emoji with its skin tone", "👍🏽x", 1, "👍🏽"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstCharacters(c.text, c.count), c.expected);
  }
}

TEST(TextRules, NameOrderKeyIsCanonicalComposition) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"ASCII unchanged", "a.json", "a.json"},
      {"composed unchanged", "é.json", "é.json"},
      {"a combining accent composes", "e\u0301.json", "é.json"},
      {"canonical singleton: Angstrom sign", "\u212B", "\u00C5"},
      {"Hangul jamo compose", "\u1100\u1161\u11A8", "\uAC01"},
      {"compatibility forms stay", "\uFB01le", "\uFB01le"},
      {"marks reordered canonically", "a\u0323\u0302", "\u1EAD"},
      {"outside the BMP unchanged", "😀.json", "😀.json"},
      {"not UTF-8: its bytes", "\xff.json", "\xff.json"},
      {"cut UTF-8: its bytes", "a\xe2\x9c", "a\xe2\x9c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameOrderKey(c.text), c.expected);
  }
}

}  // namespace
}  // namespace veyra::helper
