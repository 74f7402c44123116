/*
 * Runs the link object against the fixture's client, clipboard and clock, and reads the outcome
 * from its error, notice and field text and from the client's log of calls. The tests cover
 * saving, the renewal watch, the clipboard offer, the messenger login, expiry on refresh and the
 * adoption of a restored subscription. Load comes first in each, as it decides whether the editor
 * starts open.
 */
#include "ui/home/home_subscription_link.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ui/home/home_test_support.h"

namespace vantora::ui::home {
namespace {

using testing::ClockNow;
using testing::HomeParts;
using testing::kLink;
using testing::Q;
using testing::StatusOf;
using State = vuru::VuruConnectionStatus;

TEST(HomeSubscriptionLinkTest, ASavedLinkIsShownMaskedAndReleasesTheFocus) {
  HomeParts home;
  home.Load();
  EXPECT_TRUE(home.link.editing()) << "no subscription: the editor is open";
  QSignalSpy released(&home.link, &HomeSubscriptionLink::focusReleased);
  // Refusing the empty field must not reach the client at all, so the whole log is compared and
  // not just the saves.
  const size_t asked = home.client.calls.size();
  home.link.save();
  EXPECT_EQ(home.Error(), Q("Вставьте ссылку подписки Vantora"));
  EXPECT_EQ(home.client.calls.size(), asked) << "an empty field stores nothing";

  home.link.setLinkText(Q(kLink));
  EXPECT_TRUE(home.Error().isEmpty()) << "an edit puts the outcome aside";
  home.link.save();
  EXPECT_EQ(home.link.notice(), Q("Подписка сохранена"));
  EXPECT_EQ(home.link.linkText(), Q("https://sub.vantora.app/…"));
  EXPECT_FALSE(home.link.editing());
  EXPECT_EQ(released.count(), 1);

  // The unchanged masked link is not stored again.
  home.link.toggleEditing();
  EXPECT_EQ(home.link.linkText(), Q("https://sub.vantora.app/…"));
  // The field holds the masked link again. The save gives the notice and releases the focus a
  // second time, yet the log still shows one stored link.
  home.link.save();
  EXPECT_EQ(home.client.CountOf(std::string("saveSubscription ") + kLink), 1);
  EXPECT_EQ(home.link.notice(), Q("Подписка сохранена"));
  EXPECT_EQ(released.count(), 2);
}

TEST(HomeSubscriptionLinkTest, ReturningFromTheRenewalRefreshesAtMostEvery20Seconds) {
  HomeParts home;
  home.Subscribe();
  home.Load();
  home.link.renew();
  EXPECT_EQ(home.opened, std::vector<std::string>{"https://renew.test/bot"});
  // Waits add up from one call to the next, and the result is the total of refreshes so far.
  auto resume_after = [&](std::chrono::seconds wait) {
    home.clock.Advance(wait);
    home.link.Resumed();
    return home.client.CountOf("updateSubscription");
  };
  // Ten minutes after the renewal nothing has been refreshed yet, so the spacing does not apply.
  EXPECT_EQ(resume_after(std::chrono::minutes(10)), 1);
  EXPECT_EQ(resume_after(std::chrono::seconds(10)), 1);
  // Now 35 s after the refresh at 10:00, as the return at 10:10 did not refresh and so did not
  // move the time.
  EXPECT_EQ(resume_after(std::chrono::seconds(25)), 2);
  // At 41:35 the half hour is over: the watch ends and this return refreshes nothing.
  EXPECT_EQ(resume_after(std::chrono::minutes(31)), 2);
  EXPECT_EQ(resume_after(std::chrono::seconds(30)), 2) << "the renewal time was forgotten";
}

TEST(HomeSubscriptionLinkTest, ClipboardOfferFillsTheFieldOnSave) {
  HomeParts home;
  home.Load();
  // The blanks around the link are trimmed off before it is offered, as the stored link below
  // shows.
  home.clipboard = Q("  https://sub.vantora.app/sub/clip  ");
  home.link.checkClipboard();
  EXPECT_TRUE(home.link.hasClipboardOffer());
  home.link.setLinkText(Q("h"));
  EXPECT_FALSE(home.link.hasClipboardOffer()) << "only an empty field takes the offer";
  // Emptying the field brings the offer back without another look at the clipboard.
  home.link.setLinkText(QString());
  home.link.saveFromCard();
  EXPECT_EQ(home.client.calls.back(), "saveSubscription https://sub.vantora.app/sub/clip");
  EXPECT_TRUE(home.client.stored.has_value());
}

// The messenger login's link goes the way a pasted one goes: stored by the session client, the
// card showing it saved; a refused one comes back with the card's reason.
TEST(HomeSubscriptionLinkTest, TheMessengerLoginsLinkIsStoredAsAPastedOne) {
  HomeParts home;
  home.Load();
  // The same link saved by hand gives the field text that the login must leave behind.
  const QString pasted_view = [&] {
    home.link.setLinkText(Q("https://sub.vantora.app/sub/abcdef123456"));
    home.link.save();
    return home.link.linkText();
  }();
  // Emptied so that a link found in the store afterwards can only have come from the login.
  home.client.stored.reset();
  EXPECT_EQ(home.link.saveLoginLink(Q("https://sub.vantora.app/sub/abcdef123456")), QString());
  EXPECT_EQ(home.client.calls.back(), "saveSubscription https://sub.vantora.app/sub/abcdef123456");
  ASSERT_TRUE(home.client.stored.has_value());
  EXPECT_EQ(home.client.stored->url, Q("https://sub.vantora.app/sub/abcdef123456"));
  EXPECT_EQ(home.link.linkText(), pasted_view);
  // Neither HTTPS nor the right domain: the reason the card shows is also what the call returns.
  EXPECT_EQ(home.link.saveLoginLink(Q("http://elsewhere.example/s")),
            Q("Неверный формат ссылки. Требуется HTTPS-ссылка на домен Vantora"));
}

TEST(HomeSubscriptionLinkTest, ARefreshThatFindsTheSubscriptionExpiredStopsTheSession) {
  struct Case {
    const char* name;
    bool expired_result;
    const char* failure;  // nullptr: the refresh succeeds
    const char* error;
    bool disconnects;
  };
  const Case cases[] = {
      {"expired result", true, nullptr, "Подписка истекла — продлите в боте", true},
      {"revoked failure", false, "HTTP 410 revoked",
       "Ссылка подписки сменилась — обновите подписку в приложении (кнопка «Приложение Vantora» "
       "в боте)",
       true},
      {"other failure", false, "Connection refused",
       "Нет подключения к интернету. Проверьте соединение с сетью и повторите попытку", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeParts home;
    home.Subscribe();
    home.Load();
    // Connecting counts as a running session, so a disconnect is possible in each case and its
    // absence in the last one means something.
    home.client.Publish(StatusOf(State::kConnecting));
    if (c.expired_result) home.client.stored->expiresAt = ClockNow(home.clock).addSecs(-1);
    if (c.failure) {
      home.client.update_failure =
          vuru::VuruVpnException{Q("update_failed"), Q(c.failure), std::nullopt};
    }
    // Cleared so that a disconnect counted below comes from the refresh.
    home.client.calls.clear();
    home.link.refresh();
    EXPECT_EQ(home.Error(), Q(c.error));
    // Also checked for the successful refresh: an expired subscription gives the error alone,
    // without the notice that it was renewed.
    EXPECT_FALSE(home.link.notice());
    EXPECT_FALSE(home.link.saving());
    EXPECT_EQ(home.client.CountOf("disconnect"), c.disconnects ? 1 : 0);
  }
}

// A restore's subscription closes the editor and takes the place of an empty field or the
// prompt, never of what the user typed.
TEST(HomeSubscriptionLinkTest, ARestoredSubscriptionFillsOnlyAnEmptyFieldOrThePrompt) {
  // The field's text before the restore and after it; the last case is a half-typed link that must
  // survive.
  struct Case {
    const char* field;
    const char* shown;
  };
  const Case cases[] = {
      {"", "https://sub.vantora.app/…"},
      {kMsgCardPrompt, "https://sub.vantora.app/…"},
      {"https://sub.vantora.app/sub/typ", "https://sub.vantora.app/sub/typ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    HomeParts home;
    home.Load();
    home.link.setLinkText(Q(c.field));
    home.link.AdoptRestored(std::nullopt);
    EXPECT_TRUE(home.link.editing()) << "nothing found changes nothing";
    // Handed over directly, without the client or the follower, so only the rule for the field is
    // tested.
    home.link.AdoptRestored(vuru::VuruSubscription{.url = Q(kLink)});
    EXPECT_FALSE(home.link.editing());
    ASSERT_TRUE(home.link.subscription());
    EXPECT_EQ(home.link.linkText(), Q(c.shown));
  }
}

}  // namespace
}  // namespace vantora::ui::home
