// The code requirement, reading bundle versions, and comparing versions.
#include "test_support.hpp"
#include "values.hpp"
#include "version.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace veyra::helper {
namespace {

using helper_test::ScratchFolder;
using helper_test::writeFile;

TEST(Requirement, DemandsDeveloperIdOfOurTeamAndTheIdentifier) {
  auto v = values();
  v.team = "ABCDE12345";
  setValues(v);
  EXPECT_EQ(requirement("com.ondrel.audio.mic"),
            "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
            "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
            "\"ABCDE12345\" and identifier \"com.ondrel.audio.mic\"");
}

// Info.plist files written by Python's plistlib, an independent writer, in
// both of the platform's formats.
void writePlist(const std::filesystem::path& path, const std::string& json, bool binary) {
  std::filesystem::create_directories(path.parent_path());
  const auto r = run("/usr/bin/python3", {"-c", R"py(
import json, plistlib, sys
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(json.loads(sys.argv[3]), f,
                  fmt=plistlib.FMT_BINARY if sys.argv[2] == 'binary' else plistlib.FMT_XML)
)py",
                                          path.string(), binary ? "binary" : "xml", json});
  ASSERT_EQ(r.status, 0) << r.output;
}

TEST(Version, ReadsTheVersionEntriesOfXmlAndBinaryPlists) {
  struct Case {
    const char* name;
    const char* plist;  // as JSON, for the writer
    const char* expected;
  };
  const Case cases[] = {
      {"only CFBundleVersion", R"({"CFBundleVersion": "42"})", "42"},
      {"both as texts", R"({"CFBundleShortVersionString": "1.2.3", "CFBundleVersion": "77"})", "1.2.3"},
      {"short version is a number", R"({"CFBundleShortVersionString": 5, "CFBundleVersion": "7"})", "7"},
      {"both numbers", R"({"CFBundleShortVersionString": 5, "CFBundleVersion": 7})", "0"},
      {"short version is a list", R"({"CFBundleShortVersionString": ["1"]})", "0"},
      {"no version entries", R"({"CFBundleIdentifier": "com.ondrel.audio.mic"})", "0"},
      {"empty short version kept", R"({"CFBundleShortVersionString": "", "CFBundleVersion": "3"})", ""},
      {"text kept unchanged", R"({"CFBundleShortVersionString": " 2.0 beta é "})", " 2.0 beta é "},
      {"top level is a list", R"(["1.0"])", "0"},
  };
  for (const bool binary : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (binary ? " (binary)" : " (XML)"));
      ScratchFolder dir;
      writePlist(dir.path() / "X.driver/Contents/Info.plist", c.plist, binary);
      EXPECT_EQ(version(dir.path() / "X.driver"), c.expected);
    }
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
  const std::string version =
      versionFromPropertyList(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  EXPECT_GT(version.size(), 1u);
  EXPECT_NE(version.find('\0'), std::string::npos);
}

TEST(Version, UnreadableInfoPlistGivesZero) {
  ScratchFolder dir;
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
  ASSERT_EQ(::mkfifo((dir.path() / "Fifo.driver/Contents/Info.plist").c_str(), 0644), 0);
  EXPECT_EQ(version(dir.path() / "Fifo.driver"), "0");
}

TEST(Newer, ComparesNumericComponents) {
  struct Case {
    const char* candidate;
    const char* than;
    bool expected;
  };
  const Case cases[] = {
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"1.0.1", "1", true},
      {"1.0", "1", false},
      {"1", "1.0.0", false},
      {"1.2", "1.2", false},
      {"2", "10", false},
      {"10", "2", true},
      {"1.2.3-beta", "1.2.2", false},
      {"1.2.3-beta", "1.2", false},
      {"1..2", "1.2", false},
      {"1.2", "1..2", false},
      {".1.", "1", false},
      {"beta2", "1", false},
      {"1.+2", "1.1", true},
      {"1.-2", "1", false},
      {"1.-2", "1.-3", true},
      {"", "0", false},
      {"0", "", false},
      {"", "", false},
      {"0", "-1", true},
      {"-1", "0", false},
      {"99999999999999999999", "1", false},
      {"9223372036854775807", "9223372036854775806", true},
      {"-9223372036854775808", "-9223372036854775807", false},
      {"9223372036854775808", "0", false},
      {"+", "0", false},
      {"1. 2", "1.1", false},
      {"1.2a", "1.1", false},
      {"٣", "1", false},
      {"007", "7", false},
      {"1.2.0.0.1", "1.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.than);
    EXPECT_EQ(newer(c.candidate, c.than), c.expected);
  }
}

}  // namespace
}  // namespace veyra::helper
