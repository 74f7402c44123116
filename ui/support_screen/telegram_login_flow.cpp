/*
 * Runs a login as a small state machine whose steps are answers to asynchronous calls: start()
 * asks for a code, the approval wait runs a countdown and a poll timer side by side, and a
 * confirmed poll leads through Confirmed() to the caller's sink and the close request. Requests
 * are not cancelled; instead their callbacks hold a QPointer and either the run number or the
 * code, and drop out when these no longer fit. A failure parks the flow in the error state until
 * start() begins a new run.
 */
#include "ui/support_screen/telegram_login_flow.h"

#include <QPointer>
#include <algorithm>
#include <chrono>

#include "ui/support_screen/support_text.h"
#include "ui/update/url_launcher.h"

namespace vantora::ui::support_screen {
namespace {

using support::TelegramLoginPollResult;
using support::TelegramLoginPollStatus;
using support::TelegramLoginStartResult;
using support::TelegramSubscriptionResult;

constexpr auto kCountdownStep = std::chrono::seconds(1);
constexpr auto kPollStep = std::chrono::seconds(2);

}  // namespace

// Members are built in the header's order, so options_ is filled before auth_ and clock_ read it,
// and clock_ is set before both timers take it.
TelegramLoginFlowController::TelegramLoginFlowController(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      auth_(options_.auth),
      clock_(options_.clock != nullptr ? options_.clock : &Clock::System()),
      countdown_(clock_),
      poll_timer_(clock_) {
  if (auth_ == nullptr) {
    own_auth_ = std::make_unique<support::TelegramAuthService>();
    auth_ = own_auth_.get();
  }
  if (!options_.openUrl) {
    // The clipboard is set here on the UI thread; only the browser's start runs off it.
    options_.openUrl = [this](const QString& url, std::function<void()> done) {
      // The launcher's bool is dropped, so the flow goes on to count down and poll even when the
      // browser was refused.
      update::UrlLauncherHelper::openUrlAsync(this, url, [done = std::move(done)](bool) { done(); });
    };
  }
}

TelegramLoginFlowController::~TelegramLoginFlowController() { dispose(); }

QString TelegramLoginFlowController::state() const {
  switch (state_) {
    case FlowState::kStarting:
      return QStringLiteral("starting");
    case FlowState::kWaitingApproval:
      return QStringLiteral("waitingApproval");
    case FlowState::kFetchingSub:
      return QStringLiteral("fetchingSub");
    case FlowState::kSaving:
      return QStringLiteral("saving");
    case FlowState::kError:
      break;
  }
  return QStringLiteral("error");
}

QString TelegramLoginFlowController::errorText() const {
  return error_.value_or(Ru("Произошла ошибка входа"));
}

QString TelegramLoginFlowController::approvalHint() const {
  return Ru("В Telegram-боте Vantora нажмите кнопку «Разрешить вход» на устройстве «") +
         support::TelegramAuthService::defaultDeviceName() + Ru("».");
}

// Two digits are a minimum width: 61 gives 01:01, -5 gives 00:00 and 6000 gives 100:00.
QString TelegramLoginFlowController::formatTimer(int seconds) {
  seconds = std::max(seconds, 0);
  return QStringLiteral("%1:%2")
      .arg(seconds / 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void TelegramLoginFlowController::SetState(FlowState state, std::optional<QString> error) {
  state_ = state;
  error_ = std::move(error);
  emit changed();
}

void TelegramLoginFlowController::StopTimers() {
  countdown_.Stop();
  poll_timer_.Stop();
}

void TelegramLoginFlowController::start() {
  if (disposed_) return;
  StopTimers();
  // Raising the run number makes pending start, subscription and save answers of an earlier start
  // stale.
  const uint64_t run = ++run_;
  code_.reset();
  login_url_.reset();
  remaining_ = support::kLoginDefaultLifetime;
  SetState(FlowState::kStarting);
  QPointer<TelegramLoginFlowController> self(this);
  auth_->startLogin([self, run](TelegramLoginStartResult result) {
    if (!self || self->disposed_ || run != self->run_) return;
    if (!result.success) {
      return self->SetState(FlowState::kError, result.error.value_or(Ru("Не удалось начать вход")));
    }
    self->code_ = result.code;
    self->login_url_ = result.loginUrl;
    self->remaining_ = result.expiresIn;
    self->SetState(FlowState::kWaitingApproval);
    // openUrl may call back late, after a restart or dispose, so the guard is repeated here. The
    // lifetime does not count down until then.
    auto begin = [self, run] {
      if (!self || self->disposed_ || run != self->run_) return;
      self->StartCountdown();
      self->StartPolling();
    };
    if (result.loginUrl.isEmpty()) return begin();
    self->options_.openUrl(result.loginUrl, begin);
  });
}

// The empty callback keeps a second opening from starting the timers again.
void TelegramLoginFlowController::openBot() {
  if (login_url_ && !login_url_->isEmpty()) options_.openUrl(*login_url_, [] {});
}

void TelegramLoginFlowController::close() { emit closeRequested(); }

// disposed_ is never cleared, so a later start() does nothing. The destructor comes here too,
// possibly for a second time.
void TelegramLoginFlowController::dispose() {
  disposed_ = true;
  StopTimers();
}

void TelegramLoginFlowController::StartCountdown() {
  countdown_.Start(kCountdownStep, [this] { Tick(); });
}

void TelegramLoginFlowController::Tick() {
  if (disposed_) return;
  // The tick at 1 ends the login: a lifetime of 300 takes 299 ticks to reach 1, and the 300th
  // expires it. A lifetime of zero or less ends at the first tick.
  if (remaining_ > 1) {
    --remaining_;
    emit changed();
    StartCountdown();
    return;
  }
  StopTimers();
  remaining_ = 0;
  SetState(FlowState::kError,
           Ru("Срок действия ссылки для входа истёк (5 минут). Нажмите «Попробовать снова»."));
}

void TelegramLoginFlowController::StartPolling() {
  poll_timer_.Start(kPollStep, [this] { Poll(); });
}

void TelegramLoginFlowController::Poll() {
  if (disposed_ || !code_ || state_ != FlowState::kWaitingApproval) return;
  // The next tick does not wait for this answer.
  StartPolling();
  const QString code = *code_;
  QPointer<TelegramLoginFlowController> self(this);
  auth_->pollLogin(code, [self, code](TelegramLoginPollResult result) {
    // The first answer that settles the login changes the state, so an overlapping second one
    // stops here. After a restart code_ is unset until the new code arrives.
    if (!self || self->disposed_ || self->state_ != FlowState::kWaitingApproval ||
        self->code_ != code) {
      return;
    }
    switch (result.status) {
      case TelegramLoginPollStatus::kConfirmed:
        if (!result.deviceToken) return;
        // Tick() does not look at the state, so a countdown left running could put its expiry
        // error over the subscription fetch.
        self->StopTimers();
        return self->Confirmed(*result.deviceToken);
      case TelegramLoginPollStatus::kRejected:
        self->StopTimers();
        return self->SetState(FlowState::kError,
                              result.error.value_or(Ru("Вход отклонён в Telegram")));
      case TelegramLoginPollStatus::kExpired:
        self->StopTimers();
        return self->SetState(FlowState::kError, Ru("Срок действия кода истёк. Попробуйте снова."));
      default:
        return;  // pending, or a failed poll: keep polling
    }
  });
}

void TelegramLoginFlowController::Confirmed(const QString& token) {
  SetState(FlowState::kFetchingSub);
  const uint64_t run = run_;
  QPointer<TelegramLoginFlowController> self(this);
  auth_->fetchSubscription(token, [self, run](TelegramSubscriptionResult result) {
    if (!self || self->disposed_ || run != self->run_) return;
    // An empty link counts as a failure even when the call succeeded, so the sink never gets one.
    if (!result.success || result.subscriptionUrl.isEmpty()) {
      return self->SetState(FlowState::kError,
                            result.error.value_or(Ru("Не удалось получить подписку аккаунта")));
    }
    // Set before the sink runs, because the sink may call back at once; set afterwards, it would
    // overwrite the sink's error.
    self->SetState(FlowState::kSaving);
    if (!self->options_.onSubscriptionUrl) return self->close();
    self->options_.onSubscriptionUrl(
        result.subscriptionUrl, [self, run](std::optional<QString> failure) {
          if (!self || self->disposed_ || run != self->run_) return;
          if (failure) return self->SetState(FlowState::kError, Ru("Ошибка сохранения: ") + *failure);
          self->close();
        });
  });
}

}  // namespace vantora::ui::support_screen
