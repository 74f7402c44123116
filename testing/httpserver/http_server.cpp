/*
 * Serves HTTP or HTTPS with one acceptor thread and one thread per connection. Start() binds and
 * listens before it launches the acceptor, so a client can connect as soon as it returns. A
 * connection thread loops over reading a request, recording it, running its handler and writing
 * the reply. Routes, records and connection slots are shared under one mutex, which is released
 * while a handler runs. Stop() cancels the shared context, joins the acceptor, shuts the open
 * sockets down and joins the connection threads; the records stay readable afterwards.
 */
#include "testing/httpserver/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "testing/httpserver/connection.h"
#include "testing/httpserver/wire.h"

namespace vantora::testing {
namespace {

Error ServerError(std::string text) {
  return Error::WithText(std::string(kTestServerFailed), "test server: " + std::move(text));
}

// Reads errno when called, so it must directly follow the system call that failed.
Error ErrnoError(std::string_view what) {
  return ServerError(std::string(what) + ": " + std::strerror(errno));
}

// Reports the oldest queued OpenSSL error, the one nearest the cause, and drops the rest so that a
// later failure does not pick them up.
Error TlsError(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return ServerError(std::move(text));
}

// The caller owns the returned context. The memory BIOs read the PEM text in place, so `identity`
// has to stay alive until they are freed.
Result<SSL_CTX*> MakeTlsContext(const ServerIdentity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return TlsError("TLS context");
  BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(),
                                  static_cast<int>(identity.certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity.private_key_pem.data(),
                                 static_cast<int>(identity.private_key_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  // The chain stops at the first failure. The last check refuses a key that does not belong to the
  // certificate, at start instead of in each handshake.
  bool ok = cert != nullptr && key != nullptr &&
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  // The context holds its own references to the certificate and key, so these go on success too.
  // The free functions accept null, which covers a PEM that did not parse.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    return TlsError("server certificate or key");
  }
  return ctx;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::Text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::CloseWithoutAnswer() {
  Reply r;
  r.ending = Ending::kCloseWithoutAnswer;
  return r;
}

Reply Reply::ResetWithoutAnswer() {
  Reply r;
  r.ending = Ending::kResetWithoutAnswer;
  return r;
}

// Like the other With functions, this changes a copy, so calls can be chained and a stored reply
// reused. `ending` holds one value: applied to CloseWithoutAnswer(), this would replace the fault
// with an answer.
Reply Reply::WithoutLength() const {
  Reply r = *this;
  r.ending = Ending::kAnswerWithoutLength;
  return r;
}

Reply Reply::WithDelay(Duration d) const {
  Reply r = *this;
  r.delay = d;
  return r;
}

Reply Reply::WithHeader(std::string name, std::string value) const {
  Reply r = *this;
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

// The state all threads share. It lives on the heap behind a unique_ptr, so its address holds
// while the threads keep raw pointers to it.
struct HttpServer::Impl {
  // One accepted connection. `fd` turns -1 (under `mu`) just before the thread closes it, so
  // Stop() never shuts down a descriptor number that was reused.
  struct Slot {
    int fd = -1;
    uint64_t id = 0;
    // Set as the thread's last step: whoever sees it true can join the thread almost at once.
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  Impl(Clock& clock, SSL_CTX* tls_ctx)
      : tls(tls_ctx), life(WithCancel(Context::Background(clock))) {}

  // The socket is still open here only when Start() did not finish, as Stop() sets it to -1.
  // Stop() has also joined the connection threads, so none is using the TLS context.
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  void AcceptLoop();
  void Serve(Slot* slot);
  Reply Dispatch(const RecordedRequest& request);

  SSL_CTX* tls;
  int listen_fd = -1;
  uint16_t port = 0;
  // Cancelled by Stop(). The acceptor polls its wake descriptor, reply delays sleep on it and
  // handlers receive it.
  ScopedContext life;

  mutable std::mutex mu;
  mutable std::condition_variable recorded;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> requests;
  std::list<std::unique_ptr<Slot>> slots;
  uint64_t accepted = 0;
  bool stopping = false;

  std::jthread acceptor;
  // Separate from `mu`, because Stop() holds it while joining threads that need `mu` to finish. A
  // second caller waits here until the first is done.
  std::mutex stop_mu;
  bool stopped = false;
};

void HttpServer::Impl::AcceptLoop() {
  // A peer that vanishes while TLS writes must not kill the test process; connection threads
  // inherit this mask (plain writes use MSG_NOSIGNAL anyway).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  // The poll has no timeout, so the context's wake descriptor is watched beside the listening
  // socket; without it Stop() would wait for the next client.
  pollfd fds[2] = {{.fd = listen_fd, .events = POLLIN, .revents = 0},
                   {.fd = life.ctx.Wake().native(), .events = POLLIN, .revents = 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0 || life.ctx.Done()) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;

    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    // Reap connections that have finished.
    for (auto it = slots.begin(); it != slots.end();) {
      // Joining under `mu` cannot deadlock: a thread sets `done` after its last use of the mutex.
      if ((*it)->done) {
        (*it)->thread.join();
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->fd = fd;
    slot->id = ++accepted;
    Slot* raw = slot.get();
    slots.push_back(std::move(slot));
    // Started while `mu` is held, so nobody can look for the thread in the slot before it is
    // assigned. The raw pointer stays valid because a slot is destroyed only after its thread is
    // joined.
    raw->thread = std::jthread([this, raw] { Serve(raw); });
  }
}

void HttpServer::Impl::Serve(Slot* slot) {
  {
    // The enclosing scope frees the TLS state before the descriptor is closed below.
    Connection conn(slot->fd, tls);
    if (conn.Handshake()) {
      RequestReader reader(conn);
      for (;;) {
        RecordedRequest request;
        request.tls = tls != nullptr;
        request.connection = slot->id;
        ReadResult r =
            reader.Next(request, [&conn] { conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n"); });
        if (r == ReadResult::kEnd) break;
        // After a parse error the start of the next request is unknown, so the connection ends
        // with the 400. Such a request is not recorded.
        if (r == ReadResult::kMalformed) {
          conn.WriteAll(
              SerializeReply(Reply::Text(400, "malformed request\n"), false, true, false));
          break;
        }
        {
          // Recorded before the handler and the delay run, so WaitForRequests() can return while
          // the reply is still pending.
          std::lock_guard lock(mu);
          requests.push_back(request);
        }
        recorded.notify_all();

        Reply reply = Dispatch(request);
        // A delay cut short by Stop() ends the connection without an answer.
        if (reply.delay > Duration::zero() && !SleepFor(life.ctx, reply.delay)) break;
        if (reply.ending == Reply::Ending::kCloseWithoutAnswer) break;
        if (reply.ending == Reply::Ending::kResetWithoutAnswer) {
          conn.PrepareReset();
          break;
        }
        const bool unbounded = reply.ending == Reply::Ending::kAnswerWithoutLength;
        // Without a length only the close marks the end of the body. Otherwise the connection is
        // kept for the next request unless the client wants it closed or the server is stopping.
        bool close = unbounded || WantsClose(request) || life.ctx.Done();
        bool sent = conn.WriteAll(
            SerializeReply(reply, request.method == "HEAD", close, request.version == "HTTP/1.0",
                           /*with_length=*/!unbounded));
        if (!sent || close) {
          // Tells a TLS client that the stream ended on purpose and was not cut off.
          if (sent) conn.CloseNotify();
          break;
        }
      }
    }
  }
  int fd;
  {
    std::lock_guard lock(mu);
    fd = std::exchange(slot->fd, -1);
  }
  ::close(fd);
  slot->done = true;
}

Reply HttpServer::Impl::Dispatch(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu);
    auto it = routes.find({request.method, request.path});
    // The handler is copied and runs without the lock, so it may call Handle() or Requests() on
    // this server, and replacing its route meanwhile does not disturb it.
    if (it != routes.end()) handler = it->second;
  }
  if (!handler) {
    return Reply::Text(404, "no handler for " + request.method + " " + request.path + "\n");
  }
  // An exception that left the thread's function would end the test process.
  try {
    return handler(request, life.ctx);
  } catch (const std::exception& e) {
    return Reply::Text(500, std::string("handler threw: ") + e.what() + "\n");
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options) {
  SSL_CTX* tls = nullptr;
  if (options.tls) {
    auto ctx = MakeTlsContext(*options.tls);
    if (!ctx) return ctx.error();
    tls = *ctx;
  }
  // From here `impl` owns the TLS context and the socket, so the early returns below release both.
  auto impl = std::make_unique<Impl>(options.clock ? *options.clock : Clock::System(), tls);

  // No SO_REUSEADDR for port 0: it gives a port nobody else holds, and keeps it ours.
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return ErrnoError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  if (options.port != 0) {
    // A fixed port may still hold connections of an earlier server in TIME_WAIT.
    const int one = 1;
    ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  if (::inet_pton(AF_INET, options.bind_address.c_str(), &addr.sin_addr) != 1) {
    return Error::WithText("http_server", "not an IPv4 address: " + options.bind_address);
  }
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return ErrnoError("bind " + options.bind_address + ":" + std::to_string(options.port));
  }
  if (::listen(impl->listen_fd, 128) != 0) return ErrnoError("listen");
  socklen_t len = sizeof(addr);
  // Reads back the port the kernel chose for port 0. This happens before the acceptor starts and
  // the port does not change later, so port() needs no lock.
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return ErrnoError("getsockname");
  }
  impl->port = ntohs(addr.sin_port);

  Impl* raw = impl.get();
  impl->acceptor = std::jthread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::Handle(std::string_view method, std::string_view path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::string(method), std::string(path)}] = std::move(handler);
}

void HttpServer::Handle(std::string_view method, std::string_view path, SimpleHandler handler) {
  Handle(method, path, Handler([h = std::move(handler)](const RecordedRequest& r, const Context&) {
           return h(r);
         }));
}

void HttpServer::Handle(std::string_view method, std::string_view path, Reply reply) {
  Handle(method, path, Handler([reply = std::move(reply)](const RecordedRequest&, const Context&) {
           return reply;
         }));
}

uint16_t HttpServer::port() const { return impl_->port; }

bool HttpServer::tls() const { return impl_->tls != nullptr; }

std::string HttpServer::Origin(std::string_view host) const {
  return std::string(tls() ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(impl_->port);
}

std::string HttpServer::Url(std::string_view path_and_query) const {
  return Origin() + std::string(path_and_query);
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> HttpServer::RequestsTo(std::string_view path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const RecordedRequest& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// `n` counts all requests since the start, not new ones: with one already recorded,
// WaitForRequests(2) waits for one more. False means the timeout passed first.
bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

uint64_t HttpServer::ConnectionsAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// Must not be called from a handler, whose own thread it would join. A handler that ignores its
// context holds this up until it returns.
void HttpServer::Stop() {
  std::lock_guard stop_lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;

  impl_->life.cancel.Cancel();  // wakes the acceptor and every reply delay
  // Once the acceptor is joined no slot can be added, so the loop below sees the full list.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;

  std::list<std::unique_ptr<Impl::Slot>> slots;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Blocked reads, writes and handshakes return at once on a shut-down socket.
    for (auto& slot : impl_->slots) {
      if (slot->fd >= 0) ::shutdown(slot->fd, SHUT_RDWR);
    }
    // Moved out so that the joins run without `mu`, which each thread still takes to give up its
    // descriptor.
    slots.swap(impl_->slots);
  }
  for (auto& slot : slots) {
    if (slot->thread.joinable()) slot->thread.join();
  }
}

Result<HttpsTestServer> HttpsTestServer::Start(const std::vector<std::string>& dns_names) {
  Result<TestCa> ca = TestCa::Create();
  if (!ca) return ca.error();
  Result<ServerIdentity> identity =
      dns_names.empty() ? ca->IssueLoopback() : ca->Issue(dns_names, {});
  if (!identity) return identity.error();
  Result<std::unique_ptr<HttpServer>> server =
      HttpServer::Start(HttpServerOptions{.tls = *identity});
  if (!server) return server.error();
  return HttpsTestServer{std::move(*ca), std::move(*server)};
}

}  // namespace vantora::testing
