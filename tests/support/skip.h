#pragma once
// A test that cannot run here (a tool missing, a limit too low) skips with its reason when a
// developer runs it by hand, and fails in CI and under scripts/test.sh, where everything it
// needs is installed and a skip would only hide that it never ran.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace dororiruvi::test {

inline bool every_test_must_run() {
  const char* ci = std::getenv("CI");
  const char* required = std::getenv("DORORIRUVI_REQUIRE_TESTS");
  return (ci != nullptr && std::string_view(ci) == "true") || (required != nullptr && *required != '\0');
}

}  // namespace dororiruvi::test

// Use as a statement inside a test body: DR_SKIP_OR_FAIL("why") << details;
#define DR_SKIP_OR_FAIL(reason)                                   \
  if (::dororiruvi::test::every_test_must_run()) FAIL() << reason; \
  else GTEST_SKIP() << reason
