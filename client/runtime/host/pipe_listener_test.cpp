#include "client/runtime/host/pipe_listener.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "client/runtime/clientauth/authenticode_trust.h"
#include "client/runtime/host/pipe_call.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/platform/identity/sessions.h"
#include "client/runtime/platform/pipe/pipe_codes.h"
#include "testing/host/host_test_support.h"
#include "testing/host/pipe_client_process.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"

namespace vantora::host {
namespace {

using testing::ScopedEnv;

// Closes the listener on every way out of a test, so a pending Accept never outlives it.
struct CloseOnExit {
  PipeListener& listener;
  ~CloseOnExit() { listener.Close(); }
};

// The listener takes a moment to drop an earlier client; until then the one queue slot of a
// Unix socket is taken and an open answers "busy". Nothing announces the slot coming free, so the
// open is retried, under a generous limit.
Result<platform::PipeClient> OpenWhenFree() {
  Result<platform::PipeClient> client = testing::OpenControlPipe();
  vantora::testing::Eventually(
      [&] {
        if (client || !client.error().HasWinCode(win::kErrorPipeBusy)) return true;
        client = testing::OpenControlPipe();
        return false;
      },
      std::chrono::seconds(30));
  return client;
}

class PipeListenerTest : public ::testing::Test {
 protected:
  testing::HostFixtureEnv env_;
};

TEST(UserSidRuleTest, OnlyCanonicalUserAccountSids) {
  EXPECT_TRUE(parseAndValidateUserSID("S-1-5-21-1-2-3-1000"));
  for (std::string bad : {"S-1-5-21-1-2-1000", "s-1-5-21-1-2-3-1000", "S-1-5-18",
                          "S-1-5-21-01-2-3-1000", "S-1-5-32-544", "S-1-5-21-1-2-3-4-1000", ""}) {
    Result<platform::Sid> r = parseAndValidateUserSID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "unauthorized") << bad;
  }
  EXPECT_EQ(protectedPipeCallerDescriptor("S-1-5-18", "S-1-5-21-1-2-3-1000").value(),
            "D:P(A;;GA;;;SY)(A;;0x12019b;;;S-1-5-21-1-2-3-1000)");
  EXPECT_FALSE(protectedPipeCallerDescriptor("S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1000"));
}

TEST(PipeSecurityTest, DescriptorFollowsTheHostAccount) {
  ScopedEnv user("VANTORA_PIPE_USER_SID", "S-1-5-21-1-2-3-1000");
  PipeSecurity system = ChoosePipeSecurity(platform::LocalSystemSid(), "").value();
  EXPECT_EQ(system.sddl, "D:P(A;;GA;;;SY)(A;;0x12019b;;;S-1-5-21-1-2-3-1000)");
  EXPECT_EQ(system.expected_sid, "S-1-5-21-1-2-3-1000");
  EXPECT_TRUE(system.local_system);
  PipeSecurity own =
      ChoosePipeSecurity(platform::ParseSid("S-1-5-21-7-8-9-500").value(), "").value();
  EXPECT_EQ(own.sddl, "D:P(A;;GA;;;SY)(A;;GA;;;S-1-5-21-7-8-9-500)");
  EXPECT_FALSE(own.local_system);
}

TEST_F(PipeListenerTest, SecondListenerOnTheNameFailsAtOnce) {
  std::unique_ptr<PipeListener> first = NewPipeListener().value();
  Result<std::unique_ptr<PipeListener>> second = NewPipeListener();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().HasWinCode(win::kErrorAccessDenied));
}

TEST_F(PipeListenerTest, CloseEndsAWaitingAcceptAndEveryLaterOne) {
  // On the local system account Accept announces itself through the prewarm hook, right before
  // it waits for a client.
  VANTORA_REQUIRE_ROOT();
  std::promise<void> accepting;
  PipeListenerOptions options;
  options.prewarm = [&] { accepting.set_value(); };
  std::unique_ptr<PipeListener> listener = NewPipeListenerWithOptions(options).value();
  std::future<Result<std::unique_ptr<Conn>>> waiting =
      std::async(std::launch::async, [&] { return listener->Accept(); });
  CloseOnExit closer{*listener};
  ASSERT_EQ(accepting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  listener->Close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Result<std::unique_ptr<Conn>> ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), kListenerClosed);
  EXPECT_EQ(listener->Accept().error().Text(), kListenerClosed);
}

TEST_F(PipeListenerTest, ClientThatLeavesEarlyIsDroppedAndTheNextOneServed) {
  std::unique_ptr<PipeListener> listener = testing::NewAdmittingPipeListener().value();
  {
    Result<platform::PipeClient> early = testing::OpenControlPipe();
    ASSERT_TRUE(early);
  }  // closed before the listener got to it
  std::future<Result<std::unique_ptr<Conn>>> accepted =
      std::async(std::launch::async, [&] { return listener->Accept(); });
  CloseOnExit closer{*listener};
  Result<platform::PipeClient> client = OpenWhenFree();
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(client->Write(Context::Background(), "hi"));
  Result<std::unique_ptr<Conn>> conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().Text();
  char buffer[2];
  EXPECT_EQ((*conn)->Read(Context::Background(), buffer).value(), 2u);
  // Admitted by the test's check with no logon session.
  EXPECT_EQ((*conn)->ClientSessionID(), std::optional<uint32_t>(0));
}

TEST_F(PipeListenerTest, LocalSystemHostNeedsAValidPipeUser) {
  VANTORA_REQUIRE_ROOT();
  std::unique_ptr<PipeListener> listener = testing::NewAdmittingPipeListener().value();
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("S-1-5-21-1-2-1000"),
        std::optional<std::string>("s-1-5-21-1-2-3-1000"),
        std::optional<std::string>("S-1-5-18")}) {
    ScopedEnv user("VANTORA_PIPE_USER_SID", bad);
    Result<std::unique_ptr<Conn>> r = listener->Accept();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unauthorized");
  }
  // The listener stayed open: with a valid user the next client is served.
  std::future<Result<std::unique_ptr<Conn>>> accepted =
      std::async(std::launch::async, [&] { return listener->Accept(); });
  CloseOnExit closer{*listener};
  Result<platform::PipeClient> client = testing::OpenControlPipe();
  ASSERT_TRUE(client);
  EXPECT_TRUE(accepted.get());
}

// A listener on the local system account puts every client through the client identity check,
// the host's for either verb and the one for a fixed user alike. As the product makes it, it
// admits only the client programs of its own folder: a client program from anywhere else, though
// its user is the pipe's user in that user's session, is refused and never handed out. Given a
// test install folder and signer, a client program there that the signer did not sign is refused
// for its signature, with its line in the denial log, and the signed one is served with its logon
// session.
TEST_F(PipeListenerTest, TheHostsListenerRefusesClientsThatFailTheSignerCheck) {
  VANTORA_REQUIRE_ROOT();
  Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(account) << account.error().Text();
  const platform::Sid user = platform::SidForUid(account->uid);
  ScopedEnv pipe_user("VANTORA_PIPE_USER_SID", user.ToString());
  ASSERT_TRUE(platform::SetSessionUser(1, user));
  ASSERT_TRUE(platform::EnsurePipeFolder());
  platform::testing::ScopedTempDir keys, install, elsewhere;
  Result<winsign::Signer> pinned = winsign::MakeSelfSignedSigner(keys.path(), "pinned");
  ASSERT_TRUE(pinned);
  auto place = [](const std::filesystem::path& folder, const char* name,
                  const winsign::Signer* signer) {
    const std::filesystem::path path = folder / name;
    std::filesystem::copy_file(VANTORA_CLIENTAUTH_TESTCLIENT, path);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    if (signer != nullptr) {
      EXPECT_TRUE(winsign::SignDetached(path, signer->cert_pem, signer->key_pem));
    }
    return path;
  };
  const std::filesystem::path stranger = place(elsewhere.path(), "vantora-core", &*pinned);
  const std::filesystem::path unsigned_client = place(install.path(), "vantora_client", nullptr);
  const std::filesystem::path signed_core = place(install.path(), "vantora-core", &*pinned);
  const std::string pipe(kControlPipeName);

  using Factory =
      std::function<Result<std::unique_ptr<PipeListener>>(ClientAuthorizerOptions client_auth)>;
  struct Listener {
    const char* name;
    Factory make;
  };
  const Listener listeners[] = {
      {"the host's", [](ClientAuthorizerOptions auth) { return NewPipeListener(std::move(auth)); }},
      {"one fixed user's",
       [&](ClientAuthorizerOptions auth) {
         return NewPipeListenerWithCallerSID(user.ToString(), std::move(auth));
       }},
  };
  for (const Listener& made : listeners) {
    SCOPED_TRACE(made.name);
    {
      std::unique_ptr<PipeListener> listener = made.make({}).value();
      std::future<Result<std::unique_ptr<Conn>>> accepted =
          std::async(std::launch::async, [&] { return listener->Accept(); });
      CloseOnExit closer{*listener};
      vantora::testing::PipeClientProcess refused(stranger, *account, pipe);
      EXPECT_EQ(refused.Output(), "closed\n");
      listener->Close();
      Result<std::unique_ptr<Conn>> conn = accepted.get();
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Text(), kListenerClosed);
    }

    std::mutex mu;
    std::vector<std::string> denials;
    ClientAuthorizerOptions client_auth;
    client_auth.verifier = AuthenticodeVerifier(pinned->cert_sha256);
    client_auth.authorize.self_executable = [&]() -> Result<std::filesystem::path> {
      return signed_core;
    };
    client_auth.denial_output = [&](std::string_view line) {
      std::lock_guard lock(mu);
      denials.emplace_back(line);
    };
    std::unique_ptr<PipeListener> listener = made.make(std::move(client_auth)).value();
    std::future<Result<std::unique_ptr<Conn>>> accepted =
        std::async(std::launch::async, [&] { return listener->Accept(); });
    CloseOnExit closer{*listener};
    vantora::testing::PipeClientProcess refused(unsigned_client, *account, pipe);
    EXPECT_EQ(refused.Output(), "closed\n");
    vantora::testing::PipeClientProcess served(signed_core, *account, pipe);
    Result<std::unique_ptr<Conn>> conn = accepted.get();
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ((*conn)->ClientSessionID(), std::optional<uint32_t>(1));
    char line[6];
    ASSERT_EQ((*conn)->Read(Context::Background(), line).value(), sizeof line);
    ASSERT_TRUE((*conn)->Write(Context::Background(), "welcome"));
    (*conn)->Close();
    EXPECT_EQ(served.Output(), "reply welcome\n");
    listener->Close();
    std::lock_guard lock(mu);
    ASSERT_EQ(denials.size(), 1u);
    EXPECT_TRUE(denials[0].ends_with(" exe=\"" + unsigned_client.string() +
                                     "\" reason=signature_untrusted\n"))
        << denials[0];
  }
}

TEST_F(PipeListenerTest, RefusedClientGetsNothingAndTheNextIsServedBySameAccept) {
  PipeListenerOptions options;
  std::atomic<int> checks{0};
  options.check_client = [&](const Context&, const platform::PipeInstance&,
                             std::string_view) -> Result<uint32_t> {
    if (++checks == 1) return Error("unauthorized pipe client: image_not_allowed");
    return 1u;
  };
  std::vector<std::string> denials;
  options.log_denial = [&](const Error& e) { denials.push_back(e.Text()); };
  std::unique_ptr<PipeListener> listener = NewPipeListenerWithOptions(options).value();
  VANTORA_REQUIRE_ROOT();
  std::future<Result<std::unique_ptr<Conn>>> accepted =
      std::async(std::launch::async, [&] { return listener->Accept(); });
  CloseOnExit closer{*listener};
  Result<platform::PipeClient> refused = testing::OpenControlPipe();
  ASSERT_TRUE(refused);
  char byte;
  ScopedContext wait = WithTimeout(Context::Background(), std::chrono::seconds(10));
  EXPECT_TRUE(refused->Read(wait.ctx, {&byte, 1}).error().HasWinCode(win::kErrorBrokenPipe));
  Result<platform::PipeClient> admitted = OpenWhenFree();
  ASSERT_TRUE(admitted);
  Result<std::unique_ptr<Conn>> conn = accepted.get();
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->ClientSessionID(), std::optional<uint32_t>(1));
  EXPECT_EQ(denials, std::vector<std::string>{"unauthorized pipe client: image_not_allowed"});
}

TEST_F(PipeListenerTest, ClientStalledInItsCheckHoldsUpNoOneElse) {
  VANTORA_REQUIRE_ROOT();
  std::promise<void> stalled;
  ScopedContext release = WithCancel(Context::Background());
  std::atomic<uint32_t> checks{0};
  PipeListenerOptions options;
  options.check_client = [&](const Context& ctx, const platform::PipeInstance&,
                             std::string_view) -> Result<uint32_t> {
    const uint32_t n = ++checks;
    if (n == 1) {
      // The first client's check hangs until the test lets it go (or the listener closes).
      const uint64_t closing = ctx.OnDone([&] { release.cancel.Cancel(); });
      stalled.set_value();
      release.ctx.Wait();
      ctx.RemoveOnDone(closing);
      if (Status s = ctx.Check(); !s) return s.error();
      return 100u;
    }
    return n;
  };
  std::unique_ptr<PipeListener> listener = NewPipeListenerWithOptions(options).value();
  std::future<Result<std::unique_ptr<Conn>>> first =
      std::async(std::launch::async, [&] { return listener->Accept(); });
  CloseOnExit closer{*listener};
  Result<platform::PipeClient> slow = testing::OpenControlPipe();
  ASSERT_TRUE(slow);
  ASSERT_EQ(stalled.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // While that check hangs, later clients are examined and handed out one after another.
  Result<platform::PipeClient> second = OpenWhenFree();
  ASSERT_TRUE(second);
  Result<std::unique_ptr<Conn>> conn = first.get();
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->ClientSessionID(), std::optional<uint32_t>(2));
  Result<platform::PipeClient> third = OpenWhenFree();
  ASSERT_TRUE(third);
  conn = listener->Accept();
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->ClientSessionID(), std::optional<uint32_t>(3));

  // Once its check ends, the stalled client is served too.
  release.cancel.Cancel();
  Result<std::unique_ptr<Conn>> late = listener->Accept();
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_EQ((*late)->ClientSessionID(), std::optional<uint32_t>(100));
  ASSERT_TRUE(slow->Write(Context::Background(), "s"));
  char byte = 0;
  EXPECT_EQ((*late)->Read(Context::Background(), {&byte, 1}).value(), 1u);
  EXPECT_EQ(byte, 's');
}

TEST_F(PipeListenerTest, CloseEndsTheChecksStillRunningAndDropsTheirClients) {
  VANTORA_REQUIRE_ROOT();
  std::promise<void> stalled;
  PipeListenerOptions options;
  options.check_client = [&](const Context& ctx, const platform::PipeInstance&,
                             std::string_view) -> Result<uint32_t> {
    stalled.set_value();
    ctx.Wait();
    return Error("unauthorized pipe client: listener closed");
  };
  std::unique_ptr<PipeListener> listener = NewPipeListenerWithOptions(options).value();
  std::future<Result<std::unique_ptr<Conn>>> waiting =
      std::async(std::launch::async, [&] { return listener->Accept(); });
  CloseOnExit closer{*listener};
  Result<platform::PipeClient> client = testing::OpenControlPipe();
  ASSERT_TRUE(client);
  ASSERT_EQ(stalled.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  listener->Close();
  EXPECT_EQ(waiting.get().error().Text(), kListenerClosed);
  // The client is let go: its read ends rather than waiting for a reply that never comes.
  char byte;
  ScopedContext wait = WithTimeout(Context::Background(), std::chrono::seconds(30));
  EXPECT_FALSE(client->Read(wait.ctx, {&byte, 1}));
  EXPECT_FALSE(wait.ctx.Done());
}

TEST_F(PipeListenerTest, PipeCallEdges) {
  host::PipeTarget target{"", platform::PipeServerCheck::SameUser(
                                  platform::ImageAt(platform::SelfExecutablePath().value()))};
  Request request{1, "", "cli", "status", "", "", ""};
  // No pipe is touched without a token or time.
  EXPECT_EQ(PipeCall(target, "", request, std::chrono::seconds(1)).error().Text(), "unauthorized");
  EXPECT_EQ(PipeCall(target, "t", request, std::chrono::seconds(0)).error().Text(), "unauthorized");
  // No host: the open error, at once.
  Result<Response> none = PipeCall(target, "t", request, std::chrono::seconds(30));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().HasWinCode(win::kErrorFileNotFound));
  // A host that never replies: the limit.
  std::unique_ptr<PipeListener> listener = testing::NewAdmittingPipeListener().value();
  std::future<Result<std::unique_ptr<Conn>>> accepted =
      std::async(std::launch::async, [&] { return listener->Accept(); });
  CloseOnExit closer{*listener};
  Result<Response> silent = PipeCall(target, "t", request, std::chrono::milliseconds(300));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(accepted.get());
  // The same on a clock that runs no timers: the exchange's own waits end at the limit.
  std::future<Result<std::unique_ptr<Conn>>> again =
      std::async(std::launch::async, [&] { return listener->Accept(); });
  Result<Response> untimed = PipeCall(Context::Background(Clock::SingleThreaded()), target, "t",
                                      request, std::chrono::milliseconds(300));
  ASSERT_FALSE(untimed);
  EXPECT_EQ(untimed.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(again.get());
}

}  // namespace
}  // namespace vantora::host
