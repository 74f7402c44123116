/*
 * Keeps one active backend domain for the whole process and rewrites URLs onto it. Hosts are
 * trimmed and lower-cased, then matched against two fixed domains, either exactly or as a
 * subdomain. A success on either domain makes that one active, while a failure matters only on the
 * primary and selects the secondary. The apply methods read the active domain at the moment of the
 * call, so a URL built earlier keeps its old host. The client header is built separately and does
 * not depend on the domain choice.
 */
#include "ui/support/domain_fallback.h"

#include <initializer_list>

#include "ui/version/version_resolver.h"

namespace vantora::ui::support {
namespace {

QString Normalized(const QString& text) { return text.trimmed().toLower(); }

// The index of the backend domain `host` (already trimmed and lower-cased) lies on, or -1.
int DomainIndexOf(const QString& host) {
  const auto& all = DomainFallbackManager::domains();
  for (int i = 0; i < static_cast<int>(all.size()); ++i) {
    // The added dot makes the match end at a label border: for the domain "a.org", "x.a.org"
    // matches and "xa.org" does not.
    if (host == all[i] || host.endsWith(QLatin1Char('.') + all[i])) return i;
  }
  return -1;
}

QString& ActiveDomain() {
  // Set up on first use, so it can ask for the primary domain without depending on the order of
  // static initialisation across files.
  static QString active = DomainFallbackManager::primaryDomain();
  return active;
}

}  // namespace

const std::array<QString, 2>& DomainFallbackManager::domains() {
  static const std::array<QString, 2> kDomains = {
      Normalized(QString::fromUtf8(VANTORA_BACKEND_PRIMARY_DOMAIN)),
      Normalized(QString::fromUtf8(VANTORA_BACKEND_SECONDARY_DOMAIN))};
  return kDomains;
}

QString DomainFallbackManager::activeDomain() { return ActiveDomain(); }

bool DomainFallbackManager::isVantoraDomain(const QString& host) {
  return DomainIndexOf(Normalized(host)) >= 0;
}

void DomainFallbackManager::markSuccess(const QString& host_or_url) {
  QString value = Normalized(host_or_url);
  // Only text with a scheme is parsed; a bare host goes to the match unchanged. Lower-casing the
  // whole URL costs nothing here, since only its host is used.
  if (value.contains(QLatin1String("://"))) {
    QUrl parsed(value, QUrl::TolerantMode);
    if (parsed.isValid()) value = parsed.host();
  }
  if (int index = DomainIndexOf(value); index >= 0) ActiveDomain() = domains()[index];
}

void DomainFallbackManager::markFailed(const QString& host) {
  if (DomainIndexOf(Normalized(host)) == 0) ActiveDomain() = secondaryDomain();
}

QUrl DomainFallbackManager::replaceDomainInUri(const QUrl& uri, const QString& new_domain) {
  const QString target = Normalized(new_domain);
  const QString host = Normalized(uri.host());
  for (const QString& domain : domains()) {
    if (host == domain) {
      QUrl out = uri;
      out.setHost(target);
      return out;
    }
    if (host.endsWith(QLatin1Char('.') + domain)) {
      QUrl out = uri;
      // Keeps the subdomain with its dot: for host "api.a.org" (9 characters) and domain "a.org"
      // (5), left(4) gives "api." and the target follows.
      out.setHost(host.left(host.size() - domain.size()) + target);
      return out;
    }
  }
  return uri;
}

QString DomainFallbackManager::replaceDomainInUrl(const QString& url, const QString& new_domain) {
  QUrl parsed(url.trimmed(), QUrl::TolerantMode);
  if (!parsed.isValid()) return url;
  return replaceDomainInUri(parsed, new_domain).toString();
}

QUrl DomainFallbackManager::applyActiveDomainToUri(const QUrl& uri) {
  return replaceDomainInUri(uri, activeDomain());
}

QString DomainFallbackManager::applyActiveDomain(const QString& url) {
  return replaceDomainInUrl(url, activeDomain());
}

bool DomainFallbackManager::isFallbackEligibleError(const Error& failure) {
  for (const char* kind :
       {kBackendSocketFailed, kBackendTlsFailed, kBackendTimeout, kBackendProtocolFailed}) {
    if (failure.Is(kind)) return true;
  }
  const QString text = QString::fromStdString(failure.Text()).toLower();
  // The text is lower-cased before the search, so a new entry in this list must be lower case to
  // match.
  for (const char* needle :
       {"timeout", "connection refused", "connection closed", "connection reset",
        "network is unreachable", "handshake", "tls", "certificate", "failed host lookup",
        "clientexception", "httpexception"}) {
    if (text.contains(QLatin1String(needle))) return true;
  }
  return false;
}

QString DomainFallbackManager::alternativeDomainFor(const QUrl& url) {
  return url.host().contains(primaryDomain()) ? secondaryDomain() : primaryDomain();
}

void DomainFallbackManager::resetForTesting() { ActiveDomain() = primaryDomain(); }

QString buildVantoraClientHeader(const std::optional<QString>& platform,
                                 const std::optional<QString>& version) {
  QString name = platform.value_or(QStringLiteral("windows")).toLower().trimmed();
  if (name.endsWith(QLatin1String("-vuru")) || name.endsWith(QLatin1String("_vuru"))) {
    // Both endings are five characters long, so one cut serves either: "android-vuru" becomes
    // "android".
    name.chop(5);
  }
  if (name != QLatin1String("windows") && name != QLatin1String("android")) {
    name = QStringLiteral("windows");
  }
  QString shown = version ? *version : resolveClientVersion();
  shown = shown.trimmed();
  // In "1.2.3+9" the plus is at index 5 and "1.2.3" stays. "+x" leaves an empty text, which the
  // check below replaces with the default.
  if (qsizetype plus = shown.indexOf(QLatin1Char('+')); plus >= 0) {
    shown = shown.left(plus).trimmed();
  }
  if (shown.isEmpty()) shown = QString::fromLatin1(kDefaultClientVersion);
  return name + QLatin1Char('/') + shown;
}

QString resolveClientVersion() {
  return QString::fromStdString(version::VersionResolver::resolve(kDefaultClientVersion));
}

}  // namespace vantora::ui::support
