/*
 * Holds the subscription link behind the home cards and carries out what the user does with it.
 * Pasted, imported and login links all end in Store, which calls the client and leaves either the
 * masked link with a notice or an error. Refresh asks the client for a newer subscription and ends
 * a running session when the subscription turns out expired or revoked. Resumed ties the clipboard
 * offer and the renewal watch to the return to the foreground.
 */
#include "ui/home/home_subscription_link.h"

#include "ui/home/home_content.h"
#include "ui/home/home_session_client.h"
#include "ui/home/home_status_follower.h"
#include "ui/home/home_text.h"
#include "ui/subscription/subscription_card_helper.h"
#include "ui/timing/clock_time.h"
#include "ui/vuru/vuru_subscription_validator.h"

namespace vantora::ui::home {
namespace {

using State = vuru::VuruConnectionStatus;
using Validator = vuru::VuruSubscriptionValidator;

constexpr char kMsgSaved[] = "Подписка сохранена";
// After the renewal page was opened, a return to the foreground refreshes for this long, at
// most once per spacing.
constexpr std::chrono::minutes kRenewWatch{30};
constexpr std::chrono::seconds kRenewRefreshSpacing{20};

}  // namespace

HomeSubscriptionLink::HomeSubscriptionLink(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

HomeSubscriptionLink::~HomeSubscriptionLink() = default;

QDateTime HomeSubscriptionLink::Now() const { return timing::ClockDateTime(*options_.clock); }

QString HomeSubscriptionLink::maskedLink() const {
  return subscription_ ? subscription::maskSubscriptionUrl(subscription_->url) : QString();
}

bool HomeSubscriptionLink::hasClipboardOffer() const {
  // Blanks alone count as an empty field, so they do not hide the offer.
  return link_text_.trimmed().isEmpty() && clipboard_link_.has_value();
}

void HomeSubscriptionLink::ClearOutcome() {
  error_.reset();
  notice_.reset();
}

void HomeSubscriptionLink::Load(std::optional<vuru::VuruSubscription> stored) {
  subscription_ = std::move(stored);
  editing_ = !subscription_.has_value();
  // Text already in the field is kept, here and in AdoptRestored, so a late read does not
  // overwrite what the user typed.
  if (subscription_ && link_text_.isEmpty()) link_text_ = maskedLink();
}

void HomeSubscriptionLink::AdoptRestored(std::optional<vuru::VuruSubscription> found) {
  if (!found) return;
  subscription_ = std::move(found);
  editing_ = false;
  if (link_text_.isEmpty() || link_text_ == Tx(kMsgCardPrompt)) link_text_ = maskedLink();
}

void HomeSubscriptionLink::ShowError(const QString& text) {
  error_ = text;
  emit changed();
}

void HomeSubscriptionLink::ShowRefusal(const QString& text) {
  error_ = text;
  notice_.reset();
  emit changed();
}

void HomeSubscriptionLink::setLinkText(const QString& text) {
  // Writing back the text already held must not wipe the error or notice that belongs to it.
  if (text == link_text_) return;
  link_text_ = text;
  // Any edit of the field puts the previous outcome aside.
  ClearOutcome();
  emit changed();
}

void HomeSubscriptionLink::Store(const QString& link) {
  saving_ = true;
  ClearOutcome();
  // Told before the client is called, so the view can show the saving state; `saving_` is cleared
  // again before either outcome is told.
  emit changed();
  std::expected<vuru::VuruSubscription, QString> saved = options_.client->saveSubscription(link);
  saving_ = false;
  // A refusal leaves the held subscription, the field and the editor as they were, so the link can
  // be corrected.
  if (!saved) {
    const QString reason = saved.error().isEmpty() ? Tx("Неверный формат ссылки") : saved.error();
    error_ = HumanizeSubscriptionError(reason);
    emit changed();
    return;
  }
  subscription_ = std::move(*saved);
  editing_ = false;
  link_text_ = maskedLink();
  notice_ = Tx(kMsgSaved);
  emit focusReleased();
  emit changed();
}

void HomeSubscriptionLink::SaveImported(const QString& link) {
  link_text_ = link;
  Store(link);
}

void HomeSubscriptionLink::requestTelegramLogin() {
  if (saving_) return;
  // The login's outcome replaces whatever the card said before it.
  if (error_ || notice_) {
    ClearOutcome();
    emit changed();
  }
  emit telegramLoginRequested();
}

QString HomeSubscriptionLink::saveLoginLink(const QString& link) {
  link_text_ = link;
  Store(link);
  // Store clears the old error first, so what is left here belongs to this link.
  return error_.value_or(QString());
}

void HomeSubscriptionLink::save() {
  const QString text = link_text_.trimmed();
  if (text.isEmpty()) return ShowRefusal(Tx("Вставьте ссылку подписки Vantora"));
  // The field shows a masked link that is not the real one. Left unchanged it must not reach the
  // client; it counts as saved and closes the editor.
  if (subscription_ && text == maskedLink()) {
    editing_ = false;
    notice_ = Tx(kMsgSaved);
    error_.reset();
    emit focusReleased();
    emit changed();
    return;
  }
  Store(text);
}

void HomeSubscriptionLink::saveFromCard() {
  if (hasClipboardOffer()) link_text_ = *clipboard_link_;
  save();
}

void HomeSubscriptionLink::refresh() {
  if (!subscription_) return;
  saving_ = true;
  ClearOutcome();
  emit changed();
  auto result = options_.client->updateSubscription();
  saving_ = false;
  const State state = options_.follower->status().status;
  // Only these two states count as a running session; in the others an expired subscription is
  // reported without a disconnect.
  const bool session_up = state == State::kConnected || state == State::kConnecting;
  if (!result) {
    const QString text = result.error().Text();
    error_ = HumanizeSubscriptionError(text);
    emit changed();
    // The raw text is searched, not the humanized one shown to the user: "HTTP 410 revoked"
    // matches twice, "Connection refused" not at all.
    const QString lower = text.toLower();
    if (session_up &&
        (lower.contains(u"expired") || lower.contains(u"revoked") || lower.contains(u"410"))) {
      options_.client->disconnect(nullptr);
    }
    return;
  }
  const bool expired = result->has_value() && (*result)->isExpired(Now());
  // An expired subscription is taken over as well, so the card shows the current one beside the
  // error. A success without a subscription keeps the held one.
  if (result->has_value()) subscription_ = **result;
  // With the editor open the field belongs to the user and is left alone.
  if (subscription_ && !editing_) link_text_ = maskedLink();
  if (expired) {
    error_ = Tx(kMsgExpiredRenew);
  } else {
    notice_ = Tx("Подписка обновлена");
  }
  emit changed();
  // The error is told before the session is stopped, so the reason is on the card first.
  if (expired && session_up) options_.client->disconnect(nullptr);
}

void HomeSubscriptionLink::toggleEditing() {
  editing_ = !editing_;
  // Opening the editor puts the masked link in place of the field's text; closing it leaves the
  // text.
  if (editing_ && subscription_) link_text_ = maskedLink();
  ClearOutcome();
  emit changed();
}

void HomeSubscriptionLink::collapseEditor() {
  editing_ = false;
  // An error line keeps the editor shown; collapsing it is dismissing the error too, or a link
  // refused before (a rejected deep link) would hold the card open for good.
  error_.reset();
  emit changed();
}

void HomeSubscriptionLink::checkClipboard() {
  const QString text = options_.readClipboard().trimmed();
  // Stays empty for a blank clipboard or one without a valid link, which withdraws an earlier
  // offer.
  std::optional<QString> candidate;
  if (!text.isEmpty() && Validator::isValidVantoraSubscriptionUrl(text)) candidate = text;
  if (candidate == clipboard_link_) return;
  clipboard_link_ = std::move(candidate);
  emit changed();
}

void HomeSubscriptionLink::pasteFromClipboard() {
  const QString text = options_.readClipboard().trimmed();
  if (text.isEmpty()) return;
  link_text_ = text;
  ClearOutcome();
  // Any text is pasted into the field; only a valid link also becomes the offer, which shows again
  // once the field is cleared.
  if (Validator::isValidVantoraSubscriptionUrl(text)) clipboard_link_ = text;
  emit changed();
}

void HomeSubscriptionLink::clear() {
  link_text_.clear();
  ClearOutcome();
  emit changed();
}

void HomeSubscriptionLink::renew() {
  renew_opened_at_ = Now();
  // Forgets the refresh of an earlier renewal, so the first return after this one refreshes
  // without waiting out the spacing.
  last_renew_refresh_at_.reset();
  options_.openUrl(options_.renewalUrl);
}

void HomeSubscriptionLink::Resumed() {
  checkClipboard();
  if (!renew_opened_at_) return;
  const QDateTime now = Now();
  // The watch is converted to 1800 seconds to match secsTo. A return at exactly 30 minutes still
  // refreshes; a later one ends the watch.
  if (renew_opened_at_->secsTo(now) > std::chrono::seconds(kRenewWatch).count()) {
    renew_opened_at_.reset();
    return;
  }
  // The spacing must be exceeded: 20 s after the last refresh nothing happens, 21 s after it the
  // next one runs.
  if (!last_renew_refresh_at_ ||
      last_renew_refresh_at_->secsTo(now) > kRenewRefreshSpacing.count()) {
    // Noted before the refresh, so a failed one uses up the spacing too.
    last_renew_refresh_at_ = now;
    refresh();
  }
}

}  // namespace vantora::ui::home
