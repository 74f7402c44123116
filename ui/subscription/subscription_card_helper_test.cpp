/*
 * Checks the card texts against expected strings. The masking, day-count and wording tests walk a
 * table and trace the row that fails. The two tests that show a date first set TZ, so their
 * results do not depend on the machine's zone, and the day counts are taken from a fixed present
 * instead of the clock.
 */
#include "ui/subscription/subscription_card_helper.h"

#include <gtest/gtest.h>
#include <time.h>

#include <QTimeZone>

#include "testing/support/scoped_env.h"

namespace vantora::ui::subscription {
namespace {

// Gives UTF-8 bytes, so that a result can be compared with the narrow literals of the tables.
std::string S(const QString& text) { return text.toStdString(); }

TEST(MaskSubscriptionUrlTest, ShowsOnlySchemeAndHost) {
  struct Case {
    // nullopt stands for no link at all, kept apart from the empty text; both must give the empty
    // result.
    std::optional<const char*> link;
    const char* masked;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"   ", ""},
      {"https://sub.vantora.app/sub/secret-token?x=1", "https://sub.vantora.app/…"},
      {"  http://sub.vantora.net:8443/sub/abc  ", "http://sub.vantora.net/…"},
      // No scheme: the host is what comes before the first slash.
      {"sub.vantora.app/sub/secret", "https://sub.vantora.app/…"},
      // Not a URI at all: the host is taken after the last "://".
      {"ht tp://a b://sub.vantora.app/sub/secret", "https://sub.vantora.app/…"},
      // Credentials and a query of a link that does not parse stay hidden too.
      {"https://user:pa ss@sub.vantora.app/sub/secret", "https://sub.vantora.app/…"},
      {"https://sub.vantora.app?token=se cret", "https://sub.vantora.app/…"},
      // No host to be found: the service's primary domain.
      {"/", "vantora.app/…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.value_or("(none)"));
    std::optional<QString> link;
    if (c.link) link = QString::fromUtf8(*c.link);
    EXPECT_EQ(S(maskSubscriptionUrl(link)), c.masked);
  }
}

TEST(SubscriptionExpiryDateTest, WrittenAsTheLocalDate) {
  EXPECT_EQ(formatSubscriptionExpiryDate(std::nullopt), std::nullopt);
  // Moscow keeps UTC+3 all year, so late on 4 March in UTC is already 5 March there.
  vantora::testing::ScopedEnv zone("TZ", "Europe/Moscow");
  // Changing TZ is not enough for a C library that has already read its zone; tzset makes it read
  // the variable again.
  tzset();
  const QDateTime local(QDate(2026, 3, 5), QTime(12, 0), Qt::LocalTime);
  const QDateTime late_utc(QDate(2026, 3, 4), QTime(22, 30), QTimeZone::utc());
  // A year far before 1970 keeps its four digits, and the day and month keep their leading zeros.
  const QDateTime early_year(QDate(1001, 1, 2), QTime(12, 0), Qt::LocalTime);
  EXPECT_EQ(S(formatSubscriptionExpiryDate(local).value_or("none")), "05.03.2026");
  EXPECT_EQ(S(formatSubscriptionExpiryDate(late_utc).value_or("none")), "05.03.2026");
  EXPECT_EQ(S(formatSubscriptionExpiryDate(early_year).value_or("none")), "02.01.1001");
}

TEST(SubscriptionDaysRemainingTest, CountsStartedDaysFromWholeHours) {
  const QDateTime now(QDate(2026, 3, 1), QTime(10, 0), QTimeZone::utc());
  struct Case {
    qint64 ms_from_now;
    int days;
  };
  constexpr qint64 kMin = 60 * 1000, kHour = 60 * kMin;
  // The rows sit on both sides of each limit: 1 ms past the expiry is already −1, and the step
  // from 1 to 2 comes at 25 h, not at 24 h 30 min, because only whole hours count.
  const Case cases[] = {
      {-kMin, -1},
      {-1, -1},
      {0, 0},
      {500, 0},
      {30 * kMin, 0},
      {23 * kHour + 59 * kMin, 1},
      {24 * kHour, 1},
      {24 * kHour + 30 * kMin, 1},
      {25 * kHour, 2},
      {48 * kHour, 2},
      {48 * kHour + 10 * kMin, 2},
      {49 * kHour, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms_from_now);
    // An empty optional equals no int, so a missing result fails here too.
    EXPECT_EQ(getSubscriptionDaysRemaining(now.addMSecs(c.ms_from_now), now), c.days);
  }
  EXPECT_EQ(getSubscriptionDaysRemaining(std::nullopt, now), std::nullopt);
}

TEST(SubscriptionDaysTextTest, RussianPluralsAndToday) {
  struct Case {
    int days;
    const char* remaining;
    const char* left;
  };
  // 11, 111 and 112 set the teens against 1, 21 and 22, which share their last digits; −1 and 0
  // take the text without a count.
  const Case cases[] = {
      {-1, "Истекает сегодня", "истекает сегодня"},
      {0, "Истекает сегодня", "истекает сегодня"},
      {1, "Истекает через 1 день", "ещё 1 день"},
      {2, "Истекает через 2 дня", "ещё 2 дня"},
      {4, "Истекает через 4 дня", "ещё 4 дня"},
      {5, "Истекает через 5 дней", "ещё 5 дней"},
      {11, "Истекает через 11 дней", "ещё 11 дней"},
      {12, "Истекает через 12 дней", "ещё 12 дней"},
      {21, "Истекает через 21 день", "ещё 21 день"},
      {22, "Истекает через 22 дня", "ещё 22 дня"},
      {111, "Истекает через 111 дней", "ещё 111 дней"},
      {112, "Истекает через 112 дней", "ещё 112 дней"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(S(formatDaysRemainingText(c.days)), c.remaining);
    EXPECT_EQ(S(formatDaysLeftShort(c.days)), c.left);
  }
}

TEST(SubscriptionTitleTest, ActiveOnlyWhileHeldAndNotExpired) {
  vantora::testing::ScopedEnv zone("TZ", "UTC");
  tzset();
  const QDateTime expiry(QDate(2026, 3, 5), QTime(12, 0), QTimeZone::utc());
  // The expiry is valid in this check and the next, so the flags alone keep the date out of the
  // title.
  EXPECT_EQ(S(formatSubscriptionTitle(expiry, false, false)), "Подписка Vantora");
  EXPECT_EQ(S(formatSubscriptionTitle(expiry, true, true)), "Подписка Vantora");
  EXPECT_EQ(S(formatSubscriptionTitle(std::nullopt, true, false)), "Подписка Vantora · Активна");
  EXPECT_EQ(S(formatSubscriptionTitle(expiry, true, false)),
            "Подписка Vantora · Активна до 05.03.2026");
}

}  // namespace
}  // namespace vantora::ui::subscription
