// The TUN route lab killed at each of its stages: the engine dies with it and takes its tun link
// (and the route on it) away, the journals it leaves are cleared by the absent-adapter
// reconciliation the host runs, and the next lab runs, passes and takes away the work folder the
// killed run left in the temporary folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/runtime/managedtun/lab/tun_route_lab.h"
#include "client/runtime/networkhost/inventory/snapshot.h"
#include "client/runtime/networkhost/recovery/absent_reconcile.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "testing/networklab/lab_fixture.h"
#include "testing/support/eventually.h"
#include "testing/support/piped_process.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::managedtun::lab {
namespace {

namespace recovery = networkhost::recovery;
using networklab_test::LabNamespace;

struct Stage {
  std::string name;
  bool route_journal_left;  // the route session had started and not closed
};

class LabKillTest : public ::testing::TestWithParam<Stage> {};

// The lab work folders in `temp`.
std::vector<std::string> LabWorkFolders(const std::filesystem::path& temp) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(temp)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kLabWorkPrefix)) out.push_back(name);
  }
  return out;
}

TEST_P(LabKillTest, NothingIsLeftThatTheNextRunCannotClear) {
  VANTORA_REQUIRE_ROOT();
  LabNamespace lab;
  // The labs' temporary folder is one of the test's own (the killed host inherits it), so what
  // a run leaves there is this test's alone to see.
  const std::filesystem::path temp = lab.folder() / "temp";
  std::filesystem::create_directory(temp);
  vantora::testing::ScopedEnv temp_env("TMP", temp.string());
  {
    vantora::testing::PipedProcess host = vantora::testing::PipedProcess::Start(
        {VANTORA_LAB_KILL_HOST, "--engines", lab.engines().string(), "--journal",
         lab.journal().string(), "--pause", GetParam().name});
    ASSERT_EQ(host.Line(), "paused " + GetParam().name);
    host.Kill();
  }
  // The engine goes with the lab's job, and its link with it; the kernel drops the link's routes.
  ASSERT_TRUE(vantora::testing::Eventually([&] { return lab.LabLinks().empty(); }));
  EXPECT_EQ(lab.LabRoutes(), "");
  EXPECT_TRUE(std::filesystem::exists(lab.adapter_journal()));
  EXPECT_EQ(std::filesystem::exists(lab.journal()), GetParam().route_journal_left);
  // The killed run never reached its cleanup: its work folder stays until the next run.
  EXPECT_EQ(LabWorkFolders(temp).size(), 1u);

  // Until the journals are cleared, the next lab is refused and changes nothing.
  TunRouteLabReport refused = RunTunRouteLab(Context::Background(), lab.engines(), lab.journal());
  EXPECT_EQ(refused.Error, "recovery_gate_blocked");

  Result<std::unique_ptr<recovery::RecoveryJournal>> journal =
      recovery::RecoveryJournal::New(lab.journal());
  ASSERT_TRUE(journal.has_value());
  networkhost::inventory::SystemRouteSnapshotReader routes;
  // An intent never bound to an interface is cleared on the second pass that finds no adapter.
  recovery::AbsentReconcileResult reconciled;
  for (int pass = 0; pass < 2 && reconciled.report.state != "clear"; ++pass) {
    reconciled = recovery::ReconcileAbsentOwnedIPv4(
        Context::Background(),
        {journal->get(), &routes, networkhost::inventory::SnapshotLabInterfaces});
  }
  EXPECT_EQ(reconciled.report.state, "clear") << reconciled.report.blocker;
  EXPECT_FALSE(std::filesystem::exists(lab.journal()));
  EXPECT_FALSE(std::filesystem::exists(lab.adapter_journal()));

  TunRouteLabReport next = RunTunRouteLab(Context::Background(), lab.engines(), lab.journal());
  EXPECT_TRUE(next.Success) << next.Error << " " << next.Adapter.Error;
  EXPECT_TRUE(lab.LabLinks().empty());
  EXPECT_EQ(lab.LabRoutes(), "");
  EXPECT_TRUE(LabWorkFolders(temp).empty());
}

INSTANTIATE_TEST_SUITE_P(Stages, LabKillTest,
                         ::testing::Values(Stage{"engine_start", false}, Stage{"adapter_up", false},
                                           Stage{"route_held", true},
                                           Stage{"route_closed", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantora::managedtun::lab
