// The status document: shapes, key order, atomic replacement, permissions.
#include "helper_error.hpp"
#include "atomic_file.hpp"
#include "status.hpp"
#include "sys.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace veyra::helper {
namespace {

using helper_test::listNames;
using helper_test::makeBundle;
using helper_test::readFile;
using helper_test::SandboxTest;
using helper_test::ScratchFolder;
using helper_test::writeFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixed clock and an existing support folder, so each written document can be compared byte for
// byte.
class WriteStatus : public SandboxTest {
 protected:
  void SetUp() override {
    auto v = box_.values();
    // 0.9 s after a whole second: "at" must cut, not round.
    v.now = [] { return std::chrono::system_clock::time_point(1700000000s + 900ms); };
    setValues(v);
    // writeStatus writes nothing without the support folder, as MissingSupportFolderWritesNothing
    // shows, so it is created here.
    fs::create_directories(box_.support());
  }
  std::string document() { return readFile(box_.statusFile()); }
};

// No driver bundle exists in the sandbox, so both versions are empty text.
constexpr const char* kNothingInstalled = R"j("installed":{"VeyraMic.driver":"","VeyraSpeaker.driver":""})j";

TEST_F(WriteStatus, ThreeShapesWithSortedKeys) {
  struct Case {
    const char* name;
    StatusFields fields;
    std::string expected;
  };
  // Keys come out sorted and "/" is written as "\/"; the error text from HelperError::bad already
  // escapes its newline and quotes, and JSON escapes those backslashes again.
  const Case cases[] = {
      {"no request",
       {},
       std::string(R"j({"at":1700000000,"helper":"1",)j") + kNothingInstalled + R"j(,"ready":true})j"},
      {"success",
       {{"id", "r/1"}, {"ok", true}, {"changed", true}},
       std::string(R"j({"at":1700000000,"changed":true,"helper":"1","id":"r\/1",)j") + kNothingInstalled +
           R"j(,"ok":true,"ready":true})j"},
      {"failure",
       {{"id", ""}, {"ok", false}, {"changed", false}, {"error", HelperError::bad("a\nb \"c\"").text()}},
       std::string(R"j({"at":1700000000,"changed":false,"error":"bad(\"a\\nb \\\"c\\\"\")","helper":"1","id":"",)j") +
           kNothingInstalled + R"j(,"ok":false,"ready":true})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeStatus(c.fields);
    EXPECT_EQ(document(), c.expected);
  }
}

TEST_F(WriteStatus, ItsOwnKeysWin) {
  // Caller fields named ready, helper, at or installed are replaced by the writer's own values.
  writeStatus({{"ready", false}, {"helper", "x"}, {"at", "x"}, {"installed", "x"}});
  EXPECT_EQ(document(), std::string(R"j({"at":1700000000,"helper":"1",)j") + kNothingInstalled + R"j(,"ready":true})j");
}

TEST_F(WriteStatus, InstalledVersionsAreReadAtWriting) {
  makeBundle(box_.hal() / "VeyraMic.driver", "1.2");
  // An installed bundle without version strings shows "0", while an absent bundle shows empty
  // text.
  makeBundle(box_.hal() / "VeyraSpeaker.driver", "");  // no version strings
  writeStatus({});
  EXPECT_NE(document().find(R"j("installed":{"VeyraMic.driver":"1.2","VeyraSpeaker.driver":"0"})j"), std::string::npos)
      << document();
}

TEST_F(WriteStatus, ReplacesA0600FileWith0644AndNoLeftovers) {
  writeFile(box_.statusFile(), "old", 0600);
  writeStatus({{"id", "x"}, {"ok", true}, {"changed", false}});
  struct stat st{};
  ASSERT_EQ(::stat(box_.statusFile().c_str(), &st), 0);
  // The old file had mode 0600; the new one has 0644, which a replacement by a new file gives and
  // an in-place write would not.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only audio-helper.json remains, so no temporary file is left beside it.
  EXPECT_EQ(listNames(box_.support()), std::vector<std::string>{"audio-helper.json"});
  const auto text = document();
  ASSERT_FALSE(text.empty());
  // A last byte of '}' shows the document was written whole.
  EXPECT_EQ(text.back(), '}');
}

TEST_F(WriteStatus, IndependentReaderGetsTheValuesBack) {
  const std::string error = HelperError::bad("VeyraMic.driver is not signed by Ondrel: line one\nline two /x ü").text();
  writeStatus({{"id", "ü/1"}, {"ok", false}, {"changed", false}, {"error", error}});
  // Python's json module reads the file as UTF-8, checks that the keys are in sorted order and
  // prints the values, which must round-trip with newline, slash and ü intact.
  const auto r = run("/usr/bin/python3",
                     {"-c",
                      "import json, sys\n"
                      "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                      "assert list(d) == sorted(d), list(d)\n"
                      "sys.stdout.write(d['id'] + '|' + d['error'] + '|' + str(d['at']) + '|' + str(d['ready']))\n",
                      box_.statusFile().string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "ü/1|" + error + "|1700000000|True");
}

TEST_F(WriteStatus, MissingSupportFolderWritesNothing) {
  fs::remove_all(box_.support());
  // writeStatus does not create the missing support folder.
  writeStatus({});
  EXPECT_FALSE(fs::exists(box_.support()));
}

// A pass without requests keeps the outcome of the last request when the
// file holds one of the two request shapes, and writes the base shape for
// anything else.
TEST_F(WriteStatus, RefreshKeepsTheLastRequestsOutcome) {
  const std::string base =
      std::string(R"j({"at":1700000000,"helper":"1",)j") + kNothingInstalled + R"j(,"ready":true})j";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no status file
    std::string expected;
  };
  // An outcome is kept only when id is a string, ok a boolean, and error present exactly when ok
  // is false, with changed false on failure; "at" and "installed" are always rewritten, and a
  // 70000-byte id is rejected as too large.
  const Case cases[] = {
      {"success kept",
       R"j({"at":1,"changed":true,"helper":"1","id":"r\/1","installed":{"VeyraMic.driver":"9"},"ok":true,"ready":true})j",
       std::string(R"j({"at":1700000000,"changed":true,"helper":"1","id":"r\/1",)j") + kNothingInstalled +
           R"j(,"ok":true,"ready":true})j"},
      {"failure kept",
       R"j({"at":1,"changed":false,"error":"bad(\"x\")","helper":"1","id":"","ok":false,"ready":true})j",
       std::string(R"j({"at":1700000000,"changed":false,"error":"bad(\"x\")","helper":"1","id":"",)j") +
           kNothingInstalled + R"j(,"ok":false,"ready":true})j"},
      {"base shape", base, base},
      {"no file", std::nullopt, base},
      {"not JSON", "{\"id\":", base},
      {"not an object", R"j(["id","ok"])j", base},
      {"id a number", R"j({"changed":true,"id":1,"ok":true})j", base},
      {"ok missing", R"j({"changed":true,"id":"r"})j", base},
      {"ok as text", R"j({"changed":true,"id":"r","ok":"true"})j", base},
      {"success with an error", R"j({"changed":true,"error":"e","id":"r","ok":true})j", base},
      {"failure without an error", R"j({"changed":false,"id":"r","ok":false})j", base},
      {"failure that changed", R"j({"changed":true,"error":"e","id":"r","ok":false})j", base},
      {"far too large", R"j({"changed":true,"id":")j" + std::string(70000, 'x') + R"j(","ok":true})j", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts either without a file or with exactly the given content.
    fs::remove(box_.statusFile());
    if (c.before) writeFile(box_.statusFile(), *c.before, 0644);
    refreshStatus();
    EXPECT_EQ(document(), c.expected);
  }
}

TEST_F(WriteStatus, RefreshDoesNotFollowALinkInPlaceOfTheFile) {
  const auto elsewhere = box_.root() / "elsewhere.json";
  writeFile(elsewhere, R"j({"changed":true,"id":"planted","ok":true})j");
  fs::create_symlink(elsewhere, box_.statusFile());
  // The link points to a request-shaped document, so "planted" appearing would mean refresh read
  // through the link.
  refreshStatus();
  EXPECT_EQ(document().find("planted"), std::string::npos) << document();
  // After refresh a regular file stands where the link was.
  EXPECT_FALSE(fs::is_symlink(box_.statusFile()));
}

// A link at the status file's name is replaced, never followed: neither
// the document nor its mode reaches the file it points to, whether the
// replacement succeeds or fails.
TEST_F(WriteStatus, LinkInPlaceOfTheFileIsNeverFollowed) {
  const auto victim = box_.root() / "victim";
  for (const bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "replacement failing" : "replacement succeeding");
    fs::remove(box_.statusFile());
    writeFile(victim, "private", 0600);
    fs::create_symlink(victim, box_.statusFile());
    // Only rename calls fail, and only in the failing pass.
    sys::setFaultHook([failing](std::string_view call, std::string_view) { return failing && call == "rename"; });
    writeStatus({{"id", "x"}, {"ok", true}, {"changed", false}});
    sys::setFaultHook(nullptr);
    struct stat st{};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    // The link's target keeps mode 0600 and its content in both passes; the link itself remains
    // only when the rename failed.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(victim), "private");
    EXPECT_EQ(fs::is_symlink(box_.statusFile()), failing);
    EXPECT_EQ(listNames(box_.support()), std::vector<std::string>{"audio-helper.json"});
  }
}

TEST(ReplaceFileAtomically, KeepsTheOldFileWhenTheFolderRefuses) {
  ScratchFolder dir;
  const auto target = dir.path() / "doc.json";
  writeFile(target, "old");
  EXPECT_TRUE(replaceFileAtomically(target, "new", 0644));
  EXPECT_EQ(readFile(target), "new");
  // The missing folder makes the replacement fail, and the listing shows it left nothing behind in
  // the scratch folder.
  EXPECT_FALSE(replaceFileAtomically(dir.path() / "missing/doc.json", "x", 0644));
  EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"doc.json"});
}

}  // namespace
}  // namespace veyra::helper
