/*
 * Keeps a copy of the session client's status and turns each published one into signals, a
 * healthy-since time and, where needed, a restore. Follow is the entry for published statuses: it
 * stores and tracks the new one, then decides on a restore. A restore goes from StartRestore
 * through RestoreAttempt, which repeats itself by a timer, to FinishRestore, and `restoring_`
 * stays set until Reload has delivered a fresh status. Both timers and all times come from the
 * clock in the options.
 */
#include "ui/home/home_status_follower.h"

#include <QPointer>

#include "ui/home/home_session_client.h"
#include "ui/timing/clock_time.h"

namespace vantora::ui::home {
namespace {

using State = vuru::VuruConnectionStatus;

// The retries of a restore: a subscription held (or a session running) is worth five reads.
constexpr int kRestoreAttemptsHeld = 5;

}  // namespace

HomeStatusFollower::HomeStatusFollower(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      healthy_ticker_(options_.clock),
      restore_wait_(options_.clock) {
  status_ = options_.client->currentStatus();
  QObject::connect(options_.client, &HomeSessionClient::statusChanged, this,
                   &HomeStatusFollower::Follow);
}

HomeStatusFollower::~HomeStatusFollower() = default;

QDateTime HomeStatusFollower::Now() const { return timing::ClockDateTime(*options_.clock); }

bool HomeStatusFollower::HoldsSubscription() const {
  return options_.holdsSubscription && options_.holdsSubscription();
}

void HomeStatusFollower::Reload(std::function<void()> done) {
  QPointer<HomeStatusFollower> self(this);
  options_.client->getStatus([self, done = std::move(done)](const vuru::VuruVpnStatus& status) {
    // The client may answer after the follower is gone. FinishRestore's `done` holds a bare
    // `this`, so this check must come before it runs.
    if (self == nullptr) return;
    self->status_ = status;
    self->Track(status);
    if (done) done();
  });
}

void HomeStatusFollower::Follow(const vuru::VuruVpnStatus& next) {
  // Copied before `status_` is overwritten, as the transitions below compare old with new; slots
  // of `changed` already see the new status.
  const vuru::VuruVpnStatus prev = status_;
  status_ = next;
  Track(next);
  emit changed();
  // Degraded to connected but not yet healthy emits nothing, and a healthy status after that does
  // not either, since the previous one is then connected.
  if (prev.status == State::kDegraded && next.status == State::kConnected &&
      next.isConnectedAndHealthy(Now())) {
    emit reconnected();
  }
  const bool transition =
      (prev.status == State::kError && next.status != State::kError) ||
      (prev.status == State::kReconnecting && next.status == State::kConnected) ||
      (prev.status == State::kDisconnected && next.status == State::kConnected);
  // A transition ignores the spacing but sets `last_restore_at_` too: after one at 10 s, a missing
  // subscription asks again at 40 s at the earliest.
  const bool missing =
      !HoldsSubscription() &&
      (!last_restore_at_ || last_restore_at_->secsTo(Now()) >= kRestoreSpacing.count());
  if (!restoring_ && (transition || missing)) {
    last_restore_at_ = Now();
    StartRestore();
  }
  if (prev.status != State::kConnected && next.status == State::kConnected) emit becameConnected();
}

void HomeStatusFollower::Track(const vuru::VuruVpnStatus& status) {
  if (status.isConnectedAndHealthy(Now())) {
    // Set once per healthy stretch, so later healthy statuses keep the time at which it began.
    if (!healthy_since_) healthy_since_ = Now();
    if (!healthy_ticker_.pending()) ArmHealthyTicker();
    return;
  }
  healthy_since_.reset();
  healthy_ticker_.Stop();
}

void HomeStatusFollower::ArmHealthyTicker() {
  healthy_ticker_.Start(kHealthyRepaintPeriod, [this] {
    ArmHealthyTicker();
    emit changed();
  });
}

void HomeStatusFollower::StartRestore() {
  if (restoring_) return;
  restoring_ = true;
  // `status_` is the new status by now: without a subscription, error → disconnected gives one
  // read, error → connecting five.
  const int attempts =
      HoldsSubscription() || status_.status != State::kDisconnected ? kRestoreAttemptsHeld : 1;
  RestoreAttempt(0, attempts);
}

void HomeStatusFollower::RestoreAttempt(int attempt, int attempts) {
  std::optional<vuru::VuruSubscription> found = options_.client->getSubscription();
  if (found || attempt + 1 >= attempts) return FinishRestore(std::move(found));
  // 100, 200, 400 and 800 ms between the five reads.
  restore_wait_.Start(std::chrono::milliseconds(100 << attempt),
                      [this, attempt, attempts] { RestoreAttempt(attempt + 1, attempts); });
}

void HomeStatusFollower::FinishRestore(std::optional<vuru::VuruSubscription> found) {
  Reload([this, found = std::move(found)] {
    // Cleared before the signal, so a slot that asks `restoring()` sees the restore as ended.
    restoring_ = false;
    emit restoreFinished(found);
  });
}

}  // namespace vantora::ui::home
