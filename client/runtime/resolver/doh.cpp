/*
 * Sends a DNS query over HTTPS through a loopback HTTP proxy and returns the answer only if it
 * fits the question. NewDoH checks the configuration and builds the URL, connection and proxy
 * strings once. Exchange parses the query, takes a slot from a bounded pool, lets Run drive curl
 * with callbacks that fill a Transfer, gives the slot back and validates the body. Callers share
 * the pool's count and idle list under one mutex, while a taken slot belongs to a single exchange
 * until it is returned.
 */
#include "client/runtime/resolver/doh.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/certstore/curl_trust.h"
#include "client/runtime/resolver/errors.h"
#include "client/runtime/resolver/wire.h"

namespace vantora::resolver {
namespace {

// Reaching this size already counts as too much, so at most 65535 bytes are ever held. Run applies
// the limit for answers separately.
constexpr size_t kMaxBodyRead = 65536;

// Concurrent first calls wait here until the one initialisation has finished, so no caller goes on
// to use curl halfway through it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasControlOrSpace(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and pass for control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

bool HasCrLfNul(std::string_view text) {
  // The length is given because the set itself contains a NUL, at which a plain C string would
  // end.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// The parts of a DoH URL this client accepts.
struct DoHURL {
  std::string host;      // as written, port included when given
  std::string hostname;  // without port and brackets
  std::string path;
};

namespace {

// https (any case), an authority without user information whose port is 443 or not given, a
// non-empty path, and no query or fragment (not even a bare "?" or "#").
std::optional<DoHURL> ParseDoHURL(std::string_view url) {
  // Runs before the URL is split, so no piece of it can carry a line break into the Host header or
  // the request line later.
  if (HasControlOrSpace(url) || url.find_first_of("?#") != std::string_view::npos) return {};
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos ||
      !strings::EqualsIgnoreAsciiCase(url.substr(0, colon), "https")) {
    return {};
  }
  const std::string_view rest = url.substr(colon + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};  // no path
  const std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return {};
  DoHURL out{std::string(authority), {}, std::string(rest.substr(slash))};
  // The port stays empty when none is written, and a colon with nothing after it gives the same
  // result; both mean 443.
  std::string_view hostname = authority, port;
  // An IPv6 literal has colons of its own, so the port is looked for only after the closing
  // bracket, and anything else found there is refused.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    hostname = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return {};
      port = after.substr(1);
    }
  } else if (const size_t at = authority.rfind(':'); at != std::string_view::npos) {
    hostname = authority.substr(0, at);
    port = authority.substr(at + 1);
  }
  if (hostname.empty()) return {};
  if (!port.empty() && port != "443") return {};
  out.hostname = std::string(hostname);
  return out;
}

// Global unicast, not private, not loopback, not IPv4-mapped, no zone.
bool UsableBootstrap(const netaddr::Address& a) {
  if (!a.zone().empty() || a.Is4In6() || a.IsUnspecified() || a.IsLoopback() || a.IsPrivate() ||
      a.IsMulticast() || a.IsLinkLocal()) {
    return false;
  }
  // The limited broadcast address lies outside the multicast range tested above, so it needs its
  // own comparison.
  if (a.Is4()) return a.ToString() != "255.255.255.255";
  return true;
}

// The brackets keep the colons of an IPv6 address from being read as the start of a port.
std::string HostForURL(const netaddr::Address& a) {
  return a.Is6() ? "[" + a.ToString() + "]" : a.ToString();
}

// The media type of a Content-Type value, parameters dropped, in lower case.
std::string MediaType(std::string_view value) {
  // Without a semicolon the search gives npos and the whole value is kept.
  // "Application/DNS-Message; q=1" comes out as "application/dns-message".
  value = value.substr(0, value.find(';'));
  return strings::AsciiLower(strings::TrimAsciiWhitespace(value));
}

}  // namespace

// One pooled connection: an easy handle in a multi handle of its own that keeps at most one
// connection alive between exchanges.
struct Slot {
  // Either handle may be null after a failed allocation; Take checks both before it hands the slot
  // out.
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Slot() { curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L); }
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    // The kept connection belongs to the multi handle, so this is what closes it.
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

namespace {

// What one exchange collects from curl's callbacks.
struct Transfer {
  std::string expected_peer;  // the proxy, as curl prints it
  int expected_port = 0;
  bool peer_refused = false;
  Clock* clock = nullptr;  // the exchange context's
  std::optional<SteadyTime> request_sent;
  size_t header_bytes = 0;
  bool headers_too_big = false;
  bool headers_done = false;
  std::optional<std::string> content_type;
  bool content_encoding = false;
  std::string body;
  bool body_too_big = false;

  // Curl calls this once a connection is ready, new or reused, and before the request is sent.
  // Behind a proxy the primary address is the proxy's, so a connection to any other peer is
  // aborted before the query leaves. The time taken here ends the connect budget and starts the
  // header budget.
  static int OnConnected(void* user, char* primary_ip, char*, int primary_port, int) {
    auto* t = static_cast<Transfer*>(user);
    if (primary_ip == nullptr || t->expected_peer != primary_ip ||
        primary_port != t->expected_port) {
      t->peer_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    t->request_sent = t->clock->Steady();
    return CURL_PREREQFUNC_OK;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response (an interim one came before): its headers start afresh.
      t->header_bytes = 0;
      t->content_type.reset();
      t->content_encoding = false;
    }
    t->header_bytes += line.size();
    // The count includes the status line and line endings. Returning less than the line's length
    // makes curl abort the transfer, and the flag tells Run why.
    if (t->header_bytes > kDoHMaxHeaderBytes) {
      t->headers_too_big = true;
      return 0;
    }
    if (line == "\r\n" || line == "\n") {
      t->headers_done = true;
      return line.size();
    }
    const size_t colon = line.find(':');
    // The status line usually ends up here, as "HTTP/1.1 200 OK" has no colon.
    if (colon == std::string_view::npos) return line.size();
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = strings::TrimAsciiWhitespace(line.substr(colon + 1));
    // The first Content-Type wins and later ones are ignored.
    if (strings::EqualsIgnoreAsciiCase(name, "Content-Type") && !t->content_type) {
      t->content_type = std::string(value);
    }
    // Any non-empty value counts, even "identity". Curl isn't asked to decode bodies here, so Run
    // refuses such a response.
    if (strings::EqualsIgnoreAsciiCase(name, "Content-Encoding") && !value.empty()) {
      t->content_encoding = true;
    }
    return line.size();
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    // With 65530 bytes held, a chunk of 5 is kept and a chunk of 6 stops the transfer.
    if (t->body.size() + len >= kMaxBodyRead) {
      t->body_too_big = true;
      return 0;
    }
    t->body.append(data, len);
    return len;
  }
};

}  // namespace

// The strings are set by NewDoH before the object is shared and only read afterwards; the pool
// members are what changes between exchanges.
struct DoH::Impl {
  DoHURL url;
  std::string target;
  std::string request_url;  // the configured host in the URL, so TLS checks it
  std::string connect_to;   // that host's connection goes to the bootstrap address
  std::string proxy;
  std::string proxy_ip;
  uint16_t proxy_port = 0;
  std::string username;
  std::string password;
  std::optional<std::string> trusted_ca_pem;

  ContextCondition pool;
  size_t in_use = 0;                        // guarded by pool.mutex()
  std::vector<std::unique_ptr<Slot>> idle;  // guarded by pool.mutex()

  // Waits while all connections are in use. A null result means the context ended or curl gave no
  // handles, and then nothing is owed to the pool; any other result must be matched by one call to
  // Give.
  std::unique_ptr<Slot> Take(const Context& ctx) {
    std::unique_lock lock(pool.mutex());
    if (!pool.Wait(lock, ctx, [&] { return in_use < kDoHMaxConnections; })) return nullptr;
    // Counted before the lock is released, so that concurrent callers can't exceed the limit while
    // this one is still creating its handles.
    ++in_use;
    if (!idle.empty()) {
      // Takes the slot returned last, whose connection has been idle for the shortest time.
      std::unique_ptr<Slot> slot = std::move(idle.back());
      idle.pop_back();
      return slot;
    }
    // Creating curl handles needs no lock, and Give below takes the same mutex.
    lock.unlock();
    auto slot = std::make_unique<Slot>();
    if (slot->multi == nullptr || slot->easy == nullptr) {
      Give(nullptr, false);
      return nullptr;
    }
    return slot;
  }

  // Ends the use of a slot; a slot whose exchange worked keeps its connection for the next one.
  void Give(std::unique_ptr<Slot> slot, bool reusable) {
    // Declared outside the locked block, so a connection is closed after the mutex is released and
    // doesn't hold up other callers.
    std::unique_ptr<Slot> dropped;
    {
      std::lock_guard lock(pool.mutex());
      --in_use;
      if (slot && reusable && idle.size() < kDoHIdleConnections) {
        idle.push_back(std::move(slot));
      } else {
        dropped = std::move(slot);
      }
    }
    pool.NotifyAll();
  }

  Result<std::string> Run(const Context& ctx, Slot& slot, std::string_view query,
                          Transfer& t) const;
};

// The query and the Transfer must outlive the call's transfer, since curl works with pointers to
// both. The slot must be held by this caller alone.
Result<std::string> DoH::Impl::Run(const Context& ctx, Slot& slot, std::string_view query,
                                   Transfer& t) const {
  // The machine's trusted roots, read for each exchange as the store has them then.
  Result<std::string> trusted = platform::certstore::CurlTrustedPem(ctx, trusted_ca_pem);
  if (!trusted) return trusted.error();
  CURL* e = slot.easy;
  // Drops the options of the previous exchange, including pointers to its finished Transfer; the
  // live connection is kept by the multi handle.
  curl_easy_reset(e);
  curl_slist* headers = nullptr;
  // Host is sent as configured, with the port only if it was written there. The bare "Expect:"
  // removes that header, so curl doesn't wait for an interim reply before it sends the body.
  for (const std::string& line :
       {"Host: " + url.host, std::string("Content-Type: application/dns-message"),
        std::string("Accept: application/dns-message"), std::string("Expect:")}) {
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_slist* connect_to_list = curl_slist_append(nullptr, connect_to.c_str());
  curl_easy_setopt(e, CURLOPT_URL, request_url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, query.data());
  // A DNS message contains zero bytes, so without an explicit size curl would measure it as a C
  // string and cut it short.
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(query.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_list);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  // The proxy only relays a CONNECT tunnel; TLS runs through it to the resolver, so the proxy
  // doesn't see the query.
  curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  // Keeps the proxy's own reply out of OnHeader, where its blank line would mark the headers as
  // done before the resolver has answered.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, username.c_str());
  curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, password.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  platform::certstore::TrustOnly(e, *trusted);
  curl_easy_setopt(
      e, CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(kDoHIdleTimeout).count()));
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  // Every budget runs on the context's clock, as the caller's own do (curl's own timeouts would
  // run on the system's time whatever clock the caller gave): the whole transfer's through a
  // context that wakes the wait below when it ends; connecting (proxy, CONNECT and TLS) and the
  // headers checked at each turn of the loop.
  const ScopedContext transfer = WithTimeout(ctx, kDoHExchangeTimeout);
  Clock& clock = ctx.clock();
  const SteadyTime connect_deadline = clock.Steady() + kDoHConnectTimeout;
  // Starts as a failure, so leaving the loop without a completion message can't pass for success.
  CURLcode result = CURLE_RECV_ERROR;
  bool stopped = false;
  curl_multi_add_handle(slot.multi, e);
  const int wake_fd = transfer.ctx.Wake().native();
  for (;;) {
    int running = 0;
    if (curl_multi_perform(slot.multi, &running) != CURLM_OK) break;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      break;
    }
    // Headers owe their arrival to the time since the request went out.
    const SteadyTime now = clock.Steady();
    // Before the request goes out the connect deadline applies, and after it the header budget;
    // once headers are complete only the budget of the whole transfer remains.
    if (transfer.ctx.Done() || (!t.request_sent && now >= connect_deadline) ||
        (t.request_sent && !t.headers_done && now - *t.request_sent >= kDoHHeaderTimeout)) {
      stopped = true;
      break;
    }
    curl_waitfd extra{wake_fd, CURL_WAIT_POLLIN, 0};
    // The wake descriptor reports only the end of the context. The connect and header deadlines
    // have no wake of their own, so the wait is capped at 250 ms and they are noticed about that
    // late at worst. A negative descriptor is left out, and then the cap serves the context as
    // well.
    curl_multi_poll(slot.multi, wake_fd >= 0 ? &extra : nullptr, wake_fd >= 0 ? 1 : 0, 250,
                    nullptr);
  }
  // Removing an unfinished transfer closes its connection; a finished one stays pooled.
  curl_multi_remove_handle(slot.multi, e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this call in its slot, so it must let go of both lists before they are
  // freed.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to_list);

  if (stopped || result != CURLE_OK || t.peer_refused || t.headers_too_big || t.body_too_big) {
    return ErrExchange;
  }
  if (status != 200 || !t.content_type || MediaType(*t.content_type) != "application/dns-message" ||
      t.content_encoding || t.body.size() > kMaxAnswer) {
    return ErrExchange;
  }
  return std::move(t.body);
}

DoH::DoH(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DoH::~DoH() = default;

const std::string& DoH::target() const { return impl_->target; }
const std::string& DoH::host() const { return impl_->url.host; }

// A malformed query is refused before a slot is taken. Later failures share one error, so a caller
// can't tell a full pool from a network fault or a bad answer.
Result<std::string> DoH::Exchange(const Context& ctx, std::string_view query) const {
  Result<Question> question = parseQuery(query);
  if (!question) return ErrMessage;
  std::unique_ptr<Slot> slot = impl_->Take(ctx);
  if (!slot) return ErrExchange;
  Transfer t;
  t.clock = &ctx.clock();
  t.expected_peer = impl_->proxy_ip;
  t.expected_port = impl_->proxy_port;
  Result<std::string> body = impl_->Run(ctx, *slot, query, t);
  // Given back before the answer is validated: a DNS answer that doesn't fit says nothing against
  // the connection, which stays usable.
  impl_->Give(std::move(slot), body.has_value());
  if (!body) return ErrExchange;
  if (!validateResponse(*body, *question)) return ErrExchange;
  return body;
}

// Slots in use are left alone and may join the idle list again when their exchange ends. The
// swapped list is destroyed after the lock is released, so closing connections doesn't block other
// callers.
void DoH::CloseIdleConnections() const {
  std::vector<std::unique_ptr<Slot>> closing;
  {
    std::lock_guard lock(impl_->pool.mutex());
    closing.swap(impl_->idle);
  }
}

Result<std::shared_ptr<DoH>> NewDoH(const DoHConfiguration& c, DoHOptions options) {
  std::optional<DoHURL> url = ParseDoHURL(c.URL);
  if (!url || HasCrLfNul(url->hostname)) return ErrConfiguration;
  // Basic authentication joins name and password with a colon, so one inside the name would shift
  // where the two are split. The limit of 4096 applies to both together.
  if (c.Username.empty() || c.Password.empty() || c.Username.size() + c.Password.size() > 4096 ||
      c.Username.find(':') != std::string::npos || HasCrLfNul(c.Username) ||
      HasCrLfNul(c.Password)) {
    return ErrConfiguration;
  }
  if (!UsableBootstrap(c.Bootstrap)) return ErrConfiguration;
  const netaddr::Address& proxy = c.ProxyAddress;
  if (!proxy.IsLoopback() || proxy.Is4In6() || !proxy.zone().empty() || c.ProxyPort == 0) {
    return ErrConfiguration;
  }
  GlobalInit();
  auto impl = std::make_unique<DoH::Impl>();
  // Names the resolver by its bootstrap address instead of its host. Run doesn't request this
  // string; it goes out only through target().
  impl->target = "https://" + HostForURL(c.Bootstrap) + ":443" + url->path;
  // The parsed name has lost its brackets, and an IPv6 literal needs them back before a port can
  // follow.
  const std::string connect_host =
      url->host.starts_with('[') ? "[" + url->hostname + "]" : url->hostname;
  impl->request_url = "https://" + connect_host + ":443" + url->path;
  // For host h and bootstrap address a this reads "h:443:a:443": curl connects to a, while the URL
  // and the certificate check still use h. No name lookup is needed.
  impl->connect_to = connect_host + ":443:" + HostForURL(c.Bootstrap) + ":443";
  impl->proxy_ip = proxy.ToString();
  impl->proxy_port = c.ProxyPort;
  impl->proxy = "http://" + HostForURL(proxy) + ":" + std::to_string(c.ProxyPort);
  impl->username = c.Username;
  impl->password = c.Password;
  impl->trusted_ca_pem = std::move(options.trusted_ca_pem);
  // Moved last, because the strings above are built from it.
  impl->url = std::move(*url);
  return std::make_shared<DoH>(std::move(impl));
}

}  // namespace vantora::resolver
