#include "client/runtime/internal/guard/guarded_call.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/runtime/logging/fault.h"

namespace vantora {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr char kCode[] = "proxy_recovery_initialization_unconfirmed";
constexpr char kArea[] = "callProxyInitialize";

TEST(GuardedCall, AbsentFunctionGivesTheCodeWithoutAReport) {
  CaptureStderr();
  std::function<Status(int)> absent;
  Status st = GuardedCall(kArea, kCode, absent, 1);
  Result<int> (*null_fn)() = nullptr;
  Result<int> r = GuardedCall(kArea, kCode, null_fn);
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), kCode);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kCode));
}

TEST(GuardedCall, FaultIsReportedAndBecomesTheCode) {
  CaptureStderr();
  Status st = GuardedCall(kArea, kCode, []() -> Status {
    std::vector<int> v;
    return Status(Error(std::to_string(v.at(3))));
  });
  const std::string report = GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), kCode);
  EXPECT_NE(report.find("] CRITICAL: recovered runtime.Error #"), std::string::npos) << report;
  EXPECT_NE(report.find(std::string(" in ") + kArea + ": "), std::string::npos) << report;
  EXPECT_NE(report.find("\nStack trace:\n"), std::string::npos) << report;
}

TEST(GuardedCall, ExplicitFailureBecomesTheCodeSilently) {
  CaptureStderr();
  Result<int> r =
      GuardedCall(kArea, kCode, []() -> int { throw logging::ExplicitFailure("abandon"); });
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), kCode);
}

TEST(GuardedCall, ResultsPassThrough) {
  // The function's own error is not turned into the code: the caller decides.
  Status own = GuardedCall(kArea, kCode, [] { return Status(Error("recovery_required")); });
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().Text(), "recovery_required");

  Result<std::string> joined = GuardedCall(
      kArea, kCode,
      [](const std::string& a, int b) { return Result<std::string>(a + "/" + std::to_string(b)); },
      "epoch", 2);
  EXPECT_EQ(joined.value(), "epoch/2");

  Result<int> plain = GuardedCall(kArea, kCode, [] { return 5; });
  EXPECT_EQ(plain.value(), 5);

  int calls = 0;
  Status done = GuardedCall(kArea, kCode, [&calls] { ++calls; });
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(calls, 1);
}

TEST(GuardConnectionHandler, FaultClosesWithoutReply) {
  CaptureStderr();
  auto closed = GuardConnectionHandler(
      "serveConn",
      [](int x) -> std::string {
        if (x > 0) throw std::out_of_range("slice bounds out of range");
        return "reply";
      },
      1);
  const std::string report = GetCapturedStderr();
  EXPECT_FALSE(closed.has_value());
  EXPECT_NE(report.find(" in serveConn: slice bounds out of range\n"), std::string::npos) << report;

  EXPECT_EQ(GuardConnectionHandler("serveConn", [] { return std::string("reply"); }), "reply");
  EXPECT_TRUE(GuardConnectionHandler("serveConn", [] {}).has_value());
  std::function<void()> absent;
  EXPECT_FALSE(GuardConnectionHandler("serveConn", absent).has_value());
}

}  // namespace
}  // namespace vantora
