/*
 * Keeps the label's text in step with a start time, the application's state and a one-second tick.
 * New start times, state changes and ticks meet in Rebuild, which works out the elapsed time
 * afresh from the clock, so late or missed ticks add no drift. Ticks need both a start time and
 * the active state.
 */
#include "ui/widgets/connection_timer_model.h"

#include <QGuiApplication>
#include <QLocale>

#include "ui/widgets/connection_timer.h"

namespace vantora::ui::widgets {
namespace {

constexpr auto kTickInterval = std::chrono::seconds(1);

// The language of the locale in force (the application's default), "ru" when there is none.
QString LocaleLanguage() {
  const QLocale locale;
  if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) {
    return QStringLiteral("ru");
  }
  return locale.name();
}

}  // namespace

ConnectionTimer::ConnectionTimer(Clock* clock, QString language, QObject* parent)
    : QObject(parent),
      language_(std::move(language)),
      tick_(clock) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this,
            &ConnectionTimer::onApplicationStateChanged);
    active_ = app->applicationState() == Qt::ApplicationActive;
  }
}

ConnectionTimer::~ConnectionTimer() = default;

void ConnectionTimer::setConnectedSince(std::optional<QDateTime> since) {
  if (since == since_) return;
  since_ = std::move(since);
  if (!since_) {
    StopTicks();
  } else if (active_ && !tick_.pending()) {
    StartTicks();
  }
  Rebuild();
}

void ConnectionTimer::onApplicationStateChanged(Qt::ApplicationState state) {
  active_ = state == Qt::ApplicationActive;
  if (!active_) return StopTicks();
  if (since_ && !tick_.pending()) StartTicks();
  Rebuild();
}

void ConnectionTimer::Rebuild() {
  QString next;
  if (since_) {
    const qint64 now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              tick_.clock().Now().time_since_epoch())
                              .count();
    // A connected-since time in the future (the clock was set back) counts as zero.
    const qint64 elapsed = std::max<qint64>(0, now_ms - since_->toMSecsSinceEpoch());
    next = formatConnectionDuration(std::chrono::milliseconds(elapsed),
                                    language_.isEmpty() ? LocaleLanguage() : language_);
  }
  // The visible property shares this signal: the text is empty exactly when there is no start
  // time, so a change of visibility changes the text too.
  if (next == text_) return;
  text_ = std::move(next);
  emit textChanged();
}

void ConnectionTimer::StartTicks() {
  tick_.Start(kTickInterval, [this] {
    // Asks for the next tick before the rebuild, so that a textChanged listener that clears the
    // start time stops that tick too; in the other order ticking would resume after the stop.
    StartTicks();
    Rebuild();
  });
}

void ConnectionTimer::StopTicks() { tick_.Stop(); }

}  // namespace vantora::ui::widgets
