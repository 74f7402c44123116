/*
 * Fetches two JSON documents from the backend and turns them into an update description or a list
 * of change lines. Both go through Fetch, which sets the headers, timeouts and size limit.
 * checkUpdate tries the active domain, then the other one, and records whichever answered in
 * DomainFallbackManager, whose state is shared beyond this client. fetchChangelogChanges makes one
 * request and leaves the choice of lines to ChangelogResolver.
 */
#include "ui/update/update_client.h"

#include <QString>
#include <QUrl>

#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/strings/ascii.h"
#include "ui/support/domain_fallback.h"
#include "ui/update/semver.h"

namespace vantora::ui::update {
namespace {

using nlohmann::ordered_json;
using support::DomainFallbackManager;

std::string TrimmedLine(std::string_view text) { return std::string(strings::TrimAsciiWhitespace(text)); }

// A value's text form: a text as itself, anything else as JSON writes it.
std::string JsonTextForm(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// One leading "v" or "V" removed, then trimmed.
std::string ChangelogVersionText(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return TrimmedLine(text);
}

// The host in lower case, so it can be compared exactly; empty for a URL that strict parsing
// refuses.
QString EndpointHostOf(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  return parsed.isValid() ? parsed.host().toLower() : QString();
}

}  // namespace

// endpoint_ is computed from options_ after the move, which works because options_ is declared
// first in the class. Swapping the two members would read options_ before it is built.
UpdateClient::UpdateClient(UpdateClientOptions options)
    : options_(std::move(options)), endpoint_(options_.endpointUrl.value_or(resolveEndpoint())) {}

std::string UpdateClient::resolveEndpoint() {
  return "https://" + DomainFallbackManager::activeDomain().toStdString() + "/client/windows/latest.json";
}

Result<std::string> UpdateClient::Fetch(const Context& ctx, const std::string& url,
                                        const std::string& version) {
  support::BackendHttpOptions http = options_.transport;
  // Connecting, the head and the body each get the full timeout, so it does not limit the request
  // as a whole.
  http.connect_timeout = options_.timeout;
  http.head_timeout = options_.timeout;
  http.body_timeout = options_.timeout;
  http.allow_loopback_http = options_.allowTestOverride;
  support::BackendHeaders headers = {
      {"accept", "application/json"},
      {"user-agent", "Vantora-Client-Vuru"},
      {support::kClientHeaderName,
       support::buildVantoraClientHeader(
           options_.platform ? std::optional<QString>(QString::fromStdString(*options_.platform))
                             : std::nullopt,
           QString::fromStdString(version))
           .toStdString()}};
  if (options_.tokenProvider) {
    Result<std::optional<std::string>> token = options_.tokenProvider(ctx);
    // The first test is for an error, the second for an absent token. In both cases the request
    // still goes out, without authorization.
    if (token && *token) {
      const std::string trimmed = TrimmedLine(**token);
      if (!trimmed.empty()) headers.emplace_back("authorization", "Bearer " + trimmed);
    }
  }
  // Only status 200 counts as an answer; a redirect or another success status such as 204 becomes
  // an error.
  Result<support::BackendReply> got = support::GetCapped(
      ctx, url, headers, http,
      {.limit = kMaxUpdateDocumentBytes,
       .too_large = Error("update_document_too_large"),
       .check_status = [](int status) -> Status {
         if (status == 200) return OkStatus();
         return Error::WithText("update_http_status", "answer " + std::to_string(status));
       }});
  if (!got) return got.error();
  return std::move(got->body);
}

// Each failure, from transport to an unacceptable description, ends as the same empty result,
// which checkUpdate takes as the signal to try the other domain.
std::optional<UpdateInfo> UpdateClient::FetchDescription(const Context& ctx, const std::string& url) {
  Result<std::string> body =
      Fetch(ctx, url, options_.clientVersion.value_or(support::resolveClientVersion().toStdString()));
  if (!body) return std::nullopt;
  // The strict reader also refuses bytes that are not UTF-8.
  Result<ordered_json> value = json::ReadOrdered(*body);
  if (!value || !value->is_object()) return std::nullopt;
  const QString host = EndpointHostOf(endpoint_);
  // Skipping the host check needs both the flag and a loopback endpoint, so the flag alone changes
  // nothing for a backend endpoint.
  const bool skip_host_check =
      options_.allowTestOverride && (host == QStringLiteral("127.0.0.1") || host == QStringLiteral("localhost"));
  Result<UpdateInfo> info = UpdateInfo::fromJson(*value, skip_host_check);
  if (!info) return std::nullopt;
  return *info;
}

std::optional<UpdateInfo> UpdateClient::checkUpdate(const Context& ctx) {
  // endpoint_ is fixed at construction, while the active domain can change with any later check,
  // so it is applied anew each time.
  const QString url = DomainFallbackManager::applyActiveDomain(QString::fromStdString(endpoint_));
  if (std::optional<UpdateInfo> info = FetchDescription(ctx, url.toStdString())) {
    const QString host = EndpointHostOf(url.toStdString());
    DomainFallbackManager::markSuccess(host.isEmpty() ? url : host);
    return info;
  }
  const QUrl parsed(url, QUrl::StrictMode);
  // Only a backend host has an alternative. A test server elsewhere is asked once and its failure
  // is final.
  if (!parsed.isValid() || !DomainFallbackManager::isVantoraDomain(parsed.host())) return std::nullopt;
  const QString other = DomainFallbackManager::alternativeDomainFor(parsed);
  const QString retry = DomainFallbackManager::replaceDomainInUrl(url, other);
  if (std::optional<UpdateInfo> info = FetchDescription(ctx, retry.toStdString())) {
    // Marked only after the description was accepted, so an answer that cannot be used does not
    // move the active domain.
    DomainFallbackManager::markSuccess(other);
    return info;
  }
  return std::nullopt;
}

std::vector<std::string> UpdateClient::fetchChangelogChanges(const Context& ctx,
                                                             std::string_view installedVersion,
                                                             std::string_view targetVersion) {
  const QUrl base(QString::fromStdString(endpoint_), QUrl::StrictMode);
  if (!base.isValid()) return {};
  // Resolving a relative name replaces the last path segment: /client/windows/latest.json gives
  // /client/windows/changelog.json.
  const QUrl changelog = base.resolved(QUrl(QStringLiteral("changelog.json")));
  // The client header falls back to the installed version here, whereas FetchDescription falls
  // back to resolveClientVersion().
  Result<std::string> body = Fetch(ctx, changelog.toString(QUrl::FullyEncoded).toStdString(),
                                   options_.clientVersion.value_or(std::string(installedVersion)));
  if (!body) return {};
  Result<std::vector<std::string>> lines =
      ChangelogResolver::resolveChanges(*body, installedVersion, targetVersion);
  return lines ? *lines : std::vector<std::string>{};
}

Result<std::vector<std::string>> ChangelogResolver::resolveChanges(const Payload& payload,
                                                                   std::string_view installedVersion,
                                                                   std::string_view targetVersion) {
  ordered_json document;
  if (const std::string* text = std::get_if<std::string>(&payload)) {
    Result<ordered_json> read = json::ReadOrdered(*text);
    // Text that is not JSON means no lines rather than an error.
    if (!read) return std::vector<std::string>{};
    document = std::move(*read);
  } else {
    document = std::get<ordered_json>(payload);
  }
  // Points into document, which therefore has to stay alive and unchanged until the loop below is
  // done.
  const ordered_json* entries = nullptr;
  if (document.is_object()) {
    auto versions = document.find("versions");
    if (versions == document.end() || versions->is_null()) return std::vector<std::string>{};
    if (!versions->is_array()) {
      return Error::WithText(std::string(kChangelogVersionsInvalid), "\"versions\" is not an array");
    }
    entries = &*versions;
  } else if (document.is_array()) {
    entries = &document;
  } else {
    return std::vector<std::string>{};
  }

  const std::optional<SemVer> installed = SemVer::tryParse(installedVersion);
  const std::optional<SemVer> target = SemVer::tryParse(targetVersion);
  std::vector<std::string> lines;
  // Trims before comparing, so " four b " and "four b" count as one line, and the first occurrence
  // sets the position.
  const auto add = [&lines](std::string line) {
    line = TrimmedLine(line);
    if (line.empty() || std::find(lines.begin(), lines.end(), line) != lines.end()) return;
    lines.push_back(std::move(line));
  };
  for (const ordered_json& entry : *entries) {
    if (!entry.is_object()) continue;
    auto version_member = entry.find("version");
    if (version_member == entry.end()) continue;
    const std::string version = TrimmedLine(JsonTextForm(*version_member));
    if (version.empty()) continue;
    const std::optional<SemVer> parsed = SemVer::tryParse(version);
    // The choice is made for each entry. From 1.2.0 to 1.4.0 the window takes 1.3.0 and 1.4.0 but
    // not 1.2.0 or 1.5.0. If one of the three versions does not parse, as with an installed "dev",
    // the texts are compared instead: target "v1.4.0" and entry " v1.4.0 " both reduce to "1.4.0"
    // and match.
    const bool taken = installed && target && parsed
                           ? *installed < *parsed && *parsed <= *target
                           : ChangelogVersionText(targetVersion) == ChangelogVersionText(version);
    if (!taken) continue;
    auto changes = entry.find("changes");
    if (changes == entry.end()) continue;
    if (changes->is_array()) {
      for (const ordered_json& item : *changes) {
        // Without this test a null would appear as the line "null", its JSON text form.
        if (!item.is_null()) add(JsonTextForm(item));
      }
    } else if (changes->is_string()) {
      add(changes->get<std::string>());
    }
  }
  return lines;
}

}  // namespace vantora::ui::update
