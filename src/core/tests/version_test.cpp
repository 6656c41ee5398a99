/*
 * Checks that the version text has exactly two dots.
 */
#include "core/version.h"

#include <gtest/gtest.h>

TEST(Version, IsDottedTriple) {
  auto v = rudivir::core::version();
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2);
}
