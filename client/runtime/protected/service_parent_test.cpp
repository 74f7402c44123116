/*
 * Drives WindowsV1Parent through its public calls with scripted dependencies and checks which of
 * them ran, in what order, and which error came back. ParentRig records calls by name and can
 * refuse one of the named checks; its pipe function returns an error, so Start gets no further
 * than the pipe stage. The tests therefore cover refusals, the single use of Start and Finish, and
 * the retirement order after an unconfirmed start. The last test puts WindowsV1NoPublication over
 * a real folder and needs root.
 */
#include "client/runtime/protected/service_parent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/protected/errors.h"
#include "testing/protected/private_program_data.h"
#include "testing/protected/socket_stream.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

using testing::Live;

using Calls = std::vector<std::string>;

// The eleven dependencies over a script; the launch objects are never reached here.
struct ParentRig {
  Calls calls;
  // Read at each call, not when the step is made, so a test may set it after Parent().
  // `no_publication` below is read by Deps() and must be set before.
  std::string failing;
  std::function<Status(const Context&)> no_publication;

  // The returned function holds `this`, so the rig must outlive the parent; the tests declare it
  // first. The name is recorded before the refusal, so a refusing step still shows in `calls`.
  std::function<Status(const Context&)> Step(const std::string& name) {
    return [this, name](const Context&) -> Status {
      calls.push_back(name);
      return name == failing ? Status(Error("refused")) : OkStatus();
    };
  }
  WindowsV1ParentDependencies Deps() {
    WindowsV1ParentDependencies d;
    d.authorize = Step("authorize");
    d.deployment = Step("deployment");
    d.baseline = Step("baseline");
    d.no_publication = no_publication ? no_publication : Step("no_publication");
    d.retired_network = Step("retired_network");
    d.release_audit = Step("release_audit");
    d.release_deployment = Step("release_deployment");
    // This error ends Start before a child is asked for, so no real listener is needed.
    d.pipe = [this](const Context&) -> Result<std::shared_ptr<ProtectedLaunchListener>> {
      calls.push_back("pipe");
      return Error("no pipe here");
    };
    d.child = [this](const Context&, std::string_view) -> Result<std::shared_ptr<ProtectedChild>> {
      calls.push_back("child");
      return Error("no child here");
    };
    d.capture = [this](const Context&, ProtectedChild&, std::string_view, std::string_view)
        -> Result<std::shared_ptr<ProtectedSupervisorRetirement>> {
      calls.push_back("capture");
      return Error("no capture here");
    };
    d.stop = [this](const Context&, std::string_view, std::shared_ptr<ProtectedLaunchPeer>,
                    const Bytes32&, std::string_view) -> Status {
      calls.push_back("stop");
      return OkStatus();
    };
    return d;
  }
  std::shared_ptr<WindowsV1Parent> Parent() { return WindowsV1Parent::Prepare(Deps()).value(); }
};

TEST(ServiceParent, EveryDependencyIsRequired) {
  ParentRig r;
  std::vector<std::function<void(WindowsV1ParentDependencies&)>> drop = {
      [](auto& d) { d.authorize = nullptr; },      [](auto& d) { d.deployment = nullptr; },
      [](auto& d) { d.baseline = nullptr; },       [](auto& d) { d.no_publication = nullptr; },
      [](auto& d) { d.retired_network = nullptr; }, [](auto& d) { d.release_audit = nullptr; },
      [](auto& d) { d.release_deployment = nullptr; }, [](auto& d) { d.pipe = nullptr; },
      [](auto& d) { d.child = nullptr; },          [](auto& d) { d.capture = nullptr; },
      [](auto& d) { d.stop = nullptr; }};
  // Each round empties a single function in a fresh full record, so that one gap must be enough
  // for Prepare to refuse. The printed index tells which entry of `drop` it was.
  for (size_t i = 0; i < drop.size(); ++i) {
    WindowsV1ParentDependencies d = r.Deps();
    drop[i](d);
    EXPECT_EQ(WindowsV1Parent::Prepare(d).error().Text(), "protected_parent_unconfirmed") << i;
  }
}

TEST(ServiceParent, ARefusedAuthorityStopsBeforeThePipe) {
  for (const char* refused : {"authorize", "deployment", "baseline", "no_publication"}) {
    ParentRig r;
    r.failing = refused;
    auto parent = r.Parent();
    ScopedContext live = Live();
    Status started = parent->Start(live.ctx);
    ASSERT_FALSE(started) << refused;
    // The text is the retained one although no pipe was asked for; ErrWindowsV1Parent is still
    // found beneath it.
    EXPECT_EQ(started.error().Text(), "protected_parent_retirement_unconfirmed") << refused;
    EXPECT_TRUE(started.error().Is(ErrWindowsV1Parent)) << refused;
    EXPECT_EQ(parent->StartupStage(), "parent_authority") << refused;
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "pipe"), 0) << refused;
  }
}

TEST(ServiceParent, AFailedPipeIsTheNextStage) {
  ParentRig r;
  auto parent = r.Parent();
  ScopedContext live = Live();
  EXPECT_FALSE(parent->Start(live.ctx));
  // With `failing` empty the authority checks pass, so the stage has moved on to the pipe.
  EXPECT_EQ(parent->StartupStage(), "parent_pipe");
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "child"), 0);
}

// Without a confirmed start nothing is asked of a child: the rest is retired in order, and the
// result says the stop was not graceful.
TEST(ServiceParent, FinishAfterAFailedStartRetiresWithoutAStopRequest) {
  ParentRig r;
  // Stays set through Finish, which still completes its retirement, since `authorize` is not among
  // the steps it calls.
  r.failing = "authorize";
  auto parent = r.Parent();
  ScopedContext live = Live();
  EXPECT_FALSE(parent->Start(live.ctx));
  EXPECT_FALSE(parent->VerifyReady(live.ctx));
  r.calls.clear();
  Status finished = parent->Finish(live.ctx, /*stop_requested=*/true);
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().Is(ErrWindowsV1Parent));
  // Everything was retired, so the error reports only the stop that was not graceful.
  EXPECT_NE(finished.error().Text(), "protected_parent_retirement_unconfirmed");
  // There is no `stop` entry although a stop was requested, because the start was never confirmed.
  EXPECT_EQ(r.calls, (Calls{"baseline", "retired_network", "no_publication", "release_audit",
                            "release_deployment"}));
  EXPECT_TRUE(parent->Retired());
  // Start and Finish work once each; after the retirement both refuse.
  EXPECT_FALSE(parent->Finish(live.ctx, true));
  EXPECT_FALSE(parent->Start(live.ctx));
}

TEST(ServiceParent, AFailedRetirementIsRetained) {
  ParentRig r;
  auto parent = r.Parent();
  ScopedContext live = Live();
  // Finish is called here without a Start before it, and still begins with the retirement checks.
  r.failing = "retired_network";
  Status finished = parent->Finish(live.ctx, false);
  EXPECT_EQ(finished.error().Text(), "protected_parent_retirement_unconfirmed");
  EXPECT_FALSE(parent->Retired());
  // The second step refuses, so no_publication, release_audit and release_deployment are not run.
  EXPECT_EQ(r.calls, (Calls{"baseline", "retired_network"}));
}

TEST(ServiceParent, TheContextRuleComesFirst) {
  ParentRig r;
  auto parent = r.Parent();
  // A context without a deadline is refused, and so is one 91 seconds away. Both refusals come
  // before a dependency is called or a stage is set.
  EXPECT_EQ(parent->Start(Context::Background()).error().Text(), "protected_parent_unconfirmed");
  ScopedContext far = WithTimeout(Context::Background(), std::chrono::seconds(91));
  EXPECT_FALSE(parent->Finish(far.ctx, false));
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(parent->StartupStage(), "");
  std::ostringstream printed;
  printed << *parent;
  EXPECT_EQ(printed.str(), "[protected parent]");
}

// The installed parent's own no-publication check: a host.token left in the data folder before
// the start fails Start at its first stage.
TEST(ServiceParent, ALeftoverHostTokenFailsTheAuthorityStage) {
  VANTORA_REQUIRE_ROOT();
  testing::PrivateProgramData program_data;
  EXPECT_TRUE(WindowsV1NoPublication(program_data.data()));
  fs::TestTempDir::Write(program_data.data() / "host.token", std::string(64, 'a') + "\n");
  EXPECT_FALSE(WindowsV1NoPublication(program_data.data()));

  ParentRig r;
  r.no_publication = [&](const Context&) { return WindowsV1NoPublication(program_data.data()); };
  auto parent = r.Parent();
  ScopedContext live = Live();
  EXPECT_EQ(parent->Start(live.ctx).error().Text(), "protected_parent_retirement_unconfirmed");
  EXPECT_EQ(parent->StartupStage(), "parent_authority");
  // A link of that name counts as a publication too.
  std::filesystem::remove(program_data.data() / "host.token");
  // The target does not exist, so a check that followed the link would find nothing; the name
  // itself has to count.
  std::filesystem::create_symlink("/nowhere", program_data.data() / "host.token");
  EXPECT_FALSE(WindowsV1NoPublication(program_data.data()));
}

}  // namespace
}  // namespace vantora::protecteddeploy
