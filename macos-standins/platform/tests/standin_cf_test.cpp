// The CoreFoundation calls of the Apple builds' helper files, as strict as
// Apple documents them: property lists that are damaged come back as NULL
// with a corrupt-list error, indexes outside a string end the process
// (undefined behaviour on macOS), immutable strings refuse to change; and
// libSystem's renames with options over Linux's renameat2.

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <standin/control.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Wraps the bytes in a new CFData that the caller must release. The length comes from the
// std::string, so embedded zero bytes are kept.
CFDataRef data(const std::string& bytes) {
  return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size()));
}

// Builds an immutable string from UTF-8 with no byte-order-mark handling. Bytes that are not valid
// UTF-8 give nullptr instead of a string.
CFStringRef string(const std::string& utf8) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(utf8.data()),
                                 static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
}

// Copies the string into a fixed 256-byte buffer, so it only suits the short strings these tests
// use.
std::string text(CFStringRef s) {
  char buffer[256];
  EXPECT_TRUE(CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8));
  return buffer;
}

// A dictionary with two keys, one holding a four-item array: integer, real, boolean and base64
// data of two bytes.
const char* kXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>7</string>"
    "<key>list</key><array><integer>-3</integer><real>0.5</real><true/><data>AAE=</data></array></dict></plist>\n";

// The live-object count must return to where it started once only the list and its bytes are
// released. That shows the nested strings, numbers and data belong to the list.
TEST(PropertyLists, XmlComesBackAsObjectsTheCallerOwns) {
  const long live = standin_cf_live_objects();
  CFDataRef bytes = data(kXml);
  CFPropertyListFormat format = 0;
  CFErrorRef error = nullptr;
  CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListImmutable, &format, &error);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(format, kCFPropertyListXMLFormat_v1_0);
  ASSERT_EQ(CFGetTypeID(list), CFDictionaryGetTypeID());
  const auto dict = static_cast<CFDictionaryRef>(list);
  EXPECT_EQ(CFDictionaryGetCount(dict), 2);
  const void* version = CFDictionaryGetValue(dict, CFSTR("CFBundleVersion"));
  ASSERT_NE(version, nullptr);
  ASSERT_EQ(CFGetTypeID(version), CFStringGetTypeID());
  EXPECT_EQ(text(static_cast<CFStringRef>(version)), "7");
  // Keys are compared case-sensitively, so a lower-case spelling finds nothing.
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("cfbundleversion")), nullptr);
  const auto array = static_cast<CFArrayRef>(CFDictionaryGetValue(dict, CFSTR("list")));
  ASSERT_EQ(CFGetTypeID(array), CFArrayGetTypeID());
  ASSERT_EQ(CFArrayGetCount(array), 4);
  SInt64 integer = 0;
  EXPECT_TRUE(
      CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(array, 0)), kCFNumberSInt64Type, &integer));
  EXPECT_EQ(integer, -3);
  EXPECT_TRUE(CFNumberIsFloatType(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(array, 1))));
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 2), kCFBooleanTrue);
  EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(CFArrayGetValueAtIndex(array, 3))), 2);
  CFRelease(list);
  CFRelease(bytes);
  EXPECT_EQ(standin_cf_live_objects(), live);
}

// Every damaged input must give NULL together with a corrupt-list error in the Cocoa domain. The
// live count is checked per case, so the error and its description must not outlive their
// releases.
TEST(PropertyLists, DamagedListsGiveNullAndACorruptListError) {
  const std::string xml = kXml;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut inside the dictionary", xml.substr(0, xml.find("</dict>"))},
      {"binary header alone", "bplist00"},
      {"old OpenStep text, which macOS reads (not this stand-in)", "{ CFBundleVersion = 7; }"},
      {"garbage", "\x01\x02\x03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long live = standin_cf_live_objects();
    CFDataRef bytes = data(c.bytes);
    CFErrorRef error = nullptr;
    // The format pointer may be null when the caller does not want the format.
    EXPECT_EQ(CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListImmutable, nullptr, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(CFErrorGetCode(error), kCFPropertyListReadCorruptError);
    EXPECT_TRUE(CFEqual(CFErrorGetDomain(error), kCFErrorDomainCocoa));
    CFStringRef description = CFErrorCopyDescription(error);
    EXPECT_GT(CFStringGetLength(description), 0);
    CFRelease(description);
    CFRelease(error);
    // Without an error to fill in, the same NULL.
    EXPECT_EQ(CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListImmutable, nullptr, nullptr), nullptr);
    CFRelease(bytes);
    EXPECT_EQ(standin_cf_live_objects(), live);
  }
}

// With mutable leaves the string values come back mutable, so normalising them is allowed. "7" is
// ASCII and stays the same in form C.
TEST(PropertyLists, MutableLeavesCanBeNormalised) {
  CFDataRef bytes = data(kXml);
  CFPropertyListRef list =
      CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListMutableContainersAndLeaves, nullptr, nullptr);
  ASSERT_NE(list, nullptr);
  // The cast is needed because dictionary lookup returns a const void pointer.
  auto version = (CFMutableStringRef)CFDictionaryGetValue(static_cast<CFDictionaryRef>(list), CFSTR("CFBundleVersion"));
  CFStringNormalize(version, kCFStringNormalizationFormC);
  EXPECT_EQ(text(version), "7");
  CFRelease(list);
  CFRelease(bytes);
}

// Indexes and ranges count UTF-16 units. The emoji takes units 1 and 2, so index 2 lands on its
// second half and gives {1, 2}. In the ZWJ case 2 + 1 + 2 = 5 units form one cluster, so index 3
// gives {0, 5}.
TEST(ComposedCharacters, RangesInUtf16Units) {
  const struct {
    const char* name;
    std::string text;
    CFIndex index;
    CFIndex location;
    CFIndex length;
  } cases[] = {
      {"ASCII", "abc", 1, 1, 1},
      {"a base with its combining accent, from the accent", "xe\u0301y", 2, 1, 2},
      {"a surrogate pair, from its second half", "a😀b", 2, 1, 2},
      {"CR LF (not documented: one here)", "\r\nx", 1, 0, 2},
      {"emoji joined by ZWJ (not documented: one here)", "👨\u200D👩", 3, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFStringRef s = string(c.text);
    const CFRange r = CFStringGetRangeOfComposedCharactersAtIndex(s, c.index);
    EXPECT_EQ(r.location, c.location);
    EXPECT_EQ(r.length, c.length);
    CFRelease(s);
  }
}

TEST(ComposedCharacters, AnIndexOutsideTheStringEndsTheProcess) {
  // The threadsafe style re-runs the test binary for each death statement, which gtest advises
  // when threads may exist. The expected text is a regex matched against what the dying process
  // writes to stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CFStringRef s = string("ab");
  // Index 2 equals the length, so it is already outside the two-character string.
  EXPECT_DEATH(CFStringGetRangeOfComposedCharactersAtIndex(s, 2), "undefined behaviour");
  EXPECT_DEATH(CFStringGetRangeOfComposedCharactersAtIndex(s, -1), "undefined behaviour");
  // The cast only silences the compiler; the string stays immutable and normalising it must end
  // the process.
  EXPECT_DEATH(CFStringNormalize((CFMutableStringRef)s, kCFStringNormalizationFormC), "immutable");
  CFRelease(s);
}

// UTF-16 length 4 (a, two surrogates, é), UTF-8 length 1 + 4 + 2 = 7. The return value counts
// UTF-16 units converted, and `used` counts bytes. A null buffer only measures.
TEST(StringBytes, WholeCharactersOnly) {
  CFStringRef s = string("a😀é");
  ASSERT_EQ(CFStringGetLength(s), 4);
  CFIndex used = 0;
  // A range that ends inside the surrogate pair converts what lies before it.
  EXPECT_EQ(CFStringGetBytes(s, CFRange{0, 2}, kCFStringEncodingUTF8, 0, false, nullptr, 0, &used), 1);
  EXPECT_EQ(used, 1);
  EXPECT_EQ(CFStringGetBytes(s, CFRange{0, 4}, kCFStringEncodingUTF8, 0, false, nullptr, 0, &used), 4);
  EXPECT_EQ(used, 7);
  // A buffer too small for the emoji stops before it.
  UInt8 buffer[4];
  // 'a' fits in 1 byte, but the emoji needs 4 and only 2 remain. So 1 unit is converted and 1 byte
  // is used.
  EXPECT_EQ(CFStringGetBytes(s, CFRange{0, 4}, kCFStringEncodingUTF8, 0, false, buffer, 3, &used), 1);
  EXPECT_EQ(used, 1);
  // Worst case of 3 UTF-8 bytes per UTF-16 unit: 4 × 3 = 12.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(4, kCFStringEncodingUTF8), 12);
  CFRelease(s);
  // Not UTF-8: no string.
  EXPECT_EQ(string("\xc3"), nullptr);
}

// The source is a decomposed é followed by the fi ligature. Canonical forms (D, C) keep the
// ligature, while compatibility forms (KD, KC) split it into f and i.
TEST(StringNormalization, TheFourForms) {
  const struct {
    CFStringNormalizationForm form;
    const char* expected;
  } cases[] = {
      {kCFStringNormalizationFormD, "e\u0301\uFB01"},
      {kCFStringNormalizationFormKD, "e\u0301fi"},
      {kCFStringNormalizationFormC, "\u00E9\uFB01"},
      {kCFStringNormalizationFormKC, "\u00E9fi"},
  };
  for (const auto& c : cases) {
    CFStringRef source = string("e\u0301\uFB01");
    // A fresh copy per form keeps one form's result from feeding into the next.
    CFMutableStringRef s = CFStringCreateMutableCopy(nullptr, 0, source);
    CFStringNormalize(s, c.form);
    EXPECT_EQ(text(s), c.expected) << c.form;
    CFRelease(s);
    CFRelease(source);
  }
}

// Each process gets its own directory under the temp folder, so parallel test runs do not collide.
// It is cleared first so leftovers from an earlier run cannot change results.
class RenameWithOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("standin-rename-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "a") << "A";
    std::ofstream(dir_ / "b") << "B";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads only the first whitespace-separated word; a missing file gives an empty string.
  std::string content(const char* name) const {
    std::ifstream in(dir_ / name);
    std::string s;
    in >> s;
    return s;
  }
  int renamex(const char* from, const char* to, unsigned int flags) const {
    // Cleared so the errno checks see only what this call left.
    errno = 0;
    return renamex_np((dir_ / from).c_str(), (dir_ / to).c_str(), flags);
  }
  fs::path dir_;
};

// After the swap, a holds B. The failed calls that follow must leave files untouched, which the
// later content check of a confirms. The exclusive rename to c then moves B away from a. The plain
// rename finally replaces b's A with B.
TEST_F(RenameWithOptions, SwapExclusiveAndTheirErrors) {
  EXPECT_EQ(renamex("a", "b", RENAME_SWAP), 0);
  EXPECT_EQ(content("a"), "B");
  EXPECT_EQ(content("b"), "A");
  EXPECT_EQ(renamex("a", "missing", RENAME_SWAP), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(renamex("a", "b", RENAME_EXCL), -1);
  EXPECT_EQ(errno, EEXIST);
  // Both flags together are rejected before the file system is asked.
  EXPECT_EQ(renamex("a", "b", RENAME_SWAP | RENAME_EXCL), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(renamex("a", "b", 0x8), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(content("a"), "B");
  EXPECT_EQ(renamex("a", "c", RENAME_EXCL), 0);
  EXPECT_EQ(content("c"), "B");
  EXPECT_EQ(renamex("c", "b", 0), 0);
  EXPECT_EQ(content("b"), "B");
}

}  // namespace
