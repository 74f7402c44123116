/*
 * Flattens the composed home content and its inputs into the one value the views bind to. Nested
 * parts such as the heading, the connect control and the card become prefixed members, tones
 * become names, and absent optional texts become empty strings. Most values pass through as
 * composed; the conflict explanation and the full card's title, badge and edit label are worked
 * out here.
 */
#include "ui/home/home_view.h"

#include "ui/subscription/subscription_card_helper.h"

namespace vantora::ui::home {

HomeView MakeHomeView(const HomeContent& c, const HomeInputs& in) {
  HomeView v;
  v.simpleMode = in.simpleMode;
  v.connected = c.connected;
  v.connecting = c.busy;
  v.healthy = c.healthy;
  v.statusTitle = c.heading.title;
  v.statusSubtitle = c.heading.subtitle;
  v.headingAlert = c.heading.alert();
  v.headingTone = ToneName(c.heading.tone);
  v.connectLabel = c.connect.label;
  v.connectEnabled = c.connect.enabled;
  v.connectBusy = c.connect.busy;
  v.connectHealthy = c.connect.healthy;
  v.connectWarning = c.connect.warning;
  v.showConnectionTimer = c.showConnectionTimer;
  // No ping becomes an empty string, which the view reads as no badge, so it needs no separate
  // flag.
  v.pingText = c.pingText.value_or(QString());
  v.showRenewButton = c.showRenewButton;
  v.repairLabel = c.repairLabel.value_or(QString());
  v.showDateTimeButton = c.showDateTimeButton;
  v.showConflictButtons = c.conflictInForce;
  v.closingConflictingApp = in.closingConflictingApp;
  // A conflict warning wins over a WFP conflict when the status carries both; with neither the
  // text stays empty.
  if (in.status.conflictWarning) {
    v.conflictExplanation = in.status.conflictWarning->explanation();
  } else if (in.status.wfpConflict) {
    v.conflictExplanation = in.status.wfpConflict->explanation();
  }
  v.showAdvancedNotice = c.showAdvancedNotice;
  v.showSupportLink = c.showSupportLink;
  v.showReleaseButton = c.showReleaseButton;
  v.releaseLabel = c.releaseLabel;
  v.releaseEnabled = c.releaseEnabled;
  v.releaseError = in.releaseError.value_or(QString());
  v.promptOnly = c.promptOnly;
  v.promptTitle = c.promptTitle;
  v.showPromptCard = c.showPromptCard;
  v.showFullCard = c.showFullCard;
  v.showFooterTile = c.showFooterTile;
  v.tileSubtitle = c.tileSubtitle;
  v.tileWarning = c.tileWarning;
  v.cardTitle = c.card.title;
  v.cardTitleTone = ToneName(c.card.titleTone);
  v.cardStatusLine = c.card.statusLine;
  v.cardStatusKey = c.card.statusKey;
  v.cardShowRefresh = c.card.showRefresh;
  v.cardShowExpiryMark = c.card.showExpiryMark;
  v.cardShowRenewRow = c.card.showRenewRow;
  v.cardRenewLabel = c.card.renewLabel;
  v.cardShowLinkBlock = c.card.showLinkBlock;
  v.cardLoginIsMain = c.card.loginIsMain;
  v.cardSaveLabel = c.card.saveLabel;
  v.cardShowCancel = c.card.showCancel;
  // The dereference is unchecked: showNotice may be set only while the inputs hold a notice. The
  // error line below follows the same rule with showError.
  if (c.card.showNotice) v.subscriptionNotice = *in.subscriptionNotice;
  if (c.card.showError) v.subscriptionError = *in.subscriptionError;
  // Expiry is judged against the inputs' own time, not the system clock, so the title agrees with
  // the moment they describe. Without a subscription the title stays empty.
  if (in.subscription) {
    const bool expired = in.subscription->isExpired(in.now);
    v.fullCardTitle =
        subscription::formatSubscriptionTitle(in.subscription->expiresAt, true, expired);
  }
  v.fullCardBadgeWarning = c.endingSoon;
  // endingSoon must imply that days holds a value, since it is read unchecked. In the other case
  // the badge says "Активна".
  v.fullCardBadge =
      c.endingSoon ? subscription::formatDaysRemainingText(*c.days) : QString::fromUtf8("Активна");
  v.fullCardEditLabel =
      in.editingSubscription ? QString::fromUtf8("Скрыть") : QString::fromUtf8("Изменить подписку");
  v.editing = in.editingSubscription;
  v.saving = in.savingSubscription;
  return v;
}

}  // namespace vantora::ui::home
