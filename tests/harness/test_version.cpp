/*
 * Runs the program with --version and compares its output exactly.
 */
#include <gtest/gtest.h>

#include "support/test_env.hpp"

TEST(Executable, PrintsItsVersion) {
  auto r = testsupport::run_binary({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quillmere-scrivan 0.6.32\n");
}
