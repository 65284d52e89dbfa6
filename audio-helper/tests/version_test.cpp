// The code requirement and comparing versions.
#include "values.hpp"
#include "version.hpp"

#include <gtest/gtest.h>

namespace veyra::helper {
namespace {

// Pins the exact requirement text for the team set here and the identifier passed in, so any
// change in spacing or quoting fails the test.
TEST(Requirement, DemandsDeveloperIdOfOurTeamAndTheIdentifier) {
  auto v = values();
  v.team = "ABCDE12345";
  // setValues installs these values for the library calls that follow, so requirement() reads this
  // team.
  setValues(v);
  EXPECT_EQ(requirement("com.ondrel.audio.mic"),
            "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
            "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
            "\"ABCDE12345\" and identifier \"com.ondrel.audio.mic\"");
}

// Reading versions from property lists is the seam tests' table
// (seams/plist_seam_test.cpp), which runs against every property-list reader.

TEST(Newer, ComparesNumericComponents) {
  struct Case {
    const char* candidate;
    const char* than;
    bool expected;
  };
  // Each row says whether candidate counts as newer than `than`. Components compare as numbers
  // ("1.10" beats "1.9"). Trailing zero components add nothing ("1.0" vs "1"), but a later nonzero
  // one does ("1.2.0.0.1" beats "1.2"). Malformed components, empty strings and numbers beyond the
  // signed 64-bit range give false in either order.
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
    // Labels a failing row with its two inputs, since every row fails at the same line.
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.than);
    EXPECT_EQ(newer(c.candidate, c.than), c.expected);
  }
}

}  // namespace
}  // namespace veyra::helper
