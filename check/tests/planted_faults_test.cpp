// The checkers against faults a driver's developer could make, one planted
// per bundle (faulty_plugin.cpp): each is named by the checker whose job it
// is, in the check row that exists for it, and by no other row of that
// checker. `hal-host validate` stands for what the audio server itself
// would suffer; veyra-check for what an application sees through the
// client interface.
#include <gtest/gtest.h>

#include <veyra/test/child.hpp>
#include <veyra/test/scratch_folder.hpp>

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace veyra::check_test {
namespace {

enum class Checker { Validate, VeyraCheck };

struct Planted {
  const char* fault;
  const char* bundle;  // below FAULTY_BUNDLES, without ".driver"
  Checker checker;
  std::set<std::string> caughtBy;  // validate: the checks with a FAULT; veyra-check: the rows that FAIL
};

// clang-format off
const Planted kPlanted[] = {
  {"a list copied whole, whatever room it is given", "FaultyListRoom", Checker::Validate, {"announced sizes"}},
  {"a 32-bit property answered in 64 bits", "FaultyLatencySize", Checker::Validate, {"announced sizes"}},
  {"the mirror shares the device's UID", "FaultySharedUID", Checker::Validate, {"device UIDs"}},
  {"a rate missing from the nominal rate list", "FaultyMissingRate", Checker::VeyraCheck, {"speaker: rate list"}},
  {"a latency reported that the loopback does not have", "FaultyLatency", Checker::VeyraCheck,
   {"speaker: reported latency matches the loopback"}},
  {"the two devices in different clock domains", "FaultyClockDomain", Checker::VeyraCheck,
   {"speaker: one clock for both devices"}},
  {"a notice naming the wrong object", "FaultyNoticeObject", Checker::Validate, {"notices"}},
  {"a notice missing", "FaultyNoNotice", Checker::Validate, {"notices"}},
  {"a rate applied without a request", "FaultyUnaskedRate", Checker::Validate, {"configuration changes"}},
  {"the volume applied twice", "FaultyVolumeTwice", Checker::VeyraCheck, {"speaker: loopback at volume 0.5, scaled"}},
  {"the volume not applied", "FaultyNoVolume", Checker::VeyraCheck, {"speaker: loopback at volume 0.5, scaled"}},
  {"mute ignored on the mirror", "FaultyMuteOneDevice", Checker::VeyraCheck, {"speaker: loopback muted, silent"}},
  {"a one-frame offset in the ring", "FaultyRingOffset", Checker::VeyraCheck,
   {"speaker: reported latency matches the loopback"}},
  {"the zero time stamps spaced as at 48 kHz at 44.1 kHz", "FaultyClock44k", Checker::VeyraCheck,
   {"speaker: clock paced at the nominal rate, 44.1 and 48 kHz"}},
  {"a string leaked on every read", "FaultyNameLeak", Checker::Validate, {"handed objects"}},
  {"a string released once too often", "FaultyNameOverRelease", Checker::Validate, {"handed objects"}},
  {"a lock taken in the IO path", "FaultyIOLock", Checker::Validate, {"IO never waits"}},
  {"a notice sent under the state lock", "FaultyNoticeUnderLock", Checker::Validate, {"notices"}},
};
// clang-format on

// The names of the checks or rows that failed, from a report.
std::set<std::string> caught(Checker checker, const std::string& report) {
  std::set<std::string> names;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (checker == Checker::Validate && line.rfind("  FAULT  ", 0) == 0) {
      const std::string rest = line.substr(9);
      names.insert(rest.substr(0, rest.find(':')));
    }
    if (checker == Checker::VeyraCheck) {
      const auto at = line.find("  FAIL  ");
      if (at != std::string::npos) names.insert(line.substr(0, line.find_last_not_of(' ', at) + 1));
    }
  }
  return names;
}

struct Running {
  const Planted* planted;
  std::unique_ptr<test::ScratchFolder> storage;
  std::unique_ptr<test::Child> child;
};

Running start(const Planted& p) {
  Running r{&p, std::make_unique<test::ScratchFolder>("planted-fault"), nullptr};
  const std::string bundle = std::string(FAULTY_BUNDLES) + "/" + p.bundle + ".driver";
  if (p.checker == Checker::Validate) {
    // Some planted faults leak on purpose, and validate names them; a leak
    // report at the end of a sanitized run would only hide its status.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const auto environment = test::environmentWith(
        {{"ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0"}});
    r.child = std::make_unique<test::Child>(
        HAL_HOST_BINARY, std::vector<std::string>{"validate", bundle, "--storage", r.storage->path().string()},
        environment);
  } else {
    const auto environment =
        test::environmentWith({{"VEYRA_HAL_PLUGINS", bundle}, {"VEYRA_HAL_STORAGE", r.storage->path().string()}});
    r.child = std::make_unique<test::Child>(
        VEYRA_CHECK_BINARY,
        std::vector<std::string>{"--build", "speaker", "--loop-seconds", "0.3", "--jitter-seconds", "0.5",
                                 "--lenient-timing", "--skip", "every sample rate", "--skip", "through a rate change"},
        environment);
  }
  return r;
}

// Run side by side, a checker at a time: each run is mostly waiting.
void runAll(Checker checker) {
  std::vector<Running> running;
  for (const auto& p : kPlanted)
    if (p.checker == checker) running.push_back(start(p));
  for (auto& r : running) {
    SCOPED_TRACE(r.planted->fault);
    const auto finished = r.child->finish(std::chrono::minutes(5));
    const test::Exit exit = finished.exit.value_or(test::Exit{});
    ASSERT_TRUE(exit.exited) << finished.output << finished.errors;
    EXPECT_EQ(exit.code, checker == Checker::Validate ? 3 : 1) << finished.output << finished.errors;
    EXPECT_EQ(caught(checker, finished.output), r.planted->caughtBy) << finished.output << finished.errors;
  }
}

TEST(PlantedFaults, ValidateNamesWhatTheServerWouldSuffer) { runAll(Checker::Validate); }

TEST(PlantedFaults, VeyraCheckNamesWhatAnApplicationSees) { runAll(Checker::VeyraCheck); }

}  // namespace
}  // namespace veyra::check_test
