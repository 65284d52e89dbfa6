/*
 * Checks that boundedJpegQuality keeps a quality inside 0..1 as given and moves anything else to
 * the nearer end, with NaN going to 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "jpeg_quality.hpp"

using veyra::screen::boundedJpegQuality;

TEST(JpegQuality, OutOfRangeAndNotANumberAreBoundedInsideIsKept) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double given;
    double expected;
  };
  const Row rows[] = {
      {0.55, 0.55}, {0.0001, 0.0001}, {0.9999, 0.9999}, {0.0, 0.0},       {-0.0, 0.0}, {-3.0, 0.0},
      {-inf, 0.0},  {NAN, 0.0},       {1.0, 1.0},       {1.0000001, 1.0}, {7.5, 1.0},  {inf, 1.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    const double bounded = boundedJpegQuality(row.given);
    EXPECT_EQ(bounded, row.expected);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own: -0.0 must come
    // back as +0.0.
    EXPECT_FALSE(std::signbit(bounded));
  }
}
