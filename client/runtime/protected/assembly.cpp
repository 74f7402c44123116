/*
 * Wraps the caller's factories in a set of bootstrap dependencies that share one Assembly and its
 * mutex. The expected path is configuration, which takes the seal, then acquire_owner,
 * verify_baseline, prepare and publish_token, after which the Resources can serve. Cleanup runs
 * the other way: Resources::Close revokes the token and closes the host, verify_baseline must pass
 * again, and only then does Owner::Close release the inner owner. Attempt flags keep steps from
 * running twice, and ownership and seal are checked again around calls whose result depends on
 * them.
 */
#include "client/runtime/protected/assembly.h"

#include <mutex>
#include <vector>

#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"

namespace vantora::protecteddeploy {
namespace {

Status AssemblyStep(const Context& ctx, const std::function<Status()>& step) {
  return AssemblyCheck(ctx, step, ErrProtectedAssembly);
}

Status Refused() { return ErrProtectedAssembly; }

class Owner;
class Resources;

// The shared state every dependency, the owner and the resources test against.
struct Assembly {
  // Guards all the fields here and the flags of Owner and Resources. It is not recursive, so code
  // that runs under it must not call a method that locks it again, such as Owner::Held.
  std::mutex mu;
  ProtectedAssemblyFactories f;
  std::shared_ptr<ProtectedAssemblySeal> seal;
  // Once set, it is not cleared: acquiring, preparing, publishing and serving are refused from
  // then on, while revoking and closing do not test it and stay possible.
  bool seal_failed = false;
  bool seal_attempted = false;
  bool acquire_attempted = false;
  bool prepare_attempted = false;
  // Weak, because Owner and Resources each hold the Assembly by shared_ptr and a strong reference
  // back would form a cycle. The raw pointers beside them serve to compare identity.
  std::weak_ptr<Owner> owner;
  Owner* owner_id = nullptr;
  std::weak_ptr<Resources> resources;
  Resources* resources_id = nullptr;
  // True once verify_baseline has passed with the resources closed. Prepare and Resources::Close
  // reset it, so a baseline proven earlier cannot satisfy Owner::Close.
  bool baseline_after_cleanup = false;

  bool SealUnchanged(const Context& ctx) {
    return seal && ProtectedBootstrapCall([&] { return seal->Unchanged(ctx); });
  }
  bool OwnerHeld();
  // The caller must hold mu.
  Status RevokeLocked(const Context& ctx);
};

class Owner : public ProtectedBootstrapOwner {
 public:
  Owner(std::shared_ptr<Assembly> a, std::shared_ptr<ProtectedBootstrapOwner> inner)
      : a_(std::move(a)), inner_(std::move(inner)) {}

  bool Held() override {
    std::lock_guard lock(a_->mu);
    return a_->owner_id == this && !close_attempted_ && AssemblyHeld(inner_.get());
  }

  Status Close() override;

  bool close_attempted_ = false;
  bool closed_ = false;

 private:
  std::shared_ptr<Assembly> a_;

 public:
  std::shared_ptr<ProtectedBootstrapOwner> inner_;
};

class Resources : public AssembledProtectedResources {
 public:
  Resources(std::shared_ptr<Assembly> a, const Context& ctx) : a_(std::move(a)), ctx_(ctx) {}

  Status Serve() override {
    std::shared_ptr<ProtectedBootstrapHost> host;
    {
      std::lock_guard lock(a_->mu);
      if (!published_ || serve_attempted_ || close_attempted_ || !host_ || a_->seal_failed) {
        return Refused();
      }
      Status ready = AssemblyStep(ctx_, [&]() -> Status {
        // Ownership is tested on both sides of the seal check, so a loss while the seal is being
        // compared is noticed too.
        if (!a_->OwnerHeld() || !a_->SealUnchanged(ctx_) || !a_->OwnerHeld()) return Refused();
        return OkStatus();
      });
      if (!ready) return Refused();
      // Set only after the checks pass, so a refusal above leaves Serve open to another call. From
      // here on Usable is false.
      serve_attempted_ = true;
      host = host_;
    }
    // Runs without mu, so Close and the owner's methods can take the lock while the host serves.
    // The local shared_ptr keeps the host alive meanwhile.
    return host->Serve();
  }

  Status Close(const Context& ctx) override {
    std::lock_guard lock(a_->mu);
    if (closed_) return OkStatus();
    // A finished context is refused before the attempt is recorded, so Close can be called again
    // with a live one. After a recorded attempt that failed, further calls are refused.
    if (close_attempted_ || ctx.Done()) return Refused();
    close_attempted_ = true;
    a_->baseline_after_cleanup = false;
    std::vector<Error> failures;
    // A failed revocation does not stop the host from being closed. Either failure leaves closed_
    // false, which in turn keeps Owner::Close refusing.
    if (Status revoked = a_->RevokeLocked(ctx); !revoked) failures.push_back(revoked.error());
    if (host_) {
      if (Status closed = AssemblyStep(ctx, [&] { return host_->Close(ctx); }); !closed) {
        failures.push_back(closed.error());
      }
    }
    if (!failures.empty()) {
      return failures.size() == 1 ? failures.front() : Error::Join(std::move(failures));
    }
    closed_ = true;
    return OkStatus();
  }

  Result<std::string> PreparedIdentity(const Context& ctx, std::string_view expected) override {
    std::lock_guard lock(a_->mu);
    // Gives null when there is no host or when it does not implement ProtectedIdentityHost; both
    // are refused below.
    auto* host = dynamic_cast<ProtectedIdentityHost*>(host_.get());
    if (!Usable() || !a_->OwnerHeld() || !host) return ErrProtectedAssembly;
    std::string epoch;
    Status proven = AssemblyStep(ctx, [&]() -> Status {
      if (!a_->SealUnchanged(ctx)) return Refused();
      Result<std::string> got = host->PreparedIdentity(ctx, expected);
      if (!got) return Refused();
      epoch = std::move(*got);
      return a_->OwnerHeld() ? OkStatus() : Refused();
    });
    if (!proven) return ErrProtectedAssembly;
    return epoch;
  }

  Status VerifyPublication(const Context& ctx, std::string_view expected,
                           std::string_view epoch) override {
    std::lock_guard lock(a_->mu);
    auto* host = dynamic_cast<ProtectedIdentityHost*>(host_.get());
    std::shared_ptr<Owner> owner = a_->owner.lock();
    if (!Usable() || !owner || owner->close_attempted_ || !a_->OwnerHeld() || !host || !token_) {
      return Refused();
    }
    return AssemblyStep(ctx, [&]() -> Status {
      auto same_epoch = [&] {
        Result<std::string> got = host->PreparedIdentity(ctx, expected);
        return got && *got == epoch;
      };
      // The token's check sits between two epoch comparisons, and those between two seal checks,
      // so a change of either during the token's check is caught. Short-circuiting stops at the
      // first failure.
      if (!a_->SealUnchanged(ctx) || !same_epoch() || !token_->VerifyPublication(ctx, expected) ||
          !same_epoch() || !a_->SealUnchanged(ctx) || !a_->OwnerHeld()) {
        return Refused();
      }
      return OkStatus();
    });
  }

  bool AssembledWith(const ProtectedBootstrapOwner& owner) override {
    std::lock_guard lock(a_->mu);
    return a_->resources_id == this && a_->owner_id != nullptr && a_->owner_id == &owner;
  }

  // The caller must hold mu. Identity and publication queries are valid only between a successful
  // publish and the first attempt to serve, revoke or close.
  bool Usable() const {
    return a_->resources_id == this && published_ && !serve_attempted_ && !close_attempted_ &&
           !revoke_attempted_ && !a_->seal_failed;
  }

  std::shared_ptr<ProtectedBootstrapHost> host_;
  std::shared_ptr<ProtectedAssemblyToken> token_;
  bool publish_attempted_ = false;
  bool published_ = false;
  bool revoke_attempted_ = false;
  bool revoked_ = false;
  bool serve_attempted_ = false;
  bool close_attempted_ = false;
  bool closed_ = false;

 private:
  std::shared_ptr<Assembly> a_;
  Context ctx_;
};

bool Assembly::OwnerHeld() {
  std::shared_ptr<Owner> o = owner.lock();
  // Asks the inner owner directly, because Owner::Held would lock mu again.
  return o && AssemblyHeld(o->inner_.get());
}

Status Assembly::RevokeLocked(const Context& ctx) {
  std::shared_ptr<Resources> r = resources.lock();
  if (!r) return Refused();
  if (r->revoked_) return OkStatus();
  if (r->revoke_attempted_ || ctx.Done()) return Refused();
  // Cleared before the token is called, so serving and identity queries are refused even when the
  // revocation fails.
  r->published_ = false;
  r->revoke_attempted_ = true;
  // A prepare that returned a host but no token has nothing to revoke, and counting it as revoked
  // lets Close finish.
  if (!r->token_) {
    r->revoked_ = true;
    return OkStatus();
  }
  if (!AssemblyStep(ctx, [&] { return r->token_->Revoke(ctx); })) return Refused();
  r->revoked_ = true;
  return OkStatus();
}

Status Owner::Close() {
  std::lock_guard lock(a_->mu);
  if (closed_) return OkStatus();
  if (close_attempted_ || a_->owner_id != this) return Refused();
  std::shared_ptr<Resources> r = a_->resources.lock();
  // This refusal comes before close_attempted_ is set, so the owner can be closed later, once the
  // resources are closed and the baseline has been verified again.
  if (r && (!r->closed_ || !a_->baseline_after_cleanup)) return Refused();
  // Set before the inner call, so Held reports false from here on and a failed inner close is not
  // repeated.
  close_attempted_ = true;
  if (!ProtectedBootstrapCall([&] { return inner_->Close(); })) return Refused();
  closed_ = true;
  return OkStatus();
}

// The given owner is this assembly's, and its close was not attempted.
bool Ours(Assembly& a, ProtectedBootstrapOwner& given) {
  // The stored pointer is dereferenced only after it has matched the given, live object.
  return a.owner_id == &given && !a.owner_id->close_attempted_;
}

}  // namespace

// A token type that does not override this refuses, and Resources::VerifyPublication then fails as
// well.
Status ProtectedAssemblyToken::VerifyPublication(const Context&, std::string_view) {
  return ErrProtectedAssembly;
}

bool AssemblyHeld(ProtectedBootstrapOwner* owner) {
  if (!owner) return false;
  bool held = false;
  Status asked = ProtectedBootstrapCall([&] {
    held = owner->Held();
    return OkStatus();
  });
  // Both must hold: a call that fails counts as not held, whatever the flag says.
  return asked && held;
}

Result<std::shared_ptr<const ProtectedBootstrapDependencies>> AssemblePreparedProtectedBootstrap(
    ProtectedAssemblyFactories f) {
  if (!f.authorize || !f.seal || !f.acquire_owner || !f.verify_baseline || !f.prepare) {
    return ErrProtectedAssembly;
  }
  auto a = std::make_shared<Assembly>();
  a->f = std::move(f);
  auto d = std::make_shared<ProtectedBootstrapDependencies>();

  d->authorize = [a](const Context& ctx) -> Status {
    std::lock_guard lock(a->mu);
    if (a->owner_id && a->owner_id->close_attempted_) return Refused();
    return AssemblyStep(ctx, [&] { return a->f.authorize(ctx); });
  };

  d->configuration = [a](const Context& ctx) -> Status {
    std::lock_guard lock(a->mu);
    if (a->seal_failed) return Refused();
    Status proven = AssemblyStep(ctx, [&]() -> Status {
      // The first call takes the seal and compares it at once; later calls only compare the stored
      // one.
      if (!a->seal_attempted) {
        a->seal_attempted = true;
        ProtectedAcquired<ProtectedAssemblySeal> got = a->f.seal(ctx);
        a->seal = got.value;
        if (!got.status) return Refused();
      }
      return a->SealUnchanged(ctx) ? OkStatus() : Refused();
    });
    // Any failure of the step is final, including one in a later comparison.
    if (!proven) a->seal_failed = true;
    return proven;
  };

  d->acquire_owner = [a](const Context& ctx) -> ProtectedAcquired<ProtectedBootstrapOwner> {
    std::lock_guard lock(a->mu);
    if (a->acquire_attempted || !a->seal || a->seal_failed) return {nullptr, Refused()};
    std::shared_ptr<Owner> owner;
    Status got = AssemblyStep(ctx, [&]() -> Status {
      a->acquire_attempted = true;
      ProtectedAcquired<ProtectedBootstrapOwner> inner = a->f.acquire_owner(ctx);
      // An owner that came with a failed status is still wrapped, recorded and returned beside the
      // error, so the caller has something to close.
      if (inner.value) {
        owner = std::make_shared<Owner>(a, inner.value);
        a->owner = owner;
        a->owner_id = owner.get();
      }
      if (!inner.status || !AssemblyHeld(inner.value.get())) return Refused();
      return OkStatus();
    });
    return {owner, got};
  };

  d->verify_baseline = [a](const Context& ctx, ProtectedBootstrapOwner& given) -> Status {
    std::lock_guard lock(a->mu);
    if (!Ours(*a, given)) return Refused();
    Status proven = AssemblyStep(ctx, [&]() -> Status {
      if (!a->OwnerHeld() || !a->f.verify_baseline(ctx, *a->owner_id->inner_) || !a->OwnerHeld()) {
        return Refused();
      }
      return OkStatus();
    });
    if (!proven) return proven;
    std::shared_ptr<Resources> r = a->resources.lock();
    // A pass before the resources are closed still succeeds but does not permit the owner's close.
    if (r && r->closed_) a->baseline_after_cleanup = true;
    return OkStatus();
  };

  d->prepare = [a](const Context& ctx,
                   ProtectedBootstrapOwner& given) -> ProtectedAcquired<ProtectedBootstrapHost> {
    std::lock_guard lock(a->mu);
    if (!Ours(*a, given) || a->prepare_attempted || !a->seal || a->seal_failed) {
      return {nullptr, Refused()};
    }
    auto r = std::make_shared<Resources>(a, ctx);
    std::shared_ptr<Resources> recorded;
    Status prepared = AssemblyStep(ctx, [&]() -> Status {
      if (!a->OwnerHeld() || !a->SealUnchanged(ctx)) return Refused();
      a->prepare_attempted = true;
      a->baseline_after_cleanup = false;
      ProtectedAssemblyPrepared got = a->f.prepare(ctx, *a->owner_id->inner_, *a->seal);
      r->host_ = got.host;
      r->token_ = got.token;
      // Even a partial result, host or token alone, is recorded and returned with the refusal, so
      // that Close can release it.
      if (got.host || got.token) {
        recorded = r;
        a->resources = r;
        a->resources_id = r.get();
      }
      if (!got.status || !got.host || !got.token || !a->OwnerHeld() || !a->SealUnchanged(ctx)) {
        return Refused();
      }
      return OkStatus();
    });
    return {recorded, prepared};
  };

  d->publish_token = [a](const Context& ctx) -> Status {
    std::lock_guard lock(a->mu);
    std::shared_ptr<Resources> r = a->resources.lock();
    if (!r || !r->token_ || !r->host_ || r->publish_attempted_ || r->close_attempted_ ||
        r->revoke_attempted_ || a->seal_failed) {
      return Refused();
    }
    return AssemblyStep(ctx, [&]() -> Status {
      if (!a->OwnerHeld() || !a->SealUnchanged(ctx)) return Refused();
      // Set before Publish, so a failed publication is not tried again. If the checks after it
      // fail, published_ stays false, yet the token can still be revoked because RevokeLocked does
      // not require it.
      r->publish_attempted_ = true;
      if (!r->token_->Publish(ctx)) return Refused();
      if (!a->OwnerHeld() || !a->SealUnchanged(ctx)) return Refused();
      r->published_ = true;
      return OkStatus();
    });
  };

  d->revoke_token = [a](const Context& ctx) -> Status {
    std::lock_guard lock(a->mu);
    return a->RevokeLocked(ctx);
  };
  return std::shared_ptr<const ProtectedBootstrapDependencies>(std::move(d));
}

}  // namespace vantora::protecteddeploy
