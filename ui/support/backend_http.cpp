/*
 * Makes single HTTP exchanges through libcurl, blocking the calling thread until each ends.
 * Prepare checks the URL, resolves the host and sets up the handle; Post and GetFromBackend add
 * their method and write callback, run the transfer and sort out how it ended. A callback that
 * refuses data makes curl report a mere write error, so it leaves the real reason in its state
 * object, which has to be checked before Finished looks at curl's code.
 */
#include "ui/support/backend_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "client/runtime/platform/certstore/curl_trust.h"
#include "client/runtime/platform/namelookup/namelookup.h"
#include "ui/support/domain_fallback.h"

namespace vantora::ui::support {
namespace {

struct CurlDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A result other than 0 makes curl abort with CURLE_ABORTED_BY_CALLBACK, which Finished turns into
// the context's own error.
int StopWhenDone(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(context)->Done() ? 1 : 0;
}

// The kind of a transfer failure, as the domain fallback tells them apart.
const char* FailureKind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return kBackendSocketFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return kBackendTlsFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return kBackendTimeout;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP_RETURNED_ERROR:
      return kBackendProtocolFailed;
    default:
      return "backend_request_failed";
  }
}

// curl allocates the text, so it is copied and then given back with curl_free. A URL without a
// port yields its scheme's default, "443" for https; a part that is absent yields the empty text.
std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

bool IsLoopbackTestHost(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost";
}

namespace {

// One prepared transfer: the URL checked, its host resolved through the platform, and a curl
// handle set up with everything both methods share (no proxy, no redirects, TLS against the
// trusted roots, the connection pinned to the resolved address, the context watched).
struct Transfer {
  std::unique_ptr<CURL, CurlDeleter> easy;
  // curl keeps pointers to both lists and copies neither, so they have to live until the transfer
  // ends. Moving the Transfer leaves the list nodes where they are.
  std::unique_ptr<curl_slist, CurlDeleter> connect_list;
  std::unique_ptr<curl_slist, CurlDeleter> header_list;
  std::string host;
  std::string trusted;
};

Result<Transfer> Prepare(const Context& ctx, const std::string& url, const BackendHeaders& headers,
                         const BackendHttpOptions& options, bool allow_plain) {
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Error::WithText("backend_url_invalid", "backend URL does not parse");
  }
  const std::string scheme = UrlPart(parsed.get(), CURLUPART_SCHEME);
  Transfer t;
  t.host = UrlPart(parsed.get(), CURLUPART_HOST);
  // Plain http needs all three: the scheme, the caller's leave and a loopback host. Post passes
  // false for the second, so it accepts https alone.
  const bool plain = scheme == "http" && allow_plain && IsLoopbackTestHost(t.host);
  if (scheme != "https" && !plain) {
    return Error::WithText("backend_url_invalid", "backend URL is not https");
  }
  const std::string port = UrlPart(parsed.get(), CURLUPART_PORT);

  // The name through the platform's lookup; the connection goes to what it answered.
  std::string lookup_host = t.host;
  // The lookup gets the bare address: "[::1]" has 5 characters and becomes the 3 in the middle,
  // "::1".
  if (lookup_host.size() > 2 && lookup_host.front() == '[') {
    lookup_host = lookup_host.substr(1, lookup_host.size() - 2);
  }
  Result<std::vector<netaddr::Address>> addresses = platform::namelookup::Resolve(ctx, lookup_host);
  if (!addresses || addresses->empty()) {
    const std::string cause = addresses ? "no address" : addresses.error().Text();
    return Error::WithText("backend_host_lookup_failed",
                           "failed host lookup: " + t.host + ": " + cause);
  }
  // Only the first address is tried. IPv6 needs brackets because the entry below is split at
  // colons.
  const netaddr::Address& address = addresses->front();
  const std::string target = address.Is6() ? "[" + address.ToString() + "]" : address.ToString();
  // With connect_port 8443, a host h on the default port gives "h:443:address:8443": connections
  // meant for h:443 go to the address, while curl still uses h for the Host header and the TLS
  // name check.
  const std::string connect_to =
      t.host + ":" + port + ":" + target + ":" +
      (options.connect_port ? std::to_string(*options.connect_port) : port);

  t.easy.reset(curl_easy_init());
  if (!t.easy) return Error("backend_request_failed");
  CURL* e = t.easy.get();
  t.connect_list.reset(curl_slist_append(nullptr, connect_to.c_str()));
  // No "Expect: 100-continue" round: a body goes with the request.
  t.header_list.reset(curl_slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : headers) {
    // On failure the old list is untouched and still owned, so it is freed on return. On success
    // curl returns the same first node, so ownership is released before the reset, which would
    // otherwise free the list it is about to hold.
    curl_slist* grown = curl_slist_append(t.header_list.get(), (name + ": " + value).c_str());
    if (grown == nullptr) return Error("backend_request_failed");
    (void)t.header_list.release();
    t.header_list.reset(grown);
  }

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_list.get());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Transfers run on worker threads, where curl must not use signals for its time-outs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The scheme check and the pinned address were worked out for this URL alone, so a 302 is handed
  // back as a status.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!plain) {
    // The anchors TLS verifies the backend against: the machine's trust store, or a test's CA.
    Result<std::string> trusted = platform::certstore::CurlTrustedPem(ctx, options.trusted_ca_pem);
    if (!trusted) return trusted.error();
    t.trusted = std::move(*trusted);
  }
  platform::certstore::TrustOnly(e, t.trusted);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // One limit covers the whole exchange, connecting included: with the defaults 5000 + 5000 + 5000
  // = 15000 ms. A quick connect leaves more of it for the answer.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>((options.connect_timeout + options.head_timeout +
                                      options.body_timeout)
                                         .count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list.get());
  // curl calls the progress function only while progress is switched on; without this a finished
  // context would not stop a transfer.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &StopWhenDone);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  return t;
}

// The outcome of a finished perform: the context's end, a transfer failure by kind, or OK.
Status Finished(const Context& ctx, CURLcode code, const std::string& what) {
  if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
    return ctx.Err().value_or(CanceledError());
  }
  // A 404 or 500 is CURLE_OK here, since curl is not told to fail on HTTP errors; the status
  // reaches the caller as an answer.
  if (code != CURLE_OK) {
    return Error::WithText(FailureKind(code), what + ": " + curl_easy_strerror(code));
  }
  return OkStatus();
}

// The GET's callbacks and what stopped them.
struct GetState {
  CURL* easy = nullptr;
  const BackendHeadSink* head = nullptr;
  const BackendBodySink* body = nullptr;
  BackendResponseHead seen;
  bool head_sent = false;
  Status stopped = OkStatus();

  // Called for each body piece and once more after the transfer, but head_sent is set before the
  // sink runs, so the sink is called once even when it fails. By the first piece curl knows the
  // final status and length.
  Status SendHead() {
    if (head_sent) return OkStatus();
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    seen.status = static_cast<int>(status);
    seen.content_length = length < 0 ? -1 : static_cast<int64_t>(length);
    return (*head)(seen);
  }
};

size_t TakeBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<GetState*>(user);
  const size_t n = size * count;
  Status s = state->SendHead();
  if (s) s = (*state->body)(std::string_view(data, n));
  if (!s) {
    state->stopped = std::move(s);
    return 0;  // ends the transfer with a write error
  }
  return n;
}

}  // namespace

namespace {

// What a POST keeps of its answer's body.
struct ReplyBody {
  std::string* out = nullptr;  // null: dropped
  bool too_large = false;
};

size_t KeepBody(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<ReplyBody*>(user);
  const size_t n = size * count;
  if (reply->out == nullptr) return n;
  // Checked before appending, so the limit itself still fits: with 65000 bytes held, 536 more make
  // 65536 and are kept, while 537 are refused.
  if (reply->out->size() + n > kBackendReplyLimit) {
    reply->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  reply->out->append(data, n);
  return n;
}

Result<int> Post(const Context& ctx, const std::string& url, const BackendHeaders& headers,
                 const std::string& body, const BackendHttpOptions& options, std::string* reply) {
  Result<Transfer> t = Prepare(ctx, url, headers, options, /*allow_plain=*/false);
  if (!t) return t.error();
  CURL* e = t->easy.get();
  ReplyBody kept{.out = reply};
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // curl does not copy the body, so it must stay unchanged until the perform returns; the explicit
  // size lets it contain zero bytes.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &KeepBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &kept);
  const CURLcode code = curl_easy_perform(e);
  if (kept.too_large) {
    return Error::WithText("backend_reply_too_large",
                           "backend reply from " + t->host + " is over " +
                               std::to_string(kBackendReplyLimit) + " bytes");
  }
  if (Status s = Finished(ctx, code, "backend POST to " + t->host); !s) return s.error();
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

}  // namespace

Result<int> PostToBackend(const Context& ctx, const std::string& url,
                          const BackendHeaders& headers, const std::string& body,
                          const BackendHttpOptions& options) {
  return Post(ctx, url, headers, body, options, nullptr);
}

Result<BackendReply> PostForReply(const Context& ctx, const std::string& url,
                                  const BackendHeaders& headers, const std::string& body,
                                  const BackendHttpOptions& options) {
  BackendReply reply;
  Result<int> status = Post(ctx, url, headers, body, options, &reply.body);
  if (!status) return status.error();
  reply.status = *status;
  return reply;
}

Result<BackendResponseHead> GetFromBackend(const Context& ctx, const std::string& url,
                                           const BackendHeaders& headers,
                                           const BackendHttpOptions& options,
                                           const BackendHeadSink& head,
                                           const BackendBodySink& body) {
  Result<Transfer> t = Prepare(ctx, url, headers, options, options.allow_loopback_http);
  if (!t) return t.error();
  CURL* e = t->easy.get();
  GetState state{.easy = e, .head = &head, .body = &body, .seen = {}, .head_sent = false,
                 .stopped = OkStatus()};
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (!options.accept_encoding.empty()) {
    // curl decompresses before TakeBody runs, so the sink sees decoded bytes, while the announced
    // length counts the compressed ones.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, options.accept_encoding.c_str());
  }
  if (options.stall_timeout.count() > 0) {
    // Less than a byte a second for the whole stall time ends the transfer as a time-out.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl takes whole seconds: 2500 ms becomes 2, and 400 ms would become 0, which switches the
    // check off, so it is raised to 1.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<int64_t>(1, options.stall_timeout.count() / 1000)));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TakeBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);
  const CURLcode code = curl_easy_perform(e);
  if (!state.stopped) return state.stopped.error();
  if (Status s = Finished(ctx, code, "backend GET from " + t->host); !s) return s.error();
  // An empty body never reached the body sink: the head is still due.
  if (Status s = state.SendHead(); !s) return s.error();
  return state.seen;
}

Result<BackendReply> GetCapped(const Context& ctx, const std::string& url,
                               const BackendHeaders& headers, const BackendHttpOptions& options,
                               const CappedGet& cap) {
  BackendReply reply;
  Result<BackendResponseHead> head = GetFromBackend(
      ctx, url, headers, options,
      [&cap](const BackendResponseHead& h) -> Status {
        // The status goes first, so an error answer that is also too long fails by its status.
        if (cap.check_status) {
          if (Status s = cap.check_status(h.status); !s) return s;
        }
        // An unknown length is −1 and passes, so the body sink below counts the bytes as well;
        // exactly cap.limit bytes are still accepted.
        if (h.content_length > static_cast<int64_t>(cap.limit)) return cap.too_large;
        return OkStatus();
      },
      [&cap, &reply](std::string_view piece) -> Status {
        if (reply.body.size() + piece.size() > cap.limit) return cap.too_large;
        reply.body.append(piece);
        return OkStatus();
      });
  if (!head) return head.error();
  reply.status = head->status;
  return reply;
}

}  // namespace vantora::ui::support
