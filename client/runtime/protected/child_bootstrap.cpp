#include "client/runtime/protected/child_bootstrap.h"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <vector>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/protected/assembly.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"

namespace vantora::protecteddeploy {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartupBudget = 90s;
constexpr auto kBootstrapEndBudget = 110s;

}  // namespace

// What one Run shares with the bootstrap task and the callbacks; a retained failure keeps it.
// One condition guards the task's result and the ready and release signals.
struct ProtectedChildBootstrap::State {
  explicit State(const Context& ctx) : life(WithCancel(ctx)) {}

  std::shared_ptr<ProtectedChildHandoff> handoff;
  Factory factory;
  Proof proof;
  ScopedContext life;
  std::shared_ptr<const ProtectedBootstrapDependencies> deps;
  std::string token;

  ContextCondition cond;
  bool started = false;
  std::optional<Status> result;  // the bootstrap task's, once it ended
  bool ready = false;            // the bootstrap reached its launch checkpoint
  bool released = false;         // the bootstrap may go on
  ProtectedBootstrapOwner* owner = nullptr;
  ProtectedIdentityHost* host = nullptr;
  std::string epoch;
  // The run's result is a retained failure (set by the task that runs Run).
  bool retained = false;

  void Set(const std::function<void()>& change) {
    {
      std::lock_guard lock(cond.mutex());
      change();
    }
    cond.NotifyAll();
  }

  Status Verify(const Context& ctx, std::string_view token_text, std::string_view want) {
    return AssemblyCheck(
        ctx,
        [&]() -> Status {
          ProtectedBootstrapOwner* o;
          ProtectedIdentityHost* h;
          {
            std::lock_guard lock(cond.mutex());
            o = owner;
            h = host;
            if (!o || !h || epoch != want) return ErrProtectedChildBootstrap;
          }
          if (!AssemblyHeld(o) || !deps || !deps->configuration || !deps->authorize ||
              !deps->verify_baseline) {
            return ErrProtectedChildBootstrap;
          }
          auto check = [&](const std::function<Status()>& step) {
            return bool(AssemblyCheck(ctx, step, ErrProtectedChildBootstrap));
          };
          auto checks = [&] {
            return check([&] { return deps->configuration(ctx); }) &&
                   check([&] { return deps->authorize(ctx); }) &&
                   check([&] { return deps->verify_baseline(ctx, *o); });
          };
          auto same_epoch = [&] {
            Result<std::string> got = h->PreparedIdentity(ctx, token_text);
            return got && *got == want;
          };
          if (!checks() || !same_epoch() ||
              !check([&] { return proof(ctx, token_text, want, *o, *h); }) || !AssemblyHeld(o) ||
              !same_epoch() || !checks() || !AssemblyHeld(o)) {
            return ErrProtectedChildBootstrap;
          }
          return OkStatus();
        },
        ErrProtectedChildBootstrap);
  }

  // At the bootstrap's launch checkpoint: announce the prepared host's epoch, then hold until
  // the parent confirmed it.
  Status Checkpoint(const Context& ctx, ProtectedBootstrapOwner& o, ProtectedBootstrapHost& h) {
    auto* identity = dynamic_cast<ProtectedIdentityHost*>(&h);
    if (!identity) return ErrProtectedChildBootstrap;
    Result<std::string> got = identity->PreparedIdentity(ctx, token);
    if (!got || !ProtectedLaunchEpoch(*got)) return ErrProtectedChildBootstrap;
    Set([&] {
      owner = &o;
      host = identity;
      epoch = *got;
      ready = true;
    });
    std::unique_lock lock(cond.mutex());
    if (!cond.Wait(lock, ctx, [&] { return released; })) return ErrProtectedChildBootstrap;
    lock.unlock();
    return Verify(ctx, token, *got);
  }

  // Called by the handoff with the token from the parent's first frame.
  Result<std::string> PrepareHost(const Context& c, std::string_view token_text,
                                  const std::shared_ptr<State>& self) {
    {
      std::lock_guard lock(cond.mutex());
      if (started) return ErrProtectedChildBootstrap;
    }
    token = std::string(token_text);
    Status made = AssemblyCheck(
        c,
        [&]() -> Status {
          Result<std::shared_ptr<const ProtectedBootstrapDependencies>> d =
              factory(life.ctx, token);
          if (!d || !*d) return ErrProtectedChildBootstrap;
          deps = *d;
          return OkStatus();
        },
        ErrProtectedChildBootstrap);
    if (!made) return ErrProtectedChildBootstrap;
    Set([&] { started = true; });
    try {
      std::thread([self] {
        Status ran = ProtectedBootstrapCall([&] {
          return RunProtectedBootstrap(
              self->life.ctx, self->deps,
              [self](const Context& ctx, ProtectedBootstrapOwner& o, ProtectedBootstrapHost& h) {
                return self->Checkpoint(ctx, o, h);
              });
        });
        self->Set([&] { self->result = std::move(ran); });
      }).detach();
    } catch (const std::system_error&) {
      Set([&] { result = ErrProtectedChildBootstrap; });
      return ErrProtectedChildBootstrap;
    }
    std::unique_lock lock(cond.mutex());
    cond.Wait(lock, c, [&] { return ready || result.has_value(); });
    if (ready) return epoch;
    // The bootstrap ended before its checkpoint (its result stays for the finish), or the
    // exchange ended first.
    return ErrProtectedChildBootstrap;
  }

  // Kept for the life of the process, with everything it holds.
  void Retain(const std::shared_ptr<State>& self) {
    retained = true;
    RetainForProcess(self);
  }

  // The failure form of `cause`: as it is once the handoff's channel closed, else retained.
  Status FailureForm(Status cause, const std::shared_ptr<State>& self) {
    if (handoff->channel().Closed()) return cause;
    Retain(self);
    return Error::WithCause(std::string(kChildBootstrapRetained),
                            std::string(kChildBootstrapRetained),
                            cause ? ErrProtectedChildBootstrap : cause.error());
  }

  Status Finish(const std::optional<Error>& cause, const std::shared_ptr<State>& self,
                Clock& clock) {
    bool was_started;
    {
      std::lock_guard lock(cond.mutex());
      was_started = started;
    }
    if (!was_started) return FailureForm(ErrProtectedChildBootstrap, self);
    ScopedContext wait = WithTimeout(Context::Background(clock), kBootstrapEndBudget);
    std::unique_lock lock(cond.mutex());
    if (!cond.Wait(lock, wait.ctx, [&] { return result.has_value(); })) {
      Retain(self);
      return Error::WithCause(std::string(kChildBootstrapRetained),
                              std::string(kChildBootstrapRetained), ErrProtectedChildBootstrap);
    }
    Status ended = *result;
    lock.unlock();
    std::vector<Error> errors;
    if (cause) errors.push_back(*cause);
    if (!ended) errors.push_back(ended.error());
    if (errors.empty()) return FailureForm(OkStatus(), self);
    return FailureForm(errors.size() == 1 ? errors.front() : Error::Join(std::move(errors)), self);
  }
};

Result<std::shared_ptr<ProtectedChildBootstrap>> ProtectedChildBootstrap::Prepare(
    std::shared_ptr<ProtectedChildHandoff> handoff, Factory factory, Proof proof) {
  if (!handoff || !factory || !proof) return ErrProtectedChildBootstrap;
  auto runner = std::shared_ptr<ProtectedChildBootstrap>(new ProtectedChildBootstrap());
  runner->handoff_ = std::move(handoff);
  runner->factory_ = std::move(factory);
  runner->proof_ = std::move(proof);
  return runner;
}

Status ProtectedChildBootstrap::Run(const Context& ctx) {
  if (ctx.Done()) return ErrProtectedChildBootstrap;
  {
    std::lock_guard lock(mu_);
    if (attempted_) return ErrProtectedChildBootstrap;
    attempted_ = true;
  }
  auto s = std::make_shared<State>(ctx);
  Status ran = RunOnce(ctx, s);
  std::lock_guard lock(mu_);
  retained_ = s->retained;
  return ran;
}

bool ProtectedChildBootstrap::Retained() {
  std::lock_guard lock(mu_);
  return retained_;
}

Status ProtectedChildBootstrap::RunOnce(const Context& ctx, const std::shared_ptr<State>& s) {
  s->handoff = handoff_;
  s->factory = factory_;
  s->proof = proof_;
  ScopedContext startup = WithTimeout(s->life.ctx, kStartupBudget);

  Status exchanged = s->handoff->Exchange(
      startup.ctx,
      [s](const Context& c, std::string_view token) { return s->PrepareHost(c, token, s); },
      [s](const Context& c, std::string_view token, std::string_view epoch) {
        return s->Verify(c, token, epoch);
      });
  const bool handed_off = static_cast<bool>(exchanged);
  if (exchanged) {
    std::string epoch;
    {
      std::lock_guard lock(s->cond.mutex());
      epoch = s->epoch;
    }
    exchanged = s->Verify(startup.ctx, s->token, epoch);
  }
  if (!exchanged) {
    // Once the handoff is done the parent holds a confirmed start and may stop the child at
    // once: a life that ended during this last proof is that stop, come early. The bootstrap,
    // still at its checkpoint, ends through its clean-up as a stop while serving does, and its
    // result is the run's.
    const bool stopped = handed_off && s->life.ctx.Done();
    s->life.cancel.Cancel();
    return s->Finish(stopped ? std::nullopt : std::optional<Error>(ErrProtectedChildBootstrap), s,
                     ctx.clock());
  }
  s->Set([&] { s->released = true; });
  startup.cancel.Cancel();
  std::unique_lock lock(s->cond.mutex());
  if (s->cond.Wait(lock, ctx, [&] { return s->result.has_value(); })) return *s->result;
  lock.unlock();
  s->life.cancel.Cancel();
  return s->Finish(std::nullopt, s, ctx.clock());
}

}  // namespace vantora::protecteddeploy
