// Reading bundle versions from property lists: one table for every build of
// the property-list seam (libplist, and CoreFoundation: the Apple build's
// file against the stand-in here and against the framework on a Mac).
#include "version.hpp"

#include "run.hpp"

#include <veyra/test/files.hpp>
#include <veyra/test/scratch_folder.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace veyra::helper {
namespace {

using veyra::test::ScratchFolder;
using veyra::test::writeFile;

// A property list written by Python's plistlib, an independent writer, in
// either of the platform's formats.
std::string plistBytes(const std::string& json, bool binary) {
  // The list is written to a scratch file and read back before returning, since the scratch folder
  // goes away with this function.
  ScratchFolder dir;
  const auto path = dir.path() / "Info.plist";
  // In the script argv[1] is the file path, argv[2] picks the binary or XML format and argv[3] is
  // the JSON to convert.
  const auto r = run("/usr/bin/python3", {"-c", R"py(
import json, plistlib, sys
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(json.loads(sys.argv[3]), f,
                  fmt=plistlib.FMT_BINARY if sys.argv[2] == 'binary' else plistlib.FMT_XML)
)py",
                                          path.string(), binary ? "binary" : "xml", json});
  // A failure of the writer shows up as a test failure carrying Python's output.
  EXPECT_EQ(r.status, 0) << r.output;
  return veyra::test::readFile(path);
}

void writePlist(const std::filesystem::path& path, const std::string& json, bool binary) {
  writeFile(path, plistBytes(json, binary));
}

TEST(Version, ReadsTheVersionEntriesOfXmlAndBinaryPlists) {
  struct Case {
    const char* name;
    const char* plist;  // as JSON, for the writer
    const char* expected;
  };
  // The expected values show the rule: CFBundleShortVersionString if it is a string, even an empty
  // one, otherwise CFBundleVersion if it is a string, otherwise "0"; for example short version 5
  // with version "7" gives "7", while both as numbers gives "0".
  const Case cases[] = {
      {"only CFBundleVersion", R"({"CFBundleVersion": "42"})", "42"},
      {"both as texts", R"({"CFBundleShortVersionString": "1.2.3", "CFBundleVersion": "77"})", "1.2.3"},
      {"short version is a number", R"({"CFBundleShortVersionString": 5, "CFBundleVersion": "7"})", "7"},
      {"both numbers", R"({"CFBundleShortVersionString": 5, "CFBundleVersion": 7})", "0"},
      {"short version is a list", R"({"CFBundleShortVersionString": ["1"]})", "0"},
      {"short version is a dictionary", R"({"CFBundleShortVersionString": {"a": "1"}, "CFBundleVersion": "8"})", "8"},
      {"short version is a boolean", R"({"CFBundleShortVersionString": true, "CFBundleVersion": "9"})", "9"},
      {"no version entries", R"({"CFBundleIdentifier": "com.ondrel.audio.mic"})", "0"},
      {"empty short version kept", R"({"CFBundleShortVersionString": "", "CFBundleVersion": "3"})", ""},
      {"text kept unchanged", R"({"CFBundleShortVersionString": " 2.0 beta é "})", " 2.0 beta é "},
      {"text outside the BMP", R"({"CFBundleShortVersionString": "1.0 😀"})", "1.0 😀"},
      {"keys compared exactly", R"({"cfbundleshortversionstring": "1", "CFBundleVersion ": "2"})", "0"},
      {"top level is a list", R"(["1.0"])", "0"},
      {"top level is a text", R"("1.0")", "0"},
  };
  // Every case runs once as XML and once as binary, so both readers of the seam must give the same
  // answer.
  for (const bool binary : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (binary ? " (binary)" : " (XML)"));
      ScratchFolder dir;
      // version is given the bundle folder and reads Contents/Info.plist inside it.
      writePlist(dir.path() / "X.driver/Contents/Info.plist", c.plist, binary);
      EXPECT_EQ(version(dir.path() / "X.driver"), c.expected);
    }
  }
}

// A damaged or truncated list is no property list at all: "0", never a part
// of it read as a version.
TEST(Version, DamagedOrTruncatedListsReadAsZero) {
  const std::string json = R"({"CFBundleShortVersionString": "1.2.3", "CFBundleVersion": "77"})";
  const std::string xml = plistBytes(json, false);
  const std::string binary = plistBytes(json, true);
  // The damaged cases are cut from these bytes, so the test stops unless the undamaged lists read
  // correctly first.
  ASSERT_EQ(versionFromPropertyList(xml), "1.2.3");
  ASSERT_EQ(versionFromPropertyList(binary), "1.2.3");
  // cutXml keeps the XML up to the first occurrence of the given text, so cutXml("1.2.3") + "1.2"
  // ends in the middle of the version string.
  const auto cutXml = [&](const std::string& before) { return xml.substr(0, xml.find(before)); };
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flippedTrailer = binary;
  flippedTrailer[flippedTrailer.size() - 9] = '\x7f';  // the offset table's place, far beyond the end
  const Case cases[] = {
      {"empty", ""},
      {"not a property list", "CFBundleShortVersionString = 1.2.3"},
      {"XML cut inside the version text", cutXml("1.2.3") + "1.2"},
      {"XML cut before the dictionary ends", cutXml("</dict>")},
      {"XML with an unclosed string", cutXml("</string>")},
      {"XML header alone", cutXml("<plist")},
      {"binary header alone", binary.substr(0, 8)},
      {"binary without its trailer", binary.substr(0, binary.size() - 32)},
      {"binary cut by one byte", binary.substr(0, binary.size() - 1)},
      {"binary cut in half", binary.substr(0, binary.size() / 2)},
      {"binary with its offset table beyond the end", flippedTrailer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every damaged input must give "0", never a partial value such as "1.2".
    EXPECT_EQ(versionFromPropertyList(c.bytes), "0");
  }
}

TEST(Version, BinaryStringHoldingANulIsReadWhole) {
  // Found by the input fuzzer: a binary property list whose version string
  // holds a NUL stopped the whole helper inside the property-list library.
  const unsigned char bytes[] = {
      0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x5f, 0x10, 0x1a, 0x43, 0x46, 0x42, 0x75,
      0x6e, 0x64, 0x6c, 0x65, 0x53, 0x68, 0x6f, 0x72, 0x74, 0x56, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x53, 0x74,
      0x72, 0x69, 0x6e, 0x67, 0x65, 0x00, 0x00, 0xe9, 0x00, 0x2e, 0x32, 0x00, 0x2e, 0x7e, 0x32, 0x08, 0x0b, 0x28,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33};
  // The string_view is given an explicit size so the zero bytes inside the array reach the parser;
  // a constructor from the pointer alone would stop at the first zero byte.
  const std::string version =
      versionFromPropertyList(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // A result longer than one byte that still holds a NUL shows the string was read past the NUL
  // rather than cut at it.
  EXPECT_GT(version.size(), 1u);
  EXPECT_NE(version.find('\0'), std::string::npos);
}

TEST(Version, UnreadableInfoPlistGivesZero) {
  ScratchFolder dir;
  // Each unreadable shape gives "0": no bundle, no Info.plist, cut XML, an empty file and an
  // Info.plist that is a folder.
  EXPECT_EQ(version(dir.path() / "Missing.driver"), "0");
  std::filesystem::create_directories(dir.path() / "Empty.driver/Contents");
  EXPECT_EQ(version(dir.path() / "Empty.driver"), "0");
  writeFile(dir.path() / "Damaged.driver/Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>");
  EXPECT_EQ(version(dir.path() / "Damaged.driver"), "0");
  writeFile(dir.path() / "Zero.driver/Contents/Info.plist", "");
  EXPECT_EQ(version(dir.path() / "Zero.driver"), "0");
  std::filesystem::create_directories(dir.path() / "Folder.driver/Contents/Info.plist");
  EXPECT_EQ(version(dir.path() / "Folder.driver"), "0");
  // A FIFO must not stall the reader.
  std::filesystem::create_directories(dir.path() / "Fifo.driver/Contents");
  // A FIFO with no writer would block a plain open for reading forever, so the test passes only if
  // version returns "0" instead of waiting.
  ASSERT_EQ(::mkfifo((dir.path() / "Fifo.driver/Contents/Info.plist").c_str(), 0644), 0);
  EXPECT_EQ(version(dir.path() / "Fifo.driver"), "0");
}

}  // namespace
}  // namespace veyra::helper
