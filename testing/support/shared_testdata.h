// Real inputs that nobody in this project wrote lie beside the checkout, in ../shared/testdata.
// A clone without that folder still builds and passes its tests: a test that reads it skips
// with a message that says so, except under CI (the environment variable CI set), where the
// folder belongs to the run and its absence fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace vantora::testing {

// The folder `name` of the shared test data, found from VANTORA_SOURCE_DIR (the current folder
// when that is unset).
inline std::filesystem::path SharedTestData(std::string_view name) {
  const char* source = std::getenv("VANTORA_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / ".." / "shared" / "testdata" /
         name;
}

inline bool RunningUnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace vantora::testing

// At the top of a test body: skips the test when the shared folder `dir` is absent, or fails it
// when CI is set.
#define VANTORA_REQUIRE_SHARED_TESTDATA(dir)                                          \
  do {                                                                                \
    const std::filesystem::path vantora_shared_dir = (dir);                           \
    if (!std::filesystem::is_directory(vantora_shared_dir)) {                         \
      if (::vantora::testing::RunningUnderCI()) {                                     \
        GTEST_FAIL() << "shared test data missing under CI: " << vantora_shared_dir;  \
      }                                                                               \
      GTEST_SKIP() << "shared test data not found at " << vantora_shared_dir          \
                   << " (a checkout without ../shared/testdata); skipped outside CI"; \
    }                                                                                 \
  } while (false)
