#include "client/runtime/protected/bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/runtime/internal/context/done_signal.h"

namespace vantora::protecteddeploy {
namespace {

// Records every call in order; a step named in `fail` fails at the given call of it (1-based).
class Script {
 public:
  void Record(const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }
  // Records `what` and answers whether this call of it is the one told to fail.
  bool Fails(const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
    auto it = fail_.find(what);
    return it != fail_.end() && ++seen_[what] == it->second;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls from the first clean-up step on.
  std::vector<std::string> CallsFrom(size_t n) {
    std::vector<std::string> all = Calls();
    return {all.begin() + std::min(n, all.size()), all.end()};
  }
  std::map<std::string, int> fail_;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, int> seen_;
};

class FakeOwner : public ProtectedBootstrapOwner {
 public:
  explicit FakeOwner(Script& s) : s_(s) {}
  Status Close() override {
    if (s_.Fails("owner.close")) return Error("closing");
    held_ = false;
    return OkStatus();
  }
  bool Held() override {
    if (lose_after_ == 0) return false;
    if (lose_after_ > 0) --lose_after_;
    return held_;
  }
  bool held_ = true;
  int lose_after_ = -1;  // Held answers false after this many more questions

 private:
  Script& s_;
};

class FakeHost : public ProtectedBootstrapHost {
 public:
  explicit FakeHost(Script& s) : s_(s) {}
  Status Close(const Context&) override {
    if (s_.Fails("host.close")) return Error("closing");
    if (!ignore_close_) released_.Fire();
    return OkStatus();
  }
  Status Serve() override {
    s_.Record("serve");
    if (on_serve_) on_serve_();
    if (return_at_once_) return OkStatus();
    released_.Wait();
    return OkStatus();
  }
  std::function<void()> on_serve_;
  bool return_at_once_ = false;
  bool ignore_close_ = false;
  DoneSignal released_;

 private:
  Script& s_;
};

// One bootstrap's dependencies over a script, a fake owner and a fake host.
struct Rig {
  Rig() {
    owner_ = std::make_shared<FakeOwner>(script_);
    host_ = std::make_shared<FakeHost>(script_);
    // By default the host's Serve ends the run by cancelling the context, as a stop would.
    host_->on_serve_ = [this] { scope_.cancel.Cancel(); };
  }
  ~Rig() { host_->released_.Fire(); }

  std::shared_ptr<ProtectedBootstrapDependencies> Deps() {
    auto step = [this](const char* name) {
      return [this, name](const Context&) -> Status {
        if (script_.Fails(name)) return Error("step failed");
        return OkStatus();
      };
    };
    auto d = std::make_shared<ProtectedBootstrapDependencies>();
    d->authorize = step("authorize");
    d->configuration = step("configuration");
    d->acquire_owner = [this](const Context&) {
      const bool fail = script_.Fails("acquire");
      return ProtectedAcquired<ProtectedBootstrapOwner>{
          owner_, fail ? Status(Error("owner busy")) : OkStatus()};
    };
    d->verify_baseline = [this](const Context&, ProtectedBootstrapOwner&) -> Status {
      if (script_.Fails("baseline")) return Error("baseline");
      return OkStatus();
    };
    d->prepare = [this](const Context&, ProtectedBootstrapOwner&) {
      const bool fail = script_.Fails("prepare");
      return ProtectedAcquired<ProtectedBootstrapHost>{fail ? nullptr : host_, OkStatus()};
    };
    d->publish_token = step("publish");
    d->revoke_token = step("revoke");
    return d;
  }
  ProtectedLaunchCheckpoint Checkpoint() {
    return [this](const Context&, ProtectedBootstrapOwner&, ProtectedBootstrapHost&) -> Status {
      if (script_.Fails("checkpoint")) return Error("checkpoint");
      return OkStatus();
    };
  }
  Status Run(std::shared_ptr<ProtectedBootstrapDependencies> deps,
             const ProtectedLaunchCheckpoint& checkpoint = nullptr) {
    return RunProtectedBootstrap(scope_.ctx, std::move(deps), checkpoint);
  }

  Script script_;
  std::shared_ptr<FakeOwner> owner_;
  std::shared_ptr<FakeHost> host_;
  ScopedContext scope_ = WithCancel(Context::Background());
};

const std::vector<std::string> kReprove = {"configuration", "authorize", "baseline"};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ProtectedBootstrap, RunsEveryStageServesAndGivesEverythingBack) {
  Rig r;
  ASSERT_TRUE(r.Run(r.Deps(), r.Checkpoint()));
  EXPECT_EQ(r.script_.Calls(),
            Concat({{"authorize", "configuration", "acquire", "baseline", "prepare"},
                    kReprove,
                    {"publish"},
                    kReprove,
                    {"checkpoint"},
                    kReprove,
                    {"serve", "revoke", "host.close", "baseline", "owner.close"}}));
  EXPECT_FALSE(r.owner_->held_);
}

TEST(ProtectedBootstrap, WithoutACheckpointItsStagesAreSkipped) {
  Rig r;
  ASSERT_TRUE(r.Run(r.Deps()));
  EXPECT_EQ(r.script_.Calls(),
            Concat({{"authorize", "configuration", "acquire", "baseline", "prepare"},
                    kReprove,
                    {"publish"},
                    kReprove,
                    {"serve", "revoke", "host.close", "baseline", "owner.close"}}));
}

TEST(ProtectedBootstrap, AMissingDependencyOrAnEndedContextCallsNothing) {
  Rig r;
  auto deps = r.Deps();
  deps->revoke_token = nullptr;
  EXPECT_EQ(r.Run(deps).error().Text(), "protected_tun_bootstrap_authority_unconfirmed");
  r.scope_.cancel.Cancel();
  EXPECT_EQ(r.Run(r.Deps()).error().Text(), "protected_tun_bootstrap_authority_unconfirmed");
  EXPECT_EQ(RunProtectedBootstrap(Context::Background(), nullptr).error().Text(),
            "protected_tun_bootstrap_authority_unconfirmed");
  EXPECT_TRUE(r.script_.Calls().empty());
}

// Each failing stage gives its own code, and the clean-up undoes exactly what was acquired, in
// the order token, host, baseline proof, owner.
TEST(ProtectedBootstrap, AFailingStageGivesItsCodeAndUndoesWhatWasAcquired) {
  struct Case {
    std::string step;
    int call;
    std::string code;
    std::vector<std::string> cleanup;
  };
  const std::vector<std::string> full = {"revoke", "host.close", "baseline", "owner.close"};
  const Case cases[] = {
      {"authorize", 1, "authority", {}},
      {"configuration", 1, "configuration", {}},
      {"acquire", 1, "owner", {"owner.close"}},  // an owner that came with an error
      {"baseline", 1, "baseline", {"baseline", "owner.close"}},
      {"prepare", 1, "prepare", {"baseline", "owner.close"}},
      {"configuration", 2, "configuration", {"host.close", "baseline", "owner.close"}},
      {"authorize", 2, "authority", {"host.close", "baseline", "owner.close"}},
      {"publish", 1, "token_publication", full},
      {"baseline", 3, "baseline", full},
      {"checkpoint", 1, "launch_checkpoint", full},
      {"authorize", 4, "authority", full},
  };
  for (const Case& c : cases) {
    Rig r;
    r.script_.fail_[c.step] = c.call;
    Status s = r.Run(r.Deps(), r.Checkpoint());
    ASSERT_FALSE(s) << c.step;
    EXPECT_EQ(s.error().Text(), "protected_tun_bootstrap_" + c.code + "_unconfirmed") << c.step;
    std::vector<std::string> calls = r.script_.Calls();
    // The clean-up is what follows the failing call.
    size_t seen = 0, at = 0;
    for (; at < calls.size(); ++at) {
      if (calls[at] == c.step && ++seen == static_cast<size_t>(c.call)) break;
    }
    EXPECT_EQ(r.script_.CallsFrom(at + 1), c.cleanup) << c.step << " " << c.call;
    // An owner that was handed over is closed again.
    if (!c.cleanup.empty()) {
      EXPECT_FALSE(r.owner_->held_) << c.step;
    }
  }
}

// A stop that arrives once the launch checkpoint bound it, before serving began (the context ends
// in the checkpoint's last checks or in the proofs after it): the run skips what is left, gives
// everything back and succeeds, as a stop while serving does. A checkpoint that fails with the
// context still live stays a failure.
TEST(ProtectedBootstrap, AStopBetweenTheCheckpointAndServingEndsTheRunCleanly) {
  const std::vector<std::string> cleanup = {"revoke", "host.close", "baseline", "owner.close"};
  struct Case {
    const char* name;
    std::string stopped_in;  // the step during which the context ends
    int call;
  };
  const Case cases[] = {
      {"in the checkpoint", "checkpoint", 1},
      {"in the proof after it", "authorize", 4},
  };
  for (const Case& c : cases) {
    Rig r;
    auto deps = r.Deps();
    auto checkpoint = r.Checkpoint();
    int seen = 0;
    auto stop_in = [&](const std::string& step) {
      if (step == c.stopped_in && ++seen == c.call) r.scope_.cancel.Cancel();
    };
    deps->authorize = [&, inner = deps->authorize](const Context& ctx) {
      Status s = inner(ctx);
      stop_in("authorize");
      return s;
    };
    ProtectedLaunchCheckpoint stopping = [&](const Context& ctx, ProtectedBootstrapOwner& o,
                                             ProtectedBootstrapHost& h) {
      Status s = checkpoint(ctx, o, h);
      stop_in("checkpoint");
      return s;
    };
    Status s = r.Run(deps, stopping);
    EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    std::vector<std::string> calls = r.script_.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "serve"), 0) << c.name;
    ASSERT_GE(calls.size(), cleanup.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - cleanup.size(), calls.end()), cleanup)
        << c.name;
    EXPECT_FALSE(r.owner_->held_) << c.name;
  }
}

TEST(ProtectedBootstrap, ServeReturningEarlyIsAnUnexpectedExitAndEverythingIsUndone) {
  Rig r;
  r.host_->on_serve_ = nullptr;
  r.host_->return_at_once_ = true;
  Status s = r.Run(r.Deps());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "protected_tun_bootstrap_unexpected_exit_unconfirmed");
  std::vector<std::string> calls = r.script_.Calls();
  const auto serve = std::find(calls.begin(), calls.end(), "serve");
  ASSERT_NE(serve, calls.end());
  EXPECT_EQ(std::vector<std::string>(serve + 1, calls.end()),
            (std::vector<std::string>{"revoke", "host.close", "baseline", "owner.close"}));
  EXPECT_FALSE(r.owner_->held_);
}

// A host whose Serve refuses at once because the run's context has just ended (the stop came as
// serving began): the stop, not an unexpected exit; everything is given back.
TEST(ProtectedBootstrap, AServeRefusedForAStopAsItBeginsEndsTheRunCleanly) {
  Rig r;
  r.host_->return_at_once_ = true;
  Status s = r.Run(r.Deps());
  EXPECT_TRUE(s) << s.error().Text();
  std::vector<std::string> calls = r.script_.Calls();
  const auto serve = std::find(calls.begin(), calls.end(), "serve");
  ASSERT_NE(serve, calls.end());
  EXPECT_EQ(std::vector<std::string>(serve + 1, calls.end()),
            (std::vector<std::string>{"revoke", "host.close", "baseline", "owner.close"}));
  EXPECT_FALSE(r.owner_->held_);
}

// A host still serving after its close: the run waits one second for it, then keeps the owner
// held and names the unconfirmed join.
TEST(ProtectedBootstrap, AServeThatOutlivesCloseKeepsTheOwnerHeld) {
  Rig r;
  r.host_->ignore_close_ = true;
  Status s = r.Run(r.Deps());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("protected_tun_bootstrap_serve_join_unconfirmed"),
            std::string::npos);
  EXPECT_TRUE(r.owner_->held_);
  EXPECT_EQ(r.script_.Calls().back(), "baseline");
}

TEST(ProtectedBootstrap, AnUnconfirmedRetirementKeepsTheOwnerAndJoinsEveryFailure) {
  Rig r;
  r.script_.fail_ = {{"revoke", 1}, {"host.close", 1}};
  Status s = r.Run(r.Deps());
  ASSERT_FALSE(s);
  const std::string text(s.error().Text());
  EXPECT_NE(text.find("protected_tun_bootstrap_token_retirement_unconfirmed"), std::string::npos);
  EXPECT_NE(text.find("protected_tun_bootstrap_shutdown_unconfirmed"), std::string::npos);
  EXPECT_TRUE(r.owner_->held_);
  r.host_->released_.Fire();
}

TEST(ProtectedBootstrap, AnOwnerLostWhilePreparingIsThePrepareStage) {
  Rig r;
  // Held answers four times (the acquisition, the baseline stage before and after, the prepare
  // stage before its step); the answer after the prepare step is the lost one.
  r.owner_->lose_after_ = 4;
  Status s = r.Run(r.Deps());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "protected_tun_bootstrap_prepare_unconfirmed");
  // Its baseline cannot be proven without the owner, so it is retained, not closed.
  EXPECT_NE(s.error().Text().find("baseline_retention"), std::string::npos);
  EXPECT_TRUE(r.owner_->held_);
}

TEST(ProtectedBootstrapCall, FaultsAndMissingStepsBecomeTheCallbackFailure) {
  EXPECT_EQ(ProtectedBootstrapCall(nullptr).error().Text(),
            "protected_tun_bootstrap_callback_failed");
  EXPECT_EQ(ProtectedBootstrapCall([]() -> Status { throw std::out_of_range("index"); })
                .error()
                .Text(),
            "protected_tun_bootstrap_callback_failed");
  EXPECT_EQ(ProtectedBootstrapCall([] { return Status(Error("own")); }).error().Text(), "own");
  EXPECT_TRUE(ProtectedBootstrapCall([] { return OkStatus(); }));

  ScopedContext scope = WithCancel(Context::Background());
  EXPECT_TRUE(ProtectedBootstrapCleanupCall(scope.ctx, [] { return OkStatus(); }));
  EXPECT_EQ(ProtectedBootstrapCleanupCall(scope.ctx, [] { return Status(Error("own")); })
                .error()
                .Text(),
            "protected_tun_cleanup_unconfirmed");
  EXPECT_FALSE(ProtectedBootstrapCleanupCall(scope.ctx, [&] {
    scope.cancel.Cancel();
    return OkStatus();
  }));
}

TEST(ProtectedBootstrap, AFaultInsideAStepIsThatStagesFailure) {
  Rig r;
  auto deps = r.Deps();
  deps->publish_token = [](const Context&) -> Status { throw std::runtime_error("fault"); };
  EXPECT_EQ(r.Run(deps).error().Text(), "protected_tun_bootstrap_token_publication_unconfirmed");
  EXPECT_FALSE(r.owner_->held_);
}

}  // namespace
}  // namespace vantora::protecteddeploy
