/*
 * Drives the assembled dependencies over fakes that append their calls to one shared list, so
 * tests can check the order of steps and also that a refused step reached nothing. One test runs
 * the whole bootstrap with a real serving thread; the others call the dependencies by hand, mostly
 * from the state that Prepared builds. Flags on the fakes switch failures on and off between
 * calls, which shows whether the assembly remembers an earlier failure or simply asks again.
 */
#include "client/runtime/protected/assembly.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/runtime/internal/context/done_signal.h"

namespace vantora::protecteddeploy {
namespace {

using Calls = std::vector<std::string>;

// The call is recorded before the outcome is chosen, so a failing proof still shows in the list,
// and a missing entry means the seal was not asked.
struct Seal : ProtectedAssemblySeal {
  explicit Seal(Calls& c) : calls(c) {}
  Status Unchanged(const Context&) override {
    calls.push_back("unchanged");
    return broken ? Status(Error("changed")) : OkStatus();
  }
  Calls& calls;
  bool broken = false;
};

// Held is not recorded, so expected call lists say nothing about how often the owner is asked.
// Tests clear the flag directly to act out an owner lost without a Close.
struct InnerOwner : ProtectedBootstrapOwner {
  explicit InnerOwner(Calls& c) : calls(c) {}
  Status Close() override {
    calls.push_back("owner.close");
    held = false;
    return OkStatus();
  }
  bool Held() override { return held; }
  Calls& calls;
  bool held = true;
};

struct Host : ProtectedIdentityHost {
  explicit Host(Calls& c) : calls(c) {}
  Status Close(const Context&) override {
    calls.push_back("host.close");
    // Releases the thread blocked in Serve; without it the serving task would not end.
    closed.Fire();
    return OkStatus();
  }
  // Serves until closed, as a server does.
  Status Serve() override {
    calls.push_back("serve");
    // Runs on the serving thread before it blocks, which lets a test end the context once serving
    // has really begun.
    if (on_serve) on_serve();
    closed.Wait();
    return OkStatus();
  }
  Result<std::string> PreparedIdentity(const Context&, std::string_view expected) override {
    // Answers for whatever token is expected, so a refusal for a wrong token has to come from the
    // token fake.
    return "epoch-of-" + std::string(expected);
  }
  Calls& calls;
  std::function<void()> on_serve;
  DoneSignal closed;
};

struct Token : ProtectedAssemblyToken {
  explicit Token(Calls& c) : calls(c) {}
  Status Publish(const Context&) override {
    calls.push_back("publish");
    return OkStatus();
  }
  Status Revoke(const Context&) override {
    calls.push_back("revoke");
    return revoke_fails ? Status(Error("no")) : OkStatus();
  }
  Status VerifyPublication(const Context&, std::string_view expected) override {
    calls.push_back("verify_publication");
    // Accepts just "good", while the host fake answers an epoch for "other" as well; this keeps
    // the two proofs apart.
    return expected == "good" ? OkStatus() : Status(Error("other"));
  }
  Calls& calls;
  bool revoke_fails = false;
};

// The five factories over fakes, recording every call.
struct AssemblyRig {
  // The fakes hold references to this list and the factories capture the rig, so a rig must stay
  // in place: a copy's fakes would still record into the original.
  Calls calls;
  std::shared_ptr<Seal> seal = std::make_shared<Seal>(calls);
  std::shared_ptr<InnerOwner> owner = std::make_shared<InnerOwner>(calls);
  std::shared_ptr<Host> host = std::make_shared<Host>(calls);
  std::shared_ptr<Token> token = std::make_shared<Token>(calls);
  bool give_token = true;
  bool acquire_fails = false;
  const Context ctx = Context::Background();

  ProtectedAssemblyFactories Factories() {
    return {
        [this](const Context&) {
          calls.push_back("authorize");
          return OkStatus();
        },
        [this](const Context&) {
          calls.push_back("seal");
          return ProtectedAcquired<ProtectedAssemblySeal>{seal, OkStatus()};
        },
        [this](const Context&) {
          calls.push_back("acquire");
          // The owner comes back even with the error, as an acquisition that failed halfway may
          // do.
          return ProtectedAcquired<ProtectedBootstrapOwner>{
              owner, acquire_fails ? Status(Error("busy")) : OkStatus()};
        },
        [this](const Context&, ProtectedBootstrapOwner& o) -> Status {
          calls.push_back("baseline");
          // Compares addresses: the factory must be given the owner it made, not the assembly's
          // wrapper around it.
          return &o == owner.get() ? OkStatus() : Status(Error("not the inner owner"));
        },
        [this](const Context&, ProtectedBootstrapOwner&, ProtectedAssemblySeal&) {
          calls.push_back("prepare");
          return ProtectedAssemblyPrepared{host, give_token ? token : nullptr, OkStatus()};
        },
    };
  }
  std::shared_ptr<const ProtectedBootstrapDependencies> Deps() {
    auto d = AssemblePreparedProtectedBootstrap(Factories());
    return d ? *d : nullptr;
  }
};

// Seal, owner and host made through the dependencies, up to a published token.
struct Prepared {
  // Sealing comes first because the later steps depend on it. The token is prepared but not
  // published here, so tests that need it published call publish_token themselves.
  explicit Prepared(AssemblyRig& r) : deps(r.Deps()) {
    ok = deps && deps->configuration(r.ctx);
    auto got = deps->acquire_owner(r.ctx);
    owner = got.value;
    ok = ok && got.status;
    auto made = deps->prepare(r.ctx, *owner);
    // The cast gives null when prepare returned no host or one of another type, and ok then turns
    // false.
    host = std::dynamic_pointer_cast<AssembledProtectedResources>(made.value);
    ok = ok && made.status && host;
  }
  std::shared_ptr<const ProtectedBootstrapDependencies> deps;
  std::shared_ptr<ProtectedBootstrapOwner> owner;
  std::shared_ptr<AssembledProtectedResources> host;
  bool ok = false;
};

TEST(ProtectedAssembly, EveryFactoryIsRequired) {
  for (int missing = 0; missing < 5; ++missing) {
    AssemblyRig r;
    // A fresh set each round, so exactly one factory is missing at a time.
    ProtectedAssemblyFactories f = r.Factories();
    switch (missing) {
      case 0: f.authorize = nullptr; break;
      case 1: f.seal = nullptr; break;
      case 2: f.acquire_owner = nullptr; break;
      case 3: f.verify_baseline = nullptr; break;
      case 4: f.prepare = nullptr; break;
    }
    EXPECT_EQ(AssemblePreparedProtectedBootstrap(f).error().Text(),
              "protected_tun_assembly_unconfirmed")
        << missing;
  }
}

TEST(ProtectedAssembly, RunsUnderTheBootstrapAndGivesBackInOrder) {
  AssemblyRig r;
  ScopedContext scope = WithCancel(Context::Background());
  // Ending the context is what lets the run finish: the bootstrap stops waiting and cleans up, and
  // closing the host then releases Serve.
  r.host->on_serve = [&] { scope.cancel.Cancel(); };
  Status run = RunProtectedBootstrap(scope.ctx, r.Deps());
  ASSERT_TRUE(run) << run.error().Text() << "\n" << ::testing::PrintToString(r.calls);
  Calls significant;
  for (const std::string& c : r.calls) {
    // These two are repeated around the steps; leaving them out keeps the expected order readable.
    if (c != "unchanged" && c != "authorize") significant.push_back(c);
  }
  // The baseline is proven after acquiring, after preparing, after publishing and again before the
  // owner closes. Both the clean-up's revocation and the host's Close ask for the token to be
  // retired, yet "revoke" appears once.
  EXPECT_EQ(significant, (Calls{"seal", "acquire", "baseline", "prepare", "baseline", "publish",
                                "baseline", "serve", "revoke", "host.close", "baseline",
                                "owner.close"}));
}

TEST(ProtectedAssembly, AFailedSealProofPoisonsForGood) {
  AssemblyRig r;
  auto d = r.Deps();
  ASSERT_TRUE(d->configuration(r.ctx));
  r.seal->broken = true;
  EXPECT_FALSE(d->configuration(r.ctx));
  // The seal would pass again from here on, so the refusals below come from the remembered
  // failure. The empty list shows that neither the seal nor a factory was asked.
  r.seal->broken = false;
  r.calls.clear();
  EXPECT_FALSE(d->configuration(r.ctx));
  EXPECT_FALSE(d->acquire_owner(r.ctx).status);
  EXPECT_TRUE(r.calls.empty());
}

TEST(ProtectedAssembly, OnceOnlyStepsAreRefusedTheSecondTime) {
  {
    AssemblyRig r;
    r.acquire_fails = true;
    auto d = r.Deps();
    ASSERT_TRUE(d->configuration(r.ctx));
    auto first = d->acquire_owner(r.ctx);
    EXPECT_FALSE(first.status);
    EXPECT_NE(first.value, nullptr);  // the owner that came with the error is kept
    // The factory would now succeed, so the second refusal shows that a failed attempt uses up the
    // single acquisition.
    r.acquire_fails = false;
    EXPECT_FALSE(d->acquire_owner(r.ctx).status);
  }
  {
    AssemblyRig r;
    Prepared p(r);
    ASSERT_TRUE(p.ok);
    EXPECT_FALSE(p.deps->prepare(r.ctx, *p.owner).status);
    ASSERT_TRUE(p.deps->publish_token(r.ctx));
    EXPECT_FALSE(p.deps->publish_token(r.ctx));
  }
}

TEST(ProtectedAssembly, AnotherOwnerObjectIsRefused) {
  AssemblyRig r;
  auto d = r.Deps();
  ASSERT_TRUE(d->configuration(r.ctx));
  ASSERT_TRUE(d->acquire_owner(r.ctx).status);
  // This owner answers held, so it can be refused just for being a different object.
  InnerOwner stranger(r.calls);
  EXPECT_FALSE(d->verify_baseline(r.ctx, stranger));
  EXPECT_FALSE(d->prepare(r.ctx, stranger).status);
  // The factory's own owner is not the assembled one either.
  EXPECT_FALSE(d->verify_baseline(r.ctx, *r.owner));
}

TEST(ProtectedAssembly, AHostWithoutATokenFailsButIsReturnedAndClosed) {
  AssemblyRig r;
  r.give_token = false;
  auto d = r.Deps();
  ASSERT_TRUE(d->configuration(r.ctx));
  auto owner = d->acquire_owner(r.ctx).value;
  auto made = d->prepare(r.ctx, *owner);
  EXPECT_FALSE(made.status);
  ASSERT_NE(made.value, nullptr);
  // Cleared so that the list shows the close alone: with no token there is nothing to revoke, and
  // "host.close" stands by itself.
  r.calls.clear();
  EXPECT_TRUE(made.value->Close(r.ctx));
  EXPECT_EQ(r.calls, Calls{"host.close"});
}

TEST(ProtectedAssembly, TheOwnerClosesOnlyAfterTheResourcesAndAFreshBaseline) {
  AssemblyRig r;
  Prepared p(r);
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(p.deps->publish_token(r.ctx));
  // Refused while host and token are still open.
  EXPECT_FALSE(p.owner->Close());
  ASSERT_TRUE(p.host->Close(r.ctx));
  // Still refused: a baseline proven before the resources closed does not count, so it has to be
  // proven again below.
  EXPECT_FALSE(p.owner->Close());
  ASSERT_TRUE(p.deps->verify_baseline(r.ctx, *p.owner));
  r.calls.clear();
  ASSERT_TRUE(p.owner->Close());
  // Closing reaches the inner owner directly and runs no further seal or baseline proof.
  EXPECT_EQ(r.calls, Calls{"owner.close"});
  // A second Close after a successful one answers success again.
  EXPECT_TRUE(p.owner->Close());
  EXPECT_FALSE(p.owner->Held());
}

TEST(ProtectedAssembly, RevocationIsTriedOnce) {
  {
    AssemblyRig r;
    Prepared p(r);
    ASSERT_TRUE(p.deps->publish_token(r.ctx));
    r.token->revoke_fails = true;
    EXPECT_FALSE(p.deps->revoke_token(r.ctx));
    // The token would now agree, so this refusal shows that the failed first attempt is final.
    r.token->revoke_fails = false;
    EXPECT_FALSE(p.deps->revoke_token(r.ctx));
  }
  {
    AssemblyRig r;
    Prepared p(r);
    ASSERT_TRUE(p.deps->publish_token(r.ctx));
    ASSERT_TRUE(p.deps->revoke_token(r.ctx));
    r.calls.clear();
    // After a successful revocation a repeat answers success without reaching the token.
    EXPECT_TRUE(p.deps->revoke_token(r.ctx));
    EXPECT_TRUE(r.calls.empty());
  }
  {
    // Closing resources whose token was never published still retires the publication once.
    AssemblyRig r;
    Prepared p(r);
    r.calls.clear();
    ASSERT_TRUE(p.host->Close(r.ctx));
    // The token is retired before the host closes, even when Close is the first call to ask for
    // it.
    EXPECT_EQ(r.calls, (Calls{"revoke", "host.close"}));
  }
}

TEST(ProtectedAssembly, IdentityAndPublicationProofs) {
  AssemblyRig r;
  Prepared p(r);
  ASSERT_TRUE(p.ok);
  // Nothing to prove before the token is published.
  EXPECT_FALSE(p.host->PreparedIdentity(r.ctx, "good"));
  ASSERT_TRUE(p.deps->publish_token(r.ctx));
  EXPECT_EQ(p.host->PreparedIdentity(r.ctx, "good").value(), "epoch-of-good");
  EXPECT_TRUE(p.host->VerifyPublication(r.ctx, "good", "epoch-of-good"));
  // The token accepts "good", but the host answers "epoch-of-good", so the epoch comparison must
  // fail.
  EXPECT_FALSE(p.host->VerifyPublication(r.ctx, "good", "another epoch"));
  // The reverse case: the host's epoch matches, and the token refuses "other".
  EXPECT_FALSE(p.host->VerifyPublication(r.ctx, "other", "epoch-of-other"));
  // The token is still published, so losing the owner is enough to end the identity proof.
  r.owner->held = false;
  EXPECT_FALSE(p.host->PreparedIdentity(r.ctx, "good"));
}

}  // namespace
}  // namespace vantora::protecteddeploy
