/*
 * Checks what ComposeHome and HumanizeSubscriptionError return, mostly through tables of inputs
 * and expected Russian texts. The small builders at the top stack up: Status or Healthy makes a
 * connection status, Subscription makes a held link with a chosen expiry, and Inputs joins the two
 * with a fixed time. Each test then changes the few fields it is about and compares the resulting
 * content. ConnectLabel, StatusFailureText and formatProtectedFor are exercised through
 * ComposeHome, not called directly.
 */
#include "ui/home/home_content.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/home/home_test_support.h"

namespace vantora::ui::home {
namespace {

using testing::Q;
using State = vuru::VuruConnectionStatus;

// The one "now" of all tests. Expiry dates, check times and durations are offsets from it, so
// results do not depend on when the tests run.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'780'000'000, Qt::UTC);

// The expiry is an offset from kNow: -60 expired a minute ago, 86400 has a day left, and nullopt
// leaves the subscription without a date. The link is one the link policy accepts, which matters
// to the tests of load failures.
vuru::VuruSubscription Subscription(std::optional<qint64> expires_in_secs) {
  vuru::VuruSubscription s{.url = Q("https://sub.vantora.app/sub/abc")};
  if (expires_in_secs) s.expiresAt = kNow.addSecs(*expires_in_secs);
  return s;
}

// Sets the state and nothing else, so a kConnected status made here has no health check behind it
// and counts as unproven.
vuru::VuruVpnStatus Status(State state) {
  vuru::VuruVpnStatus s;
  s.status = state;
  return s;
}

// Health needs all three: the connected state, the flag and a recent check. Two seconds ago is
// well inside the 15 s limit that a later test probes.
vuru::VuruVpnStatus Healthy() {
  vuru::VuruVpnStatus s = Status(State::kConnected);
  s.healthy = true;
  s.checkedAt = kNow.addSecs(-2);
  return s;
}

// The default subscription has 30 days left, far from the 7-day warning, so tests that do not care
// about expiry see an ordinary usable one. To test without a subscription, pass std::nullopt
// explicitly. Simple mode stays on, as HomeInputs has it by default.
HomeInputs Inputs(vuru::VuruVpnStatus status,
                  std::optional<vuru::VuruSubscription> sub = Subscription(30 * 86400)) {
  HomeInputs in;
  in.status = std::move(status);
  in.subscription = std::move(sub);
  in.now = kNow;
  return in;
}

TEST(HomeContentTest, ConnectLabelFollowsTheStateModeAndBusyFlag) {
  struct Case {
    State state;
    bool simple;
    bool connect_busy;
    const char* code;
    const char* label;
    bool enabled;
  };
  // The three kConnecting rows separate the two conditions of the cancel label: simple mode with a
  // free control gives "Отменить", a busy control gives the progress text and disables the button,
  // and the full mode gives the progress text but leaves it enabled.
  const Case cases[] = {
      {State::kDisconnected, true, false, nullptr, "Подключить", true},
      {State::kConnecting, true, false, nullptr, "Отменить", true},
      {State::kConnecting, true, true, nullptr, "Подключение…", false},
      {State::kConnecting, false, false, nullptr, "Подключение…", true},
      {State::kConnected, true, false, nullptr, "Отключить", true},
      {State::kDisconnecting, true, false, nullptr, "Отключение…", false},
      {State::kError, true, false, nullptr, "Подключить", true},
      {State::kError, true, false, "service_unavailable", "Переподключить", true},
      {State::kError, true, false, "vuru_subscription_expired", "Подключить", true},
      {State::kProtected, true, false, nullptr, "Подключить снова", true},
      {State::kReconnecting, true, false, nullptr, "Отключить", true},
      {State::kDegraded, false, false, nullptr, "Повторить", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vuru::ConnectionStatusName(c.state).toStdString() + (c.simple ? " simple" : ""));
    HomeInputs in = Inputs(Status(c.state));
    in.simpleMode = c.simple;
    in.connectBusy = c.connect_busy;
    // A null code leaves the status without any error code, which is not the same as an empty one.
    if (c.code) in.status.errorCode = Q(c.code);
    HomeContent content = ComposeHome(in);
    EXPECT_EQ(content.connect.label, Q(c.label));
    EXPECT_EQ(content.connect.enabled, c.enabled);
    // Holds for the expired code too: the held subscription still has 30 days, and the offer
    // depends on its date, not on the host's code.
    EXPECT_FALSE(content.connect.renews);
  }
}

// Every row uses a subscription that expired a minute ago, so only the state and the code decide
// whether the connect control turns into the renewal.
TEST(HomeContentTest, AnExpiredSubscriptionOffersRenewalOnlyWhileNothingRuns) {
  struct Case {
    State state;
    const char* code;
    bool renews;
  };
  const Case cases[] = {
      {State::kDisconnected, nullptr, true},
      {State::kError, nullptr, true},
      {State::kProtected, nullptr, true},
      // The status card offers "Продлить" itself for this code.
      {State::kError, "vuru_subscription_expired", false},
      {State::kConnected, nullptr, false},
      {State::kConnecting, nullptr, false},
      {State::kReconnecting, nullptr, false},
      {State::kDisconnecting, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vuru::ConnectionStatusName(c.state).toStdString());
    HomeInputs in = Inputs(Status(c.state), Subscription(-60));
    if (c.code) in.status.errorCode = Q(c.code);
    HomeContent content = ComposeHome(in);
    EXPECT_EQ(content.connect.renews, c.renews);
    // The label is compared only for the renewing rows; in the others it follows the state, which
    // the label test covers.
    if (c.renews) {
      EXPECT_EQ(content.connect.label, Q("Продлить в боте"));
    }
  }
}

TEST(HomeContentTest, HeadingPerState) {
  struct Case {
    const char* name;
    vuru::VuruVpnStatus status;
    std::optional<vuru::VuruSubscription> sub;
    const char* title;
    const char* subtitle;
    HeadingIcon icon;
    Tone tone;
  };
  // Builds a status for a table row in place: takes the bare state, lets the lambda set further
  // fields, and returns the result.
  auto with = [](State state, auto&& edit) {
    vuru::VuruVpnStatus s = Status(state);
    edit(s);
    return s;
  };
  auto none = [](vuru::VuruVpnStatus&) {};
  // A few rows rest on details of the code. The healthy row expects kHealthy, not the green that
  // the heading first gets, because ComposeHome changes the tone afterwards. The row with expired
  // words holds a subscription with a day left, so only the search in the lower-cased message can
  // produce the expired heading.
  const Case cases[] = {
      {"disconnected, none", Status(State::kDisconnected), std::nullopt, "Отключено",
       "Вставьте ссылку подписки для подключения к Vantora", HeadingIcon::kShieldOutline,
       Tone::kMuted},
      {"disconnected, usable", Status(State::kDisconnected), Subscription(86400), "Отключено",
       "Интернет работает напрямую без защиты Vantora", HeadingIcon::kShieldOutline, Tone::kMuted},
      {"disconnected, expired", Status(State::kDisconnected), Subscription(-1), "Подписка истекла",
       "Срок действия подписки закончился. Продлите её в Telegram-боте Vantora",
       HeadingIcon::kError, Tone::kRed},
      {"connecting", Status(State::kConnecting), Subscription(86400), "Подключение…",
       "Проверяем соединение.", HeadingIcon::kSync, Tone::kAmber},
      {"connected, unproven", Status(State::kConnected), Subscription(86400),
       "Защищённое подключение недоступно",
       "Не удалось проверить защищённое соединение. Попробуйте подключиться ещё раз",
       HeadingIcon::kWarning, Tone::kRed},
      {"connected, healthy", Healthy(), Subscription(86400), "Подключено", "Соединение проверено",
       HeadingIcon::kCheckCircle, Tone::kHealthy},
      {"disconnecting", Status(State::kDisconnecting), Subscription(86400), "Отключение…",
       "Остановка защищённого соединения", HeadingIcon::kSync, Tone::kMuted},
      {"error, expired words without a code",
       with(State::kError, [](auto& s) { s.errorMessage = Q("Subscription EXPIRED"); }),
       Subscription(86400), "Подписка истекла",
       "Срок действия подписки закончился. Продлите её в Telegram-боте Vantora",
       HeadingIcon::kError, Tone::kRed},
      {"error, bare", Status(State::kError), Subscription(86400),
       "Защищённое подключение недоступно", "Не удалось установить защищённое подключение",
       HeadingIcon::kError, Tone::kRed},
      {"error, unknown code keeps the host's message",
       with(State::kError,
            [](auto& s) {
              // The translator has no text for this code and returns its generic fallback, so the
              // host's message must come through unchanged.
              s.errorCode = Q("process_exit_failed");
              s.errorMessage = Q("Служба Vantora не отвечает. Попробуйте подключиться ещё раз");
            }),
       Subscription(86400), "Защищённое подключение недоступно",
       "Служба Vantora не отвечает. Попробуйте подключиться ещё раз", HeadingIcon::kError,
       Tone::kRed},
      {"protected, quiet", Status(State::kProtected), Subscription(86400), "Защита активна",
       "Интернет заблокирован, пока Vantora восстанавливает соединение", HeadingIcon::kShield,
       Tone::kAmber},
      {"protected, host message",
       with(State::kProtected, [](auto& s) { s.errorMessage = Q("Сервер не ответил."); }),
       Subscription(86400), "Защита активна", "Сервер не ответил. Интернет заблокирован защитой.",
       HeadingIcon::kShield, Tone::kAmber},
      {"reconnecting, protected",
       with(State::kReconnecting,
            [](auto& s) {
              // Attempt 2 lies within the ladder of 4 and is shown as it is; the next row's 7 is
              // capped to 4.
              s.reconnectAttempt = 2;
              s.protectionActive = true;
            }),
       Subscription(86400), "Подключение… (попытка 2 из 4)", "Интернет защищён", HeadingIcon::kSync,
       Tone::kAmber},
      {"reconnecting past the ladder",
       with(State::kReconnecting, [](auto& s) { s.reconnectAttempt = 7; }), Subscription(86400),
       "Подключение… (попытка 4 из 4)", "Восстанавливаем соединение…", HeadingIcon::kSync,
       Tone::kAmber},
      {"degraded", with(State::kDegraded, none), Subscription(86400),
       "Защищённое подключение недоступно",
       "Трафик идёт напрямую. Повторные попытки выполняются автоматически", HeadingIcon::kWarning,
       Tone::kAmber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeContent content = ComposeHome(Inputs(c.status, c.sub));
    EXPECT_EQ(content.heading.title, Q(c.title));
    EXPECT_EQ(content.heading.subtitle, Q(c.subtitle));
    EXPECT_EQ(content.heading.icon, c.icon);
    EXPECT_EQ(content.heading.tone, c.tone);
  }
}

TEST(HomeContentTest, KnownCodesShowTheScreensOwnTextInsteadOfTheHostsMessage) {
  struct Case {
    const char* code;
    const char* host_message;
    const char* subtitle;
    bool time_button;
  };
  // The first two rows differ only in where the minutes come from: a message without a number
  // falls back to 2, while "clock_skew:7m" in the message gives 7. In the rows with a translated
  // code the host's message is deliberately different, so showing it by mistake would fail the
  // test.
  const Case cases[] = {
      {"vuru_clock_skew", "Не удалось подключиться",
       "Время на компьютере отличается от точного на 2 мин. Включите автоматическую установку "
       "времени: Параметры → Время и язык → Синхронизировать",
       true},
      {"vuru_clock_skew", "clock_skew:7m",
       "Время на компьютере отличается от точного на 7 мин. Включите автоматическую установку "
       "времени: Параметры → Время и язык → Синхронизировать",
       true},
      {"vuru_subscription_revoked", "Подписка недоступна", "Подписка истекла — продлите в боте",
       false},
      {"vuru_reconnect_exhausted", "reconnect failed",
       "Попытки переподключения исчерпаны. Интернет защищён", false},
      {"vuru_protection_competing_filter", "filter",
       "Мешает другая программа защиты соединения, например Happ. Закройте её и подключитесь "
       "снова",
       false},
      // Codes the screen has no text of its own for keep the host's words.
      {"connect_binary_hash_mismatch", "Файлы приложения повреждены, переустановите Vantora",
       "Файлы приложения повреждены, переустановите Vantora", false},
      {"vuru_some_new_code", "Новая причина", "Новая причина", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    vuru::VuruVpnStatus s = Status(State::kError);
    s.errorCode = Q(c.code);
    s.errorMessage = Q(c.host_message);
    HomeContent content = ComposeHome(Inputs(s));
    // The title is the same for all rows: with a code present and a valid subscription, none may
    // slip into the expired heading, not even the revoked one whose subtitle speaks of expiry.
    EXPECT_EQ(content.heading.title, Q("Защищённое подключение недоступно"));
    EXPECT_EQ(content.heading.subtitle, Q(c.subtitle));
    EXPECT_EQ(content.showDateTimeButton, c.time_button);
  }
}

// A link the store accepted whose subscription the host could not load (its server down, a 404,
// a body that is no subscription, no server this client runs): the host's words say so, and the
// home does not call that subscription active beside them.
TEST(HomeContentTest, ASubscriptionTheHostCouldNotLoadKeepsTheHostsWordsAndNoActiveTile) {
  // Also the expected text of the row without a host message, so it has to stay equal to
  // vuru::kSubscriptionLoadFailed.
  const char* load_failed =
      "Не удалось загрузить настройки подключения. Проверьте интернет и попробуйте ещё раз.";
  struct Case {
    const char* code;
    const char* link;
    const char* host_message;
    const char* subtitle;
  };
  // The upper-case code checks that codes are compared without regard to case. The last two rows
  // break the link policy in different ways, one by the http scheme and one by a foreign domain,
  // and then the advice about the link replaces the host's message.
  const Case cases[] = {
      {"vuru_subscription_or_config_rejected", "https://sub.vantora.app/sub/abc", load_failed,
       load_failed},
      {"vuru_subscription_unavailable", "https://sub.vantora.app/sub/abc", load_failed,
       load_failed},
      {"VURU_INPUT_REJECTED", "https://sub.vantora.app/sub/abc", "Сервер ответил 404",
       "Сервер ответил 404"},
      // Without a message of the host's, its text for the code.
      {"vuru_subscription_or_config_rejected", "https://sub.vantora.app/sub/abc", nullptr,
       load_failed},
      // Only a held link the policy refuses is called no link.
      {"vuru_subscription_or_config_rejected", "http://sub.vantora.app/sub/abc", load_failed,
       "Это не ссылка подписки Vantora. Скопируйте её в Telegram-боте"},
      {"vuru_subscription_or_config_rejected", "https://sub.example.org/sub/abc", load_failed,
       "Это не ссылка подписки Vantora. Скопируйте её в Telegram-боте"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.link);
    vuru::VuruVpnStatus s = Status(State::kError);
    s.errorCode = Q(c.code);
    if (c.host_message) s.errorMessage = Q(c.host_message);
    vuru::VuruSubscription held = Subscription(30 * 86400);
    // Only the link is swapped; the subscription keeps its 30 days, so expiry plays no part in the
    // result.
    held.url = Q(c.link);
    HomeContent content = ComposeHome(Inputs(s, held));
    EXPECT_EQ(content.heading.title, Q("Защищённое подключение недоступно"));
    EXPECT_EQ(content.heading.subtitle, Q(c.subtitle));
    // The subscription is usable and there is no subscription error, so the failure code alone is
    // what hides the tile here.
    EXPECT_FALSE(content.showFooterTile);
    // The error state makes this a problem, and an unexpired subscription means no renewal offer
    // that would take the link's place.
    EXPECT_TRUE(content.showSupportLink);
  }

  // The tile comes back with the next state that carries no such failure.
  HomeContent disconnected = ComposeHome(Inputs(Status(State::kDisconnected)));
  // The same subscription with no error code: the tile is hidden by the current status only,
  // nothing is remembered.
  EXPECT_TRUE(disconnected.showFooterTile);
}

// With no subscription in simple mode the screen shrinks to the prompt, but only while
// disconnected; once a connection is under way its heading and control must be visible too.
TEST(HomeContentTest, NoSubscriptionInSimpleModeShowsOnlyThePromptCard) {
  HomeContent content = ComposeHome(Inputs(Status(State::kDisconnected), std::nullopt));
  EXPECT_TRUE(content.promptOnly);
  EXPECT_TRUE(content.showPromptCard);
  EXPECT_FALSE(content.showFullCard);
  EXPECT_FALSE(content.showFooterTile);
  EXPECT_EQ(content.card.title, Q("Добавьте подписку"));
  EXPECT_EQ(content.card.statusLine, Q("Нажмите «Приложение Vantora» в боте или вставьте ссылку"));
  EXPECT_TRUE(content.card.showLinkBlock);
  // Without a subscription, logging in is the card's main action, and there is nothing yet to
  // refresh.
  EXPECT_TRUE(content.card.loginIsMain);
  EXPECT_FALSE(content.card.showRefresh);
  EXPECT_EQ(content.card.saveLabel, Q("Сохранить подписку"));

  // Any other state shows the content with the card below it.
  HomeContent connecting = ComposeHome(Inputs(Status(State::kConnecting), std::nullopt));
  // `promptOnly` needs the disconnected state, `showPromptCard` does not, which is why the two
  // differ here.
  EXPECT_FALSE(connecting.promptOnly);
  EXPECT_TRUE(connecting.showPromptCard);
}

TEST(HomeContentTest, ExpiredSubscriptionCardAndPrompt) {
  HomeContent content = ComposeHome(Inputs(Status(State::kDisconnected), Subscription(-60)));
  EXPECT_TRUE(content.promptOnly);
  EXPECT_EQ(content.promptTitle, Q("Подписка истекла"));
  EXPECT_EQ(content.card.title, Q("Подписка истекла"));
  EXPECT_EQ(content.card.titleTone, Tone::kRed);
  EXPECT_EQ(content.card.statusKey, Q("vuru-subscription-expired-action"));
  EXPECT_TRUE(content.card.showExpiryMark);
  EXPECT_TRUE(content.card.showRenewRow);
  EXPECT_EQ(content.card.renewLabel, Q("Продлить в боте"));
  // Expiry alone does not open the link block; a held subscription shows it only while being
  // edited, and the renew row stands in its place.
  EXPECT_FALSE(content.card.showLinkBlock);

  // Connected with an expired subscription: the status and "Отключить", the card below.
  HomeContent connected = ComposeHome(Inputs(Status(State::kConnected), Subscription(-60)));
  EXPECT_FALSE(connected.promptOnly);
  // The user must be able to disconnect although the subscription has expired, so the renewal may
  // not take over the button while connected.
  EXPECT_EQ(connected.connect.label, Q("Отключить"));
  EXPECT_TRUE(connected.showPromptCard);
}

TEST(HomeContentTest, HealthyLineCountsFromWhenTheConnectionWasFirstSeenHealthy) {
  struct Case {
    int minutes;
    const char* subtitle;
  };
  // Covers the edges of the wording: 0 min is under the one-minute threshold, 59 is the last value
  // without hours, 60 drops the zero minutes, and 185 is 3 × 60 + 5.
  const Case cases[] = {
      {0, "Соединение проверено"},    {59, "Защищено уже 59 мин"},     {60, "Защищено уже 1 ч"},
      {61, "Защищено уже 1 ч 1 мин"}, {185, "Защищено уже 3 ч 5 мин"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes);
    HomeInputs in = Inputs(Healthy());
    // Moves the first healthy moment back by whole minutes, so the difference from kNow is exactly
    // the row's duration.
    in.healthySince = kNow.addSecs(-60 * c.minutes);
    EXPECT_EQ(ComposeHome(in).heading.subtitle, Q(c.subtitle));
    // A status that knows its own start is simply "checked".
    in.status.connectedSince = kNow.addSecs(-7200);
    // `healthySince` is still set at this point; the status's own start time must win over it in
    // every row.
    EXPECT_EQ(ComposeHome(in).heading.subtitle, Q("Соединение проверено"));
  }
}

// Ping and timer belong to a proven connection: both are set on the status first, then the check
// is made stale to see them disappear.
TEST(HomeContentTest, HealthyConnectionShowsPingAndCalmTone) {
  vuru::VuruVpnStatus s = Healthy();
  s.pingMs = 42;
  s.connectedSince = kNow.addSecs(-10);
  HomeContent content = ComposeHome(Inputs(s));
  EXPECT_EQ(content.pingText, Q("42 мс"));
  // The timer is offered because the status carries `connectedSince`; health alone would not be
  // enough.
  EXPECT_TRUE(content.showConnectionTimer);
  EXPECT_EQ(content.heading.tone, Tone::kHealthy);
  EXPECT_TRUE(content.connect.healthy);
  EXPECT_FALSE(content.connect.warning);
  EXPECT_TRUE(content.showFooterTile);

  // A check older than 15 s is no proof of health.
  s.checkedAt = kNow.addSecs(-15);
  HomeContent stale = ComposeHome(Inputs(s));
  // The check is exactly 15 s old, so this pins the edge: 15 s already counts as stale.
  EXPECT_FALSE(stale.healthy);
  // Still connected but no longer proven, which is one of the cases counted as a problem.
  EXPECT_TRUE(stale.problem);
  // The status still holds 42 ms, but a figure from an unproven connection must not be shown.
  EXPECT_FALSE(stale.pingText.has_value());
}

TEST(HomeContentTest, ConflictWarningWinsOverTheFilterConflict) {
  // A disconnected status keeps the healthy tone out of the way, so the tone seen is the one
  // chosen by the kind of conflict.
  vuru::VuruVpnStatus s = Status(State::kDisconnected);
  s.conflictWarning = vuru::VuruWfpConflict(nlohmann::ordered_json{
      {"kind", "wfp_priority_conflict"}, {"userMessage", "Закройте Тестер"}});
  s.wfpConflict = vuru::VuruWfpConflict(
      nlohmann::ordered_json{{"kind", "wfp_priority_conflict"}, {"userMessage", "Фильтр"}});
  HomeContent content = ComposeHome(Inputs(s));
  EXPECT_EQ(content.heading.title, Q("Мешает другая программа"));
  EXPECT_EQ(content.heading.subtitle, Q("Закройте Тестер"));
  EXPECT_EQ(content.heading.tone, Tone::kAmber);
  EXPECT_TRUE(content.conflictInForce);

  // With the warning gone, the filter conflict that was there all along takes over, with its own
  // message and the theme's error colour.
  s.conflictWarning.reset();
  HomeContent wfp = ComposeHome(Inputs(s));
  EXPECT_EQ(wfp.heading.subtitle, Q("Фильтр"));
  EXPECT_EQ(wfp.heading.tone, Tone::kErrorColour);
}

TEST(HomeContentTest, TileAndCardTextsForTheDaysLeft) {
  // Three days fall into the range of 0 to 7, so the tile warns and the card's title turns amber.
  // Only the start and end of the subtitle are compared, which leaves the date format between them
  // open.
  HomeContent soon = ComposeHome(Inputs(Status(State::kDisconnected), Subscription(3 * 86400)));
  EXPECT_TRUE(soon.tileWarning);
  EXPECT_TRUE(soon.tileSubtitle.endsWith(Q(" · ещё 3 дня"))) << soon.tileSubtitle.toStdString();
  EXPECT_TRUE(soon.tileSubtitle.startsWith(Q("до ")));
  EXPECT_EQ(soon.card.titleTone, Tone::kAmber);

  // With 30 days left the tile shows the date alone, while the card still lists the days: only the
  // tile ties them to the warning.
  HomeContent later = ComposeHome(Inputs(Status(State::kDisconnected), Subscription(30 * 86400)));
  EXPECT_FALSE(later.tileWarning);
  EXPECT_FALSE(later.tileSubtitle.contains(Q("ещё")));
  EXPECT_TRUE(later.card.statusLine.endsWith(Q(" · ещё 30 дней")));

  // Without an expiry date the subscription counts as usable and without a deadline, so both
  // places need a text that stands without a date.
  HomeContent open = ComposeHome(Inputs(Status(State::kDisconnected), Subscription(std::nullopt)));
  EXPECT_EQ(open.tileSubtitle, Q("Открыть подписку"));
  EXPECT_EQ(open.card.statusLine, Q("Срок действия не указан"));
}

TEST(HomeContentTest, ALeftoverFormatErrorIsHiddenOnceAUsableSubscriptionIsInPlace) {
  HomeInputs in = Inputs(Status(State::kDisconnected));
  // Contains the phrase that Card searches for. The default subscription is usable and not being
  // edited, so this error must be hidden.
  in.subscriptionError = Q("Неверный формат ссылки. Требуется HTTPS-ссылка на домен Vantora");
  EXPECT_FALSE(ComposeHome(in).card.showError);
  // While the link is being edited the same error concerns the user's present input and has to be
  // visible.
  in.editingSubscription = true;
  EXPECT_TRUE(ComposeHome(in).card.showError);
  in.editingSubscription = false;
  // An error without that phrase is shown even beside a usable subscription.
  in.subscriptionError = Q("Подписка не найдена");
  EXPECT_TRUE(ComposeHome(in).card.showError);
}

TEST(HomeContentTest, SaveLabelFollowsTheClipboardOffer) {
  HomeInputs in = Inputs(Status(State::kDisconnected), std::nullopt);
  in.hasClipboardOffer = true;
  EXPECT_EQ(ComposeHome(in).card.saveLabel, Q("Вставить и сохранить"));
  in.hasClipboardOffer = false;
  EXPECT_EQ(ComposeHome(in).card.saveLabel, Q("Сохранить подписку"));
  in.subscription = Subscription(86400);
  // Editing opens the link block in which this button appears; the shorter label itself comes only
  // from a subscription being held.
  in.editingSubscription = true;
  EXPECT_EQ(ComposeHome(in).card.saveLabel, Q("Сохранить"));
}

// While reconnecting, release needs strict mode and active protection together; dropping strict
// mode alone must remove the button. A protected status offers it by itself.
TEST(HomeContentTest, ReleaseIsOfferedWhileProtectionHoldsTheTraffic) {
  vuru::VuruVpnStatus strict = Status(State::kReconnecting);
  strict.strictMode = true;
  strict.protectionActive = true;
  EXPECT_TRUE(ComposeHome(Inputs(strict)).showReleaseButton);
  strict.strictMode = false;
  EXPECT_FALSE(ComposeHome(Inputs(strict)).showReleaseButton);
  HomeInputs releasing = Inputs(Status(State::kProtected));
  releasing.releasingProtection = true;
  HomeContent content = ComposeHome(releasing);
  // During a release the button stays in view with its progress text but cannot be pressed again,
  // and connecting is locked as well until the release ends.
  EXPECT_TRUE(content.showReleaseButton);
  EXPECT_EQ(content.releaseLabel, Q("Снятие защиты…"));
  EXPECT_FALSE(content.releaseEnabled);
  EXPECT_FALSE(content.connect.enabled);
}

TEST(HomeContentTest, HumaniserRows) {
  struct Case {
    const char* text;
    const char* result;
  };
  // Several rows guard the order and strictness of the matching. "service_unavailable" must get
  // its own text although it contains "unavailable"; "LiMiT" matches as a whole word while "limit
  // reached" passes through; "CLOCK_SKEW" has no number and falls back to 2 minutes. The last row
  // shows that unknown text keeps its capital letters.
  const Case cases[] = {
      {"SocketException: Failed host lookup: 'x'",
       "Нет подключения к интернету. Проверьте соединение с сетью и повторите попытку"},
      {"clock_skew:7m",
       "Время на компьютере отличается от точного на 7 мин. Включите автоматическую установку "
       "времени: Параметры → Время и язык → Синхронизировать"},
      {"CLOCK_SKEW",
       "Время на компьютере отличается от точного на 2 мин. Включите автоматическую установку "
       "времени: Параметры → Время и язык → Синхронизировать"},
      {"LiMiT",
       "Лимит устройств занят. Отключите старое устройство в боте или обратитесь в поддержку"},
      {"limit reached", "limit reached"},
      {"HTTP 410", "Подписка истекла — продлите в боте"},
      {"service_unavailable",
       "Системная служба Vantora остановлена. Нажмите «Переподключить» или запустите службу в "
       "службах Windows"},
      {"gateway unavailable",
       "Сервис временно недоступен. Пожалуйста, повторите попытку через пару минут"},
      {"vuru_input_rejected",
       "Ссылка отклонена службой. Скопируйте правильную ссылку из Telegram-бота Vantora"},
      {"Что-то Странное", "Что-то Странное"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HumanizeSubscriptionError(Q(c.text)), Q(c.result));
  }
}

}  // namespace
}  // namespace vantora::ui::home
