// authorizeClient against real client processes of another account connected over a real
// platform pipe: copies of a small client program placed (and signed, or not) where the tests
// need them.
#include "client/runtime/clientauth/authorize_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "client/runtime/clientauth/authenticode_trust.h"
#include "client/runtime/clientauth/client_authorizer.h"
#include "client/runtime/clientauth/denial_logger.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/sessions.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/platform/systools/systools.h"
#include "testing/host/pipe_client_process.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"

namespace vantora::host {
namespace {

using namespace std::chrono_literals;
using platform::testing::Account;

const std::filesystem::path kTestClient = VANTORA_CLIENTAUTH_TESTCLIENT;
constexpr char kPipe[] = R"(\\.\pipe\vantora-clientauth-test)";

// A copy of the client program running as another account, a client of the test pipe.
class ClientProcess : public vantora::testing::PipeClientProcess {
 public:
  ClientProcess(const std::filesystem::path& exe, const Account& account)
      : PipeClientProcess(exe, account, kPipe) {}
};

// Fixture with one test account that owns session 1, two signers and two program folders. A test
// places its programs, starts the server on its own thread, runs clients against it and then reads
// the denial lines; TearDown stops the server.
class AuthorizeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    auto account = platform::testing::EnsureTestAccount();
    ASSERT_TRUE(account) << account.error().Text();
    account_ = *account;
    user_sid_ = platform::SidForUid(account_.uid).ToString();
    // Session 1 must belong to the test account, since authorizeClient compares the session's user
    // with the user of the process.
    ASSERT_TRUE(platform::SetSessionUser(1, platform::SidForUid(account_.uid)));
    ASSERT_TRUE(platform::EnsurePipeFolder());
    // The machine's shared sidecar folder, made by root first as the service does.
    ASSERT_TRUE(platform::CreatePipeInstance(R"(\\.\pipe\vantora-clientauth-setup)",
                                             {"D:P(A;;GA;;;SY)", false, 255}));
    // Tests pin the first certificate only, so a file signed by the second differs just in who
    // signed it.
    auto pinned = winsign::MakeSelfSignedSigner(keys_.path(), "pinned");
    auto other = winsign::MakeSelfSignedSigner(keys_.path(), "other");
    ASSERT_TRUE(pinned && other);
    pinned_ = *pinned;
    other_ = *other;
  }

  void TearDown() override { StopServer(); }

  // A copy of the client program at `folder`/`name`, signed by `signer` when given.
  std::filesystem::path Place(const std::filesystem::path& folder, const std::string& name,
                              const winsign::Signer* signer) {
    const std::filesystem::path path = folder / name;
    std::filesystem::copy_file(kTestClient, path,
                               std::filesystem::copy_options::overwrite_existing);
    // The client runs as the test account, not as the owner of the copy, so others need the right
    // to read and run it.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    // Signing comes last, so that the signature is made for the finished copy; a null signer
    // leaves the program unsigned.
    if (signer != nullptr) {
      EXPECT_TRUE(winsign::SignDetached(path, signer->cert_pem, signer->key_pem));
    }
    return path;
  }

  // Serves the pipe as the service host does: every connected client is authorised; a refused
  // one is logged and dropped without a reply, an admitted one gets "welcome <session>".
  void StartServer(const std::filesystem::path& install, std::string expected_sid,
                   SignerVerifier verifier, bool prewarm = true, SignerCacheOptions checks = {}) {
    cache_ = std::make_unique<signerCache>(std::move(verifier), checks);
    // Prewarming starts the signer checks early, so the programs must already be placed. Tests in
    // which the first check is special turn it off, or the prewarm would use that check up before
    // a client comes.
    if (prewarm) cache_->prewarm(install);
    platform::PipeInstanceOptions options;
    // The list gives the local system full access and the test account the mask 0x12019b, so that
    // its clients can connect and the refusals under test come from authorizeClient.
    options.security = "D:P(A;;GA;;;SY)(A;;0x12019b;;;" + user_sid_ + ")";
    options.first_instance = true;
    auto instance = platform::CreatePipeInstance(kPipe, options);
    ASSERT_TRUE(instance) << instance.error().Text();
    instance_ = std::make_unique<platform::PipeInstance>(std::move(*instance));
    logger_ = std::make_unique<denialLogger>(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        Clock::System());
    scope_.emplace(WithCancel(Context::Background()));
    AuthorizeOptions authorize;
    // The folder is captured by value because the server thread calls this after StartServer has
    // returned. authorizeClient uses only the parent folder of the result.
    authorize.self_executable = [install]() -> Result<std::filesystem::path> {
      return install / "vantora-core";
    };
    // One instance and one thread serve the clients one by one, so a client that comes during a
    // check has to wait until the current one is disconnected.
    server_ = std::jthread([this, expected_sid, authorize] {
      while (instance_->Accept(scope_->ctx)) {
        auto admitted = authorizeClient(scope_->ctx, *instance_, expected_sid, *cache_, authorize);
        if (!admitted) {
          logger_->Log(admitted.error());
        } else {
          char buf[16];
          (void)instance_->Read(scope_->ctx, buf);
          (void)instance_->Write(scope_->ctx, "welcome " + std::to_string(*admitted));
        }
        (void)instance_->Disconnect();
      }
    });
  }

  void StopServer() {
    // No server thread exists when a test runs its own server or set-up failed early.
    if (!server_.joinable()) return;
    // Cancel must come before join: a thread blocked in Accept with no further client coming ends
    // only through this context. The instance and the cache are released after the join, because
    // the thread uses both.
    scope_->cancel.Cancel();
    server_.join();
    instance_.reset();
    cache_.reset();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  platform::testing::ScopedMachineRoot root_;
  platform::testing::ScopedTempDir keys_;
  platform::testing::ScopedTempDir install_;
  platform::testing::ScopedTempDir elsewhere_;
  Account account_{};
  std::string user_sid_;
  winsign::Signer pinned_;
  winsign::Signer other_;

  std::unique_ptr<signerCache> cache_;
  std::unique_ptr<platform::PipeInstance> instance_;
  std::unique_ptr<denialLogger> logger_;
  std::optional<ScopedContext> scope_;
  std::jthread server_;
  // Guards lines_, which is filled from the server thread and read by the test.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The three clients differ in one respect each: the folder, the missing signature, and nothing
// wrong at all. The last one also shows that refusals leave the single pipe instance usable.
TEST_F(AuthorizeClientTest, RefusedClientsGetNoReplyAndOneLineEachThenAGoodClientIsServed) {
  const auto good = Place(install_.path(), "vantora-core", &pinned_);
  const auto unsigned_client = Place(install_.path(), "vantora_client", nullptr);
  // Correctly signed, but not in the host's install folder.
  const auto outside = Place(elsewhere_.path(), "vantora-core", &pinned_);
  StartServer(install_.path(), user_sid_, AuthenticodeVerifier(pinned_.cert_sha256));

  ClientProcess first(outside, account_);
  const pid_t first_pid = first.pid();
  EXPECT_EQ(first.Output(), "closed\n");
  ClientProcess second(unsigned_client, account_);
  const pid_t second_pid = second.pid();
  EXPECT_EQ(second.Output(), "closed\n");
  ClientProcess third(good, account_);
  EXPECT_EQ(third.Output(), "reply welcome 1\n");

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("pipe_client_denied time=")) << lines[0];
  // The time differs between runs, so the start and the end of the line are matched apart. This
  // program is signed by the pinned signer, and the reason shows that its folder was judged before
  // its signer.
  EXPECT_TRUE(lines[0].ends_with(" pid=" + std::to_string(first_pid) + " exe=\"" +
                                 outside.string() + "\" reason=image_not_allowed\n"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" pid=" + std::to_string(second_pid) + " exe=\"" +
                                 unsigned_client.string() + "\" reason=signature_untrusted\n"))
      << lines[1];
}

TEST_F(AuthorizeClientTest, AnotherSignerIsRefused) {
  const auto good = Place(install_.path(), "vantora-core", &pinned_);
  // The name and the folder are admitted ones, so the signer is all that is left to refuse.
  const auto foreign = Place(install_.path(), "vantora_client", &other_);
  StartServer(install_.path(), user_sid_, AuthenticodeVerifier(pinned_.cert_sha256));
  ClientProcess refused(foreign, account_);
  EXPECT_EQ(refused.Output(), "closed\n");
  ClientProcess served(good, account_);
  EXPECT_EQ(served.Output(), "reply welcome 1\n");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(Lines()[0].ends_with(" reason=signature_untrusted\n")) << Lines()[0];
}

TEST_F(AuthorizeClientTest, TheClientMustBeTheExpectedUserInItsOwnInteractiveSession) {
  const auto good = Place(install_.path(), "vantora-core", &pinned_);
  // The access list admits the user, but the host expects someone else.
  StartServer(install_.path(), platform::SidForUid(account_.uid + 1).ToString(),
              AuthenticodeVerifier(pinned_.cert_sha256));
  // The process and session 1 agree on the account, so the refusal comes only from the last
  // comparison, against the SID of uid + 1.
  ClientProcess wrong_user(good, account_);
  EXPECT_EQ(wrong_user.Output(), "closed\n");
  // Session 1 now belongs to another user.
  ASSERT_TRUE(platform::SetSessionUser(1, platform::SidForUid(account_.uid + 1)));
  // The expected SID is still the wrong one as well, yet the session is reported, because it is
  // checked before the evidence is compared.
  ClientProcess foreign_session(good, account_);
  EXPECT_EQ(foreign_session.Output(), "closed\n");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" reason=user_mismatch\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" reason=session_not_interactive\n")) << lines[1];
}

TEST_F(AuthorizeClientTest, AClientThatEndsDuringTheSignerCheckIsRefused) {
  const auto good = Place(install_.path(), "vantora-core", &pinned_);
  // The check may start before the test has read the client's pid, so the verifier waits for it
  // through this promise.
  std::promise<pid_t> victim;
  std::shared_future<pid_t> victim_pid = victim.get_future().share();
  std::atomic<bool> first{true};
  StartServer(
      install_.path(), user_sid_,
      [&](const Context& ctx, const std::filesystem::path& p) {
        // The slow check of the first client, which meanwhile goes away.
        if (first.exchange(false)) {
          if (victim_pid.wait_for(20s) != std::future_status::ready) return SignerVerdict::kUnknown;
          ::kill(victim_pid.get(), SIGKILL);
          // WEXITED waits until the kill has taken effect, so the recheck finds the process ended.
          // WNOWAIT leaves it unreaped: its id cannot pass to another process yet, and its exit
          // status can still be collected.
          siginfo_t info;
          ::waitid(P_PID, static_cast<id_t>(victim_pid.get()), &info, WEXITED | WNOWAIT);
          return SignerVerdict::kUnknown;  // asked again for the next client
        }
        return AuthenticodeTrustedWithPin(ctx, p, pinned_.cert_sha256);
      },
      /*prewarm=*/false);
  ClientProcess doomed(good, account_);
  victim.set_value(doomed.pid());
  // The client was killed while waiting for its answer, so it prints nothing, not even "closed".
  EXPECT_EQ(doomed.Output(), "");
  ClientProcess served(good, account_);
  EXPECT_EQ(served.Output(), "reply welcome 1\n");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(Lines()[0].ends_with(" reason=process_exited\n")) << Lines()[0];
}

TEST_F(AuthorizeClientTest, AHungSignerCheckHoldsClientsOnlyForItsBound) {
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  // The file's own check cannot run, and the first PowerShell asked hangs for an hour.
  ASSERT_TRUE(
      platform::AddFaultRule(platform::DelayRule("tool.powershell", std::chrono::hours(1), 1, 1)));
  const auto good = Place(install_.path(), "vantora-core", &pinned_);
  StartServer(
      install_.path(), user_sid_,
      [&](const Context& ctx, const std::filesystem::path& p) {
        // An error that is not a refusal of the signature makes the verdict depend on PowerShell,
        // which is the step that hangs.
        return AuthenticodeTrustedWith(
            ctx, p, pinned_.cert_sha256, [](const std::filesystem::path&, std::string_view) {
              return Status(Error::Wrap("", winsign::ErrAPIFailure, ": machinery unavailable"));
            });
      },
      /*prewarm=*/false, {.bound = 2s});
  const auto start = std::chrono::steady_clock::now();
  ClientProcess first(good, account_);
  // Once the first client's check hangs in PowerShell, a second client comes and waits.
  ASSERT_TRUE(vantora::testing::Eventually(
      [] {
        // Exactly one launch means that the first check has reached PowerShell and no other has
        // begun; a prewarm would add launches of its own.
        auto launches = platform::ReadLaunchRecords();
        return launches && launches->size() == 1;
      },
      30s));
  ClientProcess second(good, account_);
  // The 2 s bound ends the wait without a verdict, which counts as untrusted. The delay is meant
  // for one launch only, so the second client's check can finish.
  EXPECT_EQ(first.Output(), "closed\n");
  EXPECT_EQ(second.Output(), "reply welcome 1\n");
  // Both clients together must stay below the 30 s that a single PowerShell run may take, so
  // waiting for that limit instead of the 2 s bound would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(Lines()[0].ends_with(" reason=signature_untrusted\n")) << Lines()[0];
}

}  // namespace
}  // namespace vantora::host

namespace vantora::host {
namespace {

// The adapter the listener uses: one call per client, the refusal logged with its details.
TEST_F(AuthorizeClientTest, TheListenersCheckLogsRefusalsItself) {
  const auto good = Place(install_.path(), "vantora-core", &pinned_);
  const auto outside = Place(elsewhere_.path(), "vantora-core", &pinned_);
  ClientAuthorizerOptions options;
  options.verifier = AuthenticodeVerifier(pinned_.cert_sha256);
  options.denial_output = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  };
  options.authorize.self_executable = [this]() -> Result<std::filesystem::path> {
    return install_.path() / "vantora-core";
  };
  ClientAuthorizer authorizer(std::move(options));

  platform::PipeInstanceOptions pipe;
  pipe.security = "D:P(A;;GA;;;SY)(A;;0x12019b;;;" + user_sid_ + ")";
  pipe.first_instance = true;
  auto instance = platform::CreatePipeInstance(kPipe, pipe);
  ASSERT_TRUE(instance);
  // The server thread fills this without a lock, so the test reads it only after the join.
  std::vector<Result<uint32_t>> verdicts;
  std::jthread server([&] {
    // Counting to two ends the loop, since the background context is not cancelled by anyone.
    for (int i = 0; i < 2 && instance->Accept(Context::Background()); ++i) {
      verdicts.push_back(authorizer.Check(Context::Background(), *instance, user_sid_));
      if (verdicts.back()) (void)instance->Write(Context::Background(), "welcome");
      (void)instance->Disconnect();
    }
  });
  ClientProcess refused(outside, account_);
  const pid_t refused_pid = refused.pid();
  EXPECT_EQ(refused.Output(), "closed\n");
  ClientProcess admitted(good, account_);
  EXPECT_EQ(admitted.Output(), "reply welcome\n");
  server.join();
  ASSERT_EQ(verdicts.size(), 2u);
  ASSERT_FALSE(verdicts[0]);
  // The error carries the reason but neither pid nor image; those are found only in the denial
  // line checked below.
  EXPECT_TRUE(verdicts[0].error().Is(kErrUnauthorized));
  EXPECT_EQ(verdicts[0].error().Text(), "unauthorized pipe client: image_not_allowed");
  ASSERT_TRUE(verdicts[1]);
  EXPECT_EQ(*verdicts[1], 1u);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" pid=" + std::to_string(refused_pid) + " exe=\"" +
                                 outside.string() + "\" reason=image_not_allowed\n"))
      << lines[0];
}

}  // namespace
}  // namespace vantora::host
