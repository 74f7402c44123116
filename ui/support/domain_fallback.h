// The backend's two domains and the choice between them: every backend client of the UI builds
// its URL on the domain that last worked, tells backend hosts from others, decides whether a
// failure is worth one more try on the other domain and records which domain answered. Also the
// client header "X-Vantora-Client" every backend request carries.
//
// The domains are build settings (VANTORA_BACKEND_PRIMARY_DOMAIN, VANTORA_BACKEND_SECONDARY_DOMAIN);
// the active one lives in memory only, so every start begins on the primary domain. Everything
// here runs on the UI thread and never fails.
#pragma once

#include <QString>
#include <QUrl>
#include <array>
#include <optional>

#include "client/runtime/internal/errors/error.h"

namespace vantora::ui::support {

// The version reported when the application's own is unknown.
inline constexpr char kDefaultClientVersion[] = "0.1.0-vuru.17";
inline constexpr char kClientHeaderName[] = "X-Vantora-Client";

// Failure codes of the backend transport that are worth a try on the other domain whatever
// their text says: the socket, TLS, a time-out and the HTTP exchange itself.
inline constexpr char kBackendSocketFailed[] = "backend_socket_failed";
inline constexpr char kBackendTlsFailed[] = "backend_tls_failed";
inline constexpr char kBackendTimeout[] = "backend_timeout";
inline constexpr char kBackendProtocolFailed[] = "backend_http_protocol_failed";

class DomainFallbackManager {
 public:
  DomainFallbackManager() = delete;

  // Primary first, lower case.
  static const std::array<QString, 2>& domains();
  static QString primaryDomain() { return domains()[0]; }
  static QString secondaryDomain() { return domains()[1]; }
  static QString activeDomain();

  static bool isVantoraDomain(const QString& host);
  // A host or a whole URL; the domain it lies on becomes active.
  static void markSuccess(const QString& host_or_url);
  // A host (no URL parsing); only a failure on the primary domain moves to the secondary.
  static void markFailed(const QString& host);
  static QUrl replaceDomainInUri(const QUrl& uri, const QString& new_domain);
  static QString replaceDomainInUrl(const QString& url, const QString& new_domain);
  static QUrl applyActiveDomainToUri(const QUrl& uri);
  static QString applyActiveDomain(const QString& url);
  static bool isFallbackEligibleError(const Error& failure);
  // The other domain for a retry of `url`: the secondary when its host contains the primary
  // domain's text, else the primary.
  static QString alternativeDomainFor(const QUrl& url);

  // Tests only: back to the primary domain, as at a start.
  static void resetForTesting();
};

// "<platform>/<version>": the platform "windows" or "android" (absent, unknown or any other
// name counts as "windows"; a "-vuru"/"_vuru" ending is cut first), the version without build
// metadata (absent: the application's version; empty: kDefaultClientVersion).
QString buildVantoraClientHeader(const std::optional<QString>& platform,
                                 const std::optional<QString>& version = std::nullopt);

// The running application's version as every report and the client header carry it: the version
// resolver's answer, with kDefaultClientVersion when nothing gives one.
QString resolveClientVersion();

}  // namespace vantora::ui::support
