/*
 * Performs one GET by driving a libcurl easy handle through a multi handle, so that the wait can
 * also watch the context's wake descriptor. The URL is split first, because its scheme decides
 * whether trusted roots are loaded and its host and port form the target for the dial function. A
 * Transfer on the stack links the C callbacks to the call: they store the body, the cut-off flag
 * and the dial error there, and HttpGet reads them once the loop ends to choose between a response
 * and an error.
 */
#include "client/runtime/probe/http_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "client/runtime/platform/certstore/curl_trust.h"

namespace vantora::probe {
namespace {

// Handed to the callbacks as a plain pointer, so it has to outlive the transfer. `ctx` and
// `request` are borrowed from the caller of HttpGet.
struct Transfer {
  const Context* ctx = nullptr;
  const HttpGetRequest* request = nullptr;
  std::string target;  // host:port the dial function opens
  std::string body;
  bool body_cut = false;
  std::optional<Error> dial_error;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Cannot wrap below zero, since the body never grows past max_body. With max_body 10 and 8 bytes
  // held, a chunk of 5 has room for 2: those are kept and the transfer is stopped. A chunk that
  // fills the room exactly does not count as cut.
  size_t room = t->request->max_body - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->body_cut = true;
    return 0;  // stop reading: the rest is not wanted
  }
  t->body.append(data, n);
  return n;
}

// Ignores the address libcurl offers and dials `target` instead. The dial runs inside
// curl_multi_perform, so while it blocks only its own use of the context can end it early.
// Release() passes the descriptor on to libcurl, which closes it.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(user);
  Result<Socket> s = t->request->dial(*t->ctx, t->target);
  if (!s) {
    t->dial_error = s.error();
    return CURL_SOCKET_BAD;
  }
  return s->Release();
}

// The dialled socket is already connected; without this answer libcurl would call connect() on it
// again.
int OnSocketOptions(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

Error Transport(std::string_view text) {
  return Error::WithText(std::string(kHttpTransportFailed),
                         std::string(kHttpTransportFailed) + ": " + std::string(text));
}

void GlobalInit() {
  static std::once_flag once;
  // Concurrent first requests must not run the global set-up twice, and it has to be finished
  // before any handle is created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  std::string port;  // the scheme's default when the URL names none
};

// The URL's scheme, host and port, or nothing when the URL does not parse.
std::optional<UrlParts> PartsOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // With no flags set, a URL that lacks a scheme is refused rather than guessed.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out = text;
    // The text was allocated by libcurl and has to be returned through curl_free, hence the copy
    // above.
    curl_free(text);
    return out;
  };
  std::optional<std::string> scheme = part(CURLUPART_SCHEME, 0);
  std::optional<std::string> host = part(CURLUPART_HOST, 0);
  // Fills in the scheme's port when none is written, so https without a port yields "443" and the
  // target is complete.
  std::optional<std::string> port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return UrlParts{std::move(*scheme), std::move(*host), std::move(*port)};
}

}  // namespace

Result<HttpGetResponse> HttpGet(const Context& ctx, const HttpGetRequest& request) {
  GlobalInit();
  if (auto err = ctx.Err()) return *err;
  std::optional<UrlParts> url = PartsOf(request.url);
  if (!url || url->host.empty()) return Error(kUrlInvalid);
  // A server's chain is checked against the machine's trusted roots alone, as every TLS client
  // of the product checks it; the TLS library's own bundle and folder are not consulted.
  std::string roots;
  if (url->scheme == "https") {
    Result<std::string> trusted = platform::certstore::CurlTrustedPem(ctx);
    if (!trusted) return Transport("trusted roots unavailable: " + trusted.error().Text());
    // Stops here with a clear reason instead of letting the handshake fail later for want of any
    // root.
    if (trusted->empty()) return Transport("the machine trusts no root certificate");
    roots = std::move(*trusted);
  }

  Transfer t;
  t.ctx = &ctx;
  t.request = &request;
  // The URL parser keeps the brackets of an IPv6 host.
  t.target = url->host + ":" + url->port;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Transport("no transfer handle");
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Another scheme makes the transfer end with CURLE_UNSUPPORTED_PROTOCOL, which is reported below
  // as kUrlInvalid.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process and
  // its other threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // Covers the whole transfer, 8 s becoming 8000. libcurl takes 0 as no limit, so `timeout` should
  // be at least one millisecond.
  curl_easy_setopt(
      e, CURLOPT_TIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  platform::certstore::TrustOnly(e, roots);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Never a proxy from the environment: only the one given here.
  curl_easy_setopt(
      e, CURLOPT_PROXY,
      request.http_proxy.empty() || request.dial ? "" : ("http://" + request.http_proxy).c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (!request.http_proxy.empty() && !request.dial && request.proxy_credentials) {
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, request.proxy_credentials->user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, request.proxy_credentials->password.c_str());
  }
  curl_slist* resolve = nullptr;
  if (request.dial) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &OnSocketOptions);
    // The dial function reaches the host by name; the system resolver is never asked.
    const std::string& host = url->host;
    if (!host.empty() && host.front() != '[') {
      resolve = curl_slist_append(resolve, (host + ":" + url->port + ":127.0.0.1").c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    }
  }

  curl_multi_add_handle(multi.get(), e);
  int running = 1;
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  while (running > 0) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    // Polled together with libcurl's own sockets, so that the end of the context interrupts the
    // wait at once instead of after up to 1000 ms.
    curl_waitfd wake{ctx.Wake().native(), CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi.get(), &wake, 1, 1000, nullptr);
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
  }
  if (!cancelled) {
    int left = 0;
    // The message has to be read before the handle is removed below, since removal invalidates it.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi.get(), e);
  // The transfer uses this list while it runs, so it is freed only after the handle has left the
  // multi handle. It is null when no entry was made, which the call accepts.
  curl_slist_free_all(resolve);

  // The context's end wins even over an answer that has fully arrived.
  if (cancelled || ctx.Done()) return *ctx.Err();
  // The write error that OnBody provokes at the size limit counts as success, with the truncated
  // body returned. Other write errors remain failures.
  bool cut_short = result == CURLE_WRITE_ERROR && t.body_cut;
  if (result != CURLE_OK && !cut_short) {
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
      return Error(kUrlInvalid);
    }
    // Preferred to libcurl's own text, which would only say that the connection could not be made.
    if (t.dial_error) return Transport(t.dial_error->Text());
    return Transport(curl_easy_strerror(result));
  }
  if (status == 0) return Transport("no answer");
  return HttpGetResponse{static_cast<int>(status), std::move(t.body)};
}

}  // namespace vantora::probe
