// A loopback HTTP/HTTPS server for tests: handlers per method and path, every request recorded,
// faults on demand (delay, close or reset without an answer, redirect). Binds 127.0.0.1 on a
// port the kernel picks (or a given one, for a server alone in its network namespace); Stop()
// ends every connection and wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "testing/httpserver/test_ca.h"

namespace vantora::testing {

inline constexpr std::string_view kTestServerFailed = "test_server_failed";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct RecordedRequest {
  std::string method;
  std::string target;   // as sent: "/sub?token=a"
  std::string path;     // the target before '?'
  std::string query;    // after '?', not decoded; empty when none
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in order, names as sent
  std::string body;     // with any chunked coding removed
  bool tls = false;
  uint64_t connection = 0;  // 1 for the first connection the server accepted, and so on

  // The first value of the header, the name compared without case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Reply {
  enum class Ending {
    kAnswer,
    kCloseWithoutAnswer,  // FIN before any byte of a response
    kResetWithoutAnswer,  // RST before any byte of a response
    kAnswerWithoutLength,  // no Content-Length: the body ends where the connection closes
  };

  int status = 200;
  // Sent in order. Content-Length is added unless given; Connection: close when closing.
  HeaderList headers;
  std::string body;
  // Waited (on the server's clock) before the answer; Stop() cuts it short and closes instead.
  Duration delay{0};
  Ending ending = Ending::kAnswer;

  static Reply Text(int status, std::string body,
                    std::string content_type = "text/plain; charset=utf-8");
  static Reply Redirect(int status, std::string location);
  static Reply CloseWithoutAnswer();
  static Reply ResetWithoutAnswer();
  // The same answer with no Content-Length, the connection closed after its body.
  Reply WithoutLength() const;
  Reply WithDelay(Duration d) const;
  Reply WithHeader(std::string name, std::string value) const;
};

// Runs on the connection's thread. `ctx` ends when the server stops: a handler that waits for
// something waits on it.
using Handler = std::function<Reply(const RecordedRequest& request, const Context& ctx)>;
using SimpleHandler = std::function<Reply(const RecordedRequest& request)>;

struct HttpServerOptions {
  // HTTPS with this identity when set (TLS 1.2 or newer).
  std::optional<ServerIdentity> tls{};
  // Reply delays run on this clock; the system clock when null. Must outlive the server.
  Clock* clock = nullptr;
  // Where to listen: for a test in a network namespace of its own that serves on another of its
  // addresses (such as one a test added to its private loopback to stand for a public host).
  std::string bind_address = "127.0.0.1";
  // 0: a port the kernel picks. A fixed port only where nothing else can hold it (a private
  // network namespace): concurrent tests would collide on it anywhere else.
  uint16_t port = 0;
};

class HttpServer {
 public:
  static Result<std::unique_ptr<HttpServer>> Start(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Exact method and path (without query). A later call for the same pair replaces the earlier
  // one. Requests nobody handles get 404.
  void Handle(std::string_view method, std::string_view path, Handler handler);
  void Handle(std::string_view method, std::string_view path, SimpleHandler handler);
  void Handle(std::string_view method, std::string_view path, Reply reply);

  uint16_t port() const;
  bool tls() const;
  // "http://127.0.0.1:<port>" or "https://...", with `host` in place of 127.0.0.1 when given.
  std::string Origin(std::string_view host = "127.0.0.1") const;
  // Origin() followed by `path_and_query` ("/sub?x=1").
  std::string Url(std::string_view path_and_query) const;

  // Every complete request so far, in arrival order (also after Stop()).
  std::vector<RecordedRequest> Requests() const;
  // Those of them whose path is `path`, in arrival order.
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  // Real time: for a client running on another thread. True once `n` requests are recorded.
  bool WaitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  uint64_t ConnectionsAccepted() const;

  // Closes the listening socket, cuts every open connection, ends reply delays and joins every
  // thread. Idempotent; the destructor calls it.
  void Stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

// An HTTPS server with a CA made at test time that issued its certificate: for the names given,
// or for "localhost" and 127.0.0.1 when none are. The client under test trusts `ca` alone.
struct HttpsTestServer {
  TestCa ca;
  std::unique_ptr<HttpServer> server;

  static Result<HttpsTestServer> Start(const std::vector<std::string>& dns_names = {});
};

}  // namespace vantora::testing
