// The domain bypass screen's entry check and stored form, over the custom bypass normaliser.
#include "mobile/screens/domain_bypass.h"

#include "client/runtime/internal/strings/unicode.h"
#include "mobile/core/bypass.h"

namespace vantora::mobile {

std::string DomainDialogPrompt() {
  return "Введите домен (например: " + std::string(kExampleDomain) + " или " +
         std::string(kExampleWildcardDomain) + "):";
}

std::optional<std::string> validateDomain(std::string_view text) {
  std::string_view trimmed = strings::TrimUnicodeSpace(text);
  if (trimmed.empty()) return "Введите адрес сайта, домен или IP";
  std::string lower = strings::LowerUnicode(trimmed);
  // Looked for in the lower-cased text, so "GEOSITE:cn" is caught too, and before the general
  // check, so that the user reads which kind of rule is refused and not the format message.
  for (std::string_view prefix : {"geosite:", "geoip:", "regexp:", "ext:"}) {
    if (lower.starts_with(prefix)) return "Специальные правила " + std::string(prefix) + " запрещены";
  }
  if (CustomBypassNormalizer::isValid(trimmed)) return std::nullopt;
  return "Некорректный формат (например: " + std::string(kExampleDomain) + ", " +
         std::string(kExampleWildcardDomain) + ", 198.51.100.5)";
}

std::string sanitizeDomain(std::string_view text) {
  // The normaliser takes a list; with this single entry, the front rule is the one to store.
  NormalizedBypassResult result = CustomBypassNormalizer::normalize({std::string(text)});
  if (!result.domainRules.empty()) {
    std::string_view rule = result.domainRules.front();
    // "domain:" is 7 bytes long, so "domain:example.org" is stored as "example.org". A rule with
    // another prefix is kept whole.
    if (rule.starts_with("domain:")) rule.remove_prefix(7);
    return std::string(rule);
  }
  if (!result.ipRules.empty()) return result.ipRules.front();
  return strings::LowerUnicode(strings::TrimUnicodeSpace(text));
}

}  // namespace vantora::mobile
