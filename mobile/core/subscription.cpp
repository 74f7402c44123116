// MobileSubscriptionManager: link rules, the fetch with its headers and status translation,
// the payload parser, the save with its confirmation fetch, and the protected cache.
#include "mobile/core/subscription.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <mutex>
#include <regex>
#include <cstdint>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/ids/keyed_hash.h"
#include "client/runtime/internal/json/strict.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/profile/protectedfile/protected_file.h"
#include "client/runtime/profile/subscription/http_client.h"
#include "client/runtime/profile/subscription/link_policy.h"
#include "client/runtime/profile/subscription/url.h"
#include "client/runtime/profile/subscription/version.h"
#include "mobile/core/documents.h"
#include "mobile/core/generator.h"
#include "mobile/core/sanitize.h"

namespace vantora::mobile {
namespace {

namespace sub = profile::subscription;

constexpr std::string_view kClientHeader = "X-Vantora-Client";
constexpr std::string_view kHostClientPrefix = "android-vuru/";
constexpr size_t kMaxCacheBytes = 8 << 20;
// Each phase of a fetch: the connection (the client's connect limit), the request until the
// answer's headers, and the body from its first bytes.
constexpr Duration kPhaseLimit = std::chrono::seconds(15);

Error Fail(std::string_view code, std::string text) {
  return Error::WithText(std::string(code), std::move(text));
}

// A failure in the phone's general words under `code`, its own words kept as the cause.
Error FailInGeneralWords(std::string_view code, const Error& cause) {
  return Error::WithCause(std::string(code), std::string(kFetchFailedText), cause);
}

std::string Trimmed(std::string_view text) { return std::string(strings::TrimUnicodeSpace(text)); }
std::string LowerTrimmed(std::string_view text) { return strings::AsciiLower(Trimmed(text)); }

// The first header whose lower-cased name equals the lower-cased `name`, as well-formed text:
// header values may carry any bytes, and what is read here ends up in the profile's JSON.
std::optional<std::string> Header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (strings::EqualsIgnoreAsciiCase(key, name)) return strings::WellFormedUtf8(value);
  }
  return std::nullopt;
}

std::optional<int64_t> ParseInt(std::string_view text) {
  text = strings::TrimAsciiWhitespace(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Base64 to valid UTF-8, or nothing.
std::optional<std::string> DecodeBase64Text(std::string_view text) {
  auto bytes = crypto::Base64Decode(text, crypto::kStdBase64);
  if (!bytes) return std::nullopt;
  std::string decoded = crypto::AsString(*bytes);
  if (!strings::IsValidUtf8(decoded)) return std::nullopt;
  return decoded;
}

std::vector<std::string> SplitTrimmed(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    out.push_back(Trimmed(text.substr(start, at == std::string_view::npos ? text.npos : at - start)));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

Error StatusError(std::string_view status) {
  if (status == "expired") return Fail(kSubscriptionExpired, std::string(kExpiredText));
  if (status == "revoked") {
    return Fail(kSubscriptionRevoked,
                "Ссылка подписки сменилась — обновите подписку в приложении (кнопка «Приложение "
                "Vantora» в боте)");
  }
  if (status == "limit") {
    return Fail(kSubscriptionLimit,
                "Лимит устройств занят. Отключите старое устройство в боте или обратитесь в "
                "поддержку");
  }
  return Fail(kSubscriptionUnavailable, "Временная ошибка: сервис временно недоступен");
}

std::string HttpCodeText(int status) {
  return "Шлюз подписок вернул код " + std::to_string(status);
}

Error TimeoutError() {
  return Fail(kSubscriptionState,
              "Превышено время ожидания ответа от сервера подписок. Проверьте подключение к "
              "интернету.");
}

// A transport failure in the words the phone shows: a time-out, a failed TLS handshake and a
// failure to reach the server each have theirs; any other failure (a library's own words, such
// as "Out of memory") is shown in the general words, its own words (the link masked in them)
// kept as the cause.
Error TranslateFailure(const Error& failure, bool timeout, std::string_view link) {
  if (failure.Is(kSubscriptionRedirect)) return failure;
  const std::string text = strings::AsciiLower(failure.Text());
  auto says = [&text](std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&text](std::string_view w) { return text.contains(w); });
  };
  if (timeout || says({"timed out", "timeout"})) return TimeoutError();
  if (says({"resolve", "failed to connect", "couldn't connect", "connection refused",
            "network is unreachable", "no route to host", "connection reset", "recv failure",
            "send failure", "broken pipe"})) {
    return Fail(kSubscriptionState,
                "Нет подключения к интернету. Проверьте сеть (Wi-Fi или мобильные данные) и "
                "повторите попытку.");
  }
  // The handshake itself, not a connection that TLS carried and that ended early.
  if (says({"ssl_connect", "ssl connect", "handshake", "certificate", "alert"})) {
    return Fail(kSubscriptionState,
                "Ошибка защищённого соединения с сервером подписок. Проверьте системную дату и "
                "время телефона.");
  }
  return FailInGeneralWords(kSubscriptionTransport,
                            Error::WithText("", sub::SanitizeErrorString(failure.Text(), link)));
}

// The limit of an exchange's current phase: when it passes before the next phase begins, the
// exchange's context ends.
class PhaseLimit {
 public:
  PhaseLimit(const Context& parent, Duration first)
      : state_(std::make_shared<State>(WithCancel(parent))), clock_(parent.clock()) {
    Next(first);
  }
  ~PhaseLimit() {
    std::lock_guard lock(mu_);
    if (timer_ != 0) clock_.CancelTimer(timer_);
  }
  PhaseLimit(const PhaseLimit&) = delete;
  PhaseLimit& operator=(const PhaseLimit&) = delete;

  const Context& ctx() const { return state_->scope.ctx; }
  bool expired() const { return state_->expired; }
  // The next phase begins: it has `limit` from now.
  void Next(Duration limit) {
    std::lock_guard lock(mu_);
    if (timer_ != 0) clock_.CancelTimer(timer_);
    // The timer holds the state: it may still run while this object goes.
    timer_ = clock_.StartTimer(clock_.Steady() + limit, [state = state_] {
      state->expired = true;
      state->scope.cancel.Cancel();
    });
  }

 private:
  struct State {
    explicit State(ScopedContext s) : scope(std::move(s)) {}
    ScopedContext scope;
    std::atomic<bool> expired = false;
  };
  std::shared_ptr<State> state_;
  Clock& clock_;
  std::mutex mu_;
  uint64_t timer_ = 0;
};

// The nodes of a list of share links. A link's name is its node's outbound tag, so a link named
// as one of the outbounds every configuration carries for itself ("direct", "block", "dns-...")
// is left out, as such outbounds of a document are.
std::vector<MobileNode> NodesFromLines(std::string_view body) {
  std::vector<MobileNode> nodes;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find_first_of("\r\n", start);
    std::string line = Trimmed(body.substr(start, end == std::string_view::npos ? body.npos : end - start));
    if (!line.empty() && line.contains("://")) {
      auto node = MobileNode::fromUri(line);
      if (node && node->protocol != MobileProtocol::other && isServerOutboundTag(node->id)) {
        nodes.push_back(std::move(*node));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return nodes;
}

// One node per id: the first one's place, the last one's content. The places are found through
// an index of the ids kept so far, so an answer of many nodes costs one look-up a node. The
// index is one open-addressed table of places (its slots at most half full), read through the
// ids of the nodes kept; the nodes kept are gathered at the front of `nodes` itself, so nothing
// is allocated a node and no second list of nodes is made. The ids are the server's: they are
// hashed under the process's keyed hash, so ids made to share one value of the standard hash
// do not make every look-up search them all.
std::vector<MobileNode> OnePerId(std::vector<MobileNode> nodes) {
  constexpr size_t kFree = SIZE_MAX;
  std::vector<size_t> places(std::bit_ceil(2 * nodes.size() + 1), kFree);
  const size_t mask = places.size() - 1;
  size_t kept = 0;  // nodes[0, kept) are the nodes kept so far, one per id
  for (size_t i = 0; i < nodes.size(); ++i) {
    size_t slot = ids::KeyedHash{}(nodes[i].id) & mask;
    while (places[slot] != kFree && nodes[places[slot]].id != nodes[i].id) slot = (slot + 1) & mask;
    if (places[slot] == kFree) {
      places[slot] = kept;
      if (kept != i) nodes[kept] = std::move(nodes[i]);
      ++kept;
    } else {
      nodes[places[slot]] = std::move(nodes[i]);
    }
  }
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(kept), nodes.end());
  return nodes;
}

}  // namespace

MobileSubscriptionManager::MobileSubscriptionManager(MobileSubscriptionOptions options)
    : options_(std::move(options)) {}

WallTime MobileSubscriptionManager::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

namespace {

// How deep a deep link may wrap further deep links in its "url" parameter; the desktop's cap.
constexpr int kMaxDeepLinkNesting = 8;

std::string Normalize(std::string_view raw, int depth) {
  std::string link = Trimmed(raw);
  if (link.empty()) return link;
  if (strings::StartsWithIgnoreAsciiCase(link, "vantora://https://") ||
      strings::StartsWithIgnoreAsciiCase(link, "vantora://http://")) {
    return link.substr(10);
  }
  if (strings::StartsWithIgnoreAsciiCase(link, "vantora://")) {
    // Past the cap the wrapped link is not looked into: the link is read as a plain deep link.
    if (depth < kMaxDeepLinkNesting) {
      if (auto parsed = sub::ParseURL(link)) {
        if (auto inner = sub::QueryParam(*parsed, "url"); inner && !Trimmed(*inner).empty()) {
          return Trimmed(Normalize(*inner, depth + 1));
        }
      }
    }
    return "https://" + link.substr(10);
  }
  return link;
}

}  // namespace

std::string MobileSubscriptionManager::normalizeSubscriptionUrl(std::string_view raw) {
  return Normalize(raw, 0);
}

bool MobileSubscriptionManager::isValidVantoraSubscriptionUrl(std::string_view link) {
  std::string trimmed = Trimmed(link);
  if (trimmed.empty()) return false;
  auto parsed = sub::ParseURL(normalizeSubscriptionUrl(trimmed));
  return parsed && sub::vuruSubscriptionURL(*parsed);
}

bool MobileSubscriptionManager::isLoopbackHost(std::string_view raw) {
  std::string host = LowerTrimmed(raw);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return !host.empty() && sub::IsLoopbackHost(host);
}

Status MobileSubscriptionManager::checkXVantoraStatus(const HeaderList& headers,
                                                      std::optional<int> status,
                                                      std::string_view /*url*/) {
  auto header = Header(headers, "x-vantora-status");
  if (!header) return OkStatus();
  std::string value = LowerTrimmed(*header);
  if (value.empty()) return OkStatus();
  if (value == "expired" || value == "revoked" || value == "limit" || value == "unavailable") {
    return StatusError(value);
  }
  if (value == "active" && status && *status != 200) {
    return Fail(kSubscriptionHttp, HttpCodeText(*status) + " для статуса active");
  }
  return OkStatus();
}

SubscriptionUserInfo MobileSubscriptionManager::parseUserInfo(std::string_view header) {
  SubscriptionUserInfo info;
  for (const std::string& part : SplitTrimmed(header, ';')) {
    std::vector<std::string> pieces = SplitTrimmed(part, '=');
    if (pieces.size() != 2) continue;
    std::string name = strings::AsciiLower(pieces[0]);
    int64_t value = ParseInt(pieces[1]).value_or(0);
    if (name == "upload") info.upload = value;
    if (name == "download") info.download = value;
    if (name == "total") info.total = value;
    if (name == "expire" && value > 0) info.expire = WallTime(std::chrono::seconds(value));
  }
  return info;
}

std::string MobileSubscriptionManager::parseProfileTitle(std::string_view header) {
  std::string title = Trimmed(header);
  if (title.starts_with("base64:")) {
    if (auto decoded = DecodeBase64Text(std::string_view(title).substr(7))) return Trimmed(*decoded);
  }
  return title;
}

Result<MobileSubscriptionProfile> MobileSubscriptionManager::parseSubscriptionPayload(
    std::string_view raw_body, const HeaderList& headers, std::string_view url) const {
  // The body is read where it lies: an answer of megabytes is not copied to be trimmed.
  std::string_view body = strings::TrimUnicodeSpace(raw_body);
  if (body.empty()) return Fail(kSubscriptionFormat, "Пустой ответ от шлюза подписок Vantora");
  std::string decoded;  // the text of a base64 body
  if (!body.starts_with('{') && !body.starts_with('[') && !body.contains("://")) {
    if (auto text = DecodeBase64Text(body)) {
      decoded = std::move(*text);
      body = strings::TrimUnicodeSpace(decoded);
    }
  }
  if (Status status = checkXVantoraStatus(headers, std::nullopt, url); !status) return status.error();

  MobileSubscriptionProfile profile;
  profile.url = std::string(url);
  profile.title = "Vantora";
  if (auto title = Header(headers, "Profile-Title")) profile.title = parseProfileTitle(*title);
  if (auto interval = Header(headers, "Profile-Update-Interval")) {
    auto hours = ParseInt(*interval);
    profile.updateIntervalHours = hours && *hours >= 1 && *hours <= 1'000'000 ? static_cast<int>(*hours) : 24;
  }
  if (auto info = Header(headers, "Subscription-Userinfo")) {
    SubscriptionUserInfo parsed = parseUserInfo(*info);
    profile.uploadBytes = parsed.upload;
    profile.downloadBytes = parsed.download;
    profile.totalBytes = parsed.total;
    profile.expiresAt = parsed.expire;
  }
  auto routes = Header(headers, "exclude-routes-set");
  if (!routes) routes = Header(headers, "exclude-routes");
  if (routes && !routes->empty()) {
    for (const std::string& part : SplitTrimmed(*routes, ',')) {
      if (!part.empty() && !isGeodataPattern(part)) profile.excludeRoutes.push_back(part);
    }
  }
  auto mode = Header(headers, "per-app-proxy-mode");
  auto apps = Header(headers, "per-app-proxy-list-set");
  if (!apps) apps = Header(headers, "per-app-proxy-list");
  if (mode && LowerTrimmed(*mode) == "bypass" && apps && !apps->empty()) {
    for (const std::string& part : SplitTrimmed(*apps, ',')) {
      if (isValidPackageName(part) &&
          std::ranges::find(profile.disallowedApplications, part) == profile.disallowedApplications.end()) {
        profile.disallowedApplications.push_back(part);
      }
    }
  }

  std::vector<MobileNode> nodes;
  Result<Json> read = ReadDocument(body, json::kLenientMaxDepth);
  if (!read && read.error().Is(kDocumentTooDeep)) {
    return Fail(kSubscriptionFormat, std::string(kDocumentTooDeepText));
  }
  if (read) {
    // The document is kept as read, and each node's outbound is its part of it, not a copy.
    profile.rawProfileJson = ShareJson(std::move(*read));
    const Json& decoded = *profile.rawProfileJson;
    if (decoded.is_object()) {
      if (auto remarks = decoded.find("remarks");
          remarks != decoded.end() && remarks->is_string() && profile.title == "Vantora") {
        profile.title = remarks->get<std::string>();
      }
      nodes = extractNodesFromProfileMap(decoded, profile.rawProfileJson);
    } else if (decoded.is_array()) {
      for (const Json& item : decoded) {
        if (!item.is_object()) continue;
        for (MobileNode& node : extractNodesFromProfileMap(item, profile.rawProfileJson)) {
          nodes.push_back(std::move(node));
        }
      }
    }
  } else {
    nodes = NodesFromLines(body);
  }
  profile.nodes = OnePerId(std::move(nodes));
  if (profile.nodes.empty()) {
    auto status = Header(headers, "x-vantora-status");
    bool active = status && LowerTrimmed(*status) == "active";
    return Fail(kSubscriptionState, std::string(active ? kNoActiveNodesText : kNoNodesOrExpiredText));
  }
  profile.lastUpdated = Now();
  return profile;
}

Result<SubscriptionFetchResult> MobileSubscriptionManager::fetchSubscriptionPayload(
    const Context& ctx, const std::string& url) {
  auto parsed = sub::ParseURL(url);
  if (!parsed) return Fail(kSubscriptionArgument, std::string(kBadFormatText));
  // The device's identity goes only to the service's own links.
  const bool service_link = sub::vuruSubscriptionURL(*parsed);
  HeaderList host_headers;
  if (service_link && options_.headersProvider) {
    auto provided = options_.headersProvider(ctx);
    if (!provided) return provided.error();
    host_headers = std::move(*provided);
  }
  HeaderList request_headers = {{"User-Agent", "Vantora/Android (Linux; Android 14)"},
                                {"x-device-os", "Android"},
                                {"Accept", "application/json, text/plain, */*"}};
  std::optional<std::string> host_client;
  for (auto& [name, value] : host_headers) {
    if (name == kClientHeader) {
      if (!host_client) host_client = value;
      continue;
    }
    auto same = std::ranges::find_if(request_headers, [&](const auto& h) { return h.first == name; });
    if (same != request_headers.end()) {
      same->second = value;
    } else {
      request_headers.emplace_back(name, value);
    }
  }
  std::string version = Trimmed(options_.appVersion);
  if (version.empty()) version = std::string(sub::ClientVersion);
  std::string client = "android/" + version;
  if (host_client && !Trimmed(*host_client).empty()) {
    client = host_client->starts_with(kHostClientPrefix)
                 ? "android/" + Trimmed(host_client->substr(kHostClientPrefix.size()))
                 : *host_client;
  }
  request_headers.emplace_back(std::string(kClientHeader), client);

  // Names differing only in letter case: the later one wins, as on the wire.
  HeaderList unique;
  for (auto& [name, value] : request_headers) {
    std::erase_if(unique, [&](const auto& h) { return strings::EqualsIgnoreAsciiCase(h.first, name); });
    unique.emplace_back(name, value);
  }

  sub::HttpClientOptions http;
  http.connect_timeout = kPhaseLimit;
  http.trusted_ca_pem = options_.trustedCaPem;
  http.connect_to = options_.connectTo;
  sub::HttpClient client_http(http);
  sub::HttpRequest request;
  request.url = parsed->RequestURL();
  for (auto& [name, value] : unique) {
    request.headers.emplace_back(name, value);
    if (!(name == "User-Agent" || name == "Accept" || name == kClientHeader)) {
      request.same_origin_headers.push_back(name);
    }
  }
  // A redirect leaves the service's links only for another link of the service, and never
  // leads from https to plain http.
  request.check_redirect = [service_link](const sub::ParsedURL& from, const sub::ParsedURL& to) -> vantora::Status {
    if (service_link && !sub::vuruSubscriptionURL(to)) {
      return Fail(kSubscriptionRedirect, std::string(kOffServiceRedirectText));
    }
    if (to.scheme == "http" && (from.scheme != "http" || !isLoopbackHost(to.Hostname()))) {
      return Fail(kSubscriptionRedirect, std::string(kInsecureRedirectText));
    }
    return OkStatus();
  };
  // The connection and the request until the answer's headers first; the body's own phase
  // begins with its first bytes (a redirect's body is not the answer's).
  PhaseLimit phase(ctx, 2 * kPhaseLimit);
  std::string body;
  bool body_started = false;
  request.body_sink = [&](int status, const sub::ResponseHeaders& answer, std::string_view piece) {
    if (status >= 300 && status < 400) return true;
    if (!body_started) {
      body_started = true;
      phase.Next(kPhaseLimit);
      // Room for the length the answer announces, up to what a fetch reads: a body of megabytes
      // is not grown by doubling.
      if (auto length = ParseInt(answer.Get("Content-Length")); length && *length > 0) {
        body.reserve(std::min(static_cast<uint64_t>(*length), uint64_t{request.max_body_bytes}));
      }
    }
    body.append(piece);
    return true;
  };
  auto response = client_http.Get(phase.ctx(), request);
  if (auto err = ctx.Err()) return *err;
  if (!response) {
    const Error& cause = response.error().err.Err;
    if (phase.expired()) return TimeoutError();
    return TranslateFailure(cause, response.error().timeout, url);
  }
  HeaderList headers;
  for (const auto& [name, values] : response->headers.all()) {
    if (!values.empty()) headers.emplace_back(name, values.front());
  }
  if (Status status = checkXVantoraStatus(headers, response->status, url); !status) {
    return status.error();
  }
  if (response->status == 200) {
    if (response->body_error) {
      if (phase.expired()) return TimeoutError();
      return TranslateFailure(*response->body_error, false, url);
    }
    if (response->truncated) return Fail(kSubscriptionFormat, std::string(kBodyTooLargeText));
    if (!strings::IsValidUtf8(body)) {
      return FailInGeneralWords(kSubscriptionFormat,
                                Error::WithText("", "the subscription answer is not UTF-8 text"));
    }
    return SubscriptionFetchResult{std::move(body), std::move(headers)};
  }
  if (response->status == 403 || response->status == 429) {
    return Fail(kSubscriptionState,
                "Превышен лимит устройств для этой подписки. Отвяжите неиспользуемое устройство в "
                "боте " + options_.botHandle + " или оформите дополнительный доступ.");
  }
  if (response->status == 404 || response->status == 410) {
    return Fail(kSubscriptionState,
                "Срок действия вашей подписки истёк или ссылка не найдена. Продлите подписку в "
                "Telegram-боте " + options_.botHandle + ".");
  }
  return Fail(kSubscriptionHttp, HttpCodeText(response->status));
}

Result<MobileSubscriptionProfile> MobileSubscriptionManager::saveSubscription(
    const Context& ctx, std::string_view raw_link) {
  std::string link = Trimmed(raw_link);
  if (link.empty()) return Fail(kSubscriptionArgument, std::string(kEmptyLinkText));
  link = normalizeSubscriptionUrl(link);
  auto parsed = sub::ParseURL(link);
  if (!parsed || !(link.starts_with("https://") || link.starts_with("http://"))) {
    return Fail(kSubscriptionArgument, std::string(kBadFormatText));
  }
  if (parsed->scheme == "http" && !isLoopbackHost(parsed->Hostname())) {
    return Fail(kSubscriptionArgument, std::string(kInsecureAddressText));
  }
  auto fetched = fetchSubscriptionPayload(ctx, link);
  if (!fetched) {
    const Error first = fetched.error();  // a copy: `fetched` is reused below
    const bool confirmable = first.Is(kSubscriptionExpired) || first.Is(kSubscriptionRevoked);
    // Only the current profile's own link is confirmed and may empty it: another link that is
    // expired or revoked says nothing about the profile the user holds.
    if (!confirmable || !current_ || current_->url != link || current_->nodes.empty()) {
      return first;
    }
    const Duration delay = options_.confirmDelay;
    Status slept = options_.wait ? options_.wait(ctx, delay) : SleepFor(ctx, delay);
    if (!slept) return slept.error();
    fetched = fetchSubscriptionPayload(ctx, link);
    if (!fetched) {
      const Error second = fetched.error();
      if (second.Is(first.Code())) {
        MobileSubscriptionProfile emptied = current_->copyWith(
            ShareJson(Json::object()), std::vector<MobileNode>{}, Now() - std::chrono::seconds(1));
        std::optional<std::string> sealed = SealedCache(emptied);
        Publish(std::move(emptied));
        WriteCache(sealed);
        return second;
      }
      // The confirmation could not be made: the link was not saved, and the caller is told so
      // (the profile it holds stays as it was).
      return second;
    }
  }
  auto profile = parseSubscriptionPayload(fetched->body, fetched->headers, link);
  if (!profile) return profile.error();
  std::string().swap(fetched->body);  // read: its room serves what follows
  const MobileNode* best = selectOptimalNodeFromList(profile->nodes);
  std::optional<std::string> selected;
  if (best != nullptr) selected = best->id;
  // The stored copy of the configuration carries a placeholder account of its own: the real
  // one is made for each session by whoever starts the tunnel.
  auto socks = NewSocksCredentials();
  if (!socks) return FailInGeneralWords(kSubscriptionState, socks.error());
  auto clean = generateCleanXrayConfig(*profile, best, *socks);
  if (!clean) return clean.error();  // the generator's refusals are in the phone's words
  // The parsed profile becomes the saved one in place: an answer of many nodes is not copied,
  // and the copy published shares its documents with the one returned.
  MobileSubscriptionProfile saved = std::move(*profile);
  saved.cleanXrayConfig = ShareJson(std::move(*clean));
  saved.selectedNodeId = std::move(selected);
  // Everything that could fail is done before the profile is published.
  std::optional<std::string> sealed = SealedCache(saved);
  Publish(saved);
  WriteCache(sealed);
  return saved;
}

void MobileSubscriptionManager::Publish(MobileSubscriptionProfile profile) {
  current_ = std::move(profile);
  for (const Listener& listener : listeners_) listener(current_);
}

std::optional<std::string> MobileSubscriptionManager::SealedCache(
    const MobileSubscriptionProfile& profile) const {
  if (!options_.cacheFile) return std::nullopt;
  auto sealed = profile::protectData(crypto::AsBytes(DumpText(profile.toJson(), 2)));
  if (!sealed) return std::nullopt;
  return std::string(crypto::AsString(*sealed));
}

void MobileSubscriptionManager::WriteCache(const std::optional<std::string>& sealed) const {
  if (!sealed || !options_.cacheFile) return;
  const std::filesystem::path& file = *options_.cacheFile;
  if (!fs::MkdirAll(file.parent_path())) return;
  IgnoreError(fs::WriteFileAtomic(file, *sealed));  // a cache may be lost
}

void MobileSubscriptionManager::saveToCache() const {
  if (current_) WriteCache(SealedCache(*current_));
}

std::optional<MobileSubscriptionProfile> MobileSubscriptionManager::loadFromCache() {
  if (!options_.cacheFile) return std::nullopt;
  auto read = fs::ReadCapped(*options_.cacheFile, kMaxCacheBytes);
  if (!read || read->too_large || Trimmed(read->data).empty()) return std::nullopt;
  // Only a sealed cache is believed: a plain file in its place was not written here.
  if (!profile::HasProtectedHeader(crypto::AsBytes(read->data))) return std::nullopt;
  auto plain = profile::unprotectData(crypto::AsBytes(read->data));
  if (!plain) return std::nullopt;
  // The profile holds the subscription's document one level down.
  Result<Json> doc = ReadDocument(crypto::AsString(plain->view()), json::kLenientMaxDepth + 1);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto profile = MobileSubscriptionProfile::fromJson(*doc, Now());
  if (!profile) return std::nullopt;
  Publish(std::move(*profile));
  return current_;
}

}  // namespace vantora::mobile
