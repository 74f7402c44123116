// The home screen's view of the session: the status the session client last published, since
// when the connection has been healthy (with a repaint every 30 s while it is, so the line that
// tells how long stays current), and the restore of the stored subscription that some status
// changes ask for: up to five reads 100, 200, 400 and 800 ms apart, at most one at a time, and
// one every 30 s while no subscription is held.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "client/runtime/internal/context/clock.h"
#include "ui/timing/clock_timer.h"
#include "ui/vuru/vuru_subscription.h"
#include "ui/vuru/vuru_vpn_status.h"

namespace vantora::ui::home {

class HomeSessionClient;

// How often the line that tells how long the connection has been protected is renewed.
inline constexpr std::chrono::seconds kHealthyRepaintPeriod{30};
inline constexpr std::chrono::seconds kRestoreSpacing{30};

class HomeStatusFollower : public QObject {
  Q_OBJECT

 public:
  struct Options {
    HomeSessionClient* client = nullptr;  // not owned
    Clock* clock = nullptr;               // not owned
    // Whether the screen holds a subscription: a restore then reads five times, and a status
    // without one asks for a restore.
    std::function<bool()> holdsSubscription = nullptr;
  };

  // Starts with the client's status and follows every status it publishes.
  explicit HomeStatusFollower(Options options, QObject* parent = nullptr);
  ~HomeStatusFollower() override;

  const vuru::VuruVpnStatus& status() const { return status_; }
  const std::optional<QDateTime>& healthySince() const { return healthy_since_; }
  bool restoring() const { return restoring_; }

  // Asks the client for its status (the host is asked first when nothing has asked yet) and
  // follows it without telling; `done` runs then (the caller repaints), unless the follower has
  // gone by then.
  void Reload(std::function<void()> done);

 signals:
  // The status or the healthy time changed, or the 30 s repaint is due.
  void changed();
  // The connection came back healthy from a degraded state.
  void reconnected();
  // The status turned connected.
  void becameConnected();
  // A restore ended with the client's status read again (not yet told); `found` is the stored
  // subscription it read, when it found one.
  void restoreFinished(const std::optional<vantora::ui::vuru::VuruSubscription>& found);

 private:
  void Follow(const vuru::VuruVpnStatus& next);
  void Track(const vuru::VuruVpnStatus& status);
  void ArmHealthyTicker();
  void StartRestore();
  void RestoreAttempt(int attempt, int attempts);
  void FinishRestore(std::optional<vuru::VuruSubscription> found);
  bool HoldsSubscription() const;
  QDateTime Now() const;

  Options options_;
  vuru::VuruVpnStatus status_;
  std::optional<QDateTime> healthy_since_;
  timing::ClockTimer healthy_ticker_;
  bool restoring_ = false;
  std::optional<QDateTime> last_restore_at_;
  timing::ClockTimer restore_wait_;
};

}  // namespace vantora::ui::home
