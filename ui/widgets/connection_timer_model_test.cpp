#include "ui/widgets/connection_timer_model.h"

#include <gtest/gtest.h>

#include <QLocale>

#include "ui/testing/qt_wait.h"

namespace vantora::ui::widgets {
namespace {

using namespace std::chrono_literals;

QDateTime Since(const ManualClock& clock, std::chrono::seconds ago) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>((clock.Now() - ago).time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

// Moves the clock one tick on and waits until the label shows `text`.
bool TickTo(ManualClock& clock, const ConnectionTimer& timer, const char* text) {
  clock.Advance(1s);
  return ui::testing::WaitUntil([&] { return timer.text() == QString::fromUtf8(text); });
}

TEST(ConnectionTimerTest, TicksInTheForegroundAndJumpsOnReturn) {
  ManualClock clock;
  ConnectionTimer timer(&clock, QStringLiteral("en"));
  timer.onApplicationStateChanged(Qt::ApplicationActive);
  EXPECT_FALSE(timer.visible());
  EXPECT_FALSE(timer.ticking());

  timer.setConnectedSince(Since(clock, 24h + 1h + 1min));
  EXPECT_TRUE(timer.visible());
  EXPECT_EQ(timer.text().toStdString(), "1 d 01:01:00");
  EXPECT_TRUE(TickTo(clock, timer, "1 d 01:01:01"));

  // In the background no timer is left to fire and the text keeps its last value.
  timer.onApplicationStateChanged(Qt::ApplicationHidden);
  EXPECT_FALSE(timer.ticking());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(10s);
  EXPECT_EQ(timer.text().toStdString(), "1 d 01:01:01");

  // Back in front the text is current at once.
  timer.onApplicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(timer.text().toStdString(), "1 d 01:01:11");
  EXPECT_TRUE(TickTo(clock, timer, "1 d 01:01:12"));
}

TEST(ConnectionTimerTest, FutureStartReadsZeroAndNoStartStopsTicks) {
  ManualClock clock;
  ConnectionTimer timer(&clock, QString());
  timer.onApplicationStateChanged(Qt::ApplicationActive);
  timer.setConnectedSince(Since(clock, -30s));
  EXPECT_EQ(timer.text().toStdString(), "00:00:00");
  EXPECT_TRUE(timer.ticking());

  timer.setConnectedSince(std::nullopt);
  EXPECT_FALSE(timer.visible());
  EXPECT_FALSE(timer.ticking());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Without a language of its own the label takes the day mark of the locale in force when it is
// built: the start-up's English (United States) gives "d", a Russian locale "д", and the C locale,
// which names no language, the Russian mark.
TEST(ConnectionTimerTest, WithoutALanguageTheDayMarkIsTheLocalesInForce) {
  const QLocale before;
  struct Case {
    QLocale locale;
    const char* text;
  };
  for (const Case& c : {Case{QLocale(QLocale::English, QLocale::UnitedStates), "2 d 00:00:00"},
                        Case{QLocale(QLocale::Russian, QLocale::Russia), "2 д 00:00:00"},
                        Case{QLocale::c(), "2 д 00:00:00"}}) {
    QLocale::setDefault(c.locale);
    ManualClock clock;
    ConnectionTimer timer(&clock);
    timer.onApplicationStateChanged(Qt::ApplicationActive);
    timer.setConnectedSince(Since(clock, 48h));
    EXPECT_EQ(timer.text().toStdString(), c.text) << c.locale.name().toStdString();
  }
  QLocale::setDefault(before);
}

}  // namespace
}  // namespace vantora::ui::widgets
