// What the home screen shows for one moment of its state: the status heading, the connect
// control, the action buttons, the subscription card and tile, and which of them appear. Pure
// functions of the state and the time, so every table of the screen is checked without a view.
#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <optional>

#include "ui/vuru/vuru_subscription.h"
#include "ui/vuru/vuru_vpn_status.h"

namespace vantora::ui::home {

// The reconnect ladder of the session has this many rungs; the title never counts past it.
inline constexpr int kReconnectLadderLength = 4;

enum class HeadingIcon { kShieldOutline, kShield, kSync, kCheckCircle, kWarning, kError };
// kErrorColour: the theme's error colour (a filter conflict); kHealthy: the calm green of a
// working connection.
enum class Tone { kMuted, kRed, kAmber, kGreen, kErrorColour, kHealthy };

// "muted", "red", …: the tone's name for the views.
QString ToneName(Tone tone);

// The state of the home screen that the content depends on.
struct HomeInputs {
  vuru::VuruVpnStatus status = {};
  std::optional<vuru::VuruSubscription> subscription = std::nullopt;
  bool simpleMode = true;
  bool hasAdvancedCustomizations = false;
  bool editingSubscription = false;
  bool savingSubscription = false;
  bool connectBusy = false;
  bool releasingProtection = false;
  bool closingConflictingApp = false;
  bool hasClipboardOffer = false;
  std::optional<QString> subscriptionError = std::nullopt;
  std::optional<QString> subscriptionNotice = std::nullopt;
  std::optional<QString> releaseError = std::nullopt;
  std::optional<QDateTime> healthySince = std::nullopt;
  QDateTime now = {};
};

struct StatusHeading {
  QString title;
  QString subtitle;
  HeadingIcon icon = HeadingIcon::kShieldOutline;
  Tone tone = Tone::kMuted;

  // Warning and error headings colour their title with the tone.
  bool alert() const { return icon == HeadingIcon::kWarning || icon == HeadingIcon::kError; }
};

// What the connect control receives.
struct ConnectControl {
  QString label;
  bool enabled = false;
  bool renews = false;  // pressing opens the renewal instead of connecting
  bool busy = false;
  bool healthy = false;
  bool warning = false;
};

// The minimal subscription card (home and page forms).
struct MinimalCard {
  QString title;
  Tone titleTone = Tone::kMuted;  // kMuted: the ordinary text colour
  QString statusLine;
  QString statusKey;  // "vuru-subscription-expired-action" when expired
  bool showRefresh = false;
  bool showExpiryMark = false;  // the empty "vuru-subscription-expiry" mark after an expired line
  bool showRenewRow = false;
  QString renewLabel;
  bool showLinkBlock = false;
  bool loginIsMain = false;  // no subscription: the login button is the card's main button
  QString saveLabel;
  bool showCancel = false;
  bool showNotice = false;
  bool showError = false;
};

struct HomeContent {
  // Values derived from the state.
  bool usable = false;
  bool editorShown = false;
  bool busy = false;
  bool disconnecting = false;
  bool connected = false;
  bool healthy = false;
  bool renewalOffer = false;
  bool problem = false;
  bool serviceStopped = false;
  std::optional<int> days = std::nullopt;
  bool endingSoon = false;
  bool canReleaseProtection = false;

  StatusHeading heading;
  bool conflictInForce = false;
  bool wfpDetailsAvailable = false;  // the conflict in force carries an explanation
  std::optional<QString> pingText = std::nullopt;
  bool showConnectionTimer = false;
  bool showRenewButton = false;
  std::optional<QString> repairLabel = std::nullopt;  // "Скачать" or "Исправить"
  bool showDateTimeButton = false;

  ConnectControl connect;
  bool showAdvancedNotice = false;
  bool showSupportLink = false;
  bool showReleaseButton = false;
  QString releaseLabel;
  bool releaseEnabled = false;

  // The frame.
  bool promptOnly = false;
  QString promptTitle;
  bool showPromptCard = false;
  bool showFullCard = false;
  bool showFooterTile = false;
  QString tileSubtitle;
  bool tileWarning = false;
  MinimalCard card;
};

HomeContent ComposeHome(const HomeInputs& in);

// The connect control's label for the state alone (no renewal offer).
QString ConnectLabel(vuru::VuruConnectionStatus state, bool simpleMode, bool connectBusy,
                     bool serviceStopped);

// "Защищено уже 5 мин", "… 2 ч", "… 2 ч 7 мин".
QString formatProtectedFor(std::chrono::seconds duration);

// The text the screen shows for a status's failure: the screen's own text when it knows the
// status's code (the host's message is generic for those), else the host's message. A
// subscription the host could not load keeps the host's message, unless the held `link` fails
// the link policy. None when there is neither.
std::optional<QString> StatusFailureText(const vuru::VuruVpnStatus& status,
                                         const std::optional<QString>& link);

// The clock text for a skew of `minutes`.
QString ClockSkewText(int minutes);

// The Russian reason for a failed save, refresh or import of the subscription: `text` is the
// failure's message (for the store's refusal) or its textual form.
QString HumanizeSubscriptionError(const QString& text);

}  // namespace vantora::ui::home
