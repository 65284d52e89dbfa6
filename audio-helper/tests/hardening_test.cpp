// The daemon under attack and failure: deep trees, linked and foreign-owned
// bundles, a double failure, a pass ended halfway, hung tools, two passes at
// once. Each case runs the real sandbox executable or the library in-process
// against a sandbox root with the stand-in tools.
#include "daemon.hpp"
#include "fd.hpp"
#include "file_manager.hpp"
#include "helper_error.hpp"
#include "install.hpp"
#include "request_folder.hpp"
#include "sys.hpp"
#include "test_support.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace veyra::helper {
namespace {

using helper_test::listNames;
using helper_test::makeBundle;
using helper_test::marker;
using helper_test::passInChild;
using helper_test::readFile;
using helper_test::Sandbox;
using helper_test::SandboxTest;
using helper_test::writeFile;
namespace fs = std::filesystem;
using nlohmann::json;

class Hardening : public SandboxTest {};

// A chain of `depth` nested folders "d" below `top`, made through
// descriptors (its paths are far beyond PATH_MAX).
void makeDeepTree(const fs::path& top, int depth) {
  fs::create_directories(top);
  UniqueFd current(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(current);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(current.get(), "d", 0755), 0) << "level " << i;
    if (i % 100 == 0) {
      UniqueFd file(::openat(current.get(), "f", O_WRONLY | O_CREAT, 0644));
    }
    UniqueFd next(::openat(current.get(), "d", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(next);
    current = std::move(next);
  }
}

// Removes a tree of any depth (std::filesystem holds a descriptor per level).
void removeDeepTree(const fs::path& path) {
  const UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY));
  if (parent) removeEntry(parent.get(), path.filename().string());
}

// The sandbox executable's daemon pass under a 256-descriptor limit (launchd's
// default), ended after four minutes at most.
RunResult limitedPass(const Sandbox& box) {
  return run("/bin/bash", {"-c", "ulimit -n 256 && exec \"$0\" daemon", (box.root() / "veyra-audio-helper").string()},
             std::chrono::minutes(4));
}

class DeepTree : public Hardening, public ::testing::WithParamInterface<int> {};

TEST_P(DeepTree, InTheRequestFolderIsRemoved) {
  makeDeepTree(box_.requests() / "deep.json", GetParam());
  request("z.json", "after", source("s", "1.0"));
  const auto r = limitedPass(box_);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(listNames(box_.requests()).empty());
  EXPECT_EQ(status()["id"], "after");
  EXPECT_EQ(status()["ok"], true);
  removeDeepTree(box_.requests() / "deep.json");
}

TEST_P(DeepTree, InsideASourceBundleLeavesNoStagingFolder) {
  const auto src = source("s", "1.0");
  makeDeepTree(src / "VeyraMic.driver/Contents/Resources/deep", GetParam());
  box_.failTool("codesign", "not signed");
  request("a.json", "deep", src);
  const auto r = limitedPass(box_);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(status()["ok"], false);
  EXPECT_TRUE(stagingFolders().empty());
  EXPECT_TRUE(listNames(box_.requests()).empty());
  removeDeepTree(src);
}

// 300 levels are more than the 256 descriptors a pass may hold; 2,500 levels
// of "d/" make paths longer than PATH_MAX (4096 bytes) as well, so a removal
// that went by paths or held a descriptor per level fails at either depth.
INSTANTIATE_TEST_SUITE_P(Depths, DeepTree, ::testing::Values(300, 2500), ::testing::PrintToStringParamName());

TEST_F(Hardening, RemovalNeverLeavesTheFolderItStartedIn) {
  // A folder moved out of the tree while the removal is inside it: the way
  // back up no longer leads to where the removal came from, so it stops
  // instead of removing anything beside the moved folder.
  const auto top = box_.root() / "top";
  const auto victim = box_.root() / "victim";
  writeFile(victim / "keep", "x");
  fs::create_directories(top / "a/b");
  // Move "a" out as soon as the removal opens "b" (its second level).
  const fs::path a = top / "a";
  const fs::path moved = victim / "a";
  sys::setFaultHook([&, done = false](std::string_view call, std::string_view subject) mutable {
    if (!done && call == "openat" && subject == "b") {
      done = true;
      fs::rename(a, moved);
    }
    return false;
  });
  removeDeepTree(top);
  sys::setFaultHook(nullptr);
  EXPECT_EQ(readFile(victim / "keep"), "x");
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(top)) << "went up into the folder 'a' was moved to";
}

TEST_F(Hardening, LinkedSourceBundleIsInstalledAsARealFolder) {
  const auto real = box_.root() / "elsewhere";
  makeBundle(real / "VeyraMic.driver", "1.0", "linked");
  makeBundle(box_.drop() / "s/VeyraSpeaker.driver", "1.0", "s");
  fs::create_directory_symlink(real / "VeyraMic.driver", box_.drop() / "s/VeyraMic.driver");
  request("a.json", "linked", box_.drop() / "s");
  EXPECT_EQ(box_.helper({"daemon"}).status, 0);
  EXPECT_EQ(status()["ok"], true) << status();
  EXPECT_FALSE(fs::is_symlink(box_.hal() / "VeyraMic.driver"));
  EXPECT_TRUE(fs::is_directory(box_.hal() / "VeyraMic.driver"));
  EXPECT_EQ(marker(box_.hal() / "VeyraMic.driver"), "driver 1.0 linked\n");
}

TEST_F(Hardening, StagedCopyMustBeARealFolderOwnedByRoot) {
  struct Case {
    const char* what;
    const char* tool;  // which stand-in is replaced
    const char* body;
    const char* error;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"copy made as a link", "ditto", "ln -s \"$1\" \"$2\"",
       R"j(bad("copy VeyraMic.driver: the copy is not a bundle folder"))j", false},
      {"copy made as a file", "ditto", "echo x > \"$2\"",
       R"j(bad("copy VeyraMic.driver: the copy is not a bundle folder"))j", false},
      {"owner change that changed nothing", "chown", "/bin/chown -R 1234:1234 \"$3\"",
       R"j(bad("VeyraMic.driver is not owned by root:wheel after the change of owner"))j", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    makeBundle(box.drop() / "VeyraMic.driver", "1.0");
    const auto tool = box.root() / "custom-tool";
    writeFile(tool, std::string("#!/bin/bash\necho \"$@\" >> \"$(dirname \"$0\")/custom.log\"\n") + c.body + "\n",
              0755);
    auto v = box.values();
    (std::string(c.tool) == "ditto" ? v.tools.ditto : v.tools.chown) = tool.string();
    setValues(v);
    EXPECT_EQ(box.micInstallError(box.support() / "staging-x"), c.error);
    EXPECT_TRUE(listNames(box.hal()).empty());
    EXPECT_EQ(box.calledTool("codesign"), c.verified);
  }
}

// The two-move form on a file system without the exchange, where setting the
// old bundle aside succeeds and both later moves fail.
class DoubleFailure : public FileManager {
 public:
  bool broken = true;
  bool exchange(const fs::path&, const fs::path&) override { return false; }
  void move(const fs::path& from, const fs::path& to) override {
    if (broken && from.extension() != ".old" && to.extension() != ".old")
      throw SystemError("cannot move \"" + from.string() + "\": disk on fire");
    if (broken && from.extension() == ".old") throw SystemError("cannot move back: disk on fire");
    FileManager::move(from, to);
  }
};

TEST_F(Hardening, DoubleFailureKeepsTheOldBundleAndTheNextPassRestoresIt) {
  makeBundle(box_.hal() / "VeyraMic.driver", "1.0", "old");
  makeBundle(box_.hal() / "VeyraSpeaker.driver", "1.0", "old");
  request("a.json", "doomed", source("new", "2.0"));
  DoubleFailure fm;
  setValues(asRoot(&fm));
  EXPECT_EQ(daemon(), 0);
  const auto s = status();
  EXPECT_EQ(s["ok"], false);
  const std::string error = s["error"];
  EXPECT_NE(error.find("disk on fire; the previous VeyraMic.driver is kept at"), std::string::npos) << error;
  EXPECT_NE(error.find("is put back by the next pass"), std::string::npos) << error;
  const auto kept = stagingFolders();
  ASSERT_EQ(kept.size(), 1u) << "the only copy of the old bundle was deleted";
  EXPECT_EQ(marker(box_.support() / kept[0] / "VeyraMic.driver.old"), "driver 1.0 old\n");

  // The next pass, on a healthy disk, puts it back and clears up.
  fm.broken = false;
  EXPECT_EQ(daemon(), 0);
  EXPECT_EQ(marker(box_.hal() / "VeyraMic.driver"), "driver 1.0 old\n");
  EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(Hardening, PassStartsByRecoveringWhatAnEndedPassLeft) {
  // Ended between the two moves: the old bundle set aside, its place empty;
  // plus a staging folder of a finished request and a temporary status file.
  makeBundle(box_.support() / "staging-A/VeyraSpeaker.driver.old", "1.0", "old");
  makeBundle(box_.support() / "staging-A/VeyraSpeaker.driver", "2.0", "new");
  makeBundle(box_.hal() / "VeyraMic.driver", "1.0", "installed");
  makeBundle(box_.support() / "staging-B/VeyraMic.driver.old", "0.9", "older");
  writeFile(box_.support() / ".audio-helper.json.Ab12Cd", "{\"half");
  EXPECT_EQ(box_.helper({"daemon"}).status, 0);
  EXPECT_EQ(marker(box_.hal() / "VeyraSpeaker.driver"), "driver 1.0 old\n");
  EXPECT_EQ(marker(box_.hal() / "VeyraMic.driver"), "driver 1.0 installed\n");
  EXPECT_EQ(listNames(box_.support()), (std::vector<std::string>{"audio-helper.json", "audio-helper.lock"}));
}

// Runs one in-process pass in a child process that is killed (SIGKILL) at the
// first call for which `killAt` answers true.
void passKilledAt(const ProgramValues& v, const sys::FaultHook& killAt) {
  const int wstatus = passInChild(v, [&](std::string_view call, std::string_view subject) {
    if (killAt(call, subject)) ::raise(SIGKILL);
    return false;
  });
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << "the pass was not killed";
}

TEST_F(Hardening, RestartOwedByAPassKilledBeforeItIsRemembered) {
  makeBundle(box_.hal() / "VeyraMic.driver", "1.0", "old");
  makeBundle(box_.hal() / "VeyraSpeaker.driver", "1.0", "old");
  request("a.json", "r", source("new", "2.0"));
  // Killed as it starts writing the status: both bundles are in place.
  passKilledAt(asRoot(), [](std::string_view call, std::string_view subject) {
    return call == "mkstemp" && subject.find(".audio-helper.json.") != std::string_view::npos;
  });
  EXPECT_EQ(marker(box_.hal() / "VeyraMic.driver"), "driver 2.0 new\n");
  EXPECT_FALSE(box_.calledTool("launchctl"));

  EXPECT_EQ(box_.helper({"daemon"}).status, 0);
  EXPECT_EQ(status()["changed"], false);  // the request, again: now current
  EXPECT_TRUE(box_.calledTool("launchctl")) << "the owed restart was forgotten";
  box_.clearToolCalls();
  EXPECT_EQ(box_.helper({"daemon"}).status, 0);
  EXPECT_FALSE(box_.calledTool("launchctl")) << "restarted again after the owed restart was made";
}

// The outcome of a request reaches the status file before the request file
// goes: a pass ended between the two leaves the outcome for that id, and one
// ended before the status is written leaves the request for the next pass.
// Either way the main application waiting for the id is never left without
// an answer.
TEST_F(Hardening, StatusIsWrittenBeforeTheRequestFileIsRemoved) {
  request("a.json", "r", source("s", "1.0"));
  passKilledAt(asRoot(), [](std::string_view call, std::string_view subject) {
    return call == "unlinkat" && subject == "a.json";
  });
  EXPECT_EQ(status()["id"], "r");
  EXPECT_EQ(status()["ok"], true);

  fs::remove(box_.statusFile());
  passKilledAt(asRoot(), [](std::string_view call, std::string_view subject) {
    return call == "mkstemp" && subject.find(".audio-helper.json.") != std::string_view::npos;
  });
  EXPECT_FALSE(fs::exists(box_.statusFile()));
  EXPECT_EQ(listNames(box_.requests()), std::vector<std::string>{"a.json"}) << "the request went without an outcome";
  EXPECT_EQ(box_.helper({"daemon"}).status, 0);
  EXPECT_EQ(status()["id"], "r");
  EXPECT_TRUE(listNames(box_.requests()).empty());
}

// The requester's bundles sit in the staging folder between the copy and the
// move into the plug-in folder, verified or not. A requester (any local user)
// who could enter that folder would swap the verified copy for code of its
// own right after the check, and the daemon would re-own and install it. The
// stand-in codesign here plays that requester (uid 501) once the check has
// passed.
TEST_F(Hardening, StagingFolderIsPrivateWhileTheRequestersFilesSitInIt) {
  // The requester can reach the support folder, as on a Mac.
  fs::permissions(box_.root(), fs::perms(0755));
  makeBundle(box_.root() / "evil/VeyraMic.driver", "9.0", "evil");
  const auto attack = box_.root() / "attacking-codesign";
  const auto log = box_.root() / "attack.log";
  writeFile(attack,
            "#!/bin/bash\n"
            "staged=\"${*: -1}\"\n"
            "[[ $(basename \"$staged\") == VeyraMic.driver ]] || exit 0\n"
            "if setpriv --reuid=501 --regid=501 --clear-groups -- /bin/sh -c "
            "'mv \"$1\" \"$1.checked\" && cp -R \"$2\" \"$1\"' sh \"$staged\" '" +
                (box_.root() / "evil/VeyraMic.driver").string() + "' 2>>'" + log.string() + "'; then echo swapped >>'" +
                log.string() +
                "'; fi\n"
                "exit 0\n",
            0755);
  request("a.json", "r", source("s", "1.0"));
  auto v = asRoot();
  v.tools.codesign = attack.string();
  setValues(v);
  EXPECT_EQ(daemon(), 0);
  EXPECT_EQ(status()["ok"], true) << status();
  EXPECT_EQ(marker(box_.hal() / "VeyraMic.driver"), "driver 1.0 s\n")
      << "the requester replaced the verified copy: " << readFile(log);
  EXPECT_EQ(readFile(log).find("swapped"), std::string::npos) << readFile(log);
  EXPECT_NE(readFile(log).find("Permission denied"), std::string::npos) << "the requester never tried";
}

TEST_F(Hardening, HungCopyFailsThatStepAndEndsTheTool) {
  makeBundle(box_.drop() / "VeyraMic.driver", "1.0");
  const auto hang = box_.root() / "hanging-ditto";
  writeFile(hang, "#!/bin/bash\nsleep 300 & sleep 300\n", 0755);
  auto v = box_.values();
  v.tools.ditto = hang.string();
  v.limits.copy = std::chrono::milliseconds(300);
  setValues(v);
  EXPECT_EQ(
      box_.micInstallError(box_.support() / "staging-x"),
      "bad(\"copy VeyraMic.driver: " + hang.string() + " did not finish within 300 milliseconds and was ended\")");
  EXPECT_TRUE(listNames(box_.hal()).empty());
}

TEST_F(Hardening, SecondPassWaitsForTheFirstOrSaysItDidNothing) {
  request("a.json", "r", source("s", "1.0"));
  fs::create_directories(box_.support());
  UniqueFd held(::open((box_.support() / "audio-helper.lock").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  auto v = asRoot();
  v.lockWait = std::chrono::milliseconds(300);
  setValues(v);
  std::int32_t result = -1;
  EXPECT_EQ(helper_test::captureStdout([&] { result = daemon(); }),
            "{\"error\":\"another pass still holds the lock; this one did nothing\",\"ok\":false}\n");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(listNames(box_.requests()), std::vector<std::string>{"a.json"});
  EXPECT_TRUE(box_.toolCalls().empty());

  v.lockWait = std::chrono::seconds(60);
  setValues(v);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::flock(held.get(), LOCK_UN);
  });
  EXPECT_EQ(helper_test::captureStdout([&] { result = daemon(); }),
            "{\"lock\":\"waited for another pass\",\"ok\":true}\n");
  release.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(listNames(box_.requests()).empty());
  EXPECT_EQ(status()["id"], "r");
}

}  // namespace
}  // namespace veyra::helper
