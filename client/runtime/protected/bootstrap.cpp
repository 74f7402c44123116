#include "client/runtime/protected/bootstrap.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/protected/guarded.h"

namespace vantora::protecteddeploy {
namespace {

using namespace std::chrono_literals;

constexpr auto kCleanupBudget = 100s;
constexpr auto kServeJoinBudget = 1s;

// The serving task's one result: it can finish without anyone reading it.
struct ServeSlot {
  std::mutex mu;
  std::optional<Status> result;
  DoneSignal done;
};

// Everything one run acquired, kept together so a retained failure can hold it all.
struct Acquired {
  std::shared_ptr<const ProtectedBootstrapDependencies> deps;
  std::shared_ptr<ProtectedBootstrapOwner> owner;
  std::shared_ptr<ProtectedBootstrapHost> host;
};

class Run {
 public:
  Run(const Context& ctx, std::shared_ptr<const ProtectedBootstrapDependencies> deps)
      : ctx_(ctx), deps_(*deps) {
    acquired_->deps = std::move(deps);
  }

  Status Go(const ProtectedLaunchCheckpoint& checkpoint) {
    Status result = Stages(checkpoint);
    if (armed_) result = Cleanup(std::move(result));
    return result;
  }

 private:
  // Fails with the stage's code when the context has ended around the step or the step failed.
  Status Stage(std::string_view name, const std::function<Status()>& step) {
    if (ctx_.Done() || !ProtectedBootstrapCall(step) || ctx_.Done()) {
      return ProtectedBootstrapStageError(name);
    }
    return OkStatus();
  }
  // The same with the owner proven held before the step and after a step that succeeded.
  Status HeldStage(std::string_view name, const std::function<Status()>& step) {
    return Stage(name, [&]() -> Status {
      if (!acquired_->owner->Held()) return ProtectedBootstrapStageError("owner");
      if (!step()) return ProtectedBootstrapStageError(name);
      if (!acquired_->owner->Held()) return ProtectedBootstrapStageError("owner");
      return OkStatus();
    });
  }
  Status Reprove() {
    if (Status s = HeldStage("configuration", [&] { return deps_.configuration(ctx_); }); !s) {
      return s;
    }
    if (Status s = HeldStage("authority", [&] { return deps_.authorize(ctx_); }); !s) return s;
    return Baseline();
  }
  Status Baseline() {
    return HeldStage("baseline",
                     [&] { return deps_.verify_baseline(ctx_, *acquired_->owner); });
  }

  Status Stages(const ProtectedLaunchCheckpoint& checkpoint) {
    const bool complete = deps_.authorize && deps_.configuration && deps_.acquire_owner &&
                          deps_.verify_baseline && deps_.prepare && deps_.publish_token &&
                          deps_.revoke_token;
    if (ctx_.Done() || !complete) return ProtectedBootstrapStageError("authority");
    if (Status s = Stage("authority", [&] { return deps_.authorize(ctx_); }); !s) return s;
    if (Status s = Stage("configuration", [&] { return deps_.configuration(ctx_); }); !s) return s;
    armed_ = true;

    Status owner = Stage("owner", [&]() -> Status {
      ProtectedAcquired<ProtectedBootstrapOwner> got = deps_.acquire_owner(ctx_);
      acquired_->owner = got.value;
      if (!got.status) return got.status;
      if (!got.value || !got.value->Held()) return ProtectedBootstrapStageError("owner");
      owner_acquired_ = true;
      return OkStatus();
    });
    if (!owner) return owner;
    if (Status s = Baseline(); !s) return s;
    Status prepared = HeldStage("prepare", [&]() -> Status {
      ProtectedAcquired<ProtectedBootstrapHost> got = deps_.prepare(ctx_, *acquired_->owner);
      acquired_->host = got.value;
      if (!got.status) return got.status;
      return got.value ? OkStatus() : ProtectedBootstrapStageError("prepare");
    });
    if (!prepared) return prepared;
    if (Status s = Reprove(); !s) return s;
    Status published = HeldStage("token_publication", [&] {
      publication_attempted_ = true;
      return deps_.publish_token(ctx_);
    });
    if (!published) return published;
    if (Status s = Reprove(); !s) return s;
    if (checkpoint) {
      // The checkpoint's proof binds the stop channel, so from here on the parent may stop the
      // child: a context that ends before serving begins is that stop, come early, and ends the
      // run as it would while serving, through the clean-up.
      Status passed = HeldStage("launch_checkpoint", [&] {
        return checkpoint(ctx_, *acquired_->owner, *acquired_->host);
      });
      if (!passed) return StoppedOr(passed);
      if (Status s = Reprove(); !s) return StoppedOr(s);
    }
    return Serve();
  }

  // Success when the context has ended (the run was stopped), `failure` otherwise.
  Status StoppedOr(Status failure) const { return ctx_.Done() ? OkStatus() : failure; }

  Status Serve() {
    slot_ = std::make_shared<ServeSlot>();
    try {
      std::thread([slot = slot_, host = acquired_->host] {
        Status served = ProtectedBootstrapCall([&] { return host->Serve(); });
        {
          std::lock_guard lock(slot->mu);
          slot->result = std::move(served);
        }
        slot->done.Fire();
      }).detach();
    } catch (const std::system_error&) {
      return ProtectedBootstrapStageError("unexpected_exit");
    }
    // The context ending wins over a serving task that has ended with it: a host that refuses to
    // serve once the run's context ended (the stop came as serving began) ended for the stop.
    if (slot_->done.Wait(ctx_) && !ctx_.Done()) {
      return ProtectedBootstrapStageError("unexpected_exit");
    }
    join_serving_ = true;
    return OkStatus();
  }

  Status Cleanup(Status result) {
    ScopedContext cleanup = WithTimeout(Context::Background(ctx_.clock()), kCleanupBudget);
    std::vector<Error> failures;
    if (!result) failures.push_back(result.error());
    bool unconfirmed = false;
    auto fail = [&](std::string_view stage) {
      failures.push_back(ProtectedBootstrapStageError(stage));
      unconfirmed = true;
    };
    if (publication_attempted_ &&
        !ProtectedBootstrapCleanupCall(cleanup.ctx, [&] { return deps_.revoke_token(cleanup.ctx); })) {
      fail("token_retirement");
    }
    if (acquired_->host && !ProtectedBootstrapCleanupCall(cleanup.ctx, [&] {
          return acquired_->host->Close(cleanup.ctx);
        })) {
      fail("shutdown");
    }
    if (join_serving_) {
      ScopedContext join = WithTimeout(Context::Background(ctx_.clock()), kServeJoinBudget);
      if (!slot_->done.Wait(join.ctx)) fail("serve_join");
    }
    if (owner_acquired_ && !ProtectedBootstrapCleanupCall(cleanup.ctx, [&]() -> Status {
          if (!acquired_->owner->Held()) return ProtectedBootstrapStageError("owner");
          return deps_.verify_baseline(cleanup.ctx, *acquired_->owner);
        })) {
      fail("baseline_retention");
    }
    if (acquired_->owner) {
      if (!unconfirmed && !ProtectedBootstrapCleanupCall(cleanup.ctx, [&] {
            return acquired_->owner->Close();
          })) {
        failures.push_back(ProtectedBootstrapStageError("owner_retirement"));
        unconfirmed = true;
      }
      // The owner stays held while what it guards is not proven given back.
      if (unconfirmed) RetainForProcess(acquired_);
    }
    cleanup.cancel.Cancel();
    if (failures.empty()) return OkStatus();
    return failures.size() == 1 ? failures.front() : Error::Join(std::move(failures));
  }

  Context ctx_;
  const ProtectedBootstrapDependencies& deps_;
  std::shared_ptr<Acquired> acquired_ = std::make_shared<Acquired>();
  std::shared_ptr<ServeSlot> slot_;
  bool armed_ = false;
  bool owner_acquired_ = false;
  bool publication_attempted_ = false;
  bool join_serving_ = false;
};

}  // namespace

Error ProtectedBootstrapStageError(std::string_view stage) {
  return Error("protected_tun_bootstrap_" + std::string(stage) + "_unconfirmed");
}

Status ProtectedBootstrapCall(const std::function<Status()>& step) {
  return GuardedCall("protectedBootstrapCall", ErrProtectedBootstrapCallback.Code(), step);
}

Status ProtectedBootstrapCleanupCall(const Context& ctx, const std::function<Status()>& step) {
  if (ctx.Done() || !ProtectedBootstrapCall(step) || ctx.Done()) return ErrProtectedCleanup;
  return OkStatus();
}

Status RunProtectedBootstrap(const Context& ctx,
                             std::shared_ptr<const ProtectedBootstrapDependencies> deps,
                             const ProtectedLaunchCheckpoint& checkpoint) {
  if (!deps) return ProtectedBootstrapStageError("authority");
  Run run(ctx, std::move(deps));
  return run.Go(checkpoint);
}

}  // namespace vantora::protecteddeploy
