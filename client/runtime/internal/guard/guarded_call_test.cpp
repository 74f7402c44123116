/*
 * Tests that GuardedCall and GuardConnectionHandler turn an exception or an absent function into a
 * value the caller can inspect, while the exception itself goes to the installed reporter. The
 * fixture installs a reporter that appends to one process-wide list, and the tests read that list
 * after their calls to see what was reported. Results that a function returns normally are
 * expected to come through unchanged, its own errors included.
 */
#include "client/runtime/internal/guard/guarded_call.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantora {
namespace {

constexpr char kCode[] = "proxy_recovery_initialization_unconfirmed";
constexpr char kArea[] = "callProxyInitialize";

// Records what reaches the installed reporter.
struct Report {
  std::string area;
  std::string what;
};
// The reporter lambda captures nothing, so it reaches the list through this function's static.
std::vector<Report>& Reports() {
  static std::vector<Report> reports;
  return reports;
}

class GuardedCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list outlives each test; without this the size checks would also count reports from
    // tests that ran earlier.
    Reports().clear();
    SetFaultReporter([](const std::exception_ptr& caught, std::string_view area) noexcept {
      // Stays in place when the caught object does not derive from std::exception, such as the int
      // 7 thrown further down.
      std::string what = "not a std::exception";
      try {
        // An exception_ptr cannot be inspected directly, so it is rethrown and sorted by the catch
        // clauses. The catch-all keeps a foreign type from leaving this noexcept lambda, which
        // would end the process.
        std::rethrow_exception(caught);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      Reports().push_back({std::string(area), what});
    });
  }
  void TearDown() override { SetFaultReporter(nullptr); }
};
using GuardConnectionHandlerTest = GuardedCallTest;

TEST_F(GuardedCallTest, AbsentFunctionGivesTheCodeWithoutAReport) {
  std::function<Status(int)> absent;
  Status st = GuardedCall(kArea, kCode, absent, 1);
  // A null function pointer is the second kind of empty callable, next to the empty std::function
  // above.
  Result<int> (*null_fn)() = nullptr;
  Result<int> r = GuardedCall(kArea, kCode, null_fn);
  EXPECT_TRUE(Reports().empty());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), kCode);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kCode));
}

TEST_F(GuardedCallTest, FaultGoesToTheReporterAndBecomesTheCode) {
  Status st = GuardedCall(kArea, kCode, []() -> Status {
    // at(3) on an empty vector throws std::out_of_range, so the Error around it is never built.
    // The wording differs between standard libraries, hence the search for a fragment below.
    std::vector<int> v;
    return Status(Error(std::to_string(v.at(3))));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), kCode);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].area, kArea);
  EXPECT_NE(Reports()[0].what.find("range"), std::string::npos) << Reports()[0].what;

  // Whatever is thrown, the caller gets the code; the reporter decides what is worth a report.
  Result<int> r = GuardedCall(kArea, kCode, []() -> int { throw 7; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), kCode);
  ASSERT_EQ(Reports().size(), 2u);
  EXPECT_EQ(Reports()[1].what, "not a std::exception");
}

TEST_F(GuardedCallTest, WithoutAReporterAFaultStillBecomesTheCode) {
  // Takes away the reporter that SetUp installed, so the code must come back with nobody
  // listening.
  SetFaultReporter(nullptr);
  Result<int> r = GuardedCall(kArea, kCode, []() -> int { throw std::runtime_error("x"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), kCode);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(GuardedCallTest, ResultsPassThrough) {
  // The function's own error is not turned into the code: the caller decides.
  Status own = GuardedCall(kArea, kCode, [] { return Status(Error("recovery_required")); });
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().Text(), "recovery_required");

  Result<std::string> joined = GuardedCall(
      kArea, kCode,
      [](const std::string& a, int b) { return Result<std::string>(a + "/" + std::to_string(b)); },
      "epoch", 2);
  EXPECT_EQ(joined.value(), "epoch/2");

  // A plain int return arrives as a successful Result<int>, and the void function further down as
  // a successful Status.
  Result<int> plain = GuardedCall(kArea, kCode, [] { return 5; });
  EXPECT_EQ(plain.value(), 5);

  int calls = 0;
  Status done = GuardedCall(kArea, kCode, [&calls] { ++calls; });
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(calls, 1);
}

TEST_F(GuardConnectionHandlerTest, FaultClosesWithoutReply) {
  auto closed = GuardConnectionHandler(
      "serveConn",
      [](int x) -> std::string {
        if (x > 0) throw std::out_of_range("slice bounds out of range");
        return "reply";
      },
      1);
  EXPECT_FALSE(closed.has_value());
  // The argument 1 satisfies x > 0, so the handler throws before it reaches its reply.
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].area, "serveConn");
  EXPECT_EQ(Reports()[0].what, "slice bounds out of range");

  EXPECT_EQ(GuardConnectionHandler("serveConn", [] { return std::string("reply"); }), "reply");
  // A void handler that finishes still yields a value, which tells it apart from the absent
  // handler below.
  EXPECT_TRUE(GuardConnectionHandler("serveConn", [] {}).has_value());
  std::function<void()> absent;
  EXPECT_FALSE(GuardConnectionHandler("serveConn", absent).has_value());
}

}  // namespace
}  // namespace vantora
