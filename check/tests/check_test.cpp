// veyra-check as CI runs it: against both built bundles every row passes;
// against a bundle with a fault planted, the row for that fault fails and
// names it, and the exit status says so.
#include <gtest/gtest.h>

#include <veyra/test/child.hpp>
#include <veyra/test/scratch_folder.hpp>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "umbra_bundles.hpp"

namespace veyra::check_test {
namespace {

struct Run {
  int status = -1;
  std::string output;
  std::string errors;
};

// Short runs with timing reported but not judged: this machine is shared.
Run runCheck(const std::string& plugIns, const std::vector<std::string>& arguments,
             const std::vector<std::string>& skip = {}) {
  const test::ScratchFolder storage("veyra-check-test");
  const auto environment =
      test::environmentWith({{"VEYRA_HAL_PLUGINS", plugIns}, {"VEYRA_HAL_STORAGE", storage.path().string()}});
  std::vector<std::string> all = {"--loop-seconds", "0.3", "--jitter-seconds", "0.5", "--lenient-timing"};
  all.insert(all.end(), skip.begin(), skip.end());
  all.insert(all.end(), arguments.begin(), arguments.end());
  test::Child check(VEYRA_CHECK_BINARY, all, environment);
  const auto finished = check.finish(std::chrono::minutes(5));
  return {finished.exit && finished.exit->exited ? finished.exit->code : -1, finished.output, finished.errors};
}

Run runWith(const std::vector<std::pair<std::string, std::optional<std::string>>>& environment,
            const std::vector<std::string>& arguments) {
  test::Child check(VEYRA_CHECK_BINARY, arguments, test::environmentWith(environment));
  const auto finished = check.finish(std::chrono::minutes(1));
  return {finished.exit && finished.exit->exited ? finished.exit->code : -1, finished.output, finished.errors};
}

// The rows whose verdict is FAIL, by name.
std::vector<std::string> failed(const std::string& table) {
  std::vector<std::string> rows;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("  FAIL  ");
    if (at != std::string::npos) rows.push_back(line.substr(0, line.find_last_not_of(' ', at) + 1));
  }
  return rows;
}

TEST(VeyraCheck, EveryRowPassesAgainstBothBundles) {
  const auto run = runCheck(std::string(bundles::kSpeaker.bundlePath) + ":" + bundles::kMic.bundlePath, {});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(failed(run.output).empty()) << run.output;
  // Each verdict once, in the table; nothing besides on standard error.
  EXPECT_EQ(run.errors, "");
  const std::string row = "speaker: hidden flags";
  const auto first = run.output.find(row);
  EXPECT_NE(first, std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(row, first + 1), std::string::npos) << run.output;
  for (const auto* build : bundles::kBuilds) {
    const std::string row = std::string(build->name) + ": loopback at unity gain, bit-exact";
    const auto at = run.output.find(row);
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(run.output.find_first_not_of(' ', at + row.size()), 4), "pass") << run.output;
  }
}

TEST(VeyraCheck, NamesAPlantedFault) {
  struct Case {
    const char* fault;
    const char* bundle;
    std::vector<std::string> failing;
    // The longest row, left out where it cannot show the fault.
    std::vector<std::string> skip = {"--skip", "through a rate change"};
  };
  const Case cases[] = {
      {"no driver at all", "/nonexistent/Veyra.driver", {"speaker: box and devices found by UID"}},
      {"the mirror is not hidden", FAULTY_HIDDEN_MIRROR, {"speaker: hidden flags"}},
      // One step in one sample: within what a gain check allows, not bit-exact.
      {"a sample changed on the way back", FAULTY_CHANGED_SAMPLE, {"speaker: loopback at unity gain, bit-exact"}},
      {"the mirror runs on through a rate change it was never stopped for",
       FAULTY_MIRROR_RATE,
       {"speaker: mirror's second client through a rate change"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto run = runCheck(c.bundle, {"--build", "speaker", "--skip", "every sample rate"}, c.skip);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(failed(run.output), c.failing) << run.output;
  }
}

TEST(VeyraCheck, RefusesACommandLineItDoesNotUnderstand) {
  const std::vector<std::string> cases[] = {
      {"--build", "nosuch"}, {"--loop-seconds", "0"}, {"--jitter-seconds", "x"}, {"--frobnicate"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_EQ(runCheck("", arguments).status, 2);
  }
}

// What the stand-in audio system needs is named, in the usage and in the
// one line a run without it ends with.
TEST(VeyraCheck, NamesTheEnvironmentItNeeds) {
  const auto help = runWith({}, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("VEYRA_HAL_PLUGINS"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("VEYRA_HAL_STORAGE"), std::string::npos) << help.output;

  const auto none = runWith({{"VEYRA_HAL_PLUGINS", std::nullopt}}, {"--build", "speaker"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.errors,
            "veyra-check: VEYRA_HAL_PLUGINS is not set: name the driver bundles to load (veyra-check --help)\n");
}

// With neither HOME nor XDG_STATE_HOME nor VEYRA_HAL_STORAGE there is no
// folder of this user's for the drivers' settings: none is loaded, rather
// than one sharing a folder in the temporary folder that another user could
// have made first.
TEST(VeyraCheck, RefusesASharedStorageFolder) {
  const test::ScratchFolder temporary("veyra-check-tmp");
  const auto run = runWith({{"VEYRA_HAL_PLUGINS", std::string(bundles::kSpeaker.bundlePath)},
                            {"VEYRA_HAL_STORAGE", std::nullopt},
                            {"XDG_STATE_HOME", std::nullopt},
                            {"HOME", std::nullopt},
                            {"TMPDIR", temporary.path().string()}},
                           {"--build", "speaker", "--skip", "every", "--skip", "loopback", "--skip", "IO", "--skip",
                            "rate change", "--skip", "identify"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.errors.find("no storage folder for the drivers' settings: set VEYRA_HAL_STORAGE"), std::string::npos)
      << run.errors;
  EXPECT_FALSE(std::filesystem::exists(temporary.path() / "hal-host"));
}

}  // namespace
}  // namespace veyra::check_test
