// The application's side of a request: what it writes, what it refuses, and
// racers (root, or another user) acting between its steps.
#include "request.hpp"
#include "request_writer.hpp"
#include "run.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veyra::helper {
namespace {

using helper_test::listNames;
using helper_test::readFile;
using helper_test::ScratchFolder;
using helper_test::writeFile;
namespace fs = std::filesystem;

const std::regex kUuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
constexpr char kSource[] = "/Applications/Veyra.app/Contents/PlugIns";

mode_t modeOf(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Runs `action` in a child process as user 501 (a local user other than the
// requester); whether it succeeded.
bool asOtherUser(const std::function<bool()>& action) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(20, 20, 20) != 0 || ::setresuid(501, 501, 501) != 0) ::_exit(2);
    ::_exit(action() ? 0 : 1);
  }
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

class RequestWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(requests_);
    fs::permissions(requests_, fs::perms(0755));
    writeFile(victim_, "the requester's own secret", 0600);
  }
  void TearDown() override { request_writer_testing::setStepHook(nullptr); }

  // The refusal's reason and text, or nothing when the request was written.
  std::optional<std::pair<RequestRefused::Reason, std::string>> refusal(const fs::path& folder, const std::string& name,
                                                                        const std::string& source,
                                                                        const std::optional<std::string>& id = "r") {
    try {
      writeRequest(folder, name, source, id);
    } catch (const RequestRefused& e) {
      return std::make_pair(e.reason(), std::string(e.what()));
    }
    return std::nullopt;
  }
  void expectVictimUntouched() {
    EXPECT_EQ(readFile(victim_), "the requester's own secret");
    EXPECT_EQ(modeOf(victim_) & 07777, 0600u);
  }

  ScratchFolder dir_{"veyra-request-writer"};
  fs::path requests_ = dir_ / "Veyra/requests";
  fs::path victim_ = dir_ / "victim";
};

TEST_F(RequestWriter, WritesWhatTheDaemonTakesWithAFreshIdByDefault) {
  const std::string first = writeRequest(requests_, "update", kSource);
  EXPECT_TRUE(std::regex_match(first, kUuid)) << first;
  EXPECT_EQ(listNames(requests_), std::vector<std::string>{"update.json"});
  const auto taken = parseRequest(readFile(requests_ / "update.json"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, first);
  EXPECT_EQ(taken->source, kSource);
  // Private to the requester: no other user learns the id before the outcome.
  EXPECT_EQ(modeOf(requests_ / "update.json") & 07777, 0600u);

  const std::string second = writeRequest(requests_, "update-2", kSource);
  EXPECT_NE(first, second);
  EXPECT_EQ(writeRequest(requests_, "given", "/x", std::string("my \"id\" \xc3\xbc\n")), "my \"id\" \xc3\xbc\n");
  EXPECT_EQ(parseRequest(readFile(requests_ / "given.json"))->id, "my \"id\" \xc3\xbc\n");
  EXPECT_EQ(listNames(requests_), (std::vector<std::string>{"given.json", "update-2.json", "update.json"}));
}

// Whatever the daemon would delete without a word is refused before anything
// is written: its own rules decide, at the same 4096-byte bound.
TEST_F(RequestWriter, RefusesWhatTheDaemonWouldDiscard) {
  // {"id":"r","source":"/aaa…"} is 23 bytes besides the a's.
  const std::string fits = "/" + std::string(4095 - 23, 'a');
  const std::string tooLong = "/" + std::string(4096 - 23, 'a');
  EXPECT_EQ(refusal(requests_, "fits", fits), std::nullopt);
  EXPECT_EQ(readFile(requests_ / "fits.json").size(), 4095u);
  fs::remove(requests_ / "fits.json");

  struct Case {
    const char* what;
    std::string name;
    std::string source;
    std::string id;
    const char* says;
  };
  const Case cases[] = {
      {"4096 bytes", "big", tooLong, "r", "the request would be 4096 bytes; the daemon takes fewer than 4096"},
      {"id not UTF-8", "a", kSource, "\xff", "the id and the source must be UTF-8 text"},
      {"source not UTF-8", "a", "/x\xc3", "r", "the id and the source must be UTF-8 text"},
      {"relative source", "a", "Veyra.app", "r", "the source must be an absolute path"},
      {"empty source", "a", "", "r", "the source must be an absolute path"},
      {"hidden name", ".a", kSource, "r", "the name must be"},
      {"name with a slash", "a/b", kSource, "r", "the name must be"},
      {"empty name", "", kSource, "r", "the name must be"},
      {"name with a space", "a b", kSource, "r", "the name must be"},
      {"name too long", std::string(201, 'n'), kSource, "r", "the name must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = refusal(requests_, c.name, c.source, c.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, RequestRefused::Reason::request);
    EXPECT_EQ(r->second.rfind(c.says, 0), 0u) << r->second;
    EXPECT_TRUE(listNames(requests_).empty());
  }
}

// Whoever made the request folder (or a folder above it) first, or may
// change it, could redirect or read requests: such a folder is refused, not
// used. Root's folder with the sticky bit (as /Users/Shared) is fine.
TEST_F(RequestWriter, RefusesAFolderOthersControl) {
  const auto veyra = requests_.parent_path();
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* says;  // nullptr: accepted
  };
  const Case cases[] = {
      {"the requester's own", [] {}, nullptr},
      {"root's with the sticky bit, writable by all", [&] { fs::permissions(requests_, fs::perms(01777)); }, nullptr},
      {"owned by another user", [&] { ASSERT_EQ(::chown(requests_.c_str(), 1234, 1234), 0); },
       "belongs to another user (1234)"},
      {"writable by all without the sticky bit", [&] { fs::permissions(requests_, fs::perms(0777)); },
       "can be changed by other users (no sticky bit)"},
      {"writable by its group", [&] { fs::permissions(requests_, fs::perms(0775)); },
       "can be changed by other users (no sticky bit)"},
      {"a folder above owned by another user", [&] { ASSERT_EQ(::chown(veyra.c_str(), 1234, 1234), 0); },
       "belongs to another user (1234)"},
      {"a folder above writable by all", [&] { fs::permissions(veyra, fs::perms(0777)); },
       "can be changed by other users (no sticky bit)"},
      {"a link to a good folder",
       [&] {
         fs::rename(requests_, veyra / "real");
         fs::create_directory_symlink(veyra / "real", requests_);
       },
       "is a link or not a folder"},
      {"missing", [&] { fs::remove(requests_); }, "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(veyra);
    fs::create_directories(requests_);
    fs::permissions(veyra, fs::perms(0755));
    fs::permissions(requests_, fs::perms(0755));
    c.make();
    const auto r = refusal(requests_, "a", kSource);
    if (c.says == nullptr) {
      EXPECT_EQ(r, std::nullopt);
      EXPECT_EQ(listNames(requests_), std::vector<std::string>{"a.json"});
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, RequestRefused::Reason::folder);
    EXPECT_NE(r->second.find(c.says), std::string::npos) << r->second;
    EXPECT_TRUE(listNames(requests_).empty());
    EXPECT_TRUE(listNames(veyra / "real").empty());
  }
  EXPECT_EQ(refusal("relative/requests", "a", kSource)->first, RequestRefused::Reason::request);
}

// Something already at NAME.json (a folder, an earlier request, a link) is
// never replaced, moved into or written through; the temporary file goes.
TEST_F(RequestWriter, NeverReplacesWhatIsAtTheName) {
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directory(requests_ / "a.json"); }},
      {"an earlier request", [&] { writeFile(requests_ / "a.json", "earlier"); }},
      {"a link", [&] { fs::create_symlink(victim_, requests_ / "a.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(requests_);
    fs::create_directories(requests_);
    c.make();
    const auto before = modeOf(requests_ / "a.json");
    const auto r = refusal(requests_, "a", kSource);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, RequestRefused::Reason::folder);
    EXPECT_NE(r->second.find("something is already at"), std::string::npos) << r->second;
    EXPECT_EQ(listNames(requests_), std::vector<std::string>{"a.json"});
    EXPECT_EQ(modeOf(requests_ / "a.json"), before);
    if (fs::is_directory(requests_ / "a.json") && !fs::is_symlink(requests_ / "a.json")) {
      EXPECT_TRUE(listNames(requests_ / "a.json").empty());
    }
    expectVictimUntouched();
  }
  EXPECT_EQ(readFile(requests_ / "a.json"), "the requester's own secret");  // the link, still the link
}

// A racer acts once, at one step, on the entry that step works on: root
// (anything is possible) or another user in the sticky folder (rename and
// removal of our entries refused). Whatever it does, the requester's own
// files are never written or exposed through a link, and NAME.json is
// either the whole request or absent (or the racer's own entry, untouched).
TEST_F(RequestWriter, RacersBetweenTheSteps) {
  enum class Outcome { written, refused };
  struct Case {
    const char* what;
    const char* step;
    bool otherUser;
    // What the racer does to the entry the step acts on (a name in the
    // request folder); false when the system refused it.
    std::function<bool(const fs::path& entry)> race;
    Outcome outcome;
  };
  const auto linkToVictim = [&](const fs::path& entry) { return ::symlink(victim_.c_str(), entry.c_str()) == 0; };
  const auto swapForLink = [&](const fs::path& entry) {
    return ::rename(entry.c_str(), (entry.string() + ".moved").c_str()) == 0 &&
           ::symlink(victim_.c_str(), entry.c_str()) == 0;
  };
  const auto folderAtTarget = [&](const fs::path&) { return ::mkdir((requests_ / "a.json").c_str(), 0755) == 0; };
  const auto linkAtTarget = [&](const fs::path&) {
    return ::symlink(victim_.c_str(), (requests_ / "a.json").c_str()) == 0;
  };
  const Case cases[] = {
      {"root plants a link at the temporary name", "create", false, linkToVictim, Outcome::written},
      {"root swaps the temporary file for a link before the write", "write", false, swapForLink, Outcome::refused},
      {"root swaps the temporary file for a link before the rename", "rename", false, swapForLink, Outcome::refused},
      {"root puts a folder at the name before the rename", "rename", false, folderAtTarget, Outcome::refused},
      {"root puts a link at the name before the rename", "rename", false, linkAtTarget, Outcome::refused},
      {"another user plants a link at the temporary name", "create", true, linkToVictim, Outcome::written},
      {"another user swaps the temporary file before the write", "write", true, swapForLink, Outcome::written},
      {"another user swaps the temporary file before the rename", "rename", true, swapForLink, Outcome::written},
      {"another user puts a link at the name before the rename", "rename", true, linkAtTarget, Outcome::refused},
  };
  // Root's folder with the sticky bit, as /Users/Shared: others may add
  // entries but not rename or remove the requester's.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(requests_.parent_path(), fs::perms(0755));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(requests_);
    fs::create_directories(requests_);
    fs::permissions(requests_, fs::perms(01777));
    writeFile(victim_, "the requester's own secret", 0600);
    bool raced = false;
    request_writer_testing::setStepHook([&](std::string_view step, int, const std::string& entry) {
      if (raced || step != c.step) return;
      raced = true;
      const auto path = requests_ / entry;
      if (c.otherUser) {
        std::ignore = asOtherUser([&] { return c.race(path); });
      } else {
        EXPECT_TRUE(c.race(path)) << "the racer could not act";
      }
    });
    const auto r = refusal(requests_, "a", kSource, "r");
    request_writer_testing::setStepHook(nullptr);
    ASSERT_TRUE(raced);
    expectVictimUntouched();
    const auto target = requests_ / "a.json";
    if (c.outcome == Outcome::written) {
      EXPECT_EQ(r, std::nullopt) << r->second;
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_EQ(readFile(target), R"j({"id":"r","source":"/Applications/Veyra.app/Contents/PlugIns"})j");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->first, RequestRefused::Reason::folder) << r->second;
      // NAME.json is absent or the racer's own entry, never our request
      // through a link.
      if (fs::is_symlink(target)) {
        EXPECT_EQ(readFile(target), "the requester's own secret");
      }
    }
  }
}

// The command over the library.
TEST(DropRequest, CommandLine) {
  ScratchFolder dir;
  const auto requests = dir / "requests";
  fs::create_directories(requests);
  const std::string tool = VEYRA_DROP_REQUEST_BINARY;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // the start of standard output
    const char* err;  // the start of its one line on standard error
  };
  const std::string r = requests.string();
  const std::vector<Case> cases = {
      {{"--help"}, 0, "usage: drop-request REQUESTS NAME SOURCE [ID]\n", ""},
      {{"-h"}, 0, "usage: drop-request REQUESTS NAME SOURCE [ID]\n", ""},
      {{}, 2, "", "drop-request: wants the request folder, a name, a source folder and maybe an id, 0 arguments"},
      {{r, "a"}, 2, "", "drop-request: wants the request folder"},
      {{r, "a", "/s", "id", "more"}, 2, "", "drop-request: wants the request folder"},
      {{r, ".a", "/s"}, 2, "", "drop-request: the name must be"},
      {{r, "a", "relative"}, 2, "", "drop-request: the source must be an absolute path"},
      {{r, "a", "/s", "\xff"}, 2, "", "drop-request: the id and the source must be UTF-8 text"},
      {{(dir / "missing").string(), "a", "/s"}, 1, "", "drop-request: cannot open"},
      {{r, "given", "/s", "update-7"}, 0, "update-7\n", ""},
      {{r, "given", "/s", "update-8"}, 1, "", "drop-request: something is already at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto outFile = dir / "out";
    std::string script = "exec \"$0\" \"$@\" 2>'" + outFile.string() + "'";
    std::vector<std::string> args = {"-c", script, tool};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = run("/bin/bash", args);
    const std::string err = readFile(outFile);
    EXPECT_EQ(result.status, c.status) << result.output << err;
    EXPECT_EQ(result.output.rfind(c.out, 0), 0u) << result.output;
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.status == 0 ? 0 : 1) << err;
  }
  // Without an id: a fresh UUID, printed alone on its line.
  const RunResult fresh = run(tool, {r, "fresh", "/s"});
  ASSERT_EQ(fresh.status, 0) << fresh.output;
  ASSERT_FALSE(fresh.output.empty());
  EXPECT_TRUE(std::regex_match(fresh.output.substr(0, fresh.output.size() - 1), kUuid)) << fresh.output;
  EXPECT_EQ(parseRequest(readFile(requests / "fresh.json"))->id + "\n", fresh.output);
}

}  // namespace
}  // namespace veyra::helper
