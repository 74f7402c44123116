// The user's subscription as the desktop client holds it: the HTTPS link handed to the host with
// every connect, and what is known of its plan, expiry and traffic for the subscription card.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>
#include <string>

namespace vantora::ui::vuru {

inline constexpr char kDefaultPlanName[] = "Vantora";

struct VuruSubscription {
  QString url;  // the normalised HTTPS link, never empty
  std::optional<QDateTime> expiresAt = std::nullopt;
  std::optional<QString> planName = std::nullopt;
  std::optional<qint64> trafficUsedBytes = std::nullopt;
  std::optional<qint64> trafficLimitBytes = std::nullopt;

  // True when an expiry is known and `now` is after it.
  bool isExpired(const QDateTime& now) const { return expiresAt && now > *expiresAt; }

  bool operator==(const VuruSubscription&) const = default;
};

// The file form: one object with url, expiresAt (ISO 8601 in UTC or null), planName,
// trafficUsedBytes and trafficLimitBytes, in this order.
std::string EncodeSubscription(const VuruSubscription& subscription);

}  // namespace vantora::ui::vuru
