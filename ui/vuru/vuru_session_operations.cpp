/*
 * Runs connect, stop, release and reconnect requests against the service host and turns their
 * replies into the status that the poller publishes. A connect passes the conflict guard, releases
 * leftover protection if there is any, then sends its request; the reply goes down one of three
 * paths: accepted, refused or thrown. Callbacks are asynchronous, so they hold a QPointer to the
 * object, and the connect path also compares a generation number that each new attempt and each
 * disconnect advances. The two busy flags are mirrored into the poller and keep a second connect
 * from starting while one operation is under way. Failures are worded from a detected conflict
 * first, and from the host's code or message otherwise.
 */
#include "ui/vuru/vuru_session_operations.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <nlohmann/json.hpp>

#include "ui/conflicts/conflict_close_flow.h"

namespace vantora::ui::vuru {
namespace {

using Status = VuruConnectionStatus;

// Stands in for the session id when an accepted connect reply carries none, so that a later stop
// still has an id to send.
constexpr char kDefaultSessionId[] = "vuru-session";
constexpr char kFallbackConnectCode[] = "vuru_connect_failed";
constexpr char kFallbackStopCode[] = "stop_failed";
constexpr char kFallbackReleaseCode[] = "release_failed";
// A stop refused with this code is not treated as a failed stop; see OnStopReply.
constexpr char kSessionMismatch[] = "vuru_session_mismatch";

QString Utf8(const std::string& text) { return QString::fromStdString(text); }

QJsonArray TextArray(const std::vector<std::string>& items) {
  QJsonArray out;
  for (const std::string& item : items) out.append(Utf8(item));
  return out;
}

// The first non-empty text among the members, in order.
std::optional<QString> FirstText(
    std::initializer_list<std::pair<const QJsonObject*, const char*>> members) {
  for (const auto& [object, key] : members) {
    const QJsonValue value = object->value(QLatin1String(key));
    if (value.isString() && !value.toString().isEmpty()) return value.toString();
  }
  return std::nullopt;
}

// Goes through JSON text because the record is a Qt map while the conflict type is built from
// nlohmann JSON. An empty map becomes an empty object, which still parses.
VuruWfpConflict ConflictOfRecord(const QVariantMap& record) {
  const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(record)).toJson();
  return VuruWfpConflict(nlohmann::ordered_json::parse(json.toStdString()));
}

// Matches either word anywhere in the code, whatever its case: "LINK_Expired" is lowered to
// "link_expired" and matches, while "link_invalid" does not.
bool SaysExpired(const QString& code) {
  const QString lower = code.toLower();
  return lower.contains(QStringLiteral("expired")) || lower.contains(QStringLiteral("revoked"));
}

}  // namespace

// The three switches are sent whatever their value, but an empty protocol or list is left out.
// With all of those empty the object has five keys: subscriptionUrl, uiPid, lanBypass, gameBypass
// and blockIpv6.
QJsonObject BuildConnectParams(const QString& subscription_url, qint64 ui_pid,
                               const settings::ClientSettings& settings) {
  QJsonObject params{{QStringLiteral("subscriptionUrl"), subscription_url},
                     {QStringLiteral("uiPid"), ui_pid}};
  if (!settings.transport_protocol().empty()) {
    params.insert(QStringLiteral("transportProtocol"), Utf8(settings.transport_protocol()));
  }
  params.insert(QStringLiteral("lanBypass"), settings.lan_bypass());
  params.insert(QStringLiteral("gameBypass"), settings.game_bypass());
  if (!settings.app_bypass_list().empty()) {
    params.insert(QStringLiteral("processBypass"), TextArray(settings.app_bypass_list()));
  }
  if (!settings.custom_bypass_domains().empty()) {
    params.insert(QStringLiteral("customBypassDomains"),
                  TextArray(settings.custom_bypass_domains()));
  }
  params.insert(QStringLiteral("blockIpv6"), settings.block_ipv6());
  return params;
}

VuruSessionOperations::VuruSessionOperations(VuruVpnServiceIpc* ipc, VuruStatusPoller* poller,
                                             VuruSubscriptionStore* subscriptions,
                                             const conflicts::VuruConflictDetector* detector,
                                             qint64 ui_pid, QObject* parent)
    : QObject(parent),
      ipc_(ipc),
      poller_(poller),
      subscriptions_(subscriptions),
      detector_(detector),
      ui_pid_(ui_pid) {}

QDateTime VuruSessionOperations::Now() const { return QDateTime::currentDateTimeUtc(); }

// The first argument picks the flag and the second is its new value: SetBusy(true, false) clears
// the connect flag and leaves the disconnect flag alone. Both flags are then pushed to the poller,
// so change them here and not directly, or its copy goes stale.
void VuruSessionOperations::SetBusy(bool connect, bool value) {
  (connect ? connect_in_progress_ : disconnect_in_progress_) = value;
  poller_->setOperationsInProgress(connect_in_progress_, disconnect_in_progress_);
}

// Drops the failure for callers that only need to know the attempt has ended; the reason is still
// visible in the published status.
void VuruSessionOperations::connect(ConnectOptions options, std::function<void()> done) {
  connectWithOutcome(std::move(options), [done = std::move(done)](std::optional<VuruVpnException>) {
    if (done) done();
  });
}

// An empty outcome passed to `done` does not prove that a connection exists. It is also what the
// caller gets when the attempt was skipped as already running, held back by a conflict warning, or
// overtaken by a later disconnect.
void VuruSessionOperations::connectWithOutcome(ConnectOptions options, Outcome done) {
  auto finish = [done](std::optional<VuruVpnException> failure = std::nullopt) {
    if (done) done(std::move(failure));
  };
  poller_->markStatusRequested();
  // Set before the early returns below, so the wish to be connected is recorded even when no new
  // attempt starts.
  poller_->setWantConnection(true);
  // Kept for later connects that bring no settings of their own, such as resumeConnect before any
  // newer choice.
  if (options.settings) remembered_ = options.settings;
  if (connect_in_progress_ || disconnect_in_progress_ ||
      poller_->status().status == Status::kConnecting) {
    return finish();
  }
  // Without a stored subscription there is no URL to send, so the attempt ends here, before the
  // busy flag or the generation is touched.
  std::optional<VuruSubscription> subscription = subscriptions_->getSubscription();
  if (!subscription) {
    VuruVpnStatus next = poller_->status();
    next.status = Status::kError;
    next.healthy = false;
    next.errorMessage = QString::fromUtf8(kMsgSaveSubscriptionFirst);
    next.conflictWarning.reset();
    poller_->UpdateStatus(std::move(next));
    return finish(VuruVpnException{QString::fromUtf8(kSubscriptionNotStored),
                                   QString::fromUtf8(kMsgSaveSubscriptionFirst), std::nullopt});
  }
  // Settings are chosen in this order: those of this call, those remembered from an earlier one,
  // then the defaults.
  const settings::ClientSettings chosen =
      options.settings.value_or(remembered_.value_or(settings::ClientSettings()));
  QJsonObject params = BuildConnectParams(subscription->url, ui_pid_, chosen);

  QPointer<VuruSessionOperations> self(this);
  // Runs once the conflict guard lets the attempt through. Busy and generation are set here rather
  // than earlier, so an attempt the guard holds back leaves neither behind.
  auto proceed = [self, options, params, finish] {
    if (!self) return finish();
    self->conflict_warning_.reset();
    self->poller_->setConflictWarning(std::nullopt);
    self->SetBusy(true, true);
    // The number identifies this attempt. If it gets 5 and the user then disconnects, generation_
    // becomes 6, and the later callbacks that still carry 5 see the mismatch and leave the status
    // alone.
    const int generation = ++self->generation_;
    // A new attempt owns no session yet: a stale id must not be sent with a later stop.
    self->poller_->setSessionId(std::nullopt);
    // Called directly or after a release has succeeded. The release is asynchronous, so a
    // disconnect may have come in between; the generation check then ends the attempt without
    // sending it.
    auto send = [self, generation, options, params, finish] {
      if (!self) return finish();
      if (generation != self->generation_) {
        self->SetBusy(true, false);
        return finish();
      }
      // Starts from a blank status so that errors, conflicts and times from the previous session
      // are not carried into the new attempt.
      VuruVpnStatus connecting;
      connecting.status = Status::kConnecting;
      connecting.errorMessage = options.initialStatusMessage;
      self->poller_->UpdateStatus(std::move(connecting));
      self->SendConnect(generation, params, finish);
    };
    const VuruVpnStatus& current = self->poller_->status();
    // A release comes first only when the host still holds protection and its cleanup is verified.
    // If either condition is false, the connect request is sent straight away.
    if (!current.isProtected() || !current.cleanupVerified) return send();
    self->releaseProtection([self, send, finish](std::optional<VuruVpnException> failure) {
      if (!self) return finish();
      if (!failure) return send();
      // The release failed, so no connect is sent. The flag has to be cleared here because
      // SendConnect, which would otherwise clear it, is never reached.
      self->SetBusy(true, false);
      // Protection is still shown as active, since its release was not confirmed. The cleanup flag
      // is copied from the poller's status before that status is replaced below.
      VuruVpnStatus next;
      next.status = Status::kProtected;
      next.protectionActive = true;
      next.cleanupVerified = self->poller_->status().cleanupVerified;
      next.sessionId = self->poller_->sessionId();
      next.errorMessage =
          failure->message.value_or(VuruVpnServiceIpc::TranslateError(failure->error));
      // The caller is told the failure in the words the status shows.
      failure->message = next.errorMessage;
      self->poller_->UpdateStatus(std::move(next));
      self->poller_->ScheduleNextPoll();
      finish(std::move(failure));
    });
  };
  // The guard takes both continuations: the first shows the conflict and ends the attempt without
  // a failure, the second goes on to connect.
  conflicts::GuardConnect(
      *detector_, options.ignoreConflict,
      [self, finish](QVariantMap record) {
        if (!self) return finish();
        self->ShowConflictWarning(ConflictOfRecord(record));
        finish();
      },
      proceed);
}

// Passing no warning clears the old one. The failure conflict in wfpConflict is dropped as well,
// so the status does not keep an outdated conflict beside the result of a fresh check.
void VuruSessionOperations::ShowConflictWarning(std::optional<VuruWfpConflict> warning) {
  conflict_warning_ = warning;
  poller_->setConflictWarning(warning);
  VuruVpnStatus next = poller_->status();
  next.conflictWarning = std::move(warning);
  next.wfpConflict.reset();
  poller_->UpdateStatus(std::move(next));
}

// Replaces the shown warning with the detector's current answer; finding nothing clears it. `done`
// is called even if this object has gone in the meantime, so a waiting flow can go on.
void VuruSessionOperations::recheckConflict(std::function<void()> done) {
  QPointer<VuruSessionOperations> self(this);
  conflicts::RecheckConflict(*detector_, [self, done](std::optional<QVariantMap> record) {
    if (self) {
      self->ShowConflictWarning(record ? std::optional(ConflictOfRecord(*record)) : std::nullopt);
    }
    if (done) done();
  });
}

// Supplies the close flow with hooks into this object instead of handing the object over. Each
// hook checks that it is still alive, and those that take a continuation run it even when it is
// not, so the flow does not stall.
void VuruSessionOperations::closeConflictingAppAndConnect(
    const conflicts::VuruConflictResolver& resolver, conflicts::ResolverClock* clock,
    ConnectOptions options, std::function<void(conflicts::ConflictResolutionResult)> done) {
  QPointer<VuruSessionOperations> self(this);
  conflicts::ConflictCloseHooks hooks{
      .conflict_record = [self]() -> std::optional<QVariantMap> {
        if (!self) return std::nullopt;
        // A warning raised before connecting takes precedence over the conflict recorded on a
        // failed connect.
        std::optional<VuruWfpConflict> known =
            self->conflict_warning_ ? self->conflict_warning_ : self->poller_->status().wfpConflict;
        if (!known) return std::nullopt;
        return QJsonDocument::fromJson(QByteArray::fromStdString(known->map().dump()))
            .object()
            .toVariantMap();
      },
      .recheck =
          [self](std::function<void()> after) {
            if (!self) return after();
            self->recheckConflict(std::move(after));
          },
      .holds_conflict =
          [self] {
            // Looks at the same two places as conflict_record, so the two hooks agree on whether a
            // conflict is known.
            return self && (self->conflict_warning_ || self->poller_->status().wfpConflict);
          },
      .set_error_message =
          [self](const QString& text) {
            if (!self) return;
            VuruVpnStatus next = self->poller_->status();
            next.errorMessage = text;
            self->poller_->UpdateStatus(std::move(next));
          },
      .connect =
          [self, options](std::function<void()> after) {
            if (!self) return after();
            self->connect(options, std::move(after));
          },
  };
  conflicts::CloseConflictingAppAndConnect(resolver, clock, std::move(hooks), std::move(done));
}

// Sends the request and routes its answer. The callbacks carry the generation of the attempt that
// sent it, because the status may belong to another operation by the time they run.
void VuruSessionOperations::SendConnect(int generation, QJsonObject params, Outcome finish) {
  QPointer<VuruSessionOperations> self(this);
  ipc_->RequestWithEpochRetry(
      QStringLiteral("connect_vuru_vpn"), kConnectBudget,
      QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact)),
      [self, generation] {
        if (!self || generation != self->generation_) return;
        // Edits the current status instead of building a new one, so its other fields survive
        // while the restart message is shown.
        VuruVpnStatus next = self->poller_->status();
        next.status = Status::kConnecting;
        next.healthy = false;
        next.errorMessage = QString::fromUtf8(kMsgRestartingConnect);
        self->poller_->UpdateStatus(std::move(next));
      },
      [self, generation, finish](VuruReplyResult result) {
        if (!self) return finish(std::nullopt);
        // A disconnect or a newer connect moved on: this answer no longer speaks for the UI.
        if (generation != self->generation_) return finish(std::nullopt);
        // Clears the connect flag only while this attempt is still the current one. After a
        // disconnect the flag has already been cleared, and a newer connect may have set it again
        // for itself.
        auto end = [self, generation, finish](std::optional<VuruVpnException> failure) {
          if (self && generation == self->generation_) self->SetBusy(true, false);
          finish(std::move(failure));
        };
        if (!result) return self->OnConnectThrown(result.error(), generation, std::move(end));
        // Only the JSON boolean true counts as success. A missing "ok", the number 1 or the text
        // "true" is handled as a refusal.
        if (result->value(QStringLiteral("ok")) != QJsonValue(true)) {
          return self->OnConnectRefused(*result, generation, std::move(end));
        }
        self->OnConnectAccepted(*result);
        end(std::nullopt);
      });
}

// Finds out whether a competing program explains a failed connect. Details the poller already
// holds are reused without running the detector again; otherwise a fresh result is stored there
// for the next failure.
void VuruSessionOperations::checkConflictOnFailure(
    std::function<void(std::optional<VuruWfpConflict>)> done) {
  if (std::optional<VuruWfpConflict> known = poller_->lastWfpDetails()) {
    // Same shape as the check below: the answer comes from the event loop.
    QMetaObject::invokeMethod(
        this, [done = std::move(done), known = std::move(known)] { done(known); },
        Qt::QueuedConnection);
    return;
  }
  QPointer<VuruSessionOperations> self(this);
  detector_->detectConflict(
      [self, done = std::move(done)](std::optional<conflicts::VuruConflictResult> found) {
        if (!self || !found) return done(std::nullopt);
        VuruWfpConflict conflict = ConflictOfRecord(found->toWfpConflict());
        self->poller_->setLastWfpDetails(conflict);
        // The conflict is about to be reported as the cause of the failure, so the warning from
        // before the connect is withdrawn.
        self->conflict_warning_.reset();
        self->poller_->setConflictWarning(std::nullopt);
        done(std::move(conflict));
      });
}

void VuruSessionOperations::MarkExpiredFor(const QString& code) {
  if (SaysExpired(code)) subscriptions_->markExpired(Now());
}

// Takes the code from the first non-empty text among the reply's errorCode, the diagnostic's error
// and the reply's error. For a reply with an empty errorCode, no diagnostic error and an error of
// "busy", the code is "busy"; with none of them it is "vuru_connect_failed".
void VuruSessionOperations::OnConnectRefused(const QJsonObject& reply, int generation,
                                             Outcome end) {
  const QJsonObject diagnostic = VuruVpnServiceIpc::ExtractDiagnostic(reply);
  const QString code = FirstText({{&reply, "errorCode"}, {&diagnostic, "error"}, {&reply, "error"}})
                           .value_or(QString::fromUtf8(kFallbackConnectCode));
  const std::optional<QString> host_message =
      FirstText({{&reply, "errorMessage"}, {&diagnostic, "errorMessage"}});
  MarkExpiredFor(code);
  // Applied before the conflict check because ShowConnectFailure reads the resulting status to
  // decide whether the host is still protecting the machine.
  poller_->ApplyStatusResponse(reply);
  QPointer<VuruSessionOperations> self(this);
  checkConflictOnFailure([self, generation, code, host_message,
                          end = std::move(end)](std::optional<VuruWfpConflict> conflict) {
    // A stop or a newer connect began while the check ran: this failure is no longer news.
    if (!self || generation != self->generation_) return end(std::nullopt);
    const QString message =
        conflict ? conflict->message() : self->ipc_->ConnectErrorMessage(code, host_message);
    self->ShowConnectFailure(message, code, conflict, /*forget_session=*/false);
    end(VuruVpnException{code, message, std::nullopt});
  });
}

// Reports a failure in one of two ways. While protected, the status keeps its state and gains the
// message; otherwise polling stops and a new error status replaces it. `forget_session` has an
// effect only in the second case.
void VuruSessionOperations::ShowConnectFailure(const QString& message,
                                               const std::optional<QString>& code,
                                               const std::optional<VuruWfpConflict>& conflict,
                                               bool forget_session) {
  if (poller_->status().isProtected()) {
    // The host still holds its protection: say why on the protected status and keep watching.
    VuruVpnStatus next = poller_->status();
    next.errorMessage = message;
    // A failure without a code leaves the code already on the status in place.
    if (code) next.errorCode = code;
    next.wfpConflict = conflict;
    next.conflictWarning.reset();
    poller_->UpdateStatus(std::move(next));
    poller_->ScheduleNextPoll();
    return;
  }
  poller_->StopStatusPolling();
  if (forget_session) poller_->setSessionId(std::nullopt);
  VuruVpnStatus next;
  next.status = Status::kError;
  next.errorMessage = message;
  next.errorCode = code;
  next.wfpConflict = conflict;
  // Read after the optional reset above, so a forgotten session id does not reappear in the error
  // status.
  next.sessionId = poller_->sessionId();
  poller_->UpdateStatus(std::move(next));
}

// Builds the connected status from the reply, falling back to defaults for missing values. A host
// that answers ok but does not report healthy as true still counts as connected, with the health
// message shown.
void VuruSessionOperations::OnConnectAccepted(const QJsonObject& reply) {
  const QJsonObject diagnostic = VuruVpnServiceIpc::ExtractDiagnostic(reply);
  const QString session = FirstText({{&reply, "sessionId"}, {&diagnostic, "sessionId"}})
                              .value_or(QString::fromUtf8(kDefaultSessionId));
  poller_->setSessionId(session);
  poller_->setWantConnection(true);
  VuruVpnStatus next;
  next.status = Status::kConnected;
  next.healthy = diagnostic.value(QStringLiteral("healthy")) == QJsonValue(true);
  const QJsonValue checked = diagnostic.value(QStringLiteral("checkedAt"));
  // Only an absent checkedAt is replaced by the current time. A null or unreadable value parses to
  // an invalid date and leaves the field as the new status had it.
  if (checked.isUndefined()) {
    next.checkedAt = Now();
  } else if (QDateTime at = QDateTime::fromString(checked.toString(), Qt::ISODateWithMs);
             at.isValid()) {
    next.checkedAt = at.toUTC();
  }
  // The diagnostic's start time is preferred, then the reply's own. If neither can be read, the
  // session is taken to start now.
  QJsonValue since = diagnostic.value(QStringLiteral("connectedSince"));
  if (since.isUndefined() || since.isNull()) since = reply.value(QStringLiteral("connectedSince"));
  next.connectedSince = ReadConnectedSince(since).value_or(Now());
  next.sessionId = session;
  if (!next.healthy) next.errorMessage = QString::fromUtf8(kMsgHealthCheckFailed);
  poller_->UpdateStatus(std::move(next));
  poller_->ScheduleNextPoll();
}

// Handles a request that ended in an error instead of a reply. There is no reply to apply, so the
// status passes through unchanged to the conflict check. The error code goes to the caller but not
// into the status.
void VuruSessionOperations::OnConnectThrown(const VuruVpnException& error, int generation,
                                            Outcome end) {
  poller_->StopStatusPolling();
  MarkExpiredFor(error.error);
  QPointer<VuruSessionOperations> self(this);
  checkConflictOnFailure(
      [self, generation, error, end = std::move(end)](std::optional<VuruWfpConflict> conflict) {
        if (!self || generation != self->generation_) return end(std::nullopt);
        const QString message =
            conflict ? conflict->message()
                     : error.message.value_or(VuruVpnServiceIpc::TranslateError(error.error));
        self->ShowConnectFailure(message, std::nullopt, conflict, /*forget_session=*/true);
        end(VuruVpnException{error.error, message, error.details});
      });
}

// Relies on a newly made status for the disconnected state and marks its cleanup as verified. The
// session id is dropped first so that a later stop cannot name the ended session.
void VuruSessionOperations::PublishDisconnected() {
  poller_->setSessionId(std::nullopt);
  VuruVpnStatus next;
  next.cleanupVerified = true;
  poller_->UpdateStatus(std::move(next));
}

// Connects from the callback of disconnect, because a connect that starts while a stop is in
// progress returns without sending anything.
void VuruSessionOperations::reconnect(settings::ClientSettings settings,
                                      std::function<void()> done) {
  remembered_ = settings;
  QPointer<VuruSessionOperations> self(this);
  disconnect([self, settings = std::move(settings), done = std::move(done)] {
    if (!self) {
      if (done) done();
      return;
    }
    self->connect({.settings = settings}, done);
  });
}

// Repeats a connect with the remembered settings, or with the defaults if none were remembered,
// and asks the guard to ignore conflicts. The restart message is shown from the first connecting
// status on.
void VuruSessionOperations::resumeConnect(std::function<void()> done) {
  connect({.settings = remembered_,
           .ignoreConflict = true,
           .initialStatusMessage = QString::fromUtf8(kMsgRestartingConnect)},
          std::move(done));
}

// Cancels any connect under way and asks the host to stop. If a stop is already running, no second
// request is sent and `done` is called at once, without waiting for the first to finish.
void VuruSessionOperations::disconnect(std::function<void()> done) {
  poller_->markStatusRequested();
  poller_->setWantConnection(false);
  poller_->StopStatusPolling();
  conflict_warning_.reset();
  poller_->setConflictWarning(std::nullopt);
  // Makes the pending connect stale. Its reply will then skip the busy flag, which is why the flag
  // is cleared on the next line.
  ++generation_;
  SetBusy(true, false);
  if (disconnect_in_progress_) {
    if (done) done();
    return;
  }
  SetBusy(false, true);
  VuruVpnStatus stopping;
  stopping.status = Status::kDisconnecting;
  poller_->UpdateStatus(std::move(stopping));
  // Without a known session the id is sent as an empty string, so the key is present in the
  // request either way.
  const QJsonObject params{{QStringLiteral("sessionId"), poller_->sessionId().value_or(QString())}};
  QPointer<VuruSessionOperations> self(this);
  ipc_->RequestWithEpochRetry(
      QStringLiteral("stop_vuru_vpn"), kStopBudget,
      QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact)), nullptr,
      [self, done](VuruReplyResult result) {
        if (self) {
          // Cleared before `done` runs: reconnect starts its connect from there, and that connect
          // would return early if the disconnect flag were still set.
          self->SetBusy(false, false);
          self->OnStopReply(result);
        }
        if (done) done();
      });
}

// Decides what a stop really achieved. A thrown error or a refusal does not prove that the tunnel
// is down, so the status is set to disconnected only on an ok reply that does not leave it
// protected, or on a refusal whose state is "idle".
void VuruSessionOperations::OnStopReply(const VuruReplyResult& result) {
  if (!result) {
    const VuruVpnException& error = result.error();
    const QString message = error.message.value_or(VuruVpnServiceIpc::TranslateError(error.error));
    VuruVpnStatus next = poller_->status();
    // Protection outlives a failed stop request, so the protected status is kept with the reason
    // added, and polling resumes to follow it.
    if (next.isProtected()) {
      next.errorMessage = message;
      poller_->UpdateStatus(std::move(next));
      poller_->ScheduleNextPoll();
      return;
    }
    VuruVpnStatus failed;
    failed.status = Status::kError;
    failed.errorMessage = message;
    failed.sessionId = poller_->sessionId();
    poller_->UpdateStatus(std::move(failed));
    return;
  }
  const QJsonObject& reply = *result;
  if (reply.value(QStringLiteral("ok")) == QJsonValue(true)) {
    poller_->ApplyStatusResponse(reply);
    // An ok reply may still leave the host protecting the machine. Publishing a disconnected
    // status then would hide that, so the applied status stands.
    if (poller_->status().status != Status::kProtected) PublishDisconnected();
    return;
  }
  const QJsonObject diagnostic = VuruVpnServiceIpc::ExtractDiagnostic(reply);
  const QString state = FirstText({{&diagnostic, "state"}, {&reply, "state"}}).value_or(QString());
  const QString code =
      FirstText({{&reply, "error"}}).value_or(QString::fromUtf8(kFallbackStopCode));
  // The host refused the stop but reports that nothing is running, which is the result the user
  // asked for, so no error is shown.
  if (state == QStringLiteral("idle")) return PublishDisconnected();
  if (code == QString::fromUtf8(kSessionMismatch)) {
    // The host runs a session this client does not know (another window started it, or the
    // client's id is stale): it is still running, so ask for its true state instead of
    // declaring it stopped.
    poller_->setSessionId(std::nullopt);
    poller_->PollTick();
    return;
  }
  // Brings the status up to date before the branch below, which depends on whether the host is
  // still protecting. In both branches polling is scheduled again, since disconnect had stopped
  // it.
  poller_->ApplyStatusResponse(reply);
  const QString message = VuruVpnServiceIpc::TranslateError(code);
  if (poller_->status().isProtected()) {
    VuruVpnStatus next = poller_->status();
    next.errorMessage = message;
    poller_->UpdateStatus(std::move(next));
  } else {
    VuruVpnStatus next;
    next.status = Status::kError;
    next.errorMessage = message;
    next.sessionId = poller_->sessionId();
    poller_->UpdateStatus(std::move(next));
  }
  poller_->ScheduleNextPoll();
}

// Asks the host to give up the protection it still holds. Polling stops for the duration and is
// scheduled again here only on failure; after a success the caller decides what comes next, as
// connectWithOutcome does by sending its request.
void VuruSessionOperations::releaseProtection(Outcome done) {
  poller_->StopStatusPolling();
  QPointer<VuruSessionOperations> self(this);
  ipc_->RequestWithEpochRetry(
      QStringLiteral("release_vuru_protection"), kReleaseBudget, std::nullopt, nullptr,
      [self, done](VuruReplyResult result) {
        if (!self) return;
        std::optional<VuruVpnException> failure;
        if (!result) {
          failure = result.error();
        } else if (result->value(QStringLiteral("ok")) != QJsonValue(true)) {
          // A refusal is turned into the same failure type as a thrown error, so callers handle
          // one form. A refusal without an error text gets the code "release_failed".
          const QString code =
              FirstText({{&*result, "error"}}).value_or(QString::fromUtf8(kFallbackReleaseCode));
          failure = VuruVpnException{code, VuruVpnServiceIpc::TranslateError(code), std::nullopt};
        } else {
          self->poller_->ApplyStatusResponse(*result);
        }
        if (failure) self->poller_->ScheduleNextPoll();
        done(std::move(failure));
      });
}

}  // namespace vantora::ui::vuru
