// The checkpointed route step: each stage of one route written to the route journal before and
// after the step acts on the table.
#include <string>
#include <utility>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/routesteps/steps.h"

namespace vantora::networkhost::routes {

using recovery::kStageApplied;
using recovery::kStageApplying;
using recovery::kStageCleaned;
using recovery::kStageCleaning;
using recovery::kStageKeep;
using recovery::kStagePlanned;

checkpointRouteStep::checkpointRouteStep(std::unique_ptr<RouteStep> step,
                                         std::shared_ptr<checkpointWriter> journal,
                                         std::shared_ptr<recovery::RecoveryRecord> record,
                                         size_t index)
    : step_(std::move(step)),
      journal_(std::move(journal)),
      record_(std::move(record)),
      index_(index) {}

std::string checkpointRouteStep::Name() const { return step_->Name(); }

std::string checkpointRouteStep::Stage() const {
  if (!record_ || index_ >= record_->checkpoints.size()) return {};
  return record_->checkpoints[index_].stage;
}

Status checkpointRouteStep::Advance(const Context& ctx, std::string_view stage) {
  if (!journal_ || !record_) return journal::ErrRecoveryInvalid;
  auto next = journal_->AdvanceRoute(ctx, *record_, index_, stage);
  if (!next) return next.error();
  *record_ = std::move(*next);
  return OkStatus();
}

Status checkpointRouteStep::Prepare(const Context& ctx) {
  if (Status prepared = step_->Prepare(ctx); !prepared) return prepared;
  // A second Prepare of a kept route finds the journal already saying so.
  if (step_->Kept() && Stage() != kStageKeep) return Advance(ctx, kStageKeep);
  return OkStatus();
}

Status checkpointRouteStep::Apply(const Context& ctx) {
  if (step_->Kept()) return step_->Apply(ctx);
  if (Status live = ctx.Check(); !live) return live;
  // The journal says "applying" before the route can exist; without that write there is no add.
  if (Status written = Advance(ctx, kStageApplying); !written) return written;
  return step_->Apply(ctx);
}

Status checkpointRouteStep::Verify(const Context& ctx) {
  if (Status verified = step_->Verify(ctx); !verified) return verified;
  if (step_->Kept()) return OkStatus();
  return Advance(ctx, kStageApplied);
}

Status checkpointRouteStep::Rollback(const Context& ctx) {
  const std::string stage = Stage();
  if (stage == kStageKeep || stage == kStageCleaned) return OkStatus();
  if (stage == kStagePlanned) return Advance(ctx, kStageCleaned);
  if (stage == kStageApplying || stage == kStageApplied) {
    if (Status written = Advance(ctx, kStageCleaning); !written) {
      // The route is undone all the same; the stage stays where it was.
      Status undone = step_->Rollback(ctx);
      return undone ? written : Error::Join(written.error(), undone.error());
    }
  } else if (stage != kStageCleaning) {
    return journal::ErrRecoveryInvalid;
  }
  if (Status undone = step_->Rollback(ctx); !undone) return undone;
  return Advance(ctx, kStageCleaned);
}

}  // namespace vantora::networkhost::routes
