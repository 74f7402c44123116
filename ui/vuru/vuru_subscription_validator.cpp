/*
 * Cleans a pasted text into a link, then judges that link by the shared link policy. Validation
 * starts from normalising and parses the result again, because a wrapped full link comes back from
 * there unparsed.
 */
#include "ui/vuru/vuru_subscription_validator.h"

#include "client/runtime/profile/subscription/link_policy.h"
#include "client/runtime/profile/subscription/url.h"

namespace vantora::ui::vuru {
namespace {

namespace sub = profile::subscription;

// The length check keeps a lone quote from counting as its own pair. The second trim handles
// blanks inside the quotes.
QString StripQuotes(QString text) {
  if (text.size() >= 2 && text.front() == text.back() &&
      (text.front() == u'"' || text.front() == u'\'')) {
    return text.mid(1, text.size() - 2).trimmed();
  }
  return text;
}

}  // namespace

std::optional<QString> VuruSubscriptionValidator::normalizeSubscriptionUrl(const QString& text) {
  const QString trimmed = StripQuotes(text.trimmed());
  if (trimmed.isEmpty()) return std::nullopt;
  // A deep link that wraps a full link hands it on as written; the scheme check comes with
  // validation, where "http" earns the format message.
  const QString lower = trimmed.toLower();
  if (lower.startsWith(u"vantora://https://") || lower.startsWith(u"vantora://http://")) {
    return trimmed.mid(10);
  }
  const std::string link = sub::normalizeVuruSubscriptionURL(trimmed.toStdString());
  Result<sub::ParsedURL> parsed = sub::ParseURL(link);
  if (!parsed || parsed->scheme != "https") return std::nullopt;
  if (!sub::isVantoraServiceHost(parsed->Hostname())) return std::nullopt;
  return QString::fromStdString(link);
}

bool VuruSubscriptionValidator::isAllowedDomain(const QString& host) {
  // Expects a bare host name, without scheme or port.
  return !host.isEmpty() && sub::isVantoraServiceHost(host.toStdString());
}

bool VuruSubscriptionValidator::isValidVantoraSubscriptionUrl(const QString& text) {
  const std::optional<QString> link = normalizeSubscriptionUrl(text);
  if (!link) return false;
  Result<sub::ParsedURL> parsed = sub::ParseURL(link->toStdString());
  return parsed && sub::vuruSubscriptionURL(*parsed);
}

}  // namespace vantora::ui::vuru
