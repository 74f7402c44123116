#include "client/runtime/clientauth/signer_cache.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "client/runtime/clientauth/authenticode_trust.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/systools/systools.h"
#include "testing/support/eventually.h"

namespace vantora::host {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kCore = "/opt/vantora/vantora-core";
const std::filesystem::path kClient = "/opt/vantora/vantora_client";

// A verifier that answers by the program's name.
SignerVerdict ByName(const Context&, const std::filesystem::path& p) {
  return p.filename() == "vantora-core" ? SignerVerdict::kTrusted : SignerVerdict::kUntrusted;
}

// Holds a check until released; released on every way out of a test.
class Gate {
 public:
  void Open() {
    std::call_once(once_, [this] { open_.set_value(); });
  }
  void Wait() const { opened_.wait(); }
  ~Gate() { Open(); }

 private:
  std::once_flag once_;
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

TEST(SignerCache, FinalVerdictsAreKeptPerProgram) {
  std::atomic<int> calls{0};
  signerCache cache([&](const Context& ctx, const std::filesystem::path& p) {
    ++calls;
    return ByName(ctx, p);
  });
  const Context ctx = Context::Background();
  EXPECT_TRUE(cache.trusted(ctx, kCore));
  EXPECT_TRUE(cache.trusted(ctx, kCore));
  EXPECT_FALSE(cache.trusted(ctx, kClient));
  EXPECT_FALSE(cache.trusted(ctx, kClient));
  EXPECT_EQ(calls, 2);
  // Other names are never trusted and never checked.
  EXPECT_FALSE(cache.trusted(ctx, "/opt/vantora/vantora-core.exe"));
  EXPECT_FALSE(cache.trusted(ctx, "/opt/vantora/xray"));
  EXPECT_EQ(calls, 2);
}

TEST(SignerCache, ACheckThatCouldNotRunIsTriedAgain) {
  std::atomic<int> calls{0};
  signerCache cache([&](const Context&, const std::filesystem::path&) {
    return ++calls == 1 ? SignerVerdict::kUnknown : SignerVerdict::kTrusted;
  });
  const Context ctx = Context::Background();
  EXPECT_FALSE(cache.trusted(ctx, kCore));
  EXPECT_TRUE(cache.trusted(ctx, kCore));
  EXPECT_TRUE(cache.trusted(ctx, kCore));
  EXPECT_EQ(calls, 2);
}

TEST(SignerCache, AFaultingVerifierGivesNoVerdict) {
  std::atomic<int> calls{0};
  signerCache cache([&](const Context&, const std::filesystem::path&) -> SignerVerdict {
    if (++calls == 1) throw std::logic_error("broken");
    return SignerVerdict::kTrusted;
  });
  EXPECT_FALSE(cache.trusted(Context::Background(), kCore));
  EXPECT_TRUE(cache.trusted(Context::Background(), kCore));
}

TEST(SignerCache, NoVerifierTrustsNothing) {
  signerCache cache(nullptr);
  EXPECT_FALSE(cache.trusted(Context::Background(), kCore));
}

// A cache on a manual clock whose checks count themselves and then hold at the gate, as a check
// stuck in a call that takes no context would.
struct GatedChecks {
  ~GatedChecks() { gate.Open(); }  // before the cache waits for its checks

  ManualClock clock;
  std::atomic<int> calls{0};
  Gate gate;
  signerCache cache{[this](const Context&, const std::filesystem::path&) {
                      ++calls;
                      gate.Wait();
                      return SignerVerdict::kTrusted;
                    },
                    {.bound = kSignerCheckBound, .clock = &clock}};
  const Context ctx = Context::Background(clock);
};

TEST(SignerCache, CallersArrivingDuringACheckShareItsVerdict) {
  GatedChecks checks;
  checks.cache.prewarm("/opt/vantora");
  auto waiter =
      std::async(std::launch::async, [&] { return checks.cache.trusted(checks.ctx, kCore); });
  auto waiter2 =
      std::async(std::launch::async, [&] { return checks.cache.trusted(checks.ctx, kCore); });
  // The bounds of the two running checks and of the two waiters: both wait for the check.
  ASSERT_TRUE(checks.clock.WaitForTimers(4));
  checks.gate.Open();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(waiter2.get());
  EXPECT_TRUE(checks.cache.trusted(checks.ctx, kClient));
  EXPECT_EQ(checks.calls, 2);  // one check per program
}

TEST(SignerCache, NoCallerWaitsBeyondTheBoundWhateverTheCheckDoes) {
  GatedChecks checks;
  auto first =
      std::async(std::launch::async, [&] { return checks.cache.trusted(checks.ctx, kCore); });
  auto second =
      std::async(std::launch::async, [&] { return checks.cache.trusted(checks.ctx, kCore); });
  ASSERT_TRUE(checks.clock.WaitForTimers(3));  // the check's bound and the two callers'
  checks.clock.Advance(kSignerCheckBound);
  // The check's time is up, but it does not answer; its callers give it the grace.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  checks.clock.Advance(kSignerAnswerGrace);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  // When the check does answer, a final answer counts from then on; no second check ran.
  checks.gate.Open();
  EXPECT_TRUE(checks.cache.trusted(checks.ctx, kCore));
  EXPECT_EQ(checks.calls, 1);
}

TEST(SignerCache, ACallerStopsWaitingWhenItsContextEnds) {
  GatedChecks checks;
  ScopedContext listener = WithCancel(checks.ctx);
  auto waiting =
      std::async(std::launch::async, [&] { return checks.cache.trusted(listener.ctx, kCore); });
  ASSERT_TRUE(checks.clock.WaitForTimers(2));  // the check's bound and the caller's: it waits
  listener.cancel.Cancel();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // A caller whose context has ended starts nothing.
  EXPECT_FALSE(checks.cache.trusted(listener.ctx, kClient));
  // The one check runs on its own thread, which may not have reached the verifier yet.
  EXPECT_TRUE(vantora::testing::Eventually([&] { return checks.calls == 1; }, 30s));
  EXPECT_EQ(checks.calls, 1);
}

TEST(SignerCache, RunningChecksEndWithTheCache) {
  std::promise<void> started;
  auto cache =
      std::make_unique<signerCache>([&](const Context& ctx, const std::filesystem::path& p) {
        if (p == kCore) started.set_value();
        ctx.Wait();
        return SignerVerdict::kUnknown;
      });
  cache->prewarm("/opt/vantora");
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  auto destroyed = std::async(std::launch::async, [&] { cache.reset(); });
  EXPECT_EQ(destroyed.wait_for(30s), std::future_status::ready);
}

class AuthenticodeTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pinned = winsign::MakeSelfSignedSigner(dir_.path(), "pinned");
    ASSERT_TRUE(pinned);
    pinned_ = *pinned;
    file_ = dir_ / "vantora-core";
    fs::TestTempDir::Write(file_, "program");
    ASSERT_TRUE(winsign::SignDetached(file_, pinned_.cert_pem, pinned_.key_pem));
  }

  static Status ApiFailure(const std::filesystem::path&, std::string_view) {
    return Error::Wrap("", winsign::ErrAPIFailure, ": verification machinery unavailable");
  }

  size_t PowerShellRuns() {
    auto records = platform::ReadLaunchRecords();
    return records ? records->size() : 0;
  }

  // The stand-in PowerShell runs that were started, each gone by now (killed and reaped, not
  // left to run).
  void ExpectEveryRunGone(size_t runs) {
    auto records = platform::ReadLaunchRecords();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), runs);
    for (const platform::LaunchRecord& run : *records) {
      EXPECT_EQ(run.tool, "powershell");
      EXPECT_TRUE(::kill(run.pid, 0) != 0 && errno == ESRCH) << run.pid;
    }
  }

  SignerVerdict ViaPowerShell(const Context& ctx) {
    return AuthenticodeTrustedWith(ctx, file_, pinned_.cert_sha256, ApiFailure);
  }

  const Context bg_ = Context::Background();
  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  winsign::Signer pinned_;
  std::filesystem::path file_;
};

TEST_F(AuthenticodeTrustTest, TheSignatureDecidesWhenItCanBeChecked) {
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  EXPECT_EQ(AuthenticodeTrustedWithPin(bg_, file_, pinned_.cert_sha256), SignerVerdict::kTrusted);
  auto other = winsign::MakeSelfSignedSigner(dir_.path(), "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(AuthenticodeTrustedWithPin(bg_, file_, other->cert_sha256), SignerVerdict::kUntrusted);
  // A refusal is final: the second opinion is never asked.
  EXPECT_EQ(PowerShellRuns(), 0u);
  // The build's own pin matches no test certificate.
  EXPECT_EQ(authenticodeTrusted(bg_, file_), SignerVerdict::kUntrusted);
}

TEST_F(AuthenticodeTrustTest, PowerShellGivesTheSecondOpinionWhenTheCheckCannotRun) {
  // No PowerShell on the machine yet: no verdict at all.
  EXPECT_EQ(AuthenticodeTrustedWith(bg_, file_, pinned_.cert_sha256, ApiFailure),
            SignerVerdict::kUnknown);
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  EXPECT_EQ(AuthenticodeTrustedWith(bg_, file_, pinned_.cert_sha256, ApiFailure),
            SignerVerdict::kTrusted);
  auto other = winsign::MakeSelfSignedSigner(dir_.path(), "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(AuthenticodeTrustedWith(bg_, file_, other->cert_sha256, ApiFailure),
            SignerVerdict::kUnknown);
  auto launches = platform::ReadLaunchRecords();
  ASSERT_TRUE(launches);
  ASSERT_EQ(launches->size(), 2u);
  EXPECT_EQ(launches->front().tool, "powershell");
  EXPECT_EQ(launches->front().args.at(0), "-NoLogo");
  EXPECT_EQ(launches->front().args.at(3), "-Command");
  EXPECT_EQ(launches->front().args.at(4), PowerShellSignatureScript(pinned_.cert_sha256));
}

TEST_F(AuthenticodeTrustTest, OnlyADigestShapedPinReachesTheScript) {
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  EXPECT_FALSE(authenticodeTrustedPowerShell(bg_, file_, "'; Remove-Item C:\\ -Recurse; '"));
  EXPECT_FALSE(authenticodeTrustedPowerShell(bg_, file_, "ABCDEF"));
  EXPECT_EQ(PowerShellRuns(), 0u);
  EXPECT_TRUE(authenticodeTrustedPowerShell(bg_, file_, pinned_.cert_sha256));
  const std::string script = PowerShellSignatureScript(pinned_.cert_sha256);
  EXPECT_NE(script.find("-cne '" + pinned_.cert_sha256 + "'"), std::string::npos);
  EXPECT_NE(script.find("Get-AuthenticodeSignature -LiteralPath $env:VANTORA_VERIFY_FILE"),
            std::string::npos);
}

}  // namespace
}  // namespace vantora::host

namespace vantora::host {
namespace {

TEST_F(AuthenticodeTrustTest, AHungFallbackIsKilledAtTheBoundAndAskedAgainNextTime) {
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  // The first PowerShell started on this machine hangs for an hour.
  ASSERT_TRUE(
      platform::AddFaultRule(platform::DelayRule("tool.powershell", std::chrono::hours(1), 1, 1)));
  signerCache cache(
      [this](const Context& ctx, const std::filesystem::path&) { return ViaPowerShell(ctx); },
      {.bound = 1s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cache.trusted(bg_, file_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ExpectEveryRunGone(1);
  // "Could not run" is not kept: the next client asks again, and PowerShell answers this time.
  EXPECT_TRUE(cache.trusted(bg_, file_));
  EXPECT_EQ(PowerShellRuns(), 2u);
}

TEST_F(AuthenticodeTrustTest, AHungFallbackEndsAtItsLimitOrWithItsCallersContext) {
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  ASSERT_TRUE(platform::AddFaultRule(
      platform::DelayRule("tool.powershell", std::chrono::hours(1), 1, /*count=*/0)));
  EXPECT_FALSE(authenticodeTrustedPowerShell(bg_, file_, pinned_.cert_sha256, 500ms));
  ExpectEveryRunGone(1);

  ScopedContext caller = WithCancel(bg_);
  auto verdict = std::async(std::launch::async, [&] { return ViaPowerShell(caller.ctx); });
  // PowerShell logs its start before it hangs: then the caller gives up.
  ASSERT_TRUE(vantora::testing::Eventually([&] { return PowerShellRuns() == 2; }, 30s));
  caller.cancel.Cancel();
  ASSERT_EQ(verdict.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(verdict.get(), SignerVerdict::kUnknown);
  ExpectEveryRunGone(2);
}

}  // namespace
}  // namespace vantora::host
