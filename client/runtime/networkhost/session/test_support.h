// A machine for the route session tests (the route steps' uplink and tunnel adapter), the route
// journal in a temporary folder, and a mutator wrapper that lets a test see and hold the
// session's route changes as they happen.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/networkhost/routesteps/mutator.h"
#include "client/runtime/networkhost/routesteps/test_support.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::session::testing {

// The seeded table, as routes::testing::TableLines shows it: the uplink's default route alone.
inline const std::vector<std::string> kSeededTable = {"0.0.0.0/0 7 192.168.1.1"};

// Passes every call on to `inner`; `before_add` and `before_delete` run first (on the calling
// thread) and see the route, `after_add` runs once the add has returned and sees its outcome.
class WatchedMutator : public routes::RouteMutator {
 public:
  explicit WatchedMutator(std::shared_ptr<routes::RouteMutator> inner) : inner_(std::move(inner)) {}
  Status AddRoute(const Context& ctx, const routes::BoundRoute& route) override {
    if (before_add) before_add(route);
    Status added = inner_->AddRoute(ctx, route);
    if (after_add) after_add(route, added);
    return added;
  }
  Status DeleteRoute(const Context& ctx, const routes::BoundRoute& route) override {
    if (before_delete) before_delete(route);
    return inner_->DeleteRoute(ctx, route);
  }
  Result<std::vector<inventory::ExistingRoute>> SnapshotRoutes(const Context& ctx) override {
    return inner_->SnapshotRoutes(ctx);
  }

  std::function<void(const routes::BoundRoute&)> before_add;
  std::function<void(const routes::BoundRoute&, const Status&)> after_add;
  std::function<void(const routes::BoundRoute&)> before_delete;

 private:
  std::shared_ptr<routes::RouteMutator> inner_;
};

class RouteMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(routes::testing::UplinkAndTunnel().Apply(ctx_));
    journal_ = recovery::RecoveryJournal::New(dir_ / "network.recovery.json").value();
  }

  // The managed profile's three routes.
  static std::vector<routes::BoundRoute> ProfileRoutes() {
    return recovery::testing::ProfileRecord().routes;
  }

  std::vector<std::string> Table() { return routes::testing::TableLines(ctx_); }
  bool JournalExists() const { return std::filesystem::exists(journal_->Path()); }

  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  ManualClock clock_;
  Context ctx_ = Context::Background(clock_);
  std::unique_ptr<recovery::RecoveryJournal> journal_;
};

}  // namespace vantora::networkhost::session::testing
