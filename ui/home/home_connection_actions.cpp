/*
 * Turns presses on the home screen into calls on the session client, choosing each call from the
 * follower's latest status and the subscription link. A press sets its busy flag and emits
 * `changed` before the call goes out, and the completion clears the flag and emits `changed`
 * again. Completions that touch this object hold it through a QPointer, because the client can
 * finish after the screen is gone. Failures of a release, and of a connect from protection, end up
 * in `release_error_`.
 */
#include "ui/home/home_connection_actions.h"

#include <QPointer>

#include "ui/home/home_session_client.h"
#include "ui/home/home_status_follower.h"
#include "ui/home/home_subscription_link.h"
#include "ui/home/home_text.h"
#include "ui/settings/settings_service.h"
#include "ui/timing/clock_time.h"

namespace vantora::ui::home {
namespace {

using State = vuru::VuruConnectionStatus;

constexpr char kMsgSaveLinkFirst[] = "Сначала вставьте и сохраните ссылку подписки";
constexpr char kMsgStopUnconfirmed[] = "Остановка не подтверждена. Сохраните отчёт для поддержки.";

}  // namespace

HomeConnectionActions::HomeConnectionActions(Options options, QObject* parent)
    : QObject(parent), options_(options) {}

HomeConnectionActions::~HomeConnectionActions() = default;

void HomeConnectionActions::Connect(
    bool ignoreConflict, std::function<void(std::optional<vuru::VuruVpnException>)> done) {
  options_.client->connect(options_.settings->settings(), ignoreConflict, std::move(done));
}

std::function<void(std::optional<vuru::VuruVpnException>)> HomeConnectionActions::ClearBusyWhenDone(
    bool showFailure) {
  // A failure is stored only on request. Otherwise `release_error_` stays as the press left it,
  // which is empty, since `toggle` resets it first.
  return [self = QPointer<HomeConnectionActions>(this),
          showFailure](std::optional<vuru::VuruVpnException> failure) {
    if (self == nullptr) return;
    self->connect_busy_ = false;
    if (showFailure && failure) self->release_error_ = failure->Text();
    emit self->changed();
  };
}

void HomeConnectionActions::AskForLink() {
  options_.link->ShowError(Tx(kMsgSaveLinkFirst));
  emit linkFocusRequested();
}

void HomeConnectionActions::toggle() {
  if (connect_busy_) return;
  release_error_.reset();
  emit changed();
  const vuru::VuruVpnStatus& status = options_.follower->status();
  // Checked before the state: a press while a conflict is shown means connect in spite of it, and
  // skips the link and expiry checks below.
  if (status.conflictWarning) {
    connect_busy_ = true;
    emit changed();
    return Connect(true, ClearBusyWhenDone());
  }
  switch (status.status) {
    case State::kConnected:
    case State::kConnecting:
    case State::kReconnecting:
      return options_.client->disconnect(nullptr);
    case State::kDegraded:
      // The callback copies the reporter and not this object, so a refused retry is still reported
      // after the screen is gone.
      return options_.client->retryConnection(
          [report = options_.reportEscapedFailure](std::optional<vuru::VuruVpnException> failure) {
            if (failure && report) report(*failure);
          });
    default:
      break;
  }
  HomeSubscriptionLink& link = *options_.link;
  // Protection has its own path: a held subscription reconnects without the expiry check below,
  // and a missing one asks for the link even when the field holds text.
  if (status.isProtected()) {
    if (!link.subscription()) return AskForLink();
    return ProtectedReconnect();
  }
  if (!link.subscription()) {
    if (link.linkText().trimmed().isEmpty()) return AskForLink();
    // The subscription is read again right after the save. If there is still none, the press ends
    // without a further message, so the one from the save stays visible.
    link.save();
    if (!link.subscription()) return;
  }
  if (link.subscription()->isExpired(timing::ClockDateTime(*options_.clock))) {
    return link.ShowError(Tx(kMsgExpiredRenew));
  }
  // Set before the call, so that a completion that runs at once clears the flag instead of being
  // overwritten by it.
  connect_busy_ = true;
  emit changed();
  Connect(false, ClearBusyWhenDone());
}

void HomeConnectionActions::ProtectedReconnect() {
  connect_busy_ = true;
  emit changed();
  // May run much later, after a disconnect, hence the check that the object still exists.
  auto connect = [self = QPointer<HomeConnectionActions>(this)] {
    if (self == nullptr) return;
    self->Connect(false, self->ClearBusyWhenDone(/*showFailure=*/true));
  };
  // Leftover state from a stop the host could not prove is cleared first.
  if (!options_.follower->status().cleanupVerified) return options_.client->disconnect(connect);
  connect();
}

void HomeConnectionActions::releaseProtection() {
  if (releasing_) return;
  releasing_ = true;
  release_error_.reset();
  emit changed();
  QPointer<HomeConnectionActions> self(this);
  // Every way a release can end comes through here, since this is the only place that clears
  // `releasing_`. A path that skipped it would block further releases.
  auto finish = [self](std::optional<vuru::VuruVpnException> failure) {
    if (self == nullptr) return;
    self->releasing_ = false;
    self->release_error_.reset();
    if (failure) self->release_error_ = failure->Text();
    emit self->changed();
  };
  auto release = [self, finish] {
    if (self == nullptr) return;
    self->options_.client->releaseProtection(finish);
  };
  const vuru::VuruVpnStatus& status = options_.follower->status();
  // A strict session that is reconnecting is stopped first even when `cleanupVerified` is true.
  // Outside that case, a verified cleanup goes straight to the release.
  const bool strict_reconnect =
      status.status == State::kReconnecting && status.strictMode && status.protectionActive;
  if (!strict_reconnect && status.cleanupVerified) return release();
  options_.client->disconnect([self, finish, release] {
    if (self == nullptr) return;
    // Asks the host for a new status, because the one read above predates the disconnect. The
    // protection is released only if the cleanup is now verified; otherwise the host's own message
    // is shown, or the fixed text when that is missing or empty.
    self->options_.client->getStatus([finish, release](const vuru::VuruVpnStatus& now) {
      if (!now.cleanupVerified) {
        const QString message = now.errorMessage && !now.errorMessage->isEmpty()
                                    ? *now.errorMessage
                                    : Tx(kMsgStopUnconfirmed);
        return finish(vuru::VuruVpnException{QStringLiteral("vuru_cleanup_unconfirmed"),
                                             message, std::nullopt});
      }
      release();
    });
  });
}

void HomeConnectionActions::closeConflictingAppAndConnect() {
  if (closing_conflicting_app_) return;
  closing_conflicting_app_ = true;
  emit changed();
  QPointer<HomeConnectionActions> self(this);
  options_.client->closeConflictingAppAndConnect(
      options_.settings->settings(), [self](conflicts::ConflictResolutionResult result) {
        if (self == nullptr) return;
        if (!result.closed) {
          // The message is preferred, then the error; with neither, or an empty text, no snack is
          // shown.
          const QString text = result.message.value_or(result.error.value_or(QString()));
          if (!text.isEmpty()) emit self->snack(text, QString(), 5000);
        }
        self->closing_conflicting_app_ = false;
        emit self->changed();
      });
}

// Passes no completion, so a failure of this connect is not reported through this object.
void HomeConnectionActions::connectAnyway() { Connect(true, nullptr); }

void HomeConnectionActions::recheckConflict() { options_.client->recheckConflict(nullptr); }

}  // namespace vantora::ui::home
