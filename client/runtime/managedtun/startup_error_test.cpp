/*
 * Checks the startup error in both directions: a table of causes is wrapped and tested for text,
 * cause and stage, and a second test looks the stage up through joins and context wrappers.
 */
#include "client/runtime/managedtun/startup_error.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/context/context.h"

namespace vantora::managedtun {
namespace {

TEST(ManagedStartupError, TextNamesStageAndKindWhileTheCauseStaysFindable) {
  struct Case {
    std::string_view stage;
    Error cause;
    std::string text;
    std::string stage_found;
  };
  // The kind comes from the whole chain, not the outer code: interface_wait_expired around a
  // cancellation gives "canceled", and a deadline joined behind "a" gives "deadline_exceeded". The
  // last row's stage is outside the set, so it reads back as "unknown".
  const Case cases[] = {
      {kStageEngineStart, Error("engine_launch_failed"), "managed_startup_engine_start: failed",
       "engine_start"},
      {kStageAdapterWait, Error::WithCause("interface_wait_expired", "x", CanceledError()),
       "managed_startup_adapter_wait: canceled", "adapter_wait"},
      {kStageRouteGate, DeadlineExceededError(), "managed_startup_route_gate: deadline_exceeded",
       "route_gate"},
      {kStageDNSBind, Error::Join(Error("a"), DeadlineExceededError()),
       "managed_startup_dns_bind: deadline_exceeded", "dns_bind"},
      {"no_such_stage", Error("x"), "managed_startup_unknown: failed", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Error wrapped = wrapManagedStartupError(c.stage, c.cause);
    EXPECT_EQ(wrapped.Text(), c.text);
    EXPECT_TRUE(wrapped.Is(c.cause));
    EXPECT_EQ(ManagedStartupStage(wrapped), c.stage_found);
  }
  EXPECT_EQ(managedStartupStages.size(), 32u);
}

TEST(ManagedStartupError, TheStageIsFoundInsideJoinsAndWrappersOnly) {
  const Error startup = wrapManagedStartupError(kStageRoutesApply, Error("route_conflict"));
  EXPECT_EQ(ManagedStartupStage(Error::Join(Error("first"), startup)), "routes_apply");
  EXPECT_EQ(ManagedStartupStage(Error::Context("host", startup)), "routes_apply");
  // This code shares "managed_" with the prefix but not "managed_startup_", so it yields no stage.
  EXPECT_EQ(ManagedStartupStage(Error("managed_endpoint_unavailable")), "");
}

}  // namespace
}  // namespace vantora::managedtun
