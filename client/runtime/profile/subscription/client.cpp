/*
 * Downloads a subscription from a link and turns the outcome into either a parsed Subscription or
 * an error with a code, a message and a cause. NewClient sets defaults and applies the options.
 * Fetch then checks the link and the device id before touching the network, sends the request and
 * hands a fully read answer to Decide. Decide looks at the gateway's own status header first and
 * falls back to the HTTP status and words in the body. Links and gateway bodies are masked before
 * they are quoted in a failure text.
 */
#include "client/runtime/profile/subscription/client.h"

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/quote.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/profile/subscription/document.h"
#include "client/runtime/profile/subscription/errors.h"
#include "client/runtime/profile/subscription/hwid.h"
#include "client/runtime/profile/subscription/mask.h"
#include "client/runtime/profile/subscription/url.h"
#include "client/runtime/profile/subscription/version.h"

namespace vantora::profile::subscription {
namespace {

// Marks the refusal of a redirect target by the https-or-loopback rule.
constexpr std::string_view kInsecureRedirect = "subscription_insecure_redirect";

// A status of 0 stands for a failure reported without an HTTP status, such as a bad link or a
// timeout. The code tells failures apart, while the cause groups related ones.
Error Fail(int status, std::string_view code, std::string message,
           std::optional<Error> cause = std::nullopt) {
  return SubscriptionError{status, std::string(code), std::move(message), std::move(cause)}
      .ToError();
}

Error InvalidURL(std::string_view link) {
  return Fail(0, "invalid_url", "invalid subscription url: " + MaskSubscriptionURL(link),
              ErrInvalidURL);
}

// Serves both a plain http link and a refused redirect, so callers see the same code for either.
// The cause is the one InvalidURL uses; the code alone separates the two.
Error InsecureURL() {
  return Fail(0, "insecure_url", std::string(kInsecureURLMessage), ErrInvalidURL);
}

// A gateway body as it may appear in a failure text: the link masked, control characters
// replaced by blanks, every byte that is not part of valid UTF-8 replaced by U+FFFD (failure
// texts end up in JSON documents, which hold text only), trimmed and cut to 1 KiB on a
// character boundary.
std::string QuotedBody(std::string_view body, std::string_view link) {
  // Masking runs on the whole body before any cutting, since a link cut in half might no longer be
  // recognized.
  const std::string sanitized = SanitizeErrorString(body, link);
  std::string cleaned;
  cleaned.reserve(std::min(sanitized.size(), kMaxQuotedBodyBytes * 2));
  for (size_t i = 0; i < sanitized.size();) {
    strings::DecodedRune r = strings::DecodeUtf8Lossy(sanitized, i);
    // Covers the ASCII controls, DEL, the C1 range and the Unicode line and paragraph separators,
    // so a quoted body stays on one line.
    const bool control = r.rune < 0x20 || r.rune == 0x7F || (r.rune >= 0x80 && r.rune <= 0x9F) ||
                         r.rune == 0x2028 || r.rune == 0x2029;
    if (control) {
      cleaned.push_back(' ');
    } else if (strings::IsInvalidByte(r)) {
      // One bad byte grows to three here, which is why the size limits are applied to the cleaned
      // text and not to the input.
      strings::AppendUtf8(cleaned, strings::kReplacementChar);
    } else {
      cleaned.append(sanitized, i, r.width);
    }
    i += r.width;
    // Twice the limit leaves slack for leading blanks that trimming removes: 2049 bytes with 500
    // blanks in front still leave 1549, more than the 1024 kept.
    if (cleaned.size() > kMaxQuotedBodyBytes * 2) break;  // enough to cut from below
  }
  std::string_view trimmed = strings::TrimUnicodeSpace(cleaned);
  if (trimmed.size() <= kMaxQuotedBodyBytes) return std::string(trimmed);
  // The loop steps back over UTF-8 continuation bytes. If a three-byte character starts at 1023,
  // byte 1024 is a continuation byte, so the cut moves to 1023 and the character is dropped whole.
  size_t cut = kMaxQuotedBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
  return std::string(strings::TrimUnicodeSpace(trimmed.substr(0, cut)));
}

// The code stays "http_error" for any status, while the cause carries the number, as in
// "http_error_502".
Error HttpError(int status, std::string_view body, std::string_view link) {
  return Fail(status, "http_error",
              "gateway returned HTTP " + std::to_string(status) + ": " + QuotedBody(body, link),
              Error("http_error_" + std::to_string(status)));
}

// Status header and HTTP status table; 200 goes to the parser.
Result<Subscription> Decide(const HttpResponse& response, std::string_view link, WallTime now) {
  const int status = response.status;
  // Trimmed and lower-cased, so " Limit" matches too. The four failure values below win over the
  // HTTP status: "limit" sent with a 200 is still a failure and the body is not parsed.
  const std::string gateway_status =
      strings::LowerUnicode(strings::TrimUnicodeSpace(response.headers.Get("X-Vantora-Status")));
  if (gateway_status == "limit") {
    return Fail(status, "limit",
                "Лимит устройств занят. Отключите старое устройство в боте или обратитесь в "
                "поддержку",
                ErrDeviceLimitReached);
  }
  if (gateway_status == "expired") {
    return Fail(status, "expired", "Подписка истекла — продлите в боте", ErrSubscriptionExpired);
  }
  if (gateway_status == "revoked") {
    return Fail(status, "revoked",
                "Ссылка подписки сменилась — обновите подписку в приложении (кнопка «Приложение "
                "Vantora» в боте)",
                ErrSubscriptionRevoked);
  }
  if (gateway_status == "unavailable") {
    return Fail(status, "unavailable", "Временная ошибка: сервис недоступен",
                ErrSubscriptionUnavailable);
  }
  // This skips the status table: a 403 marked "active" becomes http_error even if its body says
  // "limit". A missing or unknown header value goes on to the table.
  if (gateway_status == "active" && status != 200) return HttpError(status, response.body, link);

  // The lower-cased copy serves the word searches for 403 and 503; the parser gets the body as
  // received.
  const std::string body = strings::LowerUnicode(response.body);
  auto has = [&](std::string_view word) { return body.find(word) != std::string::npos; };
  switch (status) {
    case 200:
      return parseAndValidateSubscription(link, response.headers, response.body, now);
    case 403:
      // The order decides when several words occur: a body with both "limit" and "no_hwid" is
      // reported as limit.
      if (has("limit")) {
        return Fail(status, "limit", "device connection limit reached", ErrDeviceLimitReached);
      }
      if (has("no_hwid"))
        return Fail(status, "no_hwid", "hardware ID missing or rejected", ErrNoHWID);
      if (has("not_gated")) {
        return Fail(status, "not_gated", "subscription is not gated", ErrAccessDenied);
      }
      return Fail(status, "forbidden", "access to subscription denied", ErrAccessDenied);
    case 404:
      return Fail(status, "not_found", "subscription profile not found", ErrSubscriptionNotFound);
    case 410:
      // A 410 does not tell revoked from expired, so the message names both while the code and
      // cause say revoked.
      return Fail(status, "revoked", "subscription has been revoked or expired",
                  ErrSubscriptionRevoked);
    case 503:
      if (has("maintenance")) {
        return Fail(status, "maintenance", "service is temporarily under maintenance",
                    ErrMaintenance);
      }
      return Fail(status, "service_unavailable", "service temporarily unavailable", ErrMaintenance);
    default:
      return HttpError(status, response.body, link);
  }
}

}  // namespace

// A null client is ignored and leaves the one set before it in place.
ClientOption WithHTTPClient(std::shared_ptr<HttpClient> client) {
  return [client = std::move(client)](Client& c) {
    if (client) c.httpClient = client;
  };
}

// Zero or a negative value turns off the client's own time limit; a deadline in the caller's
// context still applies.
ClientOption WithTimeout(Duration timeout) {
  return [timeout](Client& c) { c.timeout = timeout; };
}

// With an empty provider, Fetch ends in no_hwid before any request is sent.
ClientOption WithHWIDProvider(HWIDProvider provider) {
  return [provider = std::move(provider)](Client& c) { c.hwidProvider = provider; };
}

// An empty value drops the X-Device-Os header, and ClientHeader then reports "windows".
ClientOption WithDeviceOS(std::string device_os) {
  return [device_os = std::move(device_os)](Client& c) { c.deviceOS = device_os; };
}

// Defaults come first and the options run in list order, so a later option overrides an earlier
// one. Empty options are skipped.
Client NewClient(const std::vector<ClientOption>& options) {
  Client c;
  c.httpClient = std::make_shared<HttpClient>();
  c.timeout = defaultTimeout;
  c.userAgent = std::string(kDefaultUserAgent);
  c.hwidProvider = defaultDeviceHWID;
  c.deviceOS = std::string(kDefaultDeviceOS);
  c.clientVersion = ResolveClientVersion();
  for (const ClientOption& option : options) {
    if (option) option(c);
  }
  return c;
}

std::string Client::ClientHeader() const {
  std::string version(strings::TrimUnicodeSpace(clientVersion));
  if (version.empty()) version = ResolveClientVersion();
  // Drops build metadata: "1.4.2+abc" becomes "1.4.2". The new string is complete before version
  // is overwritten, so the views into the old text stay valid long enough.
  version = std::string(
      strings::TrimUnicodeSpace(std::string_view(version).substr(0, version.find('+'))));
  // A version such as "+abc" has nothing left at this point, and Fetch then leaves the header out.
  if (version.empty()) return "";
  const bool android = strings::EqualsIgnoreAsciiCase(deviceOS, "Android");
  return std::string(android ? "android" : "windows") + "/" + version;
}

Result<Subscription> Client::Fetch(const Context& caller, std::string_view raw_link) const {
  const std::string link(strings::TrimUnicodeSpace(raw_link));
  if (link.empty()) return Fail(0, "invalid_url", "empty subscription url", ErrInvalidURL);

  Result<ParsedURL> url = ParseURL(link);
  // The parse result is tested first because the later conditions read from it. Outer blanks are
  // already trimmed, so white space found here lies inside the link.
  if (!url || link.find_first_of(" \t\r\n") != std::string::npos ||
      (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return InvalidURL(link);
  }
  // Plain http is accepted for the local machine alone, as the device id would otherwise cross the
  // network unencrypted.
  if (url->scheme == "http" && !IsLoopbackHost(url->Hostname())) return InsecureURL();

  std::string hwid;
  if (hwidProvider) {
    // A provider's error is not passed on. A failed, blank or missing provider result ends in the
    // same no_hwid below.
    if (Result<std::string> id = hwidProvider()) hwid = std::string(strings::TrimUnicodeSpace(*id));
  }
  if (hwid.empty()) {
    return Fail(0, "no_hwid", "device hardware ID could not be determined", ErrNoHWID);
  }

  // Kept outside the if so that the derived context lives until Fetch returns; ctx refers into it
  // and is still used after the request.
  std::optional<ScopedContext> scoped;
  if (timeout > Duration::zero()) scoped.emplace(WithTimeout(caller, timeout));
  const Context& ctx = scoped ? scoped->ctx : caller;

  HttpRequest request;
  request.url = url->RequestURL();
  request.headers.emplace_back("User-Agent", userAgent);
  request.headers.emplace_back("X-Hwid", hwid);
  if (!deviceOS.empty()) request.headers.emplace_back("X-Device-Os", deviceOS);
  if (std::string header = ClientHeader(); !header.empty()) {
    request.headers.emplace_back("X-Vantora-Client", std::move(header));
  }
  request.headers.emplace_back("Accept", std::string(kAcceptHeader));
  // What identifies the device goes to the link's own service only.
  request.same_origin_headers = {"X-Hwid", "X-Device-Os"};
  // An answer over https never leads to plain http: a gateway could otherwise make this client
  // fetch from a local service and quote that service's answer back in the failure text.
  request.check_redirect = [](const ParsedURL& from, const ParsedURL& target) -> Status {
    // A local http link may redirect to another local http address, but an https link may not,
    // even when the target is local.
    if (target.scheme == "http" && (from.scheme != "http" || !IsLoopbackHost(target.Hostname()))) {
      return Error::WithText(std::string(kInsecureRedirect),
                             "redirect to an insecure address refused");
    }
    return OkStatus();
  };
  request.max_body_bytes = kMaxBodyBytes;

  // Covers a Client whose httpClient was left null, for instance one not built by NewClient.
  std::shared_ptr<HttpClient> http = httpClient ? httpClient : std::make_shared<HttpClient>();
  auto response = http->Get(ctx, request);
  if (!response) {
    const HttpFailure& failure = response.error();
    const std::optional<Error> ctx_err = ctx.Err();
    // An expired deadline may surface as an ordinary network failure, so the context is asked as
    // well. A context ended for another reason does not count as a timeout here.
    if (failure.timeout || (ctx_err && ctx_err->Is(kContextDeadlineExceeded))) {
      return Fail(0, "timeout", "subscription request timed out", ErrTimeout);
    }
    // Must come before the general case, which would report a refused redirect as network_error.
    if (failure.err.Err.Is(kInsecureRedirect)) return InsecureURL();
    const URLOperationError cleaned = sanitizeURLError(failure.err, link);
    Error cause = Error::Wrap(cleaned.Op + " " + strings::Quote(cleaned.URL) + ": ", cleaned.Err);
    // Copied out beforehand because cause is moved in the call below, and the order in which
    // arguments are evaluated is not fixed.
    std::string message = cause.Text();
    return Fail(0, "network_error", std::move(message), std::move(cause));
  }
  // The answer had begun, so its real status is kept, even 200. Checking this before Decide keeps
  // a partly read body from being parsed as a subscription.
  if (response->body_error) {
    return Fail(response->status, "read_error",
                SanitizeErrorString(response->body_error->Text(), link),
                Error::WithText("", SanitizeErrorString(response->body_error->Text(), link)));
  }
  // The time comes from the context's clock, so the caller's context controls what the parser
  // takes as now.
  return Decide(*response, link, ctx.clock().Now());
}

}  // namespace vantora::profile::subscription
