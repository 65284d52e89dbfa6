// The JSON line writer and the rendering of errors as text.
#include "emit.hpp"
#include "helper_error.hpp"
#include "test_support.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace veyra::helper {
namespace {

using helper_test::captureStdout;

// Keys come out sorted whatever order they were given in, with no spaces and one trailing line
// feed. An empty string value is still written as "".
TEST(Emit, PrintsSortedCompactObjectAndOneLineFeed) {
  EXPECT_EQ(captureStdout([] { emit({{"ok", false}, {"error", "x"}}); }), "{\"error\":\"x\",\"ok\":false}\n");
  EXPECT_EQ(captureStdout([] { emit({{"status", "enabled"}, {"ok", true}, {"error", ""}}); }),
            "{\"error\":\"\",\"ok\":true,\"status\":\"enabled\"}\n");
}

TEST(Emit, EscapesAsJsonWithSlashesAndKeepsUtf8) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"/Library/Audio/Plug-Ins/HAL", R"j("\/Library\/Audio\/Plug-Ins\/HAL")j"},
      {"a\"b\\c", R"j("a\"b\\c")j"},
      {"line\nbreak\ttab\r", R"j("line\nbreak\ttab\r")j"},
      {std::string("nul\0x", 5), R"j("nul\u0000x")j"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"Grüße ✓ 🎧", "\"Grüße ✓ 🎧\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(captureStdout([&] { emit({{"error", c.text}}); }), "{\"error\":" + c.written + "}\n");
  }
}

// A lone 0xff byte or a three-byte sequence cut after two bytes makes emit print nothing at all,
// not even the line feed.
TEST(Emit, PrintsNothingForInvalidUtf8) {
  EXPECT_EQ(captureStdout([] { emit({{"error", std::string("bad \xff byte")}}); }), "");
  EXPECT_EQ(captureStdout([] { emit({{"error", std::string("cut \xe2\x9c")}}); }), "");
}

TEST(HelperErrorText, RendersCaseAndEscapedMessage) {
  struct Case {
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {"VeyraMic.driver is missing in the request", R"j(bad("VeyraMic.driver is missing in the request"))j"},
      {"say \"hi\"", R"j(bad("say \"hi\""))j"},
      {"it's", R"j(bad("it\'s"))j"},
      {"back\\slash", R"j(bad("back\\slash"))j"},
      {"two\nlines", R"j(bad("two\nlines"))j"},
      {"cr\rtab\t", R"j(bad("cr\rtab\t"))j"},
      {std::string("nul\0", 4), R"j(bad("nul\0"))j"},
      {"\x01\x1b\x1f\x7f", R"j(bad("\u{01}\u{1B}\u{1F}\u{7F}"))j"},
      {"/path/ and é and e\xcc\x81 and 😀", "bad(\"/path/ and é and e\xcc\x81 and 😀\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto error = HelperError::bad(c.message);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.text(), c.text);
    EXPECT_EQ(errorText(error), c.text);
  }
}

TEST(HelperErrorText, OtherErrorsReadAsTheirOwnDescription) {
  // A SystemError reads as its description, a colon, and the text for the errno value. For ENOENT
  // that is "No such file or directory".
  EXPECT_EQ(errorText(SystemError::fromErrno("cannot move \"a\" to \"b\"", ENOENT)),
            "cannot move \"a\" to \"b\": No such file or directory");
  EXPECT_EQ(errorText(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  // A thrown value that is not an exception falls back to "unknown error".
  EXPECT_EQ(errorText(std::make_exception_ptr(42)), "unknown error");
}

TEST(HelperErrorText, PrintedThroughEmitIsEscapedOnceMore) {
  // Escaped twice: text() turns the line feed into \n, then emit escapes that backslash and the
  // quotes, and turns / into \/.
  const auto text = HelperError::bad("a\nb/c").text();
  EXPECT_EQ(captureStdout([&] { emit({{"error", text}}); }), R"j({"error":"bad(\"a\\nb\/c\")"})j"
                                                             "\n");
}

}  // namespace
}  // namespace veyra::helper
