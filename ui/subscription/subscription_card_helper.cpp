/*
 * Turns a subscription's link, expiry and state into text for display, keeping nothing between
 * calls. getSubscriptionDaysRemaining yields the count that the two day formatters take, and they
 * pick the noun through russianDaysWord. The title gets its date from
 * formatSubscriptionExpiryDate, so a date shown alone and one in the title agree.
 */
#include "ui/subscription/subscription_card_helper.h"

#include <QUrl>
#include <cmath>

#include "client/runtime/profile/subscription/link_policy.h"

namespace vantora::ui::subscription {
namespace {

constexpr char16_t kEllipsisTail[] = u"/\u2026";
constexpr qint64 kMsPerHour = 3600 * 1000;

}  // namespace

QString maskSubscriptionUrl(const std::optional<QString>& link) {
  if (!link) return {};
  QString text = link->trimmed();
  if (text.isEmpty()) return {};
  const QUrl url(text, QUrl::StrictMode);
  const bool parsed = url.isValid();
  QString host = parsed ? url.host() : QString();
  // A link without a scheme is a valid relative URL with an empty host, so it comes here just like
  // one that fails to parse.
  if (host.isEmpty()) {
    if (qsizetype at = text.lastIndexOf(u"://"); at >= 0) text = text.mid(at + 3);
    host = text.section(u'/', 0, 0).section(u'?', 0, 0).section(u'#', 0, 0);
    // User information before the host is a credential, never something to show.
    host = host.section(u'@', -1);
  }
  const QString tail = QString::fromUtf16(kEllipsisTail);
  if (host.isEmpty()) {
    return QString::fromUtf8(profile::subscription::PrimaryServiceDomain()) + tail;
  }
  const QString scheme = parsed && !url.scheme().isEmpty() ? url.scheme() : QStringLiteral("https");
  return scheme + QStringLiteral("://") + host + tail;
}

std::optional<QString> formatSubscriptionExpiryDate(const std::optional<QDateTime>& expiry) {
  if (!expiry || !expiry->isValid()) return std::nullopt;
  return expiry->toLocalTime().toString(u"dd.MM.yyyy");
}

std::optional<int> getSubscriptionDaysRemaining(const std::optional<QDateTime>& expiry,
                                                const QDateTime& now) {
  if (!expiry || !expiry->isValid()) return std::nullopt;
  // msecsTo compares instants, so the two times may be in different zones.
  const qint64 left_ms = now.msecsTo(*expiry);
  if (left_ms < 0) return -1;
  if (left_ms < 1000) return 0;
  // Minutes are cut before rounding up: 24 h 30 min is 24 hours and gives 1, 25 h gives 2, and 30
  // min is 0 hours and gives 0.
  const qint64 hours = left_ms / kMsPerHour;
  return static_cast<int>(std::ceil(static_cast<double>(hours) / 24.0));
}

std::optional<int> getSubscriptionDaysRemaining(const std::optional<QDateTime>& expiry) {
  return getSubscriptionDaysRemaining(expiry, QDateTime::currentDateTimeUtc());
}

QString russianDaysWord(int count) {
  const int last = count % 10;
  const int last_two = count % 100;
  // The last two digits set the teens apart: 21 takes the singular and 11 does not; 22 and 112
  // both end in 2, but only 22 reaches the last return.
  if (last == 1 && last_two != 11) return QStringLiteral("день");
  if (last < 2 || last > 4 || (last_two >= 10 && last_two <= 19)) return QStringLiteral("дней");
  return QStringLiteral("дня");
}

QString formatDaysRemainingText(int days) {
  if (days < 1) return QStringLiteral("Истекает сегодня");
  return QStringLiteral("Истекает через %1 %2").arg(days).arg(russianDaysWord(days));
}

QString formatDaysLeftShort(int days) {
  if (days < 1) return QStringLiteral("истекает сегодня");
  return QStringLiteral("ещё %1 %2").arg(days).arg(russianDaysWord(days));
}

QString formatSubscriptionTitle(const std::optional<QDateTime>& expiry, bool has_subscription,
                                bool expired) {
  const QString title = QStringLiteral("Подписка Vantora");
  if (!has_subscription || expired) return title;
  const std::optional<QString> date = formatSubscriptionExpiryDate(expiry);
  // An expiry that is set but invalid ends here too.
  if (!date) return title + QStringLiteral(" · Активна");
  return title + QStringLiteral(" · Активна до ") + *date;
}

}  // namespace vantora::ui::subscription
