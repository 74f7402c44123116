// The route session on the kernel's route table of a test network name space.
#include <gtest/gtest.h>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/inventory/interface_id.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/networkhost/session/route_session.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/support/root.h"

namespace vantora::networkhost::session {
namespace {

using platform::net_test::TestNamespace;

// Each test gets a fresh name space and its own journal folder, so a leftover route or journal
// cannot reach the next one.
class NetnsRouteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    space_ = std::make_unique<TestNamespace>();
    journal_ = recovery::RecoveryJournal::New(dir_ / "network.recovery.json").value();
  }
  // Drops the name space before the members go. By reverse declaration order, journal_ and dir_
  // would otherwise be destroyed first.
  void TearDown() override { space_.reset(); }

  // The interface's GUID as the port shows it.
  std::string Guid(uint32_t index) {
    // A failed lookup is recorded but does not stop the test here. If one interface yields the
    // empty string, the route set is mixed and the start refuses it.
    Result<platform::InterfaceRow> row = platform::InterfaceByIndex(ctx_, index);
    EXPECT_TRUE(row) << index;
    return row ? inventory::normalizeInterfaceID(row->guid) : std::string();
  }

  // The main table as the kernel lists it.
  std::string KernelRoutes() { return space_->Ip("-4 route show table main"); }

  platform::machine_test::TempMachineRoot root_;
  std::unique_ptr<TestNamespace> space_;
  fs::TestTempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<recovery::RecoveryJournal> journal_;
};

// Drives one session from start to close and judges it by the kernel's own listing as well as by
// what the session reports.
TEST_F(NetnsRouteSessionTest, ThreeRoutesAreJournaledInstalledAndRemovedExactly) {
  const uint32_t uplink = space_->Index(TestNamespace::kUplink);
  const uint32_t tunnel = space_->Index(TestNamespace::kTunnel);
  const std::vector<routes::BoundRoute> wanted = {
      recovery::testing::Route("203.0.113.5/32", routes::kOwnerEndpointBypass, uplink, Guid(uplink),
                               "192.0.2.1"),
      recovery::testing::Route("0.0.0.0/1", routes::kOwnerTunnel, tunnel, Guid(tunnel)),
      recovery::testing::Route("128.0.0.0/1", routes::kOwnerTunnel, tunnel, Guid(tunnel)),
  };
  // Kept as full text, so the comparison after Close also catches an earlier route that was lost
  // or altered.
  const std::string before = KernelRoutes();

  RouteSessionStart start = StartRouteSession(ctx_, journal_.get(), wanted,
                                              std::make_shared<routes::SystemRouteMutator>());
  // Has to stop the test on failure, because start.session is null then and is dereferenced below.
  ASSERT_TRUE(start.error) << start.error.error().Text();
  Result<std::optional<recovery::RecoveryRecord>> active = journal_->Load();
  ASSERT_TRUE(active && active->has_value());
  // Follows from all three routes carrying a GUID. With the other schema, checkActiveRoutes below
  // would answer ErrRecoveryBlocked.
  EXPECT_EQ((*active)->schema, recovery::RecoveryCheckpointSchema);
  for (const recovery::RouteCheckpoint& checkpoint : (*active)->checkpoints) {
    EXPECT_EQ(checkpoint.stage, recovery::kStageApplied);
  }
  const std::string installed = KernelRoutes();
  EXPECT_NE(installed.find("203.0.113.5 via 192.0.2.1 dev uplink0"), std::string::npos)
      << installed;
  EXPECT_NE(installed.find("0.0.0.0/1 dev vtun0"), std::string::npos) << installed;
  EXPECT_NE(installed.find("128.0.0.0/1 dev vtun0"), std::string::npos) << installed;
  EXPECT_TRUE(start.session->checkActiveJournal(ctx_));
  EXPECT_TRUE(start.session->checkActiveRoutes(ctx_));

  routes::TransactionResult closed = start.session->Close(ctx_);
  ASSERT_TRUE(closed.error) << closed.error.error().Text();
  EXPECT_EQ(closed.report.Phase, routes::kPhaseClosed);
  EXPECT_EQ(KernelRoutes(), before);
  EXPECT_FALSE(std::filesystem::exists(journal_->Path()));
}

}  // namespace
}  // namespace vantora::networkhost::session
