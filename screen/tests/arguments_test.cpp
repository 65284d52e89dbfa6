/*
 * Table-driven tests of readSettings and asksForUsage. Each case lists the arguments after the
 * program path and the width, frame rate and quality expected. The expected values are 1280, 10
 * and 0.55 wherever a position is absent or refused. The loops prepend a program path, so the
 * tables list only what follows it. The cases pin down the accepted forms: signed decimal integers
 * in 64-bit range for width and rate, the whole argument in float syntax for quality (infinities
 * and NaN included), and a help option only when it stands alone.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "arguments.hpp"

using veyra::screen::readSettings;
using veyra::screen::Settings;

namespace {

struct Case {
  // Expected values follow, with defaults wherever an argument is refused.
  std::vector<std::string> args;  // after the program path
  std::int64_t width;
  std::int64_t fps;
  double quality;
};

TEST(Arguments, EachPositionFallsBackToItsDefaultUnlessAccepted) {
  // Each position is judged on its own: a refused width or rate does not stop later positions from
  // being read, as in "wide", "5", "0.3".
  const Case cases[] = {
      {{}, 1280, 10, 0.55},
      {{"1024", "5"}, 1024, 5, 0.55},
      {{"800"}, 800, 10, 0.55},
      {{"640", "30", "0.8"}, 640, 30, 0.8},
      {{"640", "30", "0.8", "ignored", "too"}, 640, 30, 0.8},
      // width: sign, digits only, whole argument, 64-bit range
      {{"+640"}, 640, 10, 0.55},
      {{"-640"}, -640, 10, 0.55},
      {{"0"}, 0, 10, 0.55},
      {{"00640"}, 640, 10, 0.55},
      {{" 640"}, 1280, 10, 0.55},
      {{"640 "}, 1280, 10, 0.55},
      {{"640px"}, 1280, 10, 0.55},
      {{""}, 1280, 10, 0.55},
      {{"+"}, 1280, 10, 0.55},
      {{"-"}, 1280, 10, 0.55},
      {{"+-5"}, 1280, 10, 0.55},
      {{"--5"}, 1280, 10, 0.55},
      {{"6.4e2"}, 1280, 10, 0.55},
      {{"0x280"}, 1280, 10, 0.55},
      {{"9223372036854775807"}, INT64_MAX, 10, 0.55},
      {{"9223372036854775808"}, 1280, 10, 0.55},
      {{"-9223372036854775808"}, INT64_MIN, 10, 0.55},
      {{"-9223372036854775809"}, 1280, 10, 0.55},
      // a refused width leaves the others as given
      {{"wide", "5", "0.3"}, 1280, 5, 0.3},
      // frame rate as the width
      {{"640", "abc"}, 640, 10, 0.55},
      {{"640", "+25"}, 640, 25, 0.55},
      {{"640", "25fps", "0.9"}, 640, 10, 0.9},
      // quality: the POSIX float syntax, whole argument, no leading blank
      {{"640", "5", "1e-1"}, 640, 5, 0.1},
      {{"640", "5", "+.5"}, 640, 5, 0.5},
      {{"640", "5", "-2"}, 640, 5, -2.0},
      {{"640", "5", "7."}, 640, 5, 7.0},
      {{"640", "5", "0x1p-2"}, 640, 5, 0.25},
      {{"640", "5", "inf"}, 640, 5, INFINITY},
      {{"640", "5", "-Infinity"}, 640, 5, -INFINITY},
      {{"640", "5", "1e999"}, 640, 5, INFINITY},
      {{"640", "5", "0.8x"}, 640, 5, 0.55},
      {{"640", "5", "0,8"}, 640, 5, 0.55},
      {{"640", "5", ""}, 640, 5, 0.55},
      {{"640", "5", " 0.8"}, 640, 5, 0.55},
      {{"640", "5", "\t0.8"}, 640, 5, 0.55},
      {{"640", "5", "\n0.8"}, 640, 5, 0.55},
      {{"640", "5", "0.8 "}, 640, 5, 0.55},
      {{"640", "5", "."}, 640, 5, 0.55},
      {{"640", "5", "e5"}, 640, 5, 0.55},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"veyra-screen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string row;
    for (const auto& a : c.args) row += "[" + a + "] ";
    // Each argument is printed in brackets so that empty and blank-padded arguments stay visible
    // in a failure message.
    SCOPED_TRACE(row);
    Settings s = readSettings(args);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.fps, c.fps);
    // Exact equality works for the infinities too, since each equals itself. NaN never equals
    // itself, so it is tested separately below.
    EXPECT_EQ(s.quality, c.quality);
  }
}

TEST(Arguments, OnlyAHelpOptionAloneAsksForTheUsage) {
  const struct {
    std::vector<std::string> args;  // after the program path
    bool asks;
  } cases[] = {
      {{"--help"}, true}, {{"-h"}, true},      {{}, false},          {{"--help", "5"}, false}, {{"640", "-h"}, false},
      {{"-help"}, false}, {{"--HELP"}, false}, {{"--help "}, false}, {{"-h", "-h"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"veyra-screen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(veyra::screen::asksForUsage(args), c.asks);
  }
  // Anything else keeps its meaning as a width: not in its form, so the default.
  EXPECT_EQ(readSettings({"veyra-screen", "--help", "5"}).width, 1280);
  // The rate in second position is read even though "--help" was refused as a width.
  EXPECT_EQ(readSettings({"veyra-screen", "--help", "5"}).fps, 5);
}

TEST(Arguments, NotANumberIsAcceptedAsQuality) {
  for (const char* text : {"nan", "NAN", "-nan", "nan(123)"}) {
    SCOPED_TRACE(text);
    // isnan is used because EXPECT_EQ against NaN would fail even when NaN is what was read.
    EXPECT_TRUE(std::isnan(readSettings({"veyra-screen", "640", "5", text}).quality));
  }
}

}  // namespace
