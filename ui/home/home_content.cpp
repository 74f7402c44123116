/*
 * Turns one snapshot of the home screen's state into the texts, icons, tones and visibility flags
 * that the views show; no state is kept between calls. ComposeHome first derives the flags
 * (usable, busy, healthy, problem) and then builds the heading, the connect control and the card
 * from them, so the order of its assignments matters. Failures are worded in two ways:
 * StatusFailureText starts from the code of a connection status, while HumanizeSubscriptionError
 * searches the text of a failed save, refresh or import. Both end in ClockSkewText when the
 * computer's clock is wrong.
 */
#include "ui/home/home_content.h"

#include <algorithm>
#include <initializer_list>

#include "ui/subscription/subscription_card_helper.h"
#include "ui/vuru/vuru_subscription_validator.h"
#include "ui/vuruipc/vuru_vpn_service_ipc.h"

namespace vantora::ui::home {
namespace {

using State = vuru::VuruConnectionStatus;

QString Ru(const char* utf8) { return QString::fromUtf8(utf8); }

// `lower` must already be lower-cased and the needles written in lower case, because the search is
// case-sensitive. A needle matches anywhere in the text, even inside a longer word.
bool HasAny(const QString& lower, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* n) { return lower.contains(QString::fromUtf8(n)); });
}

// Text made only of spaces counts as absent, so it cannot win over a fallback text.
bool NonEmpty(const std::optional<QString>& text) { return text && !text->trimmed().isEmpty(); }

// The fallback of the request layer's translation: a code it returns this for is unknown.
constexpr char kGenericConnectFailure[] = "Не удалось подключиться. Попробуйте ещё раз";
// A connect refused over a held link that the link policy does not accept.
constexpr char kNotASubscriptionLink[] =
    "Это не ссылка подписки Vantora. Скопируйте её в Telegram-боте";

// The host could not load the subscription behind the link it was given: it was unreachable,
// refused the link, or sent nothing this client can run.
bool SubscriptionNotLoaded(const std::optional<QString>& code) {
  if (!code) return false;
  const QString lower = code->trimmed().toLower();
  // The whole code is compared after trimming and lower-casing: "VURU_INPUT_REJECTED" matches, a
  // longer code that merely contains one of these does not.
  return lower == u"vuru_subscription_or_config_rejected" || lower == u"vuru_input_rejected" ||
         lower == u"vuru_subscription_unavailable";
}

// Reads `c.healthy`, so ComposeHome must set it before the call. The result is not final:
// ComposeHome may still replace it for a conflict or change its tone.
StatusHeading Heading(const HomeInputs& in, const HomeContent& c) {
  const vuru::VuruVpnStatus& s = in.status;
  const bool held = in.subscription.has_value();
  const bool expired = held && in.subscription->isExpired(in.now);
  // Worked out once for every state, but shown only while connecting, reconnecting, protected or
  // in error; the other states have fixed texts.
  const std::optional<QString> failure =
      StatusFailureText(s, held ? std::optional<QString>(in.subscription->url) : std::nullopt);
  const char* expired_title = "Подписка истекла";
  const char* expired_subtitle =
      "Срок действия подписки закончился. Продлите её в Telegram-боте Vantora";
  switch (s.status) {
    case State::kDisconnected:
      // Expiry takes over the heading only here and in the error state. In the other states the
      // connection's own progress is shown, even over an expired subscription.
      if (expired)
        return {Ru(expired_title), Ru(expired_subtitle), HeadingIcon::kError, Tone::kRed};
      return {Ru("Отключено"),
              held ? Ru("Интернет работает напрямую без защиты Vantora")
                   : Ru("Вставьте ссылку подписки для подключения к Vantora"),
              HeadingIcon::kShieldOutline, Tone::kMuted};
    case State::kConnecting:
      return {Ru("Подключение…"), failure.value_or(Ru("Проверяем соединение.")), HeadingIcon::kSync,
              Tone::kAmber};
    case State::kConnected: {
      // A connected status alone is not enough: without a recent successful check the heading
      // warns instead of claiming protection.
      if (!c.healthy) {
        return {Ru("Защищённое подключение недоступно"),
                Ru("Не удалось проверить защищённое соединение. Попробуйте подключиться ещё раз"),
                HeadingIcon::kWarning, Tone::kRed};
      }
      QString subtitle = Ru("Соединение проверено");
      // The duration is written here only when the status lacks its own start time. With one,
      // ComposeHome turns on the connection timer, and the subtitle stays at "checked".
      if (!s.connectedSince && in.healthySince) {
        // Clamped at zero in case `now` lies before `healthySince`, for example after the clock
        // was set back.
        const qint64 secs = std::max<qint64>(0, in.healthySince->secsTo(in.now));
        // Below a full minute the text would read "0 мин", so 59 s keeps the "checked" line and 60
        // s gives "1 мин".
        if (secs >= 60) subtitle = formatProtectedFor(std::chrono::seconds(secs));
      }
      // ComposeHome overwrites this green with kHealthy, since this line is reached only when
      // `c.healthy` is set.
      return {Ru("Подключено"), subtitle, HeadingIcon::kCheckCircle, Tone::kGreen};
    }
    case State::kDisconnecting:
      return {Ru("Отключение…"), Ru("Остановка защищённого соединения"), HeadingIcon::kSync,
              Tone::kMuted};
    case State::kError: {
      const QString lower = s.errorMessage.value_or(QString()).toLower();
      // The words of the message are searched only when there is no code; with a code, `failure`
      // already holds the better text. "Subscription EXPIRED" without a code therefore gives the
      // expired heading even if the held subscription's date is still ahead.
      if (!NonEmpty(s.errorCode) &&
          (expired || lower.contains(u"expired") || lower.contains(Ru("истекл")))) {
        return {Ru(expired_title), Ru(expired_subtitle), HeadingIcon::kError, Tone::kRed};
      }
      return {Ru("Защищённое подключение недоступно"),
              failure.value_or(Ru("Не удалось установить защищённое подключение")),
              HeadingIcon::kError, Tone::kRed};
    }
    case State::kProtected:
      // The failure comes first and the blocked-traffic sentence is appended to it, so the user
      // learns both the cause and why the internet is cut off.
      return {Ru("Защита активна"),
              failure ? *failure + Ru(" Интернет заблокирован защитой.")
                      : Ru("Интернет заблокирован, пока Vantora восстанавливает соединение"),
              HeadingIcon::kShield, Tone::kAmber};
    case State::kReconnecting: {
      // The host counts past the ladder when a rung is retried; the user sees the ladder.
      const int attempt = std::min(s.reconnectAttempt, kReconnectLadderLength);
      // A known failure wins over the protection text, so "Интернет защищён" appears only when
      // there is nothing to report.
      QString subtitle = failure.value_or(s.protectionActive ? Ru("Интернет защищён")
                                                             : Ru("Восстанавливаем соединение…"));
      return {Ru("Подключение… (попытка ") + QString::number(attempt) + Ru(" из ") +
                  QString::number(kReconnectLadderLength) + Ru(")"),
              subtitle, HeadingIcon::kSync, Tone::kAmber};
    }
    case State::kDegraded:
      return {Ru("Защищённое подключение недоступно"),
              Ru("Трафик идёт напрямую. Повторные попытки выполняются автоматически"),
              HeadingIcon::kWarning, Tone::kAmber};
  }
  // Reached only by a value outside the enum; it yields an empty heading with the default icon and
  // tone.
  return {};
}

// Reads `c.endingSoon` and `c.days`, so it has to run after ComposeHome has set them.
MinimalCard Card(const HomeInputs& in, const HomeContent& c) {
  MinimalCard card;
  const bool held = in.subscription.has_value();
  const bool expired = held && in.subscription->isExpired(in.now);
  if (!held) {
    card.title = Ru("Добавьте подписку");
    card.statusLine = Ru("Нажмите «Приложение Vantora» в боте или вставьте ссылку");
  } else if (expired) {
    card.title = Ru("Подписка истекла");
    card.titleTone = Tone::kRed;
    card.statusLine = Ru("Срок действия закончился. Продлите подписку в Telegram-боте Vantora");
  } else {
    card.title = Ru("Активна");
    if (c.endingSoon) card.titleTone = Tone::kAmber;
    QStringList parts;
    // Date and days left are independent parts: either may be missing, and only when both are does
    // the line say that no term is given.
    if (auto date = subscription::formatSubscriptionExpiryDate(in.subscription->expiresAt)) {
      parts << Ru("до ") + *date;
    }
    if (c.days && *c.days >= 0) parts << subscription::formatDaysLeftShort(*c.days);
    card.statusLine = parts.isEmpty() ? Ru("Срок действия не указан") : parts.join(Ru(" · "));
  }
  card.statusKey =
      expired ? Ru("vuru-subscription-expired-action") : Ru("vuru-subscription-expiry");
  card.showRefresh = held;
  card.showExpiryMark = expired;
  // While the link is being edited the renew row makes way for the link block. An expired
  // subscription shows the row and keeps the link block closed until editing starts.
  card.showRenewRow = held && !in.editingSubscription;
  card.renewLabel = expired ? Ru("Продлить в боте") : Ru("Продлить");
  card.showLinkBlock = !held || in.editingSubscription;
  card.loginIsMain = !held;
  // A clipboard offer wins over both other labels, whether or not a subscription is held.
  card.saveLabel = in.hasClipboardOffer ? Ru("Вставить и сохранить")
                   : held               ? Ru("Сохранить")
                                        : Ru("Сохранить подписку");
  card.showCancel = card.showLinkBlock && held;
  card.showNotice = NonEmpty(in.subscriptionNotice);
  // A format error is hidden when an unexpired subscription is held and not being edited; other
  // errors are shown in any case. The check looks for this exact phrase, so rewording the message
  // where it is produced would bring the hidden error back.
  card.showError = NonEmpty(in.subscriptionError) &&
                   (in.editingSubscription || !held || expired ||
                    !in.subscriptionError->contains(Ru("Неверный формат ссылки")));
  return card;
}

}  // namespace

QString ToneName(Tone tone) {
  switch (tone) {
    case Tone::kMuted:
      return QStringLiteral("muted");
    case Tone::kRed:
      return QStringLiteral("red");
    case Tone::kAmber:
      return QStringLiteral("amber");
    case Tone::kGreen:
      return QStringLiteral("green");
    case Tone::kErrorColour:
      return QStringLiteral("error");
    case Tone::kHealthy:
      return QStringLiteral("healthy");
  }
  return QStringLiteral("muted");
}

QString ConnectLabel(State state, bool simpleMode, bool connectBusy, bool serviceStopped) {
  switch (state) {
    case State::kDisconnected:
      return Ru("Подключить");
    case State::kConnecting:
      // Only simple mode offers to cancel, and only once the connect request itself is no longer
      // in flight (`connectBusy`).
      return simpleMode && !connectBusy ? Ru("Отменить") : Ru("Подключение…");
    case State::kConnected:
      return Ru("Отключить");
    case State::kDisconnecting:
      return Ru("Отключение…");
    case State::kError:
      return serviceStopped ? Ru("Переподключить") : Ru("Подключить");
    case State::kProtected:
      return Ru("Подключить снова");
    case State::kReconnecting:
      return Ru("Отключить");
    case State::kDegraded:
      return Ru("Повторить");
  }
  return Ru("Подключить");
}

QString formatProtectedFor(std::chrono::seconds duration) {
  // Rounds down to whole minutes: 185 min becomes 3 h and 5 min, while 120 min leaves no rest and
  // reads "2 ч".
  const qint64 minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count();
  if (minutes < 60) return Ru("Защищено уже ") + QString::number(minutes) + Ru(" мин");
  const qint64 hours = minutes / 60;
  const qint64 rest = minutes % 60;
  QString text = Ru("Защищено уже ") + QString::number(hours) + Ru(" ч");
  if (rest != 0) text += Ru(" ") + QString::number(rest) + Ru(" мин");
  return text;
}

QString ClockSkewText(int minutes) {
  return Ru("Время на компьютере отличается от точного на ") + QString::number(minutes) +
         Ru(" мин. Включите автоматическую установку времени: Параметры → Время и язык → "
            "Синхронизировать");
}

// Tries the sources from most to least specific: a clock skew, a subscription that did not load,
// the translation of the code, then the host's message. A blank code goes straight to the message.
std::optional<QString> StatusFailureText(const vuru::VuruVpnStatus& status,
                                         const std::optional<QString>& link) {
  if (NonEmpty(status.errorCode)) {
    const QString code = status.errorCode->trimmed();
    // Searched rather than compared, so a code that carries a prefix or an amount is still
    // recognised.
    if (code.toLower().contains(u"clock_skew")) {
      // The minutes may stand in the code or only in the message: "vuru_clock_skew" with the
      // message "clock_skew:7m" gives 7. When neither has a number, the text says 2.
      std::optional<int> minutes = vuru::VuruVpnServiceIpc::ParseClockSkewMinutes(code);
      if (!minutes && status.errorMessage) {
        minutes = vuru::VuruVpnServiceIpc::ParseClockSkewMinutes(*status.errorMessage);
      }
      return ClockSkewText(minutes.value_or(2));
    }
    // Has to come before TranslateError, whose text for these codes would otherwise hide the
    // host's message or the advice about the link.
    if (SubscriptionNotLoaded(code)) {
      // The link is to blame only when it is not one; otherwise the host's own words say what
      // went wrong with loading it.
      if (link && !vuru::VuruSubscriptionValidator::isValidVantoraSubscriptionUrl(*link)) {
        return Ru(kNotASubscriptionLink);
      }
      if (NonEmpty(status.errorMessage)) return status.errorMessage->trimmed();
      return Ru(vuru::kSubscriptionLoadFailed);
    }
    const QString own = vuru::VuruVpnServiceIpc::TranslateError(code);
    // The translator marks an unknown code only by returning its fallback text.
    // kGenericConnectFailure must match that text letter for letter, or unknown codes would show
    // the generic line and the host's message would be lost.
    if (own != Ru(kGenericConnectFailure)) return own;
  }
  if (NonEmpty(status.errorMessage)) return status.errorMessage;
  return std::nullopt;
}

// The first matching group wins, so groups with longer, more specific needles must stay above
// those whose short needles they contain.
QString HumanizeSubscriptionError(const QString& text) {
  const QString s = text.toLower();
  if (HasAny(s, {"socketexception", "failed host lookup", "network is unreachable",
                 "connection refused", "connection timed out", "handshakeexception", "timeout"})) {
    return Ru("Нет подключения к интернету. Проверьте соединение с сетью и повторите попытку");
  }
  // "403 limit" must be caught before the plain "403" further down. The bare word "limit" counts
  // only as the whole text: "LiMiT" matches, "limit reached" does not.
  if (HasAny(s, {"device connection limit reached", "device_limit", "hwid_limit",
                 "vuru_subscription_limit", "403 limit"}) ||
      s == u"limit") {
    return Ru(
        "Лимит устройств занят. Отключите старое устройство в боте или обратитесь в поддержку");
  }
  if (HasAny(s, {"no_hwid"})) {
    return Ru(
        "Не удалось определить идентификатор устройства. Перезапустите приложение или обратитесь "
        "в поддержку Vantora");
  }
  if (HasAny(s, {"subscription_revoked", "vuru_subscription_revoked", "revoked"})) {
    return Ru(
        "Ссылка подписки сменилась — обновите подписку в приложении (кнопка «Приложение Vantora» "
        "в боте)");
  }
  if (HasAny(s, {"subscription_expired", "subscription expired", "vuru_subscription_expired",
                 "подписка истекла", "expired", "410"})) {
    return Ru("Подписка истекла — продлите в боте");
  }
  // Contains "unavailable", so it must be tested before the next group, or a stopped service would
  // be reported as a passing outage.
  if (HasAny(s, {"service_unavailable"})) {
    return Ru(
        "Системная служба Vantora остановлена. Нажмите «Переподключить» или запустите службу в "
        "службах Windows");
  }
  if (HasAny(s, {"unavailable", "not_gated"})) {
    return Ru("Сервис временно недоступен. Пожалуйста, повторите попытку через пару минут");
  }
  if (HasAny(s, {"forbidden", "403"})) {
    return Ru("Доступ к подписке запрещён. Проверьте статус подписки в Telegram-боте Vantora");
  }
  if (HasAny(s, {"invalid_response", "empty_proxies", "0 active servers", "no proxy servers",
                 "no active server outbounds", "profile contains no active server outbounds",
                 "не удалось обновить подписку"})) {
    return Ru("Не удалось обновить подписку");
  }
  if (HasAny(s, {"not_found", "404"})) {
    return Ru(
        "Подписка не найдена. Убедитесь, что скопировали ссылку правильно из Telegram-бота "
        "Vantora");
  }
  // A bare "503" lands here; "503 service unavailable" has already matched "unavailable" above.
  if (HasAny(s, {"maintenance", "503"})) {
    return Ru(
        "Сервер временно на техническом обслуживании. Пожалуйста, повторите попытку через пару "
        "минут");
  }
  if (HasAny(s, {"clock_skew"})) {
    return ClockSkewText(vuru::VuruVpnServiceIpc::ParseClockSkewMinutes(text).value_or(2));
  }
  if (HasAny(s, {"vuru_subscription_or_config_rejected", "vuru_input_rejected"})) {
    return Ru("Ссылка отклонена службой. Скопируйте правильную ссылку из Telegram-бота Vantora");
  }
  // Unrecognised text is returned as it came, not in the lower-cased copy used for the search.
  return text;
}

HomeContent ComposeHome(const HomeInputs& in) {
  HomeContent c;
  const vuru::VuruVpnStatus& s = in.status;
  const bool held = in.subscription.has_value();
  const bool expired = held && in.subscription->isExpired(in.now);
  c.usable = held && !expired;
  // The editor also counts as shown when there is any subscription error, which in simple mode
  // swaps the footer tile for the full card.
  c.editorShown = !c.usable || in.editingSubscription || in.subscriptionError.has_value();
  c.busy = s.status == State::kConnecting || s.status == State::kReconnecting;
  c.disconnecting = s.status == State::kDisconnecting;
  c.connected = s.status == State::kConnected;
  c.healthy = s.isConnectedAndHealthy(in.now);
  // The expired code is left out because `showRenewButton` already offers the renewal for it; two
  // renew buttons would stand side by side.
  c.renewalOffer = held && expired &&
                   s.errorCode.value_or(QString()) != u"vuru_subscription_expired" &&
                   !c.connected && !c.busy && !c.disconnecting;
  c.problem = s.isProtected() || s.status == State::kError || s.status == State::kDegraded ||
              (c.connected && !c.healthy);
  const QString message = s.errorMessage.value_or(QString());
  // The message is searched as well as the code, since the stopped service may be known only from
  // its Russian text. Both phrases occur in the text HumanizeSubscriptionError gives for
  // "service_unavailable", so rewording it affects this check.
  c.serviceStopped =
      s.status == State::kError && (s.errorCode.value_or(QString()) == u"service_unavailable" ||
                                    message.contains(Ru("Системная служба Vantora остановлена")) ||
                                    message.contains(Ru("Нажмите «Переподключить»")));
  if (held) c.days = subscription::getSubscriptionDaysRemaining(in.subscription->expiresAt, in.now);
  // Covers 0 to 7 days inclusive: 3 days left warns, 30 does not. Since it implies that `c.days`
  // is set, the tile below may dereference it.
  c.endingSoon = c.usable && c.days && *c.days >= 0 && *c.days <= 7;
  c.canReleaseProtection =
      s.isProtected() || (s.status == State::kReconnecting && s.strictMode && s.protectionActive);

  // The heading, replaced by a competing program when one is in the way.
  c.heading = Heading(in, c);
  // A conflict replaces the whole heading whatever the state, and a conflict warning wins when
  // both kinds are present.
  if (s.conflictWarning || s.wfpConflict) {
    const vuru::VuruWfpConflict& conflict = s.conflictWarning ? *s.conflictWarning : *s.wfpConflict;
    c.heading = {Ru("Мешает другая программа"), conflict.message(), HeadingIcon::kWarning,
                 s.conflictWarning ? Tone::kAmber : Tone::kErrorColour};
    c.conflictInForce = true;
    c.wfpDetailsAvailable = true;
  }
  // Runs after the conflict block on purpose of order: on a healthy connection a conflict heading
  // keeps its text and icon but takes the calm tone.
  if (c.healthy) c.heading.tone = Tone::kHealthy;
  if (c.healthy) {
    c.showConnectionTimer = s.connectedSince.has_value();
    if (s.pingMs) c.pingText = QString::number(*s.pingMs) + Ru(" мс");
  }
  const QString code = s.errorCode.value_or(QString());
  c.showRenewButton = code == u"vuru_subscription_expired";
  if (code == u"connect_binary_hash_mismatch") c.repairLabel = Ru("Скачать");
  if (code == u"connect_network_host_unavailable") c.repairLabel = Ru("Исправить");
  c.showDateTimeButton = s.isClockSkew() || code.toLower().contains(u"clock_skew");

  // The connect control.
  c.connect.label = c.renewalOffer
                        ? Ru("Продлить в боте")
                        : ConnectLabel(s.status, in.simpleMode, in.connectBusy, c.serviceStopped);
  // `c.busy` is not a reason to disable the control, because the user must be able to stop an
  // attempt that is connecting or reconnecting.
  c.connect.enabled = !c.disconnecting && !in.releasingProtection && !in.connectBusy;
  c.connect.renews = c.renewalOffer;
  c.connect.busy = c.busy || c.disconnecting || in.connectBusy;
  c.connect.healthy = c.healthy;
  // A connected but unproven connection is a problem without this warning; the heading alone
  // reports it.
  c.connect.warning = c.problem && !c.connected;

  c.showAdvancedNotice = in.simpleMode && in.hasAdvancedCustomizations;
  c.showSupportLink = in.simpleMode && c.problem && !c.renewalOffer && !c.busy && !c.disconnecting;
  c.showReleaseButton = c.canReleaseProtection;
  c.releaseLabel = in.releasingProtection ? Ru("Снятие защиты…") : Ru("Снять защиту");
  c.releaseEnabled = !in.releasingProtection;

  // The frame.
  c.promptOnly = in.simpleMode && !c.usable && s.status == State::kDisconnected;
  c.promptTitle = held && expired ? Ru("Подписка истекла") : Ru("Добавьте подписку");
  // The prompt card, the full card and the footer tile exclude one another through `usable` and
  // `editorShown`, and all three belong to simple mode.
  c.showPromptCard = in.simpleMode && !c.usable;
  c.showFullCard = in.simpleMode && c.usable && c.editorShown;
  // "Подписка активна" is no claim to make beside a subscription the host could not load.
  c.showFooterTile =
      in.simpleMode && c.usable && !c.editorShown && !SubscriptionNotLoaded(s.errorCode);
  if (c.usable) {
    // `usable` implies a held subscription, so the dereference is valid here.
    const std::optional<QString> date =
        subscription::formatSubscriptionExpiryDate(in.subscription->expiresAt);
    if (!date) {
      c.tileSubtitle = Ru("Открыть подписку");
    } else {
      c.tileSubtitle = Ru("до ") + *date;
      if (c.endingSoon) c.tileSubtitle += Ru(" · ") + subscription::formatDaysLeftShort(*c.days);
    }
  }
  c.tileWarning = c.endingSoon;
  c.card = Card(in, c);
  return c;
}

}  // namespace vantora::ui::home
