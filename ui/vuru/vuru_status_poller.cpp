#include "ui/vuru/vuru_status_poller.h"

#include <QPointer>

namespace vantora::ui::vuru {
namespace {

using Status = VuruConnectionStatus;

constexpr char kStatusQueryFailed[] = "status_query_failed";

bool IsActive(Status status) {
  return status == Status::kConnected || status == Status::kConnecting ||
         status == Status::kReconnecting || status == Status::kProtected ||
         status == Status::kDegraded;
}

}  // namespace

VuruStatusPoller::VuruStatusPoller(Hooks hooks, Clock* clock, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), poll_timer_(clock) {}

VuruStatusPoller::~VuruStatusPoller() { StopStatusPolling(); }

void VuruStatusPoller::setConflictWarning(std::optional<VuruWfpConflict> warning) {
  conflict_warning_ = std::move(warning);
}

QDateTime VuruStatusPoller::Now() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      poll_timer_.clock().Now().time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

bool VuruStatusPoller::UpdateInstallActive() const {
  return hooks_.update_install_active && hooks_.update_install_active();
}

void VuruStatusPoller::ApplyStatusResponse(const QJsonObject& reply) {
  auto fold = FoldStatusReply(status_, reply, session_id_, Now(), hooks_.messages);
  if (!fold) return HandleStatusPollFailure(fold.error());
  last_details_ = fold->wfpDetails;
  if (fold->wantConnection) want_connection_ = true;
  switch (fold->sessionEffect) {
    case SessionIdEffect::kKeep:
      break;
    case SessionIdEffect::kSetWhenNonEmpty:
      if (!fold->session.isEmpty()) session_id_ = fold->session;
      break;
    case SessionIdEffect::kSet:
      session_id_ = fold->session.isEmpty() ? std::nullopt : std::optional(fold->session);
      break;
    case SessionIdEffect::kClear:
      session_id_.reset();
      break;
  }
  if (fold->stopPolling) {
    StopStatusPolling();
    UpdateStatus(std::move(fold->status));
    return;
  }
  UpdateStatus(std::move(fold->status));
  ScheduleNextPoll();
}

void VuruStatusPoller::UpdateStatus(VuruVpnStatus next) {
  if (next.status == Status::kError && UpdateInstallActive()) return;
  const std::optional<VuruWfpConflict> noted = last_details_;
  if (next.status == Status::kConnected) {
    last_details_.reset();
    conflict_warning_.reset();
    next.wfpConflict.reset();
    next.conflictWarning.reset();
  } else if (next.status == Status::kDisconnected) {
    last_details_.reset();
    next.wfpConflict.reset();
    next.conflictWarning = conflict_warning_;
  }
  if (noted && next.status != Status::kConnecting && next.status != Status::kDisconnecting &&
      next.status != Status::kDisconnected && next.status != Status::kConnected) {
    next.status = Status::kError;
    next.healthy = false;
    next.protectionActive = false;
    next.errorMessage = noted->message();
    next.wfpConflict = noted;
    next.conflictWarning.reset();
  }
  if (std::optional<QString> code = CrashReportCode(status_, next); code && hooks_.report_crash) {
    hooks_.report_crash(CrashReport{
        .code = *code,
        .errorMessage = next.errorMessage.value_or(QString()),
        .stackTrace =
            next.wfpConflict ? std::optional(next.wfpConflict->reportDetails()) : std::nullopt,
        .status = next});
  }
  status_ = std::move(next);
  emit statusChanged(status_);
}

void VuruStatusPoller::PollTick(std::function<void()> after) {
  if (in_flight_ || operation_in_progress_) {
    if (after) after();
    return;
  }
  in_flight_ = true;
  QPointer<VuruStatusPoller> self(this);
  hooks_.request_status([self, after = std::move(after)](VuruReplyResult result) {
    if (!self) return;
    self->in_flight_ = false;
    if (!result) {
      self->HandleStatusPollFailure(result.error().Text());
    } else if (result->value(QStringLiteral("ok")) != QJsonValue(true)) {
      const QJsonValue error = result->value(QStringLiteral("error"));
      self->HandleStatusPollFailure(error.isString() && !error.toString().isEmpty()
                                        ? error.toString()
                                        : QString::fromUtf8(kStatusQueryFailed));
    } else {
      self->ApplyStatusResponse(*result);
    }
    if (after) after();
  });
}

void VuruStatusPoller::HandleStatusPollFailure(const QString& text) {
  if (!text.contains(QStringLiteral("vuru_health_retry")) && !UpdateInstallActive()) {
    VuruVpnStatus next = status_;
    if (!status_.isProtected()) {
      next.status = Status::kError;
      next.healthy = false;
    }
    next.errorMessage = hooks_.messages.translate(text);
    UpdateStatus(std::move(next));
  }
  ScheduleNextPoll();
}

void VuruStatusPoller::ScheduleNextPoll() {
  poll_timer_.Start(currentPollInterval(), [this] { OnTimer(); });
}

void VuruStatusPoller::StopStatusPolling() { poll_timer_.Stop(); }

void VuruStatusPoller::OnTimer() {
  QPointer<VuruStatusPoller> self(this);
  PollTick([self] {
    if (!self) return;
    if (self->want_connection_ || self->session_id_ || IsActive(self->status_.status)) {
      self->ScheduleNextPoll();
    }
  });
}

}  // namespace vantora::ui::vuru
