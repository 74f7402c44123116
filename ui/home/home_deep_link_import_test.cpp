/*
 * Exercises the deep-link import on top of the shared home test parts. The tests feed it start
 * arguments or single links, answer the confirmation, and then read the result from the dialog
 * state, the calls recorded by the client and the card's notice and error. Each case builds its
 * own Import, so no pending link carries over.
 */
#include "ui/home/home_deep_link_import.h"

#include <gtest/gtest.h>

#include "ui/home/home_test_support.h"

namespace vantora::ui::home {
namespace {

using testing::HomeParts;
using testing::Q;

// HomeParts is a base and so is built before links, which makes the address of its link valid when
// the constructor passes it on.
struct Import : HomeParts {
  explicit Import(QStringList arguments = {}) : links(std::move(arguments), &link) {}
  HomeDeepLinkImport links;
};

TEST(HomeDeepLinkImportTest, OnlyTheExactSchemeSpellingsImportAStartLinkAfterTheFirstFrame) {
  struct Case {
    QStringList arguments;
    const char* imported;  // nullptr: no dialog
  };
  // Mixed-case spellings open no dialog, surrounding spaces are trimmed, and of two deep links the
  // earlier one wins whichever spelling it uses.
  const Case cases[] = {
      {{"--minimized"}, nullptr},
      {{"Vantora://https://sub.vantora.app/sub/abc"}, nullptr},
      {{"vAntora://https://sub.vantora.app/sub/abc"}, nullptr},
      {{"--minimized", " vantora://https://sub.vantora.app/sub/abc "},
       "https://sub.vantora.app/sub/abc"},
      {{"VANTORA://https://sub.vantora.app/sub/first", "vantora://https://sub.vantora.app/sub/x"},
       "https://sub.vantora.app/sub/first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    Import home(c.arguments);
    EXPECT_FALSE(home.links.dialogOpen()) << "nothing before the first frame";
    home.links.firstFrameDrawn();
    ASSERT_EQ(home.links.dialogOpen(), c.imported != nullptr);
    if (!c.imported) continue;
    EXPECT_EQ(home.links.maskedLink(), Q("https://sub.vantora.app/…"));
    home.links.answer(true);
    // The dialog shows a masked link, but the client must receive the full one, without the scheme
    // prefix.
    EXPECT_EQ(home.client.calls.back(), std::string("saveSubscription ") + c.imported);
    EXPECT_EQ(home.link.notice(), Q("Подписка сохранена"));
    EXPECT_EQ(home.link.linkText(), Q("https://sub.vantora.app/…"));
    // A second frame imports nothing again.
    home.links.firstFrameDrawn();
    EXPECT_FALSE(home.links.dialogOpen());
  }
}

TEST(HomeDeepLinkImportTest, DeepLinksWhileAConfirmationIsOpenAreDropped) {
  Import home;
  home.links.handle(Q("vantora://https://sub.vantora.app/sub/one"));
  ASSERT_TRUE(home.links.dialogOpen());
  home.links.handle(Q("vantora://https://sub.vantora.app/sub/two"));
  home.links.answer(false);
  EXPECT_FALSE(home.links.dialogOpen());
  // The second link was dropped, not queued, so answering the first must not bring it up.
  EXPECT_EQ(home.client.CountOf("saveSubscription https://sub.vantora.app/sub/two"), 0);
  EXPECT_FALSE(home.client.stored.has_value()) << "a declined import saves nothing";

  // Shows that declining also clears importing_; if it stayed set, this link would be dropped.
  home.links.handle(Q("vantora://https://sub.vantora.app/sub/three"));
  EXPECT_TRUE(home.links.dialogOpen()) << "the next link is accepted again";
}

TEST(HomeDeepLinkImportTest, TestCrashAndRefusedDeepLinks) {
  Import home;
  home.links.handle(Q("vantora://test-crash"));
  // The test link is matched by prefix, so a longer path is ignored just as silently.
  home.links.handle(Q("vantora://test-crash/now"));
  EXPECT_FALSE(home.links.dialogOpen());
  EXPECT_TRUE(home.Error().isEmpty());

  // A refusal takes the place of the card's previous notice.
  home.link.setLinkText(Q(testing::kLink));
  // Saving first puts a notice on the card, so the final check proves that the refusal removed it.
  home.link.save();
  ASSERT_TRUE(home.link.notice());
  home.links.handle(Q("vantora://https://evil.example/sub/abc"));
  EXPECT_FALSE(home.links.dialogOpen());
  EXPECT_EQ(home.Error(), Q("Неверный формат ссылки. Требуется HTTPS-ссылка на домен Vantora"));
  EXPECT_FALSE(home.link.notice());
}

}  // namespace
}  // namespace vantora::ui::home
