// The messenger login flow: starts a device login, opens the bot's link, counts the login's
// lifetime down every second while it polls the code every 2 s, fetches the account's
// subscription link once the login is confirmed and hands it to the caller, which stores it. Only
// an answer for the code the flow still waits on moves it on, so overlapping polls lead to one
// subscription request and one hand-over at most; after the view is gone nothing changes. The
// device token is used for that one request and not kept. Timers run on an injectable clock.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/runtime/internal/context/clock.h"
#include "ui/support/telegram_auth_service.h"
#include "ui/timing/clock_timer.h"

namespace vantora::ui::support_screen {

class TelegramLoginFlowController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The window program makes the login flow.")
  // "starting", "waitingApproval", "fetchingSub", "saving" or "error".
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString timerText READ timerText NOTIFY changed)
  Q_PROPERTY(bool timerWarning READ timerWarning NOTIFY changed)
  Q_PROPERTY(QString approvalHint READ approvalHint CONSTANT)

 public:
  enum class FlowState { kStarting, kWaitingApproval, kFetchingSub, kSaving, kError };

  // The caller's storing of the link: `done` gets none when stored, else the failure's text.
  using SubscriptionSink =
      std::function<void(const QString& link, std::function<void(std::optional<QString>)> done)>;

  struct Options {
    // The login's backend calls. None: a service of the flow's own.
    support::TelegramAuthService* auth = nullptr;
    SubscriptionSink onSubscriptionUrl = nullptr;
    // Opens the bot's link in the browser; `done` when it was handed over (or refused). None: the
    // browser through the allowed-host launcher, off the UI thread.
    std::function<void(const QString& url, std::function<void()> done)> openUrl = nullptr;
    Clock* clock = nullptr;  // not owned; none: the system clock
  };

  explicit TelegramLoginFlowController(Options options, QObject* parent = nullptr);
  ~TelegramLoginFlowController() override;

  FlowState flowState() const { return state_; }
  QString state() const;
  QString errorText() const;
  // "MM:SS" of the remaining lifetime.
  QString timerText() const { return formatTimer(remaining_); }
  bool timerWarning() const { return remaining_ <= 59; }
  QString approvalHint() const;

  static QString formatTimer(int seconds);

  // Starts (or starts again) the login; the view runs it when first shown and on "retry".
  Q_INVOKABLE void start();
  // Opens the bot's link again.
  Q_INVOKABLE void openBot();
  // The view asks to be closed.
  Q_INVOKABLE void close();
  // The view went away: the timers stop, and later answers change nothing.
  Q_INVOKABLE void dispose();

 signals:
  void changed();
  void closeRequested();

 private:
  void SetState(FlowState state, std::optional<QString> error = std::nullopt);
  void StopTimers();
  void StartCountdown();
  void StartPolling();
  void Tick();
  void Poll();
  void Confirmed(const QString& token);

  Options options_;
  std::unique_ptr<support::TelegramAuthService> own_auth_;
  support::TelegramAuthService* auth_;
  Clock* clock_;
  timing::ClockTimer countdown_;
  timing::ClockTimer poll_timer_;
  FlowState state_ = FlowState::kStarting;
  std::optional<QString> error_;
  std::optional<QString> login_url_;
  std::optional<QString> code_;
  int remaining_ = support::kLoginDefaultLifetime;
  bool disposed_ = false;
  // Each start begins a new run; answers of an earlier run are dropped.
  uint64_t run_ = 0;
};

}  // namespace vantora::ui::support_screen
