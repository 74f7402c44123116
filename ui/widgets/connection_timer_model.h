// The state behind the connection timer label: the time since the session connected, rebuilt
// every second while the application is in the foreground and a connected-since time is known,
// and frozen while it is in the background.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <optional>

#include "client/runtime/internal/context/clock.h"
#include "ui/timing/clock_timer.h"

namespace vantora::ui::widgets {

class ConnectionTimer : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY textChanged)
  Q_PROPERTY(bool visible READ visible NOTIFY textChanged)

 public:
  // `clock` is not owned and outlives the timer; its timers may fire on any thread.
  // `language` is the view's language code; empty: the language of the locale in force when the
  // label is built ("ru" under the C locale, which names none). Follows the application's
  // lifecycle when there is a GUI application.
  explicit ConnectionTimer(Clock* clock, QString language = QString(), QObject* parent = nullptr);
  ~ConnectionTimer() override;

  // A different time starts or stops the ticks; the same time changes nothing.
  void setConnectedSince(std::optional<QDateTime> since);
  const QString& text() const { return text_; }
  // Without a connected-since time the label takes no space.
  bool visible() const { return since_.has_value(); }
  bool ticking() const { return tick_.pending(); }

 public slots:
  // Only the active (foreground) state ticks; coming back rebuilds the text at once.
  void onApplicationStateChanged(Qt::ApplicationState state);

 signals:
  void textChanged();

 private:
  void Rebuild();
  void StartTicks();
  void StopTicks();

  QString language_;
  std::optional<QDateTime> since_;
  bool active_ = true;
  QString text_;
  timing::ClockTimer tick_;
};

}  // namespace vantora::ui::widgets
