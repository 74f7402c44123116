/*
 * Checks the card's save decisions, its button labels, the error messages and the form of the
 * details by calling the functions with plain values, with no screen involved. The error cases sit
 * in a table of raw text and expected message, and a mismatch prints the raw text that caused it.
 */
#include "mobile/screens/subscription_compose.h"

#include <gtest/gtest.h>

namespace vantora::mobile {
namespace {

TEST(SubscriptionCardTest, SaveDecisions) {
  const std::string masked = "https://sub.example/…";
  // Blanks alone trim to nothing and are refused even though a subscription exists.
  EXPECT_EQ(DecideCardSave("   ", true, masked).kind, CardSaveDecision::kRefuseEmpty);
  EXPECT_EQ(DecideCardSave(" " + masked + " ", true, masked).kind, CardSaveDecision::kAlreadySaved)
      << "the unchanged masked link is reported saved without a save";
  // The same text as above, but with no subscription there is nothing already saved, so it goes
  // through as a new link.
  EXPECT_EQ(DecideCardSave(masked, false, masked).kind, CardSaveDecision::kSave);
  CardSaveDecision save = DecideCardSave(" https://sub.example/s/t ", true, masked);
  EXPECT_EQ(save.kind, CardSaveDecision::kSave);
  EXPECT_EQ(save.link, "https://sub.example/s/t");
  EXPECT_EQ(CardSaveLabel(true, true), "Вставить и сохранить");
  EXPECT_EQ(CardSaveLabel(false, true), "Сохранить");
  EXPECT_EQ(CardSaveLabel(false, false), "Сохранить подписку");
}

TEST(SubscriptionCardTest, ErrorMessages) {
  const std::string bot = "@bot";
  // Some rows pin a single check. "Too Many requests" needs the lowercased search, "Шлюз ответил
  // 502" is kept from passing as Russian text by the status code pattern alone, and "Ошибка HTTP
  // шлюза" by the word "HTTP" alone.
  struct Case {
    const char* error;
    std::string want;
  } cases[] = {
      {"Exception: Failed host lookup: 'sub.example'", "Нет подключения к интернету. Проверьте Wi-Fi или мобильную сеть и повторите попытку."},
      {"HTTP 429", "Слишком много попыток. Подождите пару минут и попробуйте снова."},
      {"Too Many requests", "Слишком много попыток. Подождите пару минут и попробуйте снова."},
      {"Шлюз подписок вернул код 403 для статуса active", "Превышен лимит устройств. Отвяжите лишнее устройство в боте @bot."},
      {"Bad state: Подписка не содержит доступных серверов (0 активных узлов)", "Срок действия подписки истёк. Продлите доступ в Telegram-боте @bot."},
      {"ArgumentError: Неверный формат ссылки", "Неверный формат ссылки. Скопируйте ссылку целиком из Telegram-бота @bot."},
      {"Server returned HTTP status 500", "Не удалось получить подписку. Проверьте интернет и попробуйте ещё раз."},
      {"Временная ошибка: сервис временно недоступен", "Временная ошибка: сервис временно недоступен"},
      {"Шлюз ответил 502", "Не удалось получить подписку. Проверьте интернет и попробуйте ещё раз."},
      {"Ошибка HTTP шлюза", "Не удалось получить подписку. Проверьте интернет и попробуйте ещё раз."},
  };
  for (const Case& c : cases) EXPECT_EQ(formatMobileSubscriptionError(c.error, bot), c.want) << c.error;
}

TEST(SubscriptionDetailsTest, FormByWidth) {
  // The threshold is inclusive: 760 already gives the dialog, 759 does not.
  EXPECT_EQ(DetailsFormForWidth(760), DetailsForm::dialog);
  EXPECT_EQ(DetailsFormForWidth(759), DetailsForm::bottomSheet);
  EXPECT_EQ(DetailsFormForWidth(412), DetailsForm::bottomSheet);
}

}  // namespace
}  // namespace vantora::mobile
