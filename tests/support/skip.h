// Tests that need what a machine may lack (a tool, root, a file system
// feature) skip where it is missing, saying why. Where every test must run
// (VORN_REQUIRE_ALL=1, as CI sets it) they fail instead: CI passing with a
// test skipped would say nothing of what that test holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testing_support {

inline bool every_test_required() {
  const char* value = std::getenv("VORN_REQUIRE_ALL");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace testing_support

// Skips the calling test with the message `why` (streamed: "no tmpfs: " <<
// error), or fails it where every test is required.
#define VORN_SKIP(why)                                                         \
  do {                                                                         \
    if (testing_support::every_test_required()) {                              \
      FAIL() << "cannot run here, and VORN_REQUIRE_ALL=1 wants every test: " \
             << why;                                                           \
    }                                                                          \
    GTEST_SKIP() << why;                                                       \
  } while (false)
