// A whole update (both bundles from 1.0 to 2.0) with a fault at every step in
// turn: each file-system call failing, each tool failing, and the pass killed
// (SIGKILL) at each call. After each run the invariants hold:
// - each bundle in the plug-in folder is whole, the old or the new one, never
//   missing and never a mix;
// - nothing outside the request, support and plug-in folders was touched;
// - the status file, when there is one, is JSON of one of its three shapes;
// - the next pass (the request given again if it was consumed) converges:
//   both bundles new, a successful status, no staging folder or temporary
//   file left, and the audio server restarted.
#include "daemon.hpp"
#include "sys.hpp"
#include "test_support.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>

namespace veyra::helper {
namespace {

using helper_test::listNames;
using helper_test::makeBundle;
using helper_test::readFile;
using helper_test::SandboxTest;
using helper_test::writeFile;
namespace fs = std::filesystem;
using nlohmann::json;

enum class Fault { fail, kill };

class FaultInjection : public SandboxTest {
 protected:
  void SetUp() override {
    for (const char* bundle : {"VeyraMic.driver", "VeyraSpeaker.driver"}) {
      makeBundle(box_.drop() / "old" / bundle, "1.0", "old");
      makeBundle(box_.drop() / "new" / bundle, "2.0", "new");
    }
    outside_ = snapshotOutside();
  }

  // Back to the state before the update: old bundles installed, one request.
  void reset() {
    for (const auto& folder : {box_.hal(), box_.requests(), box_.support()}) {
      fs::remove_all(folder);
    }
    fs::create_directories(box_.hal());
    fs::create_directories(box_.requests());
    for (const char* bundle : {"VeyraMic.driver", "VeyraSpeaker.driver"})
      fs::copy(box_.drop() / "old" / bundle, box_.hal() / bundle, fs::copy_options::recursive);
    submit();
    box_.clearToolCalls();
    fs::remove_all(box_.root() / "fail");
  }
  void submit() { request("update.json", "update", box_.drop() / "new"); }

  // Quick tools (a shell script each, recording into tools.log) keep the
  // hundreds of passes short; the failing-tool case uses the stand-ins.
  ProgramValues values(bool standIns = false) {
    auto v = asRoot();
    if (!standIns) {
      const auto log = (box_.root() / "tools.log").string();
      const auto tool = [&](const std::string& name, const std::string& body) {
        const auto path = box_.root() / "quick" / name;
        if (!fs::exists(path))
          writeFile(path, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log + "'\n" + body + "\n", 0755);
        return path.string();
      };
      v.tools = {tool("ditto", "exec /bin/cp -R -H -p \"$1\" \"$2\""), tool("codesign", "exit 0"),
                 tool("chown", "exec /bin/chown -R -h 0:0 \"$3\""), tool("launchctl", "exit 0"),
                 tool("killall", "exit 0")};
    }
    return v;
  }

  // One in-process pass in a child process; the hook sees every call.
  int passInChild(const sys::FaultHook& hook, bool standIns = false) {
    return helper_test::passInChild(values(standIns), hook);
  }

  // Every file-system call of a whole update, in order.
  std::vector<std::string> callsOfAnUpdate() {
    reset();
    std::vector<std::string> calls;
    setValues(values());
    sys::setFaultHook([&](std::string_view call, std::string_view subject) {
      calls.push_back(std::string(call) + " " + std::string(subject));
      return false;
    });
    daemon();
    sys::setFaultHook(nullptr);
    return calls;
  }

  // Path -> kind, size and content of everything in the root outside the
  // three folders the daemon may act on (and the stand-ins' own records).
  std::map<std::string, std::string> snapshotOutside() {
    std::map<std::string, std::string> out;
    // The support folder's parent is made with it.
    const std::set<fs::path> skipped = {
        box_.hal(),           box_.requests(),      box_.support().parent_path(), box_.root() / "tools.log",
        box_.root() / "fail", box_.root() / "quick"};
    for (auto it = fs::recursive_directory_iterator(box_.root()); it != fs::recursive_directory_iterator(); ++it) {
      if (skipped.count(it->path()) != 0) {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st{};
      ::lstat(it->path().c_str(), &st);
      // A folder's own time changes with the entries the test itself
      // replaces in the daemon's folders; its entries are compared one by one.
      std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
      if (S_ISREG(st.st_mode))
        what += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                readFile(it->path());
      out[it->path().string()] = what;
    }
    return out;
  }

  // The invariants that hold right after any run, ended or not.
  void checkInvariants(const std::string& step) {
    SCOPED_TRACE(step);
    for (const char* bundle : {"VeyraMic.driver", "VeyraSpeaker.driver"}) {
      const auto installed = box_.hal() / bundle;
      ASSERT_TRUE(fs::is_directory(installed) && !fs::is_symlink(installed)) << bundle << " is missing";
      const auto m = readFile(installed / "Contents/MacOS/driver");
      const std::string plist = readFile(installed / "Contents/Info.plist");
      const bool isOld =
          m == "driver 1.0 old\n" && plist == readFile(box_.drop() / "old" / bundle / "Contents/Info.plist");
      const bool isNew =
          m == "driver 2.0 new\n" && plist == readFile(box_.drop() / "new" / bundle / "Contents/Info.plist");
      EXPECT_TRUE(isOld || isNew) << bundle << " is neither the old nor the new bundle: " << m;
      EXPECT_EQ(listNames(installed), std::vector<std::string>{"Contents"});
      EXPECT_EQ(listNames(installed / "Contents"), (std::vector<std::string>{"Info.plist", "MacOS"}));
    }
    EXPECT_EQ(listNames(box_.hal()), (std::vector<std::string>{"VeyraMic.driver", "VeyraSpeaker.driver"}));
    const auto now = snapshotOutside();
    for (const auto& [path, what] : now)
      EXPECT_EQ(outside_.count(path) ? outside_.at(path) : "(absent)", what) << "changed outside: " << path;
    for (const auto& [path, what] : outside_) EXPECT_EQ(now.count(path), 1u) << "removed outside: " << path;
    if (fs::exists(box_.statusFile())) {
      const auto s = json::parse(readFile(box_.statusFile()), nullptr, false);
      ASSERT_TRUE(s.is_object()) << readFile(box_.statusFile());
      std::set<std::string> keys;
      for (const auto& [k, value] : s.items()) keys.insert(k);
      const std::set<std::string> base = {"at", "helper", "installed", "ready"};
      std::set<std::string> success = base, failure = base;
      success.insert({"changed", "id", "ok"});
      failure.insert({"changed", "error", "id", "ok"});
      EXPECT_TRUE(keys == base || (keys == success && s["ok"] == true) ||
                  (keys == failure && s["ok"] == false && s["changed"] == false))
          << s;
    }
  }

  // The next pass, with the request given again when it was consumed.
  void checkConvergence(const std::string& step) {
    SCOPED_TRACE(step);
    fs::remove_all(box_.root() / "fail");
    if (listNames(box_.requests()).empty()) submit();
    setValues(values());
    EXPECT_EQ(passInChild(nullptr), 0);
    checkInvariants(step + ", then a pass");
    for (const char* bundle : {"VeyraMic.driver", "VeyraSpeaker.driver"})
      EXPECT_EQ(readFile(box_.hal() / bundle / "Contents/MacOS/driver"), "driver 2.0 new\n") << bundle;
    const auto s = status();
    EXPECT_EQ(s["ok"], true) << s;
    EXPECT_EQ(listNames(box_.support()), (std::vector<std::string>{"audio-helper.json", "audio-helper.lock"}));
    EXPECT_TRUE(listNames(box_.requests()).empty());
    bool restarted = false;
    // launchctl's kickstart, or killall where launchctl could not do it.
    for (const auto& line : box_.toolCalls())
      restarted = restarted || line.find("kickstart") != std::string::npos || line.find("killall") == 0;
    EXPECT_TRUE(restarted) << "the bundles changed and the audio server was never restarted";
    if (!restarted)
      for (const auto& line : box_.toolCalls()) ADD_FAILURE() << line;
  }

  std::map<std::string, std::string> outside_;
};

// The calls are shared out among a few test cases that run side by side.
constexpr std::size_t kShards = 16;

class FaultAtEachCall : public FaultInjection, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FaultAtEachCall, FailingInTurn) {
  const auto calls = callsOfAnUpdate();
  ASSERT_GT(calls.size(), 20u);
  for (std::size_t i = GetParam(); i < calls.size(); i += kShards) {
    const std::string step = "call " + std::to_string(i) + " failing: " + calls[i];
    reset();
    const int wstatus =
        passInChild([i, n = std::size_t{0}](std::string_view, std::string_view) mutable { return n++ == i; });
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << step;
    checkInvariants(step);
    checkConvergence(step);
    if (HasFailure()) return;
  }
}

TEST_P(FaultAtEachCall, KilledInTurn) {
  const auto calls = callsOfAnUpdate();
  for (std::size_t i = GetParam(); i < calls.size(); i += kShards) {
    const std::string step = "killed at call " + std::to_string(i) + ": " + calls[i];
    reset();
    const int wstatus = passInChild([i, n = std::size_t{0}](std::string_view, std::string_view) mutable {
      if (n++ == i) ::raise(SIGKILL);
      return false;
    });
    // The count comes from a pass in this process, whose last calls may be a
    // few more than the child's: a pass that ends first simply completes.
    EXPECT_TRUE((WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) ||
                (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0))
        << step;
    checkInvariants(step);
    checkConvergence(step);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, FaultAtEachCall, ::testing::Range(std::size_t{0}, kShards));

TEST_F(FaultInjection, EachToolFailingInTurn) {
  const std::vector<std::string> failures = {"ditto@VeyraMic.driver",
                                             "ditto@VeyraSpeaker.driver",
                                             "codesign@VeyraMic.driver",
                                             "codesign@VeyraSpeaker.driver",
                                             "chown@VeyraMic.driver",
                                             "chown@VeyraSpeaker.driver",
                                             "launchctl",
                                             "killall"};
  for (const auto& failure : failures) {
    const std::string step = failure + " failing";
    reset();
    writeFile(box_.root() / "fail" / failure, "injected failure\n");
    EXPECT_EQ(passInChild(nullptr, true), 0) << step;
    checkInvariants(step);
    checkConvergence(step);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace veyra::helper
