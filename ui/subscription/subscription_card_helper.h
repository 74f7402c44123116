// Short texts of the subscription cards: the masked link, the expiry date, the days remaining
// and the card title. Pure functions of their arguments and the clock; they never fail.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace vantora::ui::subscription {

// "<scheme>://<host>/…": only the scheme and host of a link ever reach the screen; "https" when
// the link names no scheme, the service's primary domain when no host can be found, and the
// empty text for none or blanks.
QString maskSubscriptionUrl(const std::optional<QString>& link);

// The expiry as a local date "dd.MM.yyyy"; none for none.
std::optional<QString> formatSubscriptionExpiryDate(const std::optional<QDateTime>& expiry);

// Whole days left, counting a started day as one: −1 once expired, 0 for less than an hour (or
// less than a second), none for none.
std::optional<int> getSubscriptionDaysRemaining(const std::optional<QDateTime>& expiry,
                                                const QDateTime& now);
std::optional<int> getSubscriptionDaysRemaining(const std::optional<QDateTime>& expiry);

// "день", "дня" or "дней" for a count of one or more.
QString russianDaysWord(int count);
// "Истекает через N <days>", "Истекает сегодня" below one day.
QString formatDaysRemainingText(int days);
// "ещё N <days>", "истекает сегодня" below one day.
QString formatDaysLeftShort(int days);
// "Подписка Vantora", with " · Активна" (and " до <date>" when the expiry is known) while a
// subscription is held and not expired.
QString formatSubscriptionTitle(const std::optional<QDateTime>& expiry, bool has_subscription,
                                bool expired);

}  // namespace vantora::ui::subscription
