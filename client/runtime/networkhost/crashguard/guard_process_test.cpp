// The guard across processes: a persistent guard outlives the process that installed it (killed
// without a chance to clean up) and is seen by new sessions and new processes; the same objects
// made dynamic die with that process.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::crashguard {
namespace {

const std::filesystem::path kTool = VANTORA_MACHINE_TOOL;

// The guard of GoodRecord as the backend installs it: persistent objects.
Status InstallPersistent() {
  return NewNativeCrashGuardBackend()->InstallAtomic(Context::Background(), testing::GoodRecord());
}

// The same objects, not persistent, added from a dynamic session.
Status InstallDynamic() {
  auto session = platform::WfpSession::Open({.name = "dynamic guard", .dynamic = true});
  if (!session) return session.error();
  auto policy = compileCrashGuardPolicyWithPersistence(testing::GoodRecord(), false);
  if (!policy) return policy.error();
  if (Status s = (*session)->AddProvider(policy->provider); !s) return s;
  if (Status s = (*session)->AddSublayer(policy->sublayer); !s) return s;
  for (const platform::WfpFilter& rule : policy->rules) {
    if (auto added = (*session)->AddFilter(rule); !added) return added.error();
  }
  // The session stays open: only the death of this process may take its objects away.
  session->release();
  return OkStatus();
}

TEST(CrashGuardProcessTest, PersistentGuardOutlivesItsInstallerDynamicOneDoesNot) {
  struct Case {
    const char* name;
    std::function<Status()> install;
    bool survives;
  };
  const Case cases[] = {
      {"persistent, through the backend", InstallPersistent, true},
      {"dynamic session", InstallDynamic, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::machine_test::TempMachineRoot root;
    ASSERT_TRUE(testing::RunInAChildAndKillIt([&] { return c.install().has_value(); }));

    const Context ctx = Context::Background();
    auto backend = NewNativeCrashGuardBackend();
    EXPECT_EQ(backend->Inspect(ctx, testing::GoodRecord()).value(),
              c.survives ? kInventoryComplete : kInventoryAbsent);
    EXPECT_EQ(DiscoverNativeCrashGuards(ctx).value(), c.survives ? 1u : 0u);

    // A new process lists the same.
    platform::machine_test::ProgramResult shown =
        platform::machine_test::RunProgram(kTool, {"vantora-machine", "wfp", "show", "providers"});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const nlohmann::json providers = nlohmann::json::parse(shown.out);
    ASSERT_EQ(providers.size(), c.survives ? 1u : 0u);
    if (c.survives) {
      EXPECT_EQ(providers[0]["name"], kCrashGuardObjectName);
    }

    platform::wfp_test::WfpConnectAttempt out;
    out.app_path = "/usr/bin/curl";
    out.remote = netaddr::Address::Parse("203.0.113.9").value();
    out.remote_port = 443;
    auto verdict = platform::wfp_test::ClassifyWfp(out);
    ASSERT_TRUE(verdict) << verdict.error().Text();
    EXPECT_EQ(verdict->permitted, !c.survives);
  }
}

}  // namespace
}  // namespace vantora::networkhost::crashguard
