// The owned tunnel manager over an engine manager with a scripted owned starter: admission of
// fresh ids only, reconciliation and audit of retired ids, health of the active id, shutdown, and
// the authority guard that hides the authorities' own answers.
#include "client/runtime/engine/manager/owned_tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "testing/engines/engines_fixture.h"
#include "testing/tunnelview/scripted_tunnel.h"

namespace vantora::engine {
namespace {

using vantora::testing::Code;
using vantora::testing::kTunDoc;
using vantora::testing::RecordingOwnership;
using vantora::testing::ScriptedTunnel;

// Builds a 32-character id from the low byte of `n`: Id(16) is thirty zeros followed by "10".
// Numbers 256 apart would give the same id.
std::string Id(int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  id[30] = kHex[(n >> 4) & 0xF];
  id[31] = kHex[n & 0xF];
  return id;
}

class OwnedTunnelTest : public ::testing::Test {
 protected:
  // Builds the manager over three lambdas that write to this fixture: the starter and both
  // authorities count their calls, and the two flags decide whether an authority refuses.
  void SetUp() override {
    ExperimentalOwnedTunnelConfiguration config;
    config.Enabled = true;
    config.Start = [this](const Context&, const EngineProfile&, const std::string&) {
      ++starts_;
      // A fresh tunnel for each start, shared with the fixture so that a test can read its close
      // count or script its answers after Connect.
      last_ = std::make_shared<ScriptedTunnel>();
      return TunnelStart{last_, OkStatus()};
    };
    config.Ownership = ownership_;
    auto made = OwnedTunnelManager::New(
        ManagerOptions{"/nonexistent-engines", "/nonexistent-work", codec_}, std::move(config),
        [this](const Context&) -> Status {
          ++admits_;
          // This text matches none of the manager's codes, so a test comparing codes would notice
          // if it came through.
          if (admit_fails_) return Error("admission_refused_by_policy");
          return OkStatus();
        },
        [this](const Context&) -> Status {
          ++retireds_;
          if (retired_fails_) return Error("leftover_adapter");
          return OkStatus();
        });
    ASSERT_TRUE(made) << made.error().Text();
    owned_ = std::move(*made);
    auto profile = codec_->Parse(kTunDoc);
    ASSERT_TRUE(profile);
    profile_ = *profile;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<::vantora::testing::TestProfileCodec> codec_ =
      std::make_shared<::vantora::testing::TestProfileCodec>();
  std::shared_ptr<RecordingOwnership> ownership_ = std::make_shared<RecordingOwnership>();
  std::unique_ptr<OwnedTunnelManager> owned_;
  EngineProfile profile_;
  std::shared_ptr<ScriptedTunnel> last_;
  std::atomic<int> starts_{0}, admits_{0}, retireds_{0};
  // Read at call time, so a test can switch a refusal on and off between operations; a refused
  // call is still counted.
  bool admit_fails_ = false;
  bool retired_fails_ = false;
};

TEST(OwnedTunnelManagerNew, NeedsBothAuthorities) {
  auto codec = std::make_shared<::vantora::testing::TestProfileCodec>();
  auto ok = [](const Context&) { return OkStatus(); };
  // A nullptr argument becomes an empty std::function, which New tests for.
  auto made = [&](OwnedTunAuthority admit, OwnedTunAuthority retired) {
    return Code(OwnedTunnelManager::New(ManagerOptions{"/e", "/w", codec}, {}, std::move(admit),
                                        std::move(retired)));
  };
  EXPECT_EQ(made(nullptr, ok), kOwnedTunAuthorityRequired);
  EXPECT_EQ(made(ok, nullptr), kOwnedTunAuthorityRequired);
  // With both authorities present the call gets as far as the engine manager, which refuses the
  // default configuration; New returns that code unchanged.
  EXPECT_EQ(made(ok, ok), kOwnedTunConfigurationNotAdmitted);
}

TEST(OwnedTunAuthorityGuard, HidesTheAuthoritysAnswer) {
  Context live = Context::Background();
  // Cancelled before the table runs. The authority in the "ended before" case would agree, so the
  // refusal can only come from the context.
  ScopedContext ended = WithCancel(live);
  ended.cancel.Cancel();
  struct Case {
    const char* name;
    const Context* ctx;
    OwnedTunAuthority authority;
    std::string want;
  };
  const Case cases[] = {
      {"succeeds", &live, [](const Context&) { return OkStatus(); }, "ok"},
      {"missing", &live, nullptr, std::string(kOwnedTunAuthorityUnconfirmed)},
      {"ended before", &ended.ctx, [](const Context&) { return OkStatus(); },
       std::string(kOwnedTunAuthorityUnconfirmed)},
      {"refuses", &live, [](const Context&) -> Status { return Error("secret_reason"); },
       std::string(kOwnedTunAuthorityUnconfirmed)},
      {"throws", &live, [](const Context&) -> Status { throw std::runtime_error("boom"); },
       std::string(kOwnedTunAuthorityUnconfirmed)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Code(ownedTunAuthority(*c.ctx, c.authority)), c.want) << c.name;
  }
}

TEST_F(OwnedTunnelTest, AnIDIsAdmittedOnceEvenAfterItRetired) {
  ASSERT_TRUE(owned_->Connect(ctx_, profile_, Id(1)));
  EXPECT_EQ(admits_.load(), 1);
  EXPECT_EQ(owned_->EngineState(), "tun_proxy_ready");
  // Id(1) is still active, so Id(2) is turned away before it is recorded and is not used up by the
  // attempt.
  EXPECT_EQ(Code(owned_->Connect(ctx_, profile_, Id(2))), kOwnedTunAdmissionUnconfirmed);
  ASSERT_TRUE(owned_->Reconcile(ctx_, Id(1)));
  EXPECT_EQ(last_->closes.load(), 1);
  EXPECT_EQ(ownership_->confirmed, std::vector<std::string>{Id(1)});
  // Nothing is active any more, so the call passes the admission checks and is stopped by the
  // record that Id(1) left behind.
  EXPECT_EQ(Code(owned_->Connect(ctx_, profile_, Id(1))), kOwnedTunOwnerReused);
  // A retired id reconciles again without anything being asked.
  const int retireds = retireds_.load();
  ASSERT_TRUE(owned_->Reconcile(ctx_, Id(1)));
  EXPECT_EQ(retireds_.load(), retireds);
  // Unlike the repeated Reconcile, an audit puts the question to the retirement authority again.
  EXPECT_TRUE(owned_->AuditOperation(ctx_, Id(1)));
  // Retirement cleared the active id, so Id(1) no longer matches it.
  EXPECT_EQ(Code(owned_->Health(ctx_, Id(1))), kOwnedTunHealthUnconfirmed);
}

// Retiring an id does not free its record. Id(0) to Id(15) fill all 16, so Id(16) meets the limit
// although nothing is active, and the start count shows that no tunnel was made for it.
TEST_F(OwnedTunnelTest, TheSeventeenthIDIsRefused) {
  for (int n = 0; n < 16; ++n) {
    ASSERT_TRUE(owned_->Connect(ctx_, profile_, Id(n))) << n;
    ASSERT_TRUE(owned_->Reconcile(ctx_, Id(n))) << n;
  }
  EXPECT_EQ(Code(owned_->Connect(ctx_, profile_, Id(16))), kOwnedTunAdmissionUnconfirmed);
  EXPECT_EQ(starts_.load(), 16);
}

TEST_F(OwnedTunnelTest, ARefusedAdmissionLeavesTheIDActiveUntilReconciled) {
  admit_fails_ = true;
  EXPECT_EQ(Code(owned_->Connect(ctx_, profile_, Id(1))), kOwnedTunAuthorityUnconfirmed);
  // Admission is asked before the engine manager, so a refusal means that the starter is not
  // reached.
  EXPECT_EQ(starts_.load(), 0);
  EXPECT_EQ(Code(owned_->Connect(ctx_, profile_, Id(2))), kOwnedTunAdmissionUnconfirmed);
  // Id(1) holds the active place without a running tunnel, which is enough to make any other
  // unretired id a mismatch.
  EXPECT_EQ(Code(owned_->Reconcile(ctx_, Id(2))), kOwnedTunOwnerMismatch);
  // With no session to stop, only the retirement proof is needed to release the id.
  ASSERT_TRUE(owned_->Reconcile(ctx_, Id(1)));
  admit_fails_ = false;
  // Neither refused call recorded Id(2), so it still counts as fresh.
  EXPECT_TRUE(owned_->Connect(ctx_, profile_, Id(2)));
}

TEST_F(OwnedTunnelTest, ReconcileNeedsTheRetirementProof) {
  ASSERT_TRUE(owned_->Connect(ctx_, profile_, Id(1)));
  retired_fails_ = true;
  // The refused proof leaves Id(1) active and unretired, so the same call can be repeated once the
  // authority agrees.
  EXPECT_EQ(Code(owned_->Reconcile(ctx_, Id(1))), kOwnedTunCleanupUnconfirmed);
  // Refused on the record alone, before the authority is asked.
  EXPECT_EQ(Code(owned_->AuditOperation(ctx_, Id(1))), kOwnedTunRetirementUnconfirmed);
  retired_fails_ = false;
  ASSERT_TRUE(owned_->Reconcile(ctx_, Id(1)));
  EXPECT_TRUE(owned_->AuditOperation(ctx_, Id(1)));
  // An id never seen, while nothing runs, is taken on and proven retired.
  EXPECT_TRUE(owned_->Reconcile(ctx_, Id(9)));
  // An audit does not take on unknown ids the way Reconcile does: Id(10) has no record and is
  // refused.
  EXPECT_EQ(Code(owned_->AuditOperation(ctx_, Id(10))), kOwnedTunRetirementUnconfirmed);
}

// Two codes tell the causes apart: an id that is not the active one gets the health code, while a
// failed check of the active one gets the authority code, because the check runs inside the
// authority guard.
TEST_F(OwnedTunnelTest, HealthOfTheActiveSessionOnly) {
  ASSERT_TRUE(owned_->Connect(ctx_, profile_, Id(1)));
  EXPECT_TRUE(owned_->Health(ctx_, Id(1)));
  EXPECT_EQ(Code(owned_->Health(ctx_, Id(2))), kOwnedTunHealthUnconfirmed);
  last_->system_ok = false;
  EXPECT_EQ(Code(owned_->Health(ctx_, Id(1))), kOwnedTunAuthorityUnconfirmed);
}

// Shutdown retires the active id itself, so its audit succeeds with no Reconcile before it. The
// other operations then fail on the closed flag, each with its own code.
TEST_F(OwnedTunnelTest, ShutdownClosesForGood) {
  ASSERT_TRUE(owned_->Connect(ctx_, profile_, Id(1)));
  ASSERT_TRUE(owned_->Shutdown(ctx_));
  EXPECT_EQ(last_->closes.load(), 1);
  EXPECT_EQ(owned_->EngineState(), "idle");
  EXPECT_TRUE(owned_->AuditOperation(ctx_, Id(1)));
  EXPECT_EQ(Code(owned_->Connect(ctx_, profile_, Id(2))), kOwnedTunAdmissionUnconfirmed);
  // The closed flag is tested before the records, so an unknown id is not taken on even though
  // nothing runs.
  EXPECT_EQ(Code(owned_->Reconcile(ctx_, Id(2))), kOwnedTunCleanupUnconfirmed);
  EXPECT_EQ(Code(owned_->Health(ctx_, Id(1))), kOwnedTunHealthUnconfirmed);
}

// A close that reports an error leaves the shutdown unconfirmed and the record of Id(1) unretired,
// so the audit that follows is refused as well.
TEST_F(OwnedTunnelTest, ShutdownUnprovenWhenTheTunnelDoesNotClose) {
  ASSERT_TRUE(owned_->Connect(ctx_, profile_, Id(1)));
  last_->SetCloseResult(Error("teardown_failed"));
  EXPECT_EQ(Code(owned_->Shutdown(ctx_)), kOwnedTunShutdownUnconfirmed);
  EXPECT_EQ(Code(owned_->AuditOperation(ctx_, Id(1))), kOwnedTunRetirementUnconfirmed);
}

}  // namespace
}  // namespace vantora::engine
