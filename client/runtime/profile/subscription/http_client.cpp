#include "client/runtime/profile/subscription/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/certstore/curl_trust.h"
#include "client/runtime/platform/namelookup/namelookup.h"

namespace vantora::profile::subscription {
namespace {

long Millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

long Seconds(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error PlainError(std::string text) { return Error::WithText("", std::move(text)); }

// The "HOST:PORT:ADDRESS,..." entry that hands libcurl the addresses the machine's resolver
// gives for the URL's host, so names are looked up where every other part of the product looks
// them up. Empty for an address literal and for "localhost", which libcurl answers itself.
Result<std::string> ResolveEntry(const Context& ctx, const ParsedURL& url) {
  const std::string host = url.Hostname();
  if (netaddr::Address::Parse(host) || strings::EqualsIgnoreAsciiCase(host, "localhost")) {
    return std::string();
  }
  Result<std::vector<netaddr::Address>> found = platform::namelookup::Resolve(ctx, host);
  if (!found) return found.error();
  const std::string origin = url.Origin();
  std::string entry = host + ":" + origin.substr(origin.rfind(':') + 1) + ":";
  for (size_t i = 0; i < found->size(); ++i) {
    const netaddr::Address& a = (*found)[i];
    if (i > 0) entry += ",";
    entry += a.Is4() ? a.ToString() : "[" + a.ToString() + "]";
  }
  return entry;
}

}  // namespace

// A multi handle with its own connection cache and the easy handle that runs on it. A slot is
// used by one request at a time; idle slots keep their connections for the next request.
struct HttpClient::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// What the callbacks of one exchange collect.
struct HttpClient::Hop {
  const Context* ctx = nullptr;
  int status = 0;
  ResponseHeaders headers;
  bool headers_done = false;
  std::string body;
  size_t max_body = 0;
  bool truncated = false;
  const std::function<bool(int, const ResponseHeaders&, std::string_view)>* sink = nullptr;
  size_t delivered = 0;
  bool sink_refused = false;

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (an interim 1xx one, or the final one): start over.
      hop->headers = ResponseHeaders();
      hop->headers_done = false;
      hop->status = 0;
      size_t blank = line.find(' ');
      if (blank != std::string_view::npos) {
        std::string_view code = line.substr(blank + 1, 3);
        int status = 0;
        for (char c : code) {
          if (c < '0' || c > '9') break;
          status = status * 10 + (c - '0');
        }
        hop->status = status;
      }
    } else if (line.empty()) {
      if (hop->status >= 200) hop->headers_done = true;
    } else if (size_t colon = line.find(':');
               colon != std::string_view::npos && line.front() != ' ' && line.front() != '\t') {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      hop->headers.Add(line.substr(0, colon), std::string(value));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t len = size * n;
    if (hop->sink != nullptr && *hop->sink) {
      const size_t room = hop->max_body - std::min(hop->max_body, hop->delivered);
      const size_t take = std::min(len, room);
      hop->delivered += take;
      if (take > 0 && !(*hop->sink)(hop->status, hop->headers, std::string_view(data, take))) {
        hop->sink_refused = true;
        return 0;
      }
      if (len > room) {
        hop->truncated = true;
        return 0;
      }
      return len;
    }
    const size_t room = hop->max_body - std::min(hop->max_body, hop->body.size());
    if (len > room) {
      // The rest of the body is not wanted: keep the cap and end the transfer here.
      hop->body.append(data, room);
      hop->truncated = true;
      return 0;
    }
    hop->body.append(data, len);
    return len;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Hop*>(user)->ctx->Done() ? 1 : 0;
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { GlobalInit(); }

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Slot> HttpClient::TakeSlot() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Slot> slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  auto slot = std::make_unique<Slot>();
  if (slot->multi == nullptr || slot->easy == nullptr) return nullptr;
  curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);
  return slot;
}

void HttpClient::ReturnSlot(std::unique_ptr<Slot> slot) {
  std::lock_guard lock(mu_);
  if (idle_.size() < options_.max_idle_connections) idle_.push_back(std::move(slot));
}

std::expected<HttpResponse, HttpFailure> HttpClient::RunHop(
    const Context& ctx, Slot& slot, const ParsedURL& target,
    const std::vector<std::string>& header_lines, const HttpRequest& request,
    std::string* redirect) {
  const std::string url = target.RequestURL();
  auto fail = [&](Error cause, bool timeout = false) {
    return std::unexpected(HttpFailure{URLOperationError{"Get", url, std::move(cause)}, timeout});
  };
  if (std::optional<Error> err = ctx.Err()) return fail(*err);
  // Without a test's connect_to, the name is resolved here and libcurl connects to what the
  // machine's resolver said; with one, libcurl connects to the given place and looks up nothing.
  std::string resolve_entry;
  if (options_.connect_to.empty()) {
    Result<std::string> entry = ResolveEntry(ctx, target);
    if (!entry) return fail(entry.error());
    resolve_entry = std::move(*entry);
  }
  // The anchors TLS verifies the server against: the machine's trust store, or a test's CA.
  Result<std::string> trusted = platform::certstore::CurlTrustedPem(ctx, options_.trusted_ca_pem);
  if (!trusted) return fail(trusted.error());

  Hop hop;
  hop.ctx = &ctx;
  hop.max_body = request.max_body_bytes;
  hop.sink = &request.body_sink;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const std::string& line : header_lines) headers = curl_slist_append(headers, line.c_str());
  curl_slist* connect_to = nullptr;
  for (const std::string& entry : options_.connect_to) {
    connect_to = curl_slist_append(connect_to, entry.c_str());
  }
  curl_slist* resolve = nullptr;
  if (!resolve_entry.empty()) resolve = curl_slist_append(resolve, resolve_entry.c_str());

  CURL* e = slot.easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (connect_to != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
  if (resolve != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connect_timeout));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, Seconds(options_.tcp_keepalive));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, Seconds(options_.tcp_keepalive));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(options_.expect_continue_timeout));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, Seconds(options_.idle_connection_timeout));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  platform::certstore::TrustOnly(e, *trusted);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Hop::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);

  CURLcode result = CURLE_OK;
  bool ended_by_context = false;
  curl_multi_add_handle(slot.multi, e);
  const int wake_fd = ctx.Wake().native();
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot.multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      std::snprintf(error_text, sizeof error_text, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      result = CURLE_RECV_ERROR;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      break;
    }
    if (ctx.Done()) {
      ended_by_context = true;
      break;
    }
    curl_waitfd extra{wake_fd, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(slot.multi, wake_fd >= 0 ? &extra : nullptr, wake_fd >= 0 ? 1 : 0,
                    wake_fd >= 0 ? 1000 : 50, nullptr);
    if (ctx.Done()) {
      ended_by_context = true;
      break;
    }
  }
  // Removing an unfinished transfer closes its connection; a finished one stays cached.
  curl_multi_remove_handle(slot.multi, e);
  if (result == CURLE_ABORTED_BY_CALLBACK) ended_by_context = true;

  std::string effective;
  if (char* location = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    effective = location;
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(e, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  curl_slist_free_all(resolve);

  std::optional<Error> failure;
  bool timeout = false;
  if (ended_by_context) {
    std::optional<Error> err = ctx.Err();
    failure = err ? *err : CanceledError();
  } else if (hop.sink_refused) {
    failure = PlainError("the body was refused by its reader");
  } else if (!(result == CURLE_OK || (result == CURLE_WRITE_ERROR && hop.truncated))) {
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    failure = PlainError(std::move(text));
    timeout = result == CURLE_OPERATION_TIMEDOUT;
  }

  if (failure && !hop.headers_done) return fail(*failure, timeout);
  HttpResponse response;
  response.status = hop.status;
  response.url = url;
  response.headers = std::move(hop.headers);
  response.body = std::move(hop.body);
  response.truncated = hop.truncated;
  response.body_error = failure;
  if (redirect != nullptr) *redirect = std::move(effective);
  return response;
}

std::expected<HttpResponse, HttpFailure> HttpClient::Get(const Context& ctx,
                                                         const HttpRequest& request) {
  Result<ParsedURL> first = ParseURL(request.url);
  if (!first)
    return std::unexpected(HttpFailure{URLOperationError{"Get", request.url, first.error()}});
  const std::string origin = first->Origin();
  ParsedURL current = *first;
  int redirects = 0;
  while (true) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : request.headers) {
      const bool origin_bound = std::any_of(
          request.same_origin_headers.begin(), request.same_origin_headers.end(),
          [&](const std::string& h) { return strings::EqualsIgnoreAsciiCase(h, name); });
      if (origin_bound && current.Origin() != origin) continue;
      // "Name;" is curl's way to send a header with an empty value.
      lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }

    std::unique_ptr<Slot> slot = TakeSlot();
    if (!slot) {
      return std::unexpected(HttpFailure{URLOperationError{
          "Get", current.RequestURL(), PlainError("the HTTP client is unavailable")}});
    }
    std::string location;
    auto response = RunHop(ctx, *slot, current, lines, request, &location);
    ReturnSlot(std::move(slot));
    if (!response) return response;
    // The body of a redirect is not read for anything, so a failure while reading it is moot.
    if (!options_.follow_redirects || !IsRedirectStatus(response->status) || location.empty()) {
      return response;
    }

    if (redirects >= options_.max_redirects) {
      return std::unexpected(HttpFailure{
          URLOperationError{"Get", location, PlainError(std::string(kTooManyRedirects))}});
    }
    ++redirects;
    Result<ParsedURL> next = ParseURL(location);
    if (!next) {
      return std::unexpected(HttpFailure{URLOperationError{"Get", location, next.error()}});
    }
    if (next->scheme != "http" && next->scheme != "https") {
      return std::unexpected(HttpFailure{URLOperationError{
          "Get", location, PlainError("unsupported protocol scheme \"" + next->scheme + "\"")}});
    }
    if (next->host.empty()) {
      return std::unexpected(
          HttpFailure{URLOperationError{"Get", location, PlainError("no Host in request URL")}});
    }
    if (request.check_redirect) {
      if (Status s = request.check_redirect(current, *next); !s) {
        return std::unexpected(HttpFailure{URLOperationError{"Get", location, s.error()}});
      }
    }
    if (options_.redirect_policy) {
      if (Status s = options_.redirect_policy(*next, redirects); !s) {
        return std::unexpected(HttpFailure{URLOperationError{"Get", location, s.error()}});
      }
    }
    current = std::move(*next);
  }
}

}  // namespace vantora::profile::subscription
