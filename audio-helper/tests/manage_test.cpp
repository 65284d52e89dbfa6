// The command line: dispatch, the management commands against a scripted
// service manager, the stand-in backend through the executable, and the
// launch-daemon description.
#include "helper_error.hpp"
#include "helper_main.hpp"
#include "manage.hpp"
#include "test_support.hpp"
#include "values.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

namespace veyra::helper {
namespace {

using helper_test::captureStdout;
using helper_test::readFile;
using helper_test::Sandbox;
using helper_test::writeFile;

// Reaches every state and every failure; records each call in order.
struct Script {
  // Starts as ServiceStatus{0}, which smStatus names notRegistered. std::nullopt stands for a
  // status call that yields no state value, which smStatus names unsupported.
  std::optional<ServiceStatus> state = ServiceStatus{0};
  // When set, registerService rethrows this only after moving state to afterRegister. A refused
  // registration can therefore leave any state, such as requiresApproval or notFound, for the
  // command to report.
  std::exception_ptr registerFails;
  std::optional<ServiceStatus> afterRegister = ServiceStatus{1};
  // Rethrown before state changes, so a refused unregister leaves the earlier state in place.
  std::exception_ptr unregisterFails;
  std::optional<ServiceStatus> afterUnregister = ServiceStatus{0};
  // Ordered log of every call made through ScriptedServices and the ScriptedService objects it
  // creates. Tests compare it whole, so an extra, missing or reordered call fails.
  std::vector<std::string> calls;
};

// Each instance writes through a reference to the same Script, so the Script must outlive every
// service handed out.
class ScriptedService : public DaemonService {
 public:
  explicit ScriptedService(Script& s) : s_(s) {}
  std::optional<ServiceStatus> status() override {
    s_.calls.push_back("status");
    return s_.state;
  }
  void registerService() override {
    s_.calls.push_back("register");
    // State moves before the optional throw, so the following status call sees afterRegister
    // whether or not registration was refused.
    s_.state = s_.afterRegister;
    if (s_.registerFails) std::rethrow_exception(s_.registerFails);
  }
  void unregisterService() override {
    s_.calls.push_back("unregister");
    if (s_.unregisterFails) std::rethrow_exception(s_.unregisterFails);
    s_.state = s_.afterUnregister;
  }

 private:
  Script& s_;
};

class ScriptedServices : public ServiceManagement {
 public:
  explicit ScriptedServices(Script& s) : s_(s) {}
  // Recorded as "service NAME", which is why every expected call list begins with the plist name.
  std::unique_ptr<DaemonService> daemonServiceWithPlistName(const std::string& name) override {
    s_.calls.push_back("service " + name);
    return std::make_unique<ScriptedService>(s_);
  }
  void openSystemSettingsLoginItems() override { s_.calls.push_back("open settings"); }

 private:
  Script& s_;
};

// Wraps the text in a std::runtime_error, which errorText renders as the bare description; that is
// the "error" value in the expected lines.
std::exception_ptr refused(const std::string& description) {
  return std::make_exception_ptr(std::runtime_error(description));
}

class Management : public ::testing::Test {
 protected:
  // Installs values built from a Placement with a team and the program name as the only argument.
  // Tests read these back with values() and change just the fields they need.
  void SetUp() override {
    Placement p;
    p.team = "ABCDE12345";
    setValues(makeValues(p, {"veyra-audio-helper"}));
  }
};

// Codes 0 to 3 have names. Any other integer, including -1 and 7, reads as "unknown", and no value
// reads as "unsupported".
TEST(SmStatus, NamesEveryState) {
  const std::pair<std::optional<ServiceStatus>, const char*> cases[] = {
      {ServiceStatus{0}, "notRegistered"}, {ServiceStatus{1}, "enabled"}, {ServiceStatus{2}, "requiresApproval"},
      {ServiceStatus{3}, "notFound"},      {ServiceStatus{4}, "unknown"}, {ServiceStatus{-1}, "unknown"},
      {ServiceStatus{7}, "unknown"},       {std::nullopt, "unsupported"},
  };
  for (const auto& [state, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(smStatus(state), text);
  }
}

// The expected call lists show the pattern. manage reads the status, calls register only when the
// status is not enabled, and reads the status again. It opens settings only when that read gives
// requiresApproval, then reads once more for the printed line. Every case exits 0, refusals
// included, with the error printed beside the resulting status.
TEST_F(Management, EachCommandMakesItsExactCallsAndPrintsOneLine) {
  const std::string plist = "service com.ondrel.veyra.audiohelper.plist";
  struct Case {
    const char* name;
    ManagementAction command;
    std::function<void(Script&)> setUp;
    std::vector<std::string> calls;
    std::string line;
  };
  const Case cases[] = {
      {"register",
       registerDaemon,
       [](Script&) {},
       {plist, "status", "register", "status", "status"},
       R"j({"status":"enabled"})j"},
      {"register when enabled",
       registerDaemon,
       [](Script& s) { s.state = ServiceStatus{1}; },
       {plist, "status", "status"},
       R"j({"status":"enabled"})j"},
      {"register from approval pending",
       registerDaemon,
       [](Script& s) { s.state = ServiceStatus{2}; },
       {plist, "status", "register", "status", "status"},
       R"j({"status":"enabled"})j"},
      {"register from no state value",
       registerDaemon,
       [](Script& s) { s.state = std::nullopt; },
       {plist, "status", "register", "status", "status"},
       R"j({"status":"enabled"})j"},
      {"register needs approval",
       registerDaemon,
       [](Script& s) { s.afterRegister = ServiceStatus{2}; },
       {plist, "status", "register", "status", "open settings", "status"},
       R"j({"status":"requiresApproval"})j"},
      {"register refused",
       registerDaemon,
       [](Script& s) {
         // Registration throws and leaves the state at notRegistered. The line carries both the
         // error text and that status, and settings stay closed because approval is not pending.
         s.registerFails = refused("Operation not permitted");
         s.afterRegister = ServiceStatus{0};
       },
       {plist, "status", "register", "status", "status"},
       R"j({"error":"Operation not permitted","status":"notRegistered"})j"},
      {"register refused pending approval",
       registerDaemon,
       [](Script& s) {
         s.registerFails = refused("Operation not permitted");
         s.afterRegister = ServiceStatus{2};
       },
       {plist, "status", "register", "status", "open settings", "status"},
       R"j({"error":"Operation not permitted","status":"requiresApproval"})j"},
      {"register refused, plist not found",
       registerDaemon,
       [](Script& s) {
         // The state becomes ServiceStatus{3}, notFound, which does not open settings. The slashes
         // in the message come out as \/ through emit's escaping.
         s.registerFails = refused("Invalid argument: /Contents/Library/LaunchDaemons");
         s.afterRegister = ServiceStatus{3};
       },
       {plist, "status", "register", "status", "status"},
       R"j({"error":"Invalid argument: \/Contents\/Library\/LaunchDaemons","status":"notFound"})j"},
      {"unregister",
       unregisterDaemon,
       [](Script& s) { s.state = ServiceStatus{1}; },
       {plist, "unregister", "status"},
       R"j({"status":"notRegistered"})j"},
      {"unregister refused",
       unregisterDaemon,
       [](Script& s) {
         // unregisterFails is thrown before the state update, so the printed status stays
         // requiresApproval rather than afterUnregister's notRegistered.
         s.state = ServiceStatus{2};
         s.unregisterFails = refused("Operation not permitted");
       },
       {plist, "unregister", "status"},
       R"j({"error":"Operation not permitted","status":"requiresApproval"})j"},
      {"unregister refused with a helper error",
       unregisterDaemon,
       [](Script& s) { s.unregisterFails = std::make_exception_ptr(HelperError::bad("no \"job\"")); },
       {plist, "unregister", "status"},
       R"j({"error":"bad(\"no \\\"job\\\"\")","status":"notRegistered"})j"},
      {"open-settings",
       openSettings,
       [](Script&) {},
       {plist, "open settings", "status"},
       R"j({"status":"notRegistered"})j"},
      {"status",
       reportOnly,
       [](Script& s) { s.state = ServiceStatus{7}; },
       {plist, "status"},
       R"j({"status":"unknown"})j"},
      {"status, not a state",
       reportOnly,
       [](Script& s) { s.state = std::nullopt; },
       {plist, "status"},
       R"j({"status":"unsupported"})j"},
  };
  // A fresh Script per case keeps calls and state from one case out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    c.setUp(script);
    ScriptedServices services(script);
    int result = -1;
    // result starts at -1 so that a manage call which never returns a value cannot pass as 0.
    EXPECT_EQ(captureStdout([&] { result = manage(c.command, services); }), c.line + "\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(script.calls, c.calls);
  }
}

// Only args[1] selects the command, matched exactly. Case, surrounding spaces and prefixes all
// fail with exit 2 and the usage under "error". No argument means status. Later arguments are
// ignored: "status register" never registers. -h and --help print the same text under "usage" with
// exit 0.
TEST_F(Management, DispatchesOnTheWholeFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string line;
    bool registered;
  };
  const std::string usage =
      R"j({"error":"usage: veyra-audio-helper register|unregister|status|open-settings|daemon"})j";
  const std::string help = R"j({"usage":"veyra-audio-helper register|unregister|status|open-settings|daemon"})j";
  const Case cases[] = {
      {{"veyra-audio-helper"}, 0, R"j({"status":"notRegistered"})j", false},
      {{"veyra-audio-helper", "status", "register"}, 0, R"j({"status":"notRegistered"})j", false},
      {{"veyra-audio-helper", "register", "x"}, 0, R"j({"status":"enabled"})j", true},
      {{"veyra-audio-helper", "Status"}, 2, usage, false},
      {{"veyra-audio-helper", " status"}, 2, usage, false},
      {{"veyra-audio-helper", "status "}, 2, usage, false},
      {{"veyra-audio-helper", "reg"}, 2, usage, false},
      {{"veyra-audio-helper", ""}, 2, usage, false},
      {{"veyra-audio-helper", "DAEMON"}, 2, usage, false},
      {{"veyra-audio-helper", "--help"}, 0, help, false},
      {{"veyra-audio-helper", "-h", "register"}, 0, help, false},
      {{"veyra-audio-helper", "--register"}, 2, usage, false},
  };
  for (const auto& c : cases) {
    // The quotes make leading or trailing spaces visible in a failure message.
    SCOPED_TRACE(c.args.size() > 1 ? "'" + c.args[1] + "'" : "no argument");
    auto v = values();
    v.args = c.args;
    setValues(v);
    Script script;
    int exit = -1;
    // helperMain receives a factory, so each case's ScriptedServices records into that case's
    // Script.
    EXPECT_EQ(captureStdout([&] { exit = helperMain([&] { return std::make_unique<ScriptedServices>(script); }); }),
              c.line + "\n");
    EXPECT_EQ(exit, c.exit);
    // Counting "register" calls shows that only the register command reaches registerService,
    // whatever follows it.
    EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "register"), c.registered ? 1 : 0);
  }
}

TEST_F(Management, DaemonCommandReturnsTheDaemonsResult) {
  auto v = values();
  v.args = {"veyra-audio-helper", "daemon"};
  // A real user id of 501 is not root, so the daemon command fails its root check. It prints ok
  // false and returns 1, which helperMain passes through as the exit code.
  v.realUserId = [] { return uid_t{501}; };
  setValues(v);
  int exit = -1;
  EXPECT_EQ(captureStdout([&] { exit = helperMain([] { return std::unique_ptr<ServiceManagement>(); }); }),
            "{\"error\":\"daemon must run as root\",\"ok\":false}\n");
  EXPECT_EQ(exit, 1);
}

// Runs the built executable in a sandbox, where registration persists between runs. A second
// unregister is reported as an error yet exits 0. An unreadable registration file makes status
// read "unsupported".
TEST(StandInRegistration, LastsBetweenRunsOfTheExecutable) {
  Sandbox box;
  struct Step {
    std::vector<std::string> args;
    int exit;
    std::string line;
  };
  const Step steps[] = {
      {{}, 0, R"j({"status":"notRegistered"})j"},
      {{"register"}, 0, R"j({"status":"enabled"})j"},
      {{"status"}, 0, R"j({"status":"enabled"})j"},
      {{"register"}, 0, R"j({"status":"enabled"})j"},
      {{"open-settings"}, 0, R"j({"status":"enabled"})j"},
      {{"unregister"}, 0, R"j({"status":"notRegistered"})j"},
      {{"unregister"},
       0,
       R"j({"error":"cannot unregister com.ondrel.veyra.audiohelper.plist: the launch daemon is not registered","status":"notRegistered"})j"},
      {{"bogus"}, 2, R"j({"error":"usage: veyra-audio-helper register|unregister|status|open-settings|daemon"})j"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.empty() ? "(none)" : step.args[0]);
    const auto r = box.helper(step.args);
    EXPECT_EQ(r.status, step.exit);
    EXPECT_EQ(r.output, step.line + "\n");
  }
  // Overwriting the stored registration shows that content it cannot parse yields no state value
  // rather than a failure.
  writeFile(box.support() / "audio-helper-registration", "garbage");
  EXPECT_EQ(box.helper({"status"}).output, "{\"status\":\"unsupported\"}\n");
}

TEST(LaunchDaemonDescription, StartsTheHelperAsRootWithDaemonWhenRequestsChange) {
  const std::filesystem::path path = VEYRA_HELPER_LAUNCHD_PLIST;
  EXPECT_EQ(path.filename(), "com.ondrel.veyra.audiohelper.plist");
  const std::string bytes = readFile(path);
  plist_t root = nullptr;
  // The parse result is checked through root alone. The assertion stops the test before any
  // lookups if parsing failed.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  ASSERT_NE(root, nullptr);
  // Frees the parsed tree on every exit from the test, including the ASSERT returns below.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  // Returns a placeholder for an absent or non-string node, so a wrong key fails the comparison
  // instead of dereferencing null. The copy from plist_get_string_val is released with std::free.
  const auto text = [](plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::string("(not a text)");
    char* s = nullptr;
    plist_get_string_val(node, &s);
    std::string out(s);
    std::free(s);
    return out;
  };
  EXPECT_EQ(text(plist_dict_get_item(root, "Label")), "com.ondrel.veyra.audiohelper");
  EXPECT_EQ(text(plist_dict_get_item(root, "UserName")), "root");
  EXPECT_EQ(text(plist_dict_get_item(root, "BundleProgram")), "Contents/MacOS/veyra-audio-helper");
  plist_t args = plist_dict_get_item(root, "ProgramArguments");
  // Exactly two program arguments, the second being the command the helper dispatches on.
  ASSERT_EQ(plist_array_get_size(args), 2u);
  EXPECT_EQ(text(plist_array_get_item(args, 1)), "daemon");
  plist_t watch = plist_dict_get_item(root, "WatchPaths");
  ASSERT_EQ(plist_array_get_size(watch), 1u);
  // The single watched path is the default request folder, so a change there starts the job.
  EXPECT_EQ(text(plist_array_get_item(watch, 0)), VEYRA_HELPER_DEFAULT_REQUESTS);
  // Requests dropped while the job was not loaded are taken at load.
  plist_t atLoad = plist_dict_get_item(root, "RunAtLoad");
  ASSERT_NE(atLoad, nullptr);
  ASSERT_EQ(plist_get_node_type(atLoad), PLIST_BOOLEAN);
  std::uint8_t yes = 0;
  plist_get_bool_val(atLoad, &yes);
  EXPECT_TRUE(yes);
  // A queue directory would restart the job for as long as any entry the
  // daemon ignores (a request still being written) stays in the folder.
  EXPECT_EQ(plist_dict_get_item(root, "QueueDirectories"), nullptr);
}

}  // namespace
}  // namespace veyra::helper
