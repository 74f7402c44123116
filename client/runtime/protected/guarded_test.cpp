#include "client/runtime/protected/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vantora::protecteddeploy {
namespace {

// Whatever goes wrong inside a step, the caller gets the one failure it named; only a step that
// succeeds succeeds, and a checked step also needs a live context.
TEST(ProtectedCallTest, EveryFailureOfTheStepIsTheNamedOne) {
  const Error failure("step_failed");
  struct Row {
    const char* name;
    std::function<Status()> step;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"succeeds", [] { return OkStatus(); }, true},
      {"fails", [] { return Status(Error("other")); }, false},
      {"throws", []() -> Status { throw std::runtime_error("fault"); }, false},
      {"absent", nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Status called = ProtectedCall(row.step, failure);
    EXPECT_EQ(static_cast<bool>(called), row.ok);
    if (!called) {
      EXPECT_EQ(called.error().Text(), "step_failed");
    }
    EXPECT_EQ(static_cast<bool>(AssemblyCheck(Context::Background(), row.step, failure)), row.ok);
  }
  ScopedContext ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  bool ran = false;
  Status checked = AssemblyCheck(
      ended.ctx,
      [&] {
        ran = true;
        return OkStatus();
      },
      failure);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "step_failed");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vantora::protecteddeploy
