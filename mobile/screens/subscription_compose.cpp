// Subscription card and details sheet decisions.
#include "mobile/screens/subscription_compose.h"

#include <regex>

#include "client/runtime/internal/strings/unicode.h"
#include "mobile/core/subscription.h"

namespace vantora::mobile {
namespace {

// The search compares bytes and respects case, so a word that may come in either case has to be
// looked up in a lowercased copy of the text.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

CardSaveDecision DecideCardSave(std::string_view field, bool hasSubscription,
                                std::string_view maskedLink) {
  const std::string link(strings::TrimUnicodeSpace(field));
  if (link.empty()) return {CardSaveDecision::kRefuseEmpty, {}};
  // Without a subscription there is no stored link to match, so text equal to `maskedLink` is
  // saved like other input.
  if (hasSubscription && link == maskedLink) return {CardSaveDecision::kAlreadySaved, {}};
  return {CardSaveDecision::kSave, link};
}

std::string CardSaveLabel(bool clipboardOffer, bool hasSubscription) {
  if (clipboardOffer) return "Вставить и сохранить";
  return hasSubscription ? "Сохранить" : "Сохранить подписку";
}

std::string formatMobileSubscriptionError(std::string_view raw, std::string_view botHandle) {
  std::string text(raw);
  // Only one leading label is cut, together with the blanks after its colon: "Exception: Failed
  // host lookup" becomes "Failed host lookup". A label further inside the text stays and still
  // counts in the checks below.
  for (std::string_view label : {"Exception", "StateError", "ArgumentError", "FormatException"}) {
    if (text.starts_with(std::string(label) + ":")) {
      size_t at = label.size() + 1;
      while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
      text.erase(0, at);
      break;
    }
  }
  const std::string lower = strings::LowerUnicode(text);
  const std::string bot(botHandle);
  // The checks run from here down and the first match wins, so a text with both "timed out" and
  // "429" is reported as a connection problem.
  if (ContainsAny(text, {"SocketException", "Failed host lookup", "Network is unreachable",
                         "Connection refused", "timed out"})) {
    return "Нет подключения к интернету. Проверьте Wi-Fi или мобильную сеть и повторите попытку.";
  }
  if (ContainsAny(text, {"429"}) || ContainsAny(lower, {"too many"})) {
    return "Слишком много попыток. Подождите пару минут и попробуйте снова.";
  }
  // This has to come before the pass-through of Russian text, since gateway messages with 403 are
  // themselves in Russian.
  if (ContainsAny(text, {"403", "лимит устройств"}) || ContainsAny(lower, {"hwid"})) {
    return "Превышен лимит устройств. Отвяжите лишнее устройство в боте " + bot + ".";
  }
  if (ContainsAny(text, {"истёк", "0 активных узлов", "не найдено активных серверов"})) {
    return "Срок действия подписки истёк. Продлите доступ в Telegram-боте " + bot + ".";
  }
  if (ContainsAny(text, {"Неверный формат", "FormatException"})) {
    return "Неверный формат ссылки. Скопируйте ссылку целиком из Telegram-бота " + bot + ".";
  }
  // The letters are alternatives, not a bracket class, because std::regex over char works on bytes
  // and a Cyrillic letter takes two in UTF-8.
  static const std::regex kCyrillic("(А|Б|В|Г|Д|Е|Ж|З|И|Й|К|Л|М|Н|О|П|Р|С|Т|У|Ф|Х|Ц|Ч|Ш|Щ|Ъ|Ы|Ь|Э|Ю|Я|"
                                    "а|б|в|г|д|е|ж|з|и|й|к|л|м|н|о|п|р|с|т|у|ф|х|ц|ч|ш|щ|ъ|ы|ь|э|ю|я|Ё|ё)");
  // Matches a 4xx or 5xx number standing alone: "502" in "Шлюз ответил 502" matches, "1502" does
  // not.
  static const std::regex kStatusCode(R"((^|[^0-9A-Za-z_])[45][0-9]{2}($|[^0-9A-Za-z_]))");
  if (std::regex_search(text, kCyrillic) && !ContainsAny(text, {"Exception", "Error", "HTTP"}) &&
      !std::regex_search(text, kStatusCode)) {
    return text;
  }
  return std::string(kFetchFailedText);
}

DetailsForm DetailsFormForWidth(double screenWidth) {
  return screenWidth >= kDetailsDialogMinWidth ? DetailsForm::dialog : DetailsForm::bottomSheet;
}

}  // namespace vantora::mobile
