/*
 * Runs a self-renewing status poll: a timer fires a tick, the tick sends one request, and the
 * reply or failure is folded into a status that is published before the next tick is armed. The
 * in-flight flag and the two operation flags keep ticks from overlapping each other or a connect
 * or disconnect. Order matters when a reply is handled: conflict details and session id are stored
 * first, then the status is published, then the timer is armed from that new status. Asynchronous
 * callbacks hold a QPointer and test it before they touch the poller.
 */
#include "ui/vuru/vuru_status_poller.h"

#include <QPointer>
#include <memory>

#include "ui/timing/clock_time.h"
#include "ui/vuruipc/vuru_vpn_service_ipc.h"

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

QDateTime VuruStatusPoller::Now() const { return timing::ClockDateTime(poll_timer_.clock()); }

bool VuruStatusPoller::UpdateInstallActive() const {
  return hooks_.update_install_active && hooks_.update_install_active();
}

void VuruStatusPoller::ApplyStatusResponse(const QJsonObject& reply) {
  auto fold = FoldStatusReply(status_, reply, session_id_, Now(), hooks_.messages);
  // The failure path arms the next poll itself, so a malformed reply does not end polling.
  if (!fold) return HandleStatusPollFailure(fold.error());
  // Must be stored before UpdateStatus, which reads it to decide whether the new status becomes a
  // conflict error.
  last_details_ = fold->wfpDetails;
  if (fold->wantConnection) want_connection_ = true;
  switch (fold->sessionEffect) {
    case SessionIdEffect::kKeep:
      break;
    // An empty id in the reply leaves the known one in place here, while kSet below turns an empty
    // id into no session.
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
  // Stopped before publishing, so a statusChanged listener already sees pollArmed() as false.
  if (fold->stopPolling) {
    StopStatusPolling();
    UpdateStatus(std::move(fold->status));
    return;
  }
  UpdateStatus(std::move(fold->status));
  ScheduleNextPoll();
}

void VuruStatusPoller::UpdateStatus(VuruVpnStatus next) {
  // The whole update is dropped: status_ keeps its old value, nothing is emitted and no report is
  // filed.
  if (next.status == Status::kError && UpdateInstallActive()) return;
  // Copied first because the branches below reset last_details_.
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
  // A noted conflict overrides what the host reported. For example, kReconnecting with noted
  // details is published as kError with protection off and the conflict's own message.
  if (noted && next.status != Status::kConnecting && next.status != Status::kDisconnecting &&
      next.status != Status::kDisconnected && next.status != Status::kConnected) {
    next.status = Status::kError;
    next.healthy = false;
    next.protectionActive = false;
    next.errorMessage = noted->message();
    next.wfpConflict = noted;
    next.conflictWarning.reset();
  }
  // Compares the old status with the new one, so it has to run before status_ is overwritten.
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

void VuruStatusPoller::GetStatus(StatusCallback done) {
  // Checked before status_requested_, which RefreshStatus sets at once: in the other order a
  // second query during the first request would get the default status.
  if (first_status_waiters_) return first_status_waiters_->push_back(std::move(done));
  if (status_requested_) return done(status_);
  // The list must exist before RefreshStatus runs, since a skipped tick calls back synchronously
  // and the callback dereferences it.
  first_status_waiters_.emplace(1, std::move(done));
  QPointer<VuruStatusPoller> self(this);
  RefreshStatus([self](const VuruVpnStatus& status) {
    if (!self) return;
    // Taken out and reset before any waiter runs, so a waiter that calls GetStatus again is
    // answered directly instead of growing the list being walked.
    std::vector<StatusCallback> waiters = std::move(*self->first_status_waiters_);
    self->first_status_waiters_.reset();
    // A waiter may end the poller: each is given a copy taken before the first runs.
    const VuruVpnStatus answer = status;
    for (const StatusCallback& waiter : waiters) waiter(answer);
  });
}

void VuruStatusPoller::RefreshStatus(StatusCallback done) {
  markStatusRequested();
  QPointer<VuruStatusPoller> self(this);
  PollTick([self, done = std::move(done)] {
    if (self) done(self->status_);
  });
}

void VuruStatusPoller::PollTick(std::function<void()> after) {
  if (in_flight_ || connect_in_progress_ || disconnect_in_progress_) {
    // A skipped tick still reports its end, at once, so a caller waiting on it gets the status
    // held now.
    if (after) after();
    return;
  }
  in_flight_ = true;
  // Noted before sending, to be compared with the epoch known when the reply arrives.
  const std::optional<QString> noted_epoch = HostEpoch();
  auto restart_seen = std::make_shared<bool>(false);
  QPointer<VuruStatusPoller> self(this);
  auto finish = [self, after = std::move(after)] {
    // Cleared before `after` runs, so that `after` can start another tick.
    if (self) self->in_flight_ = false;
    if (after) after();
  };
  hooks_.request_status(
      [restart_seen] { *restart_seen = true; },
      [self, noted_epoch, restart_seen, finish](VuruReplyResult result) {
        if (!self) return;
        if (!result) {
          // Needs the JSON boolean true: a missing member, 1 or "true" counts as a failure.
          self->HandleStatusPollFailure(result.error().Text());
        } else if (result->value(QStringLiteral("ok")) != QJsonValue(true)) {
          const QJsonValue error = result->value(QStringLiteral("error"));
          self->HandleStatusPollFailure(error.isString() && !error.toString().isEmpty()
                                            ? error.toString()
                                            : QString::fromUtf8(kStatusQueryFailed));
        } else {
          const std::optional<QString> epoch = self->HostEpoch();
          // An epoch that is unknown on either side proves nothing; "e1" before and "e2" after
          // means a restart.
          const bool restarted = *restart_seen || (noted_epoch && epoch && *noted_epoch != *epoch);
          return self->OnStatusReply(*result, restarted, finish);
        }
        finish();
      });
}

void VuruStatusPoller::OnStatusReply(const QJsonObject& reply, bool restarted,
                                     std::function<void()> finish) {
  // Wanting a connection is not enough: there must also be a session id or a status that shows one
  // had been up or had failed.
  const bool resume_due =
      want_connection_ &&
      (status_.status == Status::kConnected || status_.status == Status::kReconnecting ||
       status_.status == Status::kDegraded || status_.status == Status::kError ||
       session_id_.has_value());
  if (!restarted || !resume_due || disconnect_in_progress_ || !hooks_.resume_connect) {
    ApplyStatusResponse(reply);
    return finish();
  }
  const QJsonObject diagnostic = VuruVpnServiceIpc::ExtractDiagnostic(reply);
  QJsonValue state = diagnostic.value(QStringLiteral("state"));
  if (!state.isString()) state = reply.value(QStringLiteral("state"));
  const QJsonValue host_session = diagnostic.value(QStringLiteral("sessionId"));
  const std::optional<QString> survived_id =
      host_session.isString() ? std::optional(host_session.toString()) : std::nullopt;
  // A missing state reads as "unknown", so the ids decide. With "s1" known, a host reporting "s1"
  // is applied and one reporting "s9" leads to a new connect; "idle" does so whatever the id.
  if (state.toString(QStringLiteral("unknown")) != QStringLiteral("idle") &&
      survived_id == session_id_) {
    // The host came back with the session the client knows: nothing was lost.
    ApplyStatusResponse(reply);
    return finish();
  }
  // The restarted host no longer runs the wanted session: connect again by ourselves.
  session_id_.reset();
  // Handing `finish` over keeps in_flight_ set until the connect has ended, which holds off other
  // ticks.
  hooks_.resume_connect(std::move(finish));
}

std::optional<QString> VuruStatusPoller::HostEpoch() const {
  if (!hooks_.host_epoch) return std::nullopt;
  return hooks_.host_epoch();
}

void VuruStatusPoller::HandleStatusPollFailure(const QString& text) {
  // A health retry, or a failure during an update install, publishes nothing, but polling goes on.
  if (!text.contains(QStringLiteral("vuru_health_retry")) && !UpdateInstallActive()) {
    VuruVpnStatus next = status_;
    // A protected status keeps its state through a failed poll and gains just the error message.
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
  // The interval is read at this moment, so the status must be updated first.
  poll_timer_.Start(currentPollInterval(), [this] { OnTimer(); });
}

void VuruStatusPoller::StopStatusPolling() { poll_timer_.Stop(); }

void VuruStatusPoller::OnTimer() {
  QPointer<VuruStatusPoller> self(this);
  PollTick([self] {
    if (!self) return;
    // Replies arm the timer themselves; this covers a skipped tick and a finished reconnect, which
    // do not. With no wanted connection, no session and an inactive status, it leaves the timer
    // alone.
    if (self->want_connection_ || self->session_id_ || IsActive(self->status_.status)) {
      self->ScheduleNextPoll();
    }
  });
}

}  // namespace vantora::ui::vuru
