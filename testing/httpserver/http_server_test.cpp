/*
 * Drives the server over real loopback sockets and compares what the client sees with what the
 * server recorded. libcurl is the ordinary client; a raw socket sends what libcurl will not, such
 * as pipelined or malformed requests, and shows how a connection ended. The cases cover framing,
 * redirects and faults, delays, TLS trust and shutdown. Tests that need a request in flight run
 * the client on a second thread and wait for the server to record it instead of sleeping. Time
 * bounds are wide and only tell a prompt stop from a hang.
 */
#include "testing/httpserver/http_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "testing/httpserver/test_ca.h"

namespace vantora::testing {
namespace {

using namespace std::chrono_literals;

// A tiny libcurl client: enough to prove both schemes, the CA and the faults.
struct FetchOptions {
  std::string method = "GET";
  std::vector<std::string> headers{};
  // Set but empty still sends a body, of length 0; unset sends none.
  std::optional<std::string> body{};
  std::optional<std::string> ca_pem{};   // trusted in addition to the system store
  std::optional<std::string> ca_file{};  // likewise, from a file
  long timeout_ms = 10'000;
  bool follow = false;
};

struct Fetched {
  CURLcode code = CURLE_OK;
  // Stays 0 when no response arrived, as after a refused certificate.
  long status = 0;
  std::string body;
  std::vector<std::string> header_lines;
  std::string error;
};

// libcurl takes a return value other than size * n as a write error and aborts the transfer, so
// the full count is returned.
size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Called once per header line, with its line end and including the status line. Tests therefore
// compare with "X-Reply: yes\r\n". When redirects are followed, the lines of all responses collect
// here.
size_t AppendHeader(char* data, size_t size, size_t n, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * n);
  return size * n;
}

// One easy handle: requests through the same client reuse a kept-alive connection.
class Client {
 public:
  Client() {
    // The global setup belongs to the process, so a function-local static runs it once, even when
    // clients are made on several threads.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    EXPECT_TRUE(initialised);
    curl_ = curl_easy_init();
  }
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Fetched Fetch(const std::string& url, const FetchOptions& o = {}) {
    Fetched f;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
    // Clears the options of the previous fetch but keeps the handle's open connections, which is
    // what lets the next request reuse one.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which would be unsound with several threads
    // running.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // Replaces just the method word; libcurl still handles the exchange as a GET or, with a body,
    // a POST. A HEAD sent this way would wait for a body that does not come.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    // The list is not copied, so it is freed only after the transfer.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, o.timeout_ms);
    // Without a "100 Continue" from the server the upload would wait out the whole timeout.
    curl_easy_setopt(curl_, CURLOPT_EXPECT_100_TIMEOUT_MS, 60'000L);
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, o.follow ? 1L : 0L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, AppendHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &f.header_lines);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl_, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (o.body) {
      // libcurl keeps the pointer and not a copy, so the options must outlive the transfer. The
      // explicit size lets a body contain zero bytes.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, o.body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body->size()));
    }
    curl_blob blob{};
    if (o.ca_pem) {
      blob = {const_cast<char*>(o.ca_pem->data()), o.ca_pem->size(), CURL_BLOB_COPY};
      curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (o.ca_file) curl_easy_setopt(curl_, CURLOPT_CAINFO, o.ca_file->c_str());
    f.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &f.status);
    f.error = error;
    // The handle outlives this call but the buffer is on the stack, so it is detached before
    // returning.
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    return f;
  }

 private:
  CURL* curl_;
};

// A new client for each call means a new connection for each call; a test of reuse needs a Client
// of its own.
Fetched Fetch(const std::string& url, const FetchOptions& o = {}) {
  Client client;
  return client.Fetch(url, o);
}

// A fatal assertion cannot be used in a function that returns a value, so a failed start is
// reported here and gives null. Callers assert on the pointer before using it.
std::unique_ptr<HttpServer> MustStart(HttpServerOptions options = {}) {
  auto server = HttpServer::Start(std::move(options));
  EXPECT_TRUE(server.has_value()) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// A raw client socket for what libcurl will not send.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // The result is stored and not asserted, because the stop test expects this connect to fail.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  void Send(std::string_view data) {
    // A failed assertion leaves just this function; the calling test goes on.
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads until the server closes, or until `until` appears; gives up after `timeout`.
  std::string Read(std::chrono::milliseconds timeout, std::string_view until = {}) {
    std::string out;
    // One deadline for the whole read: each poll gets what is left of it, so a server that
    // trickles bytes cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!until.empty() && out.find(until) != std::string::npos) return out;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return out;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      // Only an orderly close sets eof_. A reset or another receive error also ends the read but
      // leaves it false, as does a timeout.
      if (n <= 0) {
        eof_ = n == 0;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  bool eof() const { return eof_; }

 private:
  int fd_;
  bool connected_ = false;
  bool eof_ = false;
};

TEST(HttpServerTest, GetIsAnsweredAndRecordedWithHeaders) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->tls());
  EXPECT_NE(server->port(), 0);
  server->Handle("GET", "/sub", Reply::Text(200, "hello").WithHeader("X-Reply", "yes"));

  Fetched f = Fetch(server->Url("/sub?token=abc&x=1"),
                    {.headers = {"X-Test: one", "User-Agent: vantora-test/1"}});
  ASSERT_EQ(f.code, CURLE_OK) << f.error;
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "hello");
  EXPECT_NE(std::find(f.header_lines.begin(), f.header_lines.end(), "X-Reply: yes\r\n"),
            f.header_lines.end());

  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/sub?token=abc&x=1");
  EXPECT_EQ(r.path, "/sub");
  EXPECT_EQ(r.query, "token=abc&x=1");
  EXPECT_EQ(r.version, "HTTP/1.1");
  // Sent as "X-Test" and "User-Agent": the lookups use another case on purpose.
  EXPECT_EQ(r.Header("x-test"), "one");
  EXPECT_EQ(r.Header("USER-AGENT"), "vantora-test/1");
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(r.Header("X-Missing"), std::nullopt);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.tls);
  EXPECT_EQ(r.connection, 1u);

  // Nobody handles this one: 404, recorded all the same.
  EXPECT_EQ(Fetch(server->Url("/other")).status, 404);
  EXPECT_EQ(server->Requests().size(), 2u);
}

TEST(HttpServerTest, BodiesAreRecordedWhateverTheFraming) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  server->Handle("POST", "/report", [](const RecordedRequest& r) {
    return Reply::Text(201, std::to_string(r.body.size()));
  });
  server->Handle("PUT", "/report", [](const RecordedRequest& r) {
    return Reply::Text(200, std::to_string(r.body.size()));
  });
  std::string big(300'000, 'x');
  // Every seventh byte differs from the filler, so lost or shifted chunks show up in the
  // comparison: index 0 becomes 'a', 7 becomes 'h' and 28, with 28 % 26 = 2, becomes 'c'.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name, method;
    std::vector<std::string> headers;
    std::string body;
    long status;
  };
  const Case cases[] = {
      {"content-length", "POST", {}, "{\"a\":1}", 201},
      {"empty", "POST", {}, "", 201},
      {"chunked", "POST", {"Transfer-Encoding: chunked"}, big, 201},
      {"expect-continue", "PUT", {"Expect: 100-continue"}, big, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server->Requests().size();
    // The 5 s limit is far below the client's 60 s wait for "100 Continue", so a server that did
    // not send one fails the case instead of getting the body late.
    Fetched f =
        Fetch(server->Url("/report"),
              {.method = c.method, .headers = c.headers, .body = c.body, .timeout_ms = 5000});
    ASSERT_EQ(f.code, CURLE_OK) << f.error;
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body, std::to_string(c.body.size()));
    auto requests = server->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, c.method);
    // A plain comparison keeps a 300,000 byte body out of the failure message.
    EXPECT_TRUE(requests.back().body == c.body);
  }
}

TEST(HttpServerTest, PipelinedRequestsAndMalformedInput) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  server->Handle("GET", "/a", Reply::Text(200, "A"));
  {
    RawClient raw(server->port());
    ASSERT_TRUE(raw.connected());
    // Both requests go out in one send, so the bytes of the second may arrive with the first and
    // must not be lost. The second asks for a close, which lets the read below run to the end of
    // the stream.
    raw.Send(
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = raw.Read(5s);
    EXPECT_TRUE(raw.eof());
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    // The one-byte body "A" runs straight into the next status line: the replies come in request
    // order, with nothing between them.
    EXPECT_NE(got.find("\r\n\r\nAHTTP/1.1 404 Not Found\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/b");
    EXPECT_EQ(requests[0].connection, requests[1].connection);
  }

  // Each entry has to be refused, not guessed at. Some leave the end of the body open: with
  // lengths 3 and 4 before "abcd", the "d" is either body or the start of another request.
  const std::string malformed[] = {
      "GET /a\r\n\r\n",
      "GET /a HTTP/2.0\r\n\r\n",
      "GET  /a HTTP/1.1\r\n\r\n",
      "GET /a HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n",
      "POST /a HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      // The start of a TLS client hello, without a line end: answered at once.
      std::string("\x16\x03\x01\x00\xa5\x01", 6),
  };
  for (const auto& request : malformed) {
    // A new connection for each entry, since the server closes after its 400.
    RawClient raw(server->port());
    ASSERT_TRUE(raw.connected());
    raw.Send(request);
    std::string got = raw.Read(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request << " -> " << got;
  }
  // Still the two pipelined requests: malformed ones are answered but not recorded.
  EXPECT_EQ(server->Requests().size(), 2u);
}

TEST(HttpServerTest, RedirectCloseAndReset) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  server->Handle("GET", "/old", Reply::Redirect(302, "/new"));
  server->Handle("GET", "/new", Reply::Text(200, "moved here"));
  server->Handle("GET", "/close", Reply::CloseWithoutAnswer());
  server->Handle("GET", "/reset", Reply::ResetWithoutAnswer());

  Fetched followed = Fetch(server->Url("/old"), {.follow = true});
  ASSERT_EQ(followed.code, CURLE_OK) << followed.error;
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "moved here");
  Fetched not_followed = Fetch(server->Url("/old"));
  EXPECT_EQ(not_followed.status, 302);
  EXPECT_NE(std::find(not_followed.header_lines.begin(), not_followed.header_lines.end(),
                      "Location: /new\r\n"),
            not_followed.header_lines.end());

  // libcurl tells the two faults apart: a FIN before any response byte is an empty reply, an RST
  // is a receive error.
  EXPECT_EQ(Fetch(server->Url("/close")).code, CURLE_GOT_NOTHING);
  EXPECT_EQ(Fetch(server->Url("/reset")).code, CURLE_RECV_ERROR);

  std::vector<std::string> paths;
  for (const auto& r : server->Requests()) paths.push_back(r.path);
  // The followed redirect accounts for the first two entries and the unfollowed one for the third.
  // The faulty requests are listed too, as recording comes before the reply.
  EXPECT_EQ(paths, (std::vector<std::string>{"/old", "/new", "/old", "/close", "/reset"}));
}

TEST(HttpServerTest, DelayedReplyRunsOnTheServerClock) {
  // Declared before the server so that it is destroyed after it, because the server keeps using
  // the clock until it stops.
  ManualClock clock;
  auto server = MustStart({.clock = &clock});
  ASSERT_TRUE(server);
  server->Handle("GET", "/slow", Reply::Text(200, "late").WithDelay(30s));

  std::atomic<bool> done = false;
  Fetched f;
  std::jthread client([&] {
    f = Fetch(server->Url("/slow"));
    done = true;
  });
  ASSERT_TRUE(server->WaitForRequests(1));
  // The request is recorded before its delay begins. Advancing the clock before the timer exists
  // would not count towards the 30 s, and the client would wait on.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(29s);
  // At 29 of 30 seconds the reply must still be held back; the last second releases it.
  EXPECT_FALSE(done);
  clock.Advance(1s);
  client.join();
  ASSERT_EQ(f.code, CURLE_OK) << f.error;
  EXPECT_EQ(f.body, "late");
}

TEST(HttpsServerTest, AcceptedWithTheTestCaAndRefusedWithout) {
  auto ca = TestCa::Create();
  ASSERT_TRUE(ca.has_value()) << ca.error().Text();
  auto identity = ca->IssueLoopback();
  ASSERT_TRUE(identity.has_value()) << identity.error().Text();
  auto server = MustStart({.tls = *identity});
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->tls());
  server->Handle("GET", "/manifest", Reply::Text(200, "{}", "application/json"));

  Fetched by_ip = Fetch(server->Url("/manifest"), {.ca_pem = ca->CertificatePem()});
  ASSERT_EQ(by_ip.code, CURLE_OK) << by_ip.error;
  EXPECT_EQ(by_ip.status, 200);
  EXPECT_EQ(by_ip.body, "{}");

  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  auto dir = std::filesystem::temp_directory_path() /
             ("vantora-httpserver-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ca_file = dir / "ca.pem";
  ASSERT_TRUE(ca->WriteCertificatePem(ca_file).has_value());
  Fetched by_name = Fetch(server->Origin("localhost") + "/manifest", {.ca_file = ca_file.string()});
  // Removed before the assertions, so a failed fetch does not leave the folder behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(by_name.code, CURLE_OK) << by_name.error;
  EXPECT_EQ(by_name.status, 200);

  auto other_ca = TestCa::Create("Another CA");
  ASSERT_TRUE(other_ca.has_value());
  // First with no test CA given, then with a CA that did not issue this certificate: both must
  // fail on trust, not on the name.
  EXPECT_EQ(Fetch(server->Url("/manifest")).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(Fetch(server->Url("/manifest"), {.ca_pem = other_ca->CertificatePem()}).code,
            CURLE_PEER_FAILED_VERIFICATION);

  auto requests = server->Requests();
  // The two refused clients gave up during the handshake, so no request of theirs reached the
  // record.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].tls);
  EXPECT_EQ(requests[1].Header("Host"), "localhost:" + std::to_string(server->port()));

  // Plain HTTP to the TLS port gets no answer.
  EXPECT_NE(Fetch("http://127.0.0.1:" + std::to_string(server->port()) + "/manifest").code,
            CURLE_OK);
}

TEST(HttpsServerTest, CertificateNamesAreChecked) {
  auto ca = TestCa::Create();
  ASSERT_TRUE(ca.has_value());
  // Valid for another name only: the client must refuse it even though it trusts the CA.
  auto identity = ca->Issue({"backend.test"}, {netaddr::Address::FromV4(0x7f000002)});
  ASSERT_TRUE(identity.has_value());
  auto server = MustStart({.tls = *identity});
  ASSERT_TRUE(server);
  Fetched f = Fetch(server->Url("/"), {.ca_pem = ca->CertificatePem()});
  EXPECT_EQ(f.code, CURLE_PEER_FAILED_VERIFICATION) << f.error;
}

// A CA saved by one process and loaded by another signs certificates the first one's clients
// trust; a key that is not the certificate's is refused.
TEST(HttpsServerTest, SavedCaLoadsAndSignsForTheSameTrustAnchor) {
  auto ca = TestCa::Create();
  ASSERT_TRUE(ca.has_value());
  auto other = TestCa::Create("Another CA");
  ASSERT_TRUE(other.has_value());
  auto dir =
      std::filesystem::temp_directory_path() / ("vantora-testca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(ca->Save(dir / "ca.pem", dir / "ca.key").has_value());
  ASSERT_TRUE(other->Save(dir / "other.pem", dir / "other.key").has_value());
  // The saved key must be readable and writable by its owner and closed to everyone else, mode
  // 0600.
  EXPECT_EQ(std::filesystem::status(dir / "ca.key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto loaded = TestCa::Load(dir / "ca.pem", dir / "ca.key");
  // A valid certificate and a valid key from two different CAs: each parses, but they do not form
  // a pair.
  auto mixed = TestCa::Load(dir / "ca.pem", dir / "other.key");
  auto missing = TestCa::Load(dir / "ca.pem", dir / "absent.key");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->CertificatePem(), ca->CertificatePem());
  EXPECT_FALSE(mixed.has_value());
  EXPECT_FALSE(missing.has_value());

  auto identity = loaded->IssueLoopback();
  ASSERT_TRUE(identity.has_value());
  auto server = MustStart({.tls = *identity});
  ASSERT_TRUE(server);
  server->Handle("GET", "/", Reply::Text(200, "ok"));
  // The client trusts the original CA's certificate while the server's was signed by the loaded
  // copy, so success shows that the saved key still signs for the same anchor.
  Fetched f = Fetch(server->Url("/"), {.ca_pem = ca->CertificatePem()});
  ASSERT_EQ(f.code, CURLE_OK) << f.error;
  EXPECT_EQ(f.body, "ok");
}

TEST(HttpServerTest, StopIsPromptWhateverTheConnectionsAreDoing) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::optional<TestCa> ca;
    HttpServerOptions options;
    if (tls) {
      auto made = TestCa::Create();
      ASSERT_TRUE(made.has_value());
      ca = *made;
      auto identity = ca->IssueLoopback();
      ASSERT_TRUE(identity.has_value());
      options.tls = *identity;
    }
    auto server = MustStart(options);
    ASSERT_TRUE(server);
    server->Handle("GET", "/hang", Reply::Text(200, "never").WithDelay(1h));
    server->Handle("GET", "/quick", Reply::Text(200, "ok"));

    // Connected but silent (for TLS: stuck in the handshake).
    RawClient idle(server->port());
    ASSERT_TRUE(idle.connected());
    // A kept-alive connection after one answer.
    FetchOptions quick_options;
    if (ca) quick_options.ca_pem = ca->CertificatePem();
    // Kept alive beyond the fetch, so its idle connection is still open when the server stops.
    Client kept_alive;
    ASSERT_EQ(kept_alive.Fetch(server->Url("/quick"), quick_options).code, CURLE_OK);

    // A request in the middle of a one-hour reply delay.
    Fetched hung;
    // `hung` is declared before the thread, so it outlives it: when an assertion leaves the test
    // early, the thread is joined before the result it writes to is destroyed.
    std::jthread hanging([&] {
      FetchOptions o{.timeout_ms = 60'000};
      if (ca) o.ca_pem = ca->CertificatePem();
      hung = Fetch(server->Url("/hang"), o);
    });
    // Counts /quick and /hang; the silent connection sends no request. After this the one-hour
    // reply is known to be in progress.
    ASSERT_TRUE(server->WaitForRequests(2));

    // Stop waits for none of them: not the hour of the delay, not the client's 60 s, not a
    // connection that never speaks. The bounds tell that apart from a wait on any of them
    // however busy the machine is; how long a stop takes is no business of this test.
    auto start = std::chrono::steady_clock::now();
    server->Stop();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 30s);
    hanging.join();
    EXPECT_NE(hung.code, CURLE_OK);
    // Below the client's own 60 s timeout, so the hanging fetch was ended by the server and did
    // not simply run out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);

    // Returns early when the server closes. Checking eof() then shows that the close was orderly
    // and that the 5 s did not just pass.
    idle.Read(5s);
    EXPECT_TRUE(idle.eof());
    RawClient after(server->port());
    EXPECT_FALSE(after.connected());
    // The kept-alive client finds its connection gone and the port closed.
    EXPECT_NE(kept_alive.Fetch(server->Url("/quick"), quick_options).code, CURLE_OK);
    server->Stop();  // idempotent
  }
}

TEST(HttpServerTest, ManyServersStartAndStopCleanly) {
  // Each start takes a fresh kernel-chosen port; a stopped server's port is released.
  std::vector<std::unique_ptr<HttpServer>> servers;
  for (int i = 0; i < 8; ++i) {
    servers.push_back(MustStart());
    ASSERT_TRUE(servers.back());
  }
  std::set<uint16_t> ports;
  for (auto& s : servers) ports.insert(s->port());
  // All eight servers are alive at this point, so no two of them may hold the same port. Had each
  // been stopped first, the kernel could have given a port out again.
  EXPECT_EQ(ports.size(), servers.size());
  for (auto& s : servers) {
    s->Handle("GET", "/", Reply::Text(200, "x"));
    EXPECT_EQ(Fetch(s->Url("/")).status, 200);
  }
  // Eight servers with kept-alive connections: a stop that waited for them to time out would
  // take far longer than this bound.
  auto start = std::chrono::steady_clock::now();
  // Destroys the servers one after another, each destructor running its Stop(), so the bound
  // covers the sum of eight stops.
  servers.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace vantora::testing
