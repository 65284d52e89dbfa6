// `hal-host validate` as a driver author runs it: the built program on a
// small plug-in of the tests' own, clean and then with one fault planted at
// a time, and on the two shipped bundles.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.hpp"

namespace veyra::halhost_test {
namespace {

// Runs hal-host validate BUNDLE with HAL_FIXTURE_FAULT set to `fault` (unset
// when empty).
Outcome validate(const std::string& bundle, const std::string& fault, const ScratchFolder& scratch) {
  return runHalHostProgram(
      {"validate", bundle},
      veyra::test::environmentWith({{"HAL_FIXTURE_FAULT", fault.empty() ? std::nullopt : std::optional(fault)},
                                    {"TMPDIR", scratch.path().string()}}));
}

TEST(Validate, ACleanPlugInGivesACleanReport) {
  ScratchFolder scratch;
  const Outcome r = validate(HAL_FIXTURE_BUNDLE, "", scratch);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "result: 0 faults, 0 warnings")) << r.out;
  EXPECT_FALSE(has(r.out, "FAULT")) << r.out;
  EXPECT_EQ(r.err, "");
}

// Each planted fault is named, in its check's line, with what the author
// needs to find it; nothing else is reported.
TEST(Validate, NamesEachPlantedFault) {
  const struct {
    const char* fault;
    const char* line;  // a part of the one fault line expected
  } cases[] = {
      {"owner", "FAULT  object tree: stream 3 names object 9 as its owner, which the driver does not publish"},
      {"size",
       "FAULT  announced sizes: 'ownd' of object 2: GetPropertyDataSize announces 12 bytes, "
       "GetPropertyData delivers 8"},
      {"null-name", "FAULT  handed objects: 'lnam' of object 2 hands out NULL"},
      {"qualifier", "FAULT  class qualifier: owned objects of device 2 ignore the class qualifier"},
      {"string-write", "FAULT  string writes: 'lnam' of object 2 accepts NULL as its new value"},
      {"stray-stop", "FAULT  IO per client: device 2 accepts a StopIO from client 103"},
      {"unnamed-change",
       "changed device 2's rate from 48000 Hz to 44100 Hz while its IO ran, but no configuration "
       "change named device 2"},
      {"notice", "FAULT  notices: a change notice ('nsrt') for object 99, which the driver does not publish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ScratchFolder scratch;
    const Outcome r = validate(HAL_FIXTURE_BUNDLE, c.fault, scratch);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.line)) << r.out;
    EXPECT_FALSE(has(r.out, "result: 0 faults")) << r.out;
  }
}

// Both shipped bundles have no fault the checks can find. Two warnings stay,
// by design of the object model: the hidden mirror is owned by the plug-in
// without being listed among its owned objects, and the mirror lists the
// streams and controls it shares with the device.
TEST(Validate, TheShippedBundlesHaveNoFault) {
  for (const auto* b : kBuilds) {
    SCOPED_TRACE(b->name);
    ScratchFolder scratch;
    const Outcome r = validate(b->bundlePath, "", scratch);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "result: 0 faults")) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Validate, AMissingBundleIsOneLineAndStatusOne) {
  ScratchFolder scratch;
  const Outcome r = validate(scratch / "Nothing.driver", "", scratch);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(has(r.err, "hal-host: ")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

}  // namespace
}  // namespace veyra::halhost_test
