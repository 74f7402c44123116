#include "client/runtime/clientauth/signer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "client/runtime/clientauth/authenticode_trust.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/systools/systools.h"

namespace vantora::host {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kCore = "/opt/vantora/vantora-core";
const std::filesystem::path kClient = "/opt/vantora/vantora_client";

TEST(SignerCache, FinalVerdictsAreKeptPerProgram) {
  std::atomic<int> calls{0};
  signerCache cache([&](const std::filesystem::path& p) {
    ++calls;
    return p.filename() == "vantora-core" ? SignerVerdict::kTrusted : SignerVerdict::kUntrusted;
  });
  EXPECT_TRUE(cache.trusted(kCore));
  EXPECT_TRUE(cache.trusted(kCore));
  EXPECT_FALSE(cache.trusted(kClient));
  EXPECT_FALSE(cache.trusted(kClient));
  EXPECT_EQ(calls, 2);
  // Other names are never trusted and never checked.
  EXPECT_FALSE(cache.trusted("/opt/vantora/vantora-core.exe"));
  EXPECT_FALSE(cache.trusted("/opt/vantora/xray"));
  EXPECT_EQ(calls, 2);
}

TEST(SignerCache, ACheckThatCouldNotRunIsTriedAgain) {
  std::atomic<int> calls{0};
  signerCache cache([&](const std::filesystem::path&) {
    return ++calls == 1 ? SignerVerdict::kUnknown : SignerVerdict::kTrusted;
  });
  EXPECT_FALSE(cache.trusted(kCore));
  EXPECT_TRUE(cache.trusted(kCore));
  EXPECT_TRUE(cache.trusted(kCore));
  EXPECT_EQ(calls, 2);
}

TEST(SignerCache, AFaultingVerifierGivesNoVerdict) {
  std::atomic<int> calls{0};
  signerCache cache([&](const std::filesystem::path&) -> SignerVerdict {
    if (++calls == 1) throw std::logic_error("broken");
    return SignerVerdict::kTrusted;
  });
  EXPECT_FALSE(cache.trusted(kCore));
  EXPECT_TRUE(cache.trusted(kCore));
}

TEST(SignerCache, NoVerifierTrustsNothing) {
  signerCache cache(nullptr);
  EXPECT_FALSE(cache.trusted(kCore));
}

TEST(SignerCache, CallersArrivingDuringACheckShareItsVerdict) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> started{false};
  signerCache cache([&](const std::filesystem::path&) {
    ++calls;
    started = true;
    released.wait();
    return SignerVerdict::kTrusted;
  });
  cache.prewarm("/opt/vantora");
  while (!started) std::this_thread::sleep_for(1ms);
  auto waiter = std::async(std::launch::async, [&] { return cache.trusted(kCore); });
  auto waiter2 = std::async(std::launch::async, [&] { return cache.trusted(kCore); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(waiter2.get());
  EXPECT_TRUE(cache.trusted(kClient));
  EXPECT_EQ(calls, 2);  // one check per program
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

  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  winsign::Signer pinned_;
  std::filesystem::path file_;
};

TEST_F(AuthenticodeTrustTest, TheSignatureDecidesWhenItCanBeChecked) {
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  EXPECT_EQ(AuthenticodeTrustedWithPin(file_, pinned_.cert_sha256), SignerVerdict::kTrusted);
  auto other = winsign::MakeSelfSignedSigner(dir_.path(), "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(AuthenticodeTrustedWithPin(file_, other->cert_sha256), SignerVerdict::kUntrusted);
  // A refusal is final: the second opinion is never asked.
  EXPECT_EQ(PowerShellRuns(), 0u);
  // The build's own pin matches no test certificate.
  EXPECT_EQ(authenticodeTrusted(file_), SignerVerdict::kUntrusted);
}

TEST_F(AuthenticodeTrustTest, PowerShellGivesTheSecondOpinionWhenTheCheckCannotRun) {
  // No PowerShell on the machine yet: no verdict at all.
  EXPECT_EQ(AuthenticodeTrustedWith(file_, pinned_.cert_sha256, ApiFailure),
            SignerVerdict::kUnknown);
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  EXPECT_EQ(AuthenticodeTrustedWith(file_, pinned_.cert_sha256, ApiFailure),
            SignerVerdict::kTrusted);
  auto other = winsign::MakeSelfSignedSigner(dir_.path(), "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(AuthenticodeTrustedWith(file_, other->cert_sha256, ApiFailure),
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
  EXPECT_FALSE(authenticodeTrustedPowerShell(file_, "'; Remove-Item C:\\ -Recurse; '"));
  EXPECT_FALSE(authenticodeTrustedPowerShell(file_, "ABCDEF"));
  EXPECT_EQ(PowerShellRuns(), 0u);
  EXPECT_TRUE(authenticodeTrustedPowerShell(file_, pinned_.cert_sha256));
  const std::string script = PowerShellSignatureScript(pinned_.cert_sha256);
  EXPECT_NE(script.find("-cne '" + pinned_.cert_sha256 + "'"), std::string::npos);
  EXPECT_NE(script.find("Get-AuthenticodeSignature -LiteralPath $env:VANTORA_VERIFY_FILE"),
            std::string::npos);
}

}  // namespace
}  // namespace vantora::host
