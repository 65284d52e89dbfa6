// One daemon pass, run as the real (sandbox) executable against a sandbox root
// with the stand-in tools.
#include "daemon.hpp"
#include "file_manager.hpp"
#include "helper_error.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/stat.h>
#include <tuple>

namespace veyra::helper {
namespace {

using helper_test::listNames;
using helper_test::makeBundle;
using helper_test::readFile;
using helper_test::SandboxTest;
using helper_test::writeFile;
namespace fs = std::filesystem;
using nlohmann::json;

// What a pass leaves in the support folder: the status and the pass lock.
const std::vector<std::string> kSupportAfterPass = {"audio-helper.json", "audio-helper.lock"};

// pass() runs the sandbox's helper executable as the daemon and expects exit 0 with no output; the
// outcome of a pass is read only from the status file and the tool log.
class Daemon : public SandboxTest {
 protected:
  void pass() {
    const auto r = box_.helper({"daemon"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
  }
  // The tool calls of a pass, each reduced to the tool's name and the source
  // folder name a copy came from.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    // Matches a logged ditto call whose first single-quoted argument lies under the drop folder,
    // capturing the request's source folder and the bundle name.
    const std::regex copyFrom("^ditto '" + box_.drop().string() + "/([^/]*)/([^/']*)'.*");
    for (const auto& line : box_.toolCalls()) {
      std::smatch m;
      // Any other call is cut at its first space, so only the tool's name is compared and the
      // arguments of codesign, chown and launchctl are left out.
      out.push_back(std::regex_match(line, m, copyFrom) ? "ditto " + m[1].str() + "/" + m[2].str()
                                                        : line.substr(0, line.find(' ')));
    }
    return out;
  }
  std::vector<std::string> supportNames() { return listNames(box_.support()); }
};

TEST_F(Daemon, RefusesToRunAsAnotherUser) {
  // With sandbox-uid set to 501 the daemon refuses: it exits 1 with the JSON error, makes no
  // support folder, leaves the request and starts no tool.
  writeFile(box_.root() / "sandbox-uid", "501");
  request("a.json", "r1", source("s", "1.0"));
  const auto r = box_.helper({"daemon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "{\"error\":\"daemon must run as root\",\"ok\":false}\n");
  EXPECT_FALSE(fs::exists(box_.support()));
  EXPECT_EQ(listNames(box_.requests()), std::vector<std::string>{"a.json"});
  EXPECT_TRUE(box_.toolCalls().empty());
}

TEST_F(Daemon, EmptyOrMissingRequestFolderWritesTheBaseStatus) {
  // The empty case runs first, then the folder is removed; both give the base status of four keys,
  // with an empty version for each bundle not installed.
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "empty");
    if (missing) fs::remove_all(box_.requests());
    pass();
    const auto s = status();
    EXPECT_EQ(s.size(), 4u) << s;
    EXPECT_TRUE(s.contains("at") && s.contains("helper") && s.contains("installed") && s.contains("ready"));
    EXPECT_EQ(s["installed"], (json{{"VeyraMic.driver", ""}, {"VeyraSpeaker.driver", ""}}));
  }
  struct stat st{};
  ASSERT_EQ(::stat(box_.support().c_str(), &st), 0);
  // After either pass, the support folder is root-owned with mode 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
}

// launchd starts the daemon again once a pass has removed its request: that
// pass must not erase the outcome the main application is waiting for.
TEST_F(Daemon, APassWithoutRequestsKeepsTheLastOutcome) {
  request("a.json", "update-1", source("s", "1.0"));
  pass();
  const auto first = status();
  // The speaker is removed between the passes: installed is read from the plug-in folder again,
  // while id, ok and changed are carried over and at never goes back.
  fs::remove_all(box_.hal() / "VeyraSpeaker.driver");
  // A name that is not a request leaves the second pass with no request to take.
  writeFile(box_.requests() / "notes.txt", "ignored");
  pass();
  const auto second = status();
  EXPECT_EQ(second["id"], "update-1");
  EXPECT_EQ(second["ok"], true);
  EXPECT_EQ(second["changed"], true);
  EXPECT_FALSE(second.contains("error"));
  EXPECT_GE(second["at"].get<std::int64_t>(), first["at"].get<std::int64_t>());
  EXPECT_EQ(second["installed"], (json{{"VeyraMic.driver", "1.0"}, {"VeyraSpeaker.driver", ""}}));

  fs::create_directories(box_.drop() / "empty");
  request("b.json", "update-2", box_.drop() / "empty");
  pass();
  // The second of these two passes has no request, yet it keeps the failure's id and error.
  pass();
  EXPECT_EQ(status()["id"], "update-2");
  EXPECT_EQ(status()["error"], R"j(bad("VeyraMic.driver is missing in the request"))j");
}

// The requester's side, as drop-request writes it: whatever the id and the
// folder name hold, the daemon gets them back unchanged.
TEST_F(Daemon, RequestDroppedAsTheApplicationDoesIsActedOn) {
  // Quotes, a backslash, non-ASCII bytes, a slash and a newline in the id, and quotes and a
  // backslash in the folder name, would show any quoting lost between drop-request and the daemon.
  const std::string id = "update \"1\" \\ \xc3\xbc/x\nnext line";
  const auto src = source("we\"ird \\ \xc3\xbc", "1.0");
  const auto drop = [&](const std::string& name, const std::string& from, const std::string& i) {
    return run(VEYRA_DROP_REQUEST_BINARY, {box_.requests().string(), name, from, i});
  };
  const auto dropped = drop("update-1", src.string(), id);
  ASSERT_EQ(dropped.status, 0) << dropped.output;
  // drop-request prints the id and writes the file as the given name with ".json" added.
  EXPECT_EQ(dropped.output, id + "\n");
  EXPECT_EQ(listNames(box_.requests()), std::vector<std::string>{"update-1.json"});
  pass();
  EXPECT_EQ(status()["id"], id);
  EXPECT_EQ(status()["ok"], true);
  EXPECT_EQ(status()["installed"], (json{{"VeyraMic.driver", "1.0"}, {"VeyraSpeaker.driver", "1.0"}}));
  EXPECT_TRUE(listNames(box_.requests()).empty());

  // Arguments that cannot make a request leave the folder as it was.
  for (const auto& [name, from] : std::vector<std::pair<std::string, std::string>>{
           {".hidden", src.string()}, {"a/b", src.string()}, {"ok", "relative"}}) {
    SCOPED_TRACE(name);
    SCOPED_TRACE(from);
    EXPECT_EQ(drop(name, from, "x").status, 2);
    EXPECT_TRUE(listNames(box_.requests()).empty());
  }
}

TEST_F(Daemon, TakesRequestsInNameOrder) {
  // Order is by code point, so "B" (0x42) comes before "a". chown follows only B's copies, the
  // first to install; the later requests, at the same 1.0, are copied and checked without it.
  // There is one restart at the end, and the status names the last request, c.
  for (const char* name : {"b", "a", "c", "B"}) request(std::string(name) + ".json", name, source(name, "1.0"));
  pass();
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"ditto B/VeyraMic.driver", "codesign", "chown", "ditto B/VeyraSpeaker.driver",
                                      "codesign", "chown", "ditto a/VeyraMic.driver", "codesign",
                                      "ditto a/VeyraSpeaker.driver", "codesign", "ditto b/VeyraMic.driver", "codesign",
                                      "ditto b/VeyraSpeaker.driver", "codesign", "ditto c/VeyraMic.driver", "codesign",
                                      "ditto c/VeyraSpeaker.driver", "codesign", "launchctl"}));
  EXPECT_EQ(status()["id"], "c");
  EXPECT_TRUE(listNames(box_.requests()).empty());
}

TEST_F(Daemon, OrdersNamesAfterCanonicalComposition) {
  // "e" + combining acute composes to U+00E9, which sorts after "f".
  request("e\xcc\x81.json", "composed", source("e", "1.0"));
  // Bytewise, the decomposed name starts with "e" and would come before "f". The status keeps the
  // last request, so id "composed" shows that it was taken second.
  request("f.json", "f", source("f", "1.0"));
  pass();
  EXPECT_EQ(status()["id"], "composed");
}

TEST_F(Daemon, IgnoredNamesAreNeverReadAndStay) {
  const auto src = source("s", "1.0");
  // Each name here is not a request: a leading dot, no stem, another extension, upper case, or an
  // added suffix. After two passes all are still there, and no tool has run.
  const std::vector<std::string> ignored = {".x.json", "json", "notes.txt", "x.JSON", "x.json.tmp", "x.jsonx"};
  for (const auto& name : ignored) request(name, name, src);
  for (int i = 0; i < 2; ++i) pass();
  EXPECT_EQ(listNames(box_.requests()), ignored);
  EXPECT_TRUE(box_.toolCalls().empty());
  EXPECT_FALSE(status().contains("id"));
}

TEST_F(Daemon, InvalidCandidatesAreRemovedWithoutAStatus) {
  const auto src = source("s", "1.0").string();
  const auto outside = box_.root() / "outside.json";
  writeFile(outside, json{{"id", "outside"}, {"source", src}}.dump());
  // Every entry here is named like a request but is malformed: wrong types, a relative or empty
  // source, an array, bad JSON, bad UTF-8, a folder, a link, and a body cut to exactly 4096 bytes.
  // Each is removed without a status or a tool call.
  const std::string padding(4096, ' ');
  const std::vector<std::pair<std::string, std::string>> files = {
      {"id-number.json", R"j({"id": 1, "source": ")j" + src + "\"}"},
      {"id-missing.json", R"j({"source": ")j" + src + "\"}"},
      {"source-relative.json", R"j({"id": "x", "source": "drop/s"})j"},
      {"source-empty.json", R"j({"id": "x", "source": ""})j"},
      {"source-number.json", R"j({"id": "x", "source": 5})j"},
      {"array.json", R"j([{"id": "x", "source": ")j" + src + "\"}]"},
      {"not-json.json", "{id: x}"},
      {"empty.json", ""},
      {"bad-utf8.json", "{\"id\": \"\xff\", \"source\": \"" + src + "\"}"},
      {"too-large.json", (R"j({"id": "x", "source": ")j" + src + "\"}" + padding).substr(0, 4096)},
  };
  for (const auto& [name, content] : files) writeFile(box_.requests() / name, content);
  writeFile(box_.requests() / "d.json/inner/file", "x");
  // Removing the link must remove only the link: the JSON file it points to keeps its id.
  fs::create_symlink(outside, box_.requests() / "l.json");
  pass();
  EXPECT_TRUE(listNames(box_.requests()).empty());
  EXPECT_FALSE(fs::exists(box_.statusFile()));
  EXPECT_TRUE(box_.toolCalls().empty());
  EXPECT_EQ(json::parse(readFile(outside))["id"], "outside");
}

TEST_F(Daemon, Accepts4095BytesAndRefuses4096) {
  const auto src = source("s", "1.0").string();
  const std::string body = R"j({"id": "padded", "source": ")j" + src + "\"}";
  // A body padded with spaces to 4095 bytes is still valid JSON and is accepted; the same body
  // padded to 4096 is removed with no status.
  writeFile(box_.requests() / "a.json", body + std::string(4095 - body.size(), ' '));
  pass();
  EXPECT_EQ(status()["id"], "padded");
  EXPECT_EQ(status()["ok"], true);

  // The status is removed first, so its absence after the next pass shows that the oversized
  // request wrote none.
  fs::remove(box_.statusFile());
  writeFile(box_.requests() / "a.json", body + std::string(4096 - body.size(), ' '));
  pass();
  EXPECT_FALSE(fs::exists(box_.statusFile()));
  EXPECT_TRUE(listNames(box_.requests()).empty());
}

TEST_F(Daemon, MissingBundleFailsBeforeCopying) {
  fs::create_directories(box_.drop() / "empty");
  // An empty source fails on the first driver before any tool runs, yet the failure is reported
  // and the request consumed.
  request("a.json", "no-bundles", box_.drop() / "empty");
  pass();
  const auto s = status();
  EXPECT_EQ(s["ok"], false);
  EXPECT_EQ(s["changed"], false);
  EXPECT_EQ(s["id"], "no-bundles");
  EXPECT_EQ(s["error"], R"j(bad("VeyraMic.driver is missing in the request"))j");
  EXPECT_TRUE(box_.toolCalls().empty());
  EXPECT_EQ(supportNames(), kSupportAfterPass);
  EXPECT_TRUE(listNames(box_.requests()).empty());
}

TEST_F(Daemon, PartialInstallDoesNotRestartTheAudioServer) {
  makeBundle(box_.drop() / "half/VeyraMic.driver", "2.0");
  // Only the mic bundle is given: it is copied, verified and installed before the speaker is found
  // missing. changed stays false and no restart follows.
  request("a.json", "half", box_.drop() / "half");
  pass();
  const auto s = status();
  EXPECT_EQ(s["ok"], false);
  EXPECT_EQ(s["changed"], false);
  EXPECT_EQ(s["error"], R"j(bad("VeyraSpeaker.driver is missing in the request"))j");
  EXPECT_EQ(s["installed"], (json{{"VeyraMic.driver", "2.0"}, {"VeyraSpeaker.driver", ""}}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"ditto half/VeyraMic.driver", "codesign", "chown"}));
  EXPECT_EQ(supportNames(), kSupportAfterPass);
}

TEST_F(Daemon, TwoRequestsRestartOnceAndReportTheLast) {
  // The first request installs 1.5; the second, at the same version, reports changed false. The
  // restart owed to the first still happens once, at the very end.
  request("1.json", "first", source("new", "1.5"));
  request("2.json", "second", source("same", "1.5"));
  pass();
  const auto s = status();
  EXPECT_EQ(s["id"], "second");
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["changed"], false);
  EXPECT_EQ(s["installed"], (json{{"VeyraMic.driver", "1.5"}, {"VeyraSpeaker.driver", "1.5"}}));
  const auto c = calls();
  EXPECT_EQ(std::count(c.begin(), c.end(), "launchctl"), 1);
  EXPECT_EQ(std::count(c.begin(), c.end(), "killall"), 0);
  EXPECT_EQ(box_.toolCalls().back(), "launchctl 'kickstart' '-k' 'system/com.apple.audio.coreaudiod'");
  EXPECT_EQ(supportNames(), kSupportAfterPass);
  EXPECT_EQ(readFile(box_.hal() / "VeyraMic.driver/Contents/MacOS/driver"), "driver 1.5 new\n");
}

TEST_F(Daemon, FailedKickstartFallsBackToKillall) {
  // With launchctl made to fail, the log ends with the kickstart attempt and then killall, and the
  // request still counts as a success.
  box_.failTool("launchctl", "Could not kickstart service\n");
  request("a.json", "r", source("s", "1.0"));
  pass();
  const auto log = box_.toolCalls();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].substr(0, 10), "launchctl ");
  EXPECT_EQ(log.back(), "killall 'coreaudiod'");
  EXPECT_EQ(status()["ok"], true);
}

TEST_F(Daemon, FailedVerificationIsReportedAndNothingInstalled) {
  // Only the speaker's codesign fails; the mic, checked first, is already installed and stays, and
  // there is no restart.
  box_.failTool("codesign", "invalid signature", "VeyraSpeaker.driver");
  request("a.json", "r", source("s", "1.0"));
  pass();
  const auto s = status();
  EXPECT_EQ(s["error"], R"j(bad("VeyraSpeaker.driver is not signed by Ondrel: invalid signature"))j");
  EXPECT_EQ(listNames(box_.hal()), std::vector<std::string>{"VeyraMic.driver"});  // the first stays installed
  const auto c = calls();
  EXPECT_EQ(std::count(c.begin(), c.end(), "launchctl"), 0);
}

// The code requirement names each bundle's own identifier: a bundle signed
// as the other driver (the two swapped) is refused, whichever comes first.
TEST_F(Daemon, EachBundleIsVerifiedAgainstItsOwnIdentifier) {
  // Each case gives the identifiers the two bundles are signed with, and the expected error
  // prefix.
  struct Case {
    const char* what;
    const char* micIdentifier;
    const char* speakerIdentifier;
    const char* error;  // "" when the request succeeds
  };
  const Case cases[] = {
      {"own identifiers", "com.ondrel.audio.mic", "com.ondrel.audio.speaker", ""},
      {"swapped", "com.ondrel.audio.speaker", "com.ondrel.audio.mic", "VeyraMic.driver is not signed by Ondrel: "},
      {"speaker signed as the microphone", "com.ondrel.audio.mic", "com.ondrel.audio.mic",
       "VeyraSpeaker.driver is not signed by Ondrel: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The plug-in folder is emptied for each case, so that one case's install cannot affect the
    // next.
    fs::remove_all(box_.hal());
    fs::create_directories(box_.hal());
    const auto src = box_.drop() / c.what;
    makeBundle(src / "VeyraMic.driver", "1.0", c.what, c.micIdentifier);
    makeBundle(src / "VeyraSpeaker.driver", "1.0", c.what, c.speakerIdentifier);
    request("a.json", c.what, src);
    pass();
    const auto s = status();
    EXPECT_EQ(s["id"], c.what);
    EXPECT_EQ(s["ok"], std::string(c.error).empty()) << s;
    if (std::string(c.error).empty()) continue;
    const std::string error = s["error"];
    // The error must begin with bad(" and the expected prefix, and must carry ": valid on disk"
    // from codesign's output.
    EXPECT_EQ(error.rfind(std::string("bad(\"") + c.error, 0), 0u) << error;
    EXPECT_NE(error.find(": valid on disk"), std::string::npos) << error;
    const bool micRefused = std::string(c.error).rfind("VeyraMic", 0) == 0;
    // A refused mic leaves nothing installed; a refused speaker leaves the mic installed.
    EXPECT_EQ(listNames(box_.hal()),
              micRefused ? std::vector<std::string>{} : std::vector<std::string>{"VeyraMic.driver"});
  }
}

TEST_F(Daemon, RequestIsProcessedOnceOnly) {
  request("a.json", "r", source("s", "1.0"));
  pass();
  // With the tool log and the status cleared, the second pass must start no tool and write no id,
  // since the first pass removed the request.
  box_.clearToolCalls();
  fs::remove(box_.statusFile());
  pass();
  EXPECT_TRUE(box_.toolCalls().empty());
  EXPECT_FALSE(status().contains("id"));
}

// Hostile entries: the request folder is writable by every local user.

TEST_F(Daemon, FifoCandidateDoesNotHangThePass) {
  // A FIFO named like a request must not block the pass: it is removed, and y.json after it is
  // still taken.
  ASSERT_EQ(::mkfifo((box_.requests() / "x.json").c_str(), 0666), 0);
  request("y.json", "after-fifo", source("s", "1.0"));
  pass();
  EXPECT_EQ(status()["id"], "after-fifo");
  EXPECT_TRUE(listNames(box_.requests()).empty());
}

TEST_F(Daemon, RequestFolderThatIsALinkCountsAsMissing) {
  const auto elsewhere = box_.root() / "elsewhere";
  writeFile(elsewhere / "a.json", json{{"id", "via-link"}, {"source", source("s", "1.0").string()}}.dump());
  writeFile(elsewhere / "d.json/file", "x");
  fs::remove_all(box_.requests());
  // With the request folder replaced by a link, neither entry behind the link is read or removed.
  fs::create_directory_symlink(elsewhere, box_.requests());
  pass();
  EXPECT_EQ(listNames(elsewhere), (std::vector<std::string>{"a.json", "d.json"}));
  EXPECT_TRUE(fs::exists(elsewhere / "d.json/file"));
  EXPECT_FALSE(status().contains("id"));
  EXPECT_TRUE(box_.toolCalls().empty());
}

TEST_F(Daemon, LinkAboveTheRequestFolderCountsAsMissing) {
  const auto elsewhere = box_.root() / "veyra-elsewhere";
  writeFile(elsewhere / "requests/a.json", json{{"id", "via-link"}, {"source", source("s", "1.0").string()}}.dump());
  fs::remove_all(box_.root() / "Users/Shared/Veyra");
  // A link higher up, at Users/Shared/Veyra, is treated the same way.
  fs::create_directory_symlink(elsewhere, box_.root() / "Users/Shared/Veyra");
  pass();
  EXPECT_EQ(listNames(elsewhere / "requests"), std::vector<std::string>{"a.json"});
  EXPECT_FALSE(status().contains("id"));
  EXPECT_TRUE(box_.toolCalls().empty());
}

TEST_F(Daemon, LinksInsideAFolderCandidateAreNotFollowed) {
  const auto outside = box_.root() / "victim";
  writeFile(outside / "precious.txt", "keep me");
  writeFile(outside / "sub/also.txt", "keep me too");
  writeFile(box_.requests() / "d.json/nested/x", "x");
  // Links to a file and to a folder inside a folder candidate go with the candidate; the files
  // they point to stay.
  fs::create_symlink(outside / "precious.txt", box_.requests() / "d.json/file-link");
  fs::create_directory_symlink(outside, box_.requests() / "d.json/nested/folder-link");
  pass();
  EXPECT_TRUE(listNames(box_.requests()).empty());
  EXPECT_EQ(readFile(outside / "precious.txt"), "keep me");
  EXPECT_EQ(readFile(outside / "sub/also.txt"), "keep me too");
}

// The staging folder cannot be made: the failure is the file system's own.
class NoStagingFolders : public FileManager {
 public:
  void createFolder(const fs::path& path, bool intermediates, mode_t mode, std::optional<uid_t> owner,
                    std::optional<gid_t> group) override {
    if (path.filename().string().rfind("staging-", 0) == 0)
      throw SystemError("cannot create folder: No space left on device");
    FileManager::createFolder(path, intermediates, mode, owner, group);
  }
};

TEST_F(Daemon, StagingFolderFailureIsReported) {
  NoStagingFolders fm;
  // The daemon runs in this process with root values and this file manager, so the thrown text is
  // the status error word for word. The request is still consumed.
  setValues(asRoot(&fm));
  request("a.json", "r", source("s", "1.0"));
  EXPECT_EQ(daemon(), 0);
  const auto s = status();
  EXPECT_EQ(s["ok"], false);
  EXPECT_EQ(s["changed"], false);
  EXPECT_EQ(s["error"], "cannot create folder: No space left on device");
  EXPECT_TRUE(listNames(box_.requests()).empty());
}

TEST(Uuid, CanonicalUpperCaseAndFresh) {
  // Canonical form of a version 4 UUID: the third group begins with 4 and the fourth with 8, 9, A
  // or B, all upper case. Two calls must differ.
  const std::regex canonical("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  const auto a = newUuidText();
  const auto b = newUuidText();
  EXPECT_TRUE(std::regex_match(a, canonical)) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace veyra::helper
