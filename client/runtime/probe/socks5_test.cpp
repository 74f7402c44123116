/*
 * Checks Socks5Dial against a scripted proxy on loopback: malformed replies, the exact bytes of
 * the request, bad targets, a refused port and a silent proxy. Each server takes one connection on
 * a thread of its own, so the tests make a fresh one per dial. What it received is readable only
 * once that thread has ended, which needs the client's socket closed first: the tests count on a
 * failed dial having done so and reset a successful one themselves.
 */
#include "client/runtime/probe/socks5.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/probe/errors.h"

namespace vantora::probe {
namespace {

using platform::net::FreePort;

using std::chrono::seconds;

// A one-connection SOCKS5 server that answers the greeting and the request with fixed bytes and
// records what it received.
class ScriptedSocksServer {
 public:
  // Binding and listening come before the thread starts, so a client can connect as soon as the
  // constructor returns. The thread starts in the body, when every member is initialised,
  // including received_, which is declared after it.
  ScriptedSocksServer(std::string method_reply, std::string connect_reply)
      : method_reply_(std::move(method_reply)), connect_reply_(std::move(connect_reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 1);
    // The address was bound with port 0, so the system chose the port and getsockname tells which.
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the sockets down wakes a thread blocked in accept or recv, so that the join can
  // return. They are closed only after the join, since the number of a closed descriptor could be
  // reused while Serve still works with it.
  ~ScriptedSocksServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything the client sent, once the client has closed the connection.
  std::string received() {
    // The join puts Serve's writes to received_ before this read, so the string needs no lock. The
    // joinable() test lets a second call, or the destructor, pass afterwards.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve() {
    int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    conn_ = c;
    char buf[1024];
    // A greeting that offers one method is three bytes long; MSG_WAITALL gathers them even when
    // they arrive in pieces.
    ssize_t n = ::recv(c, buf, 3, MSG_WAITALL);
    if (n > 0) received_.append(buf, static_cast<size_t>(n));
    ::send(c, method_reply_.data(), method_reply_.size(), MSG_NOSIGNAL);
    while ((n = ::recv(c, buf, sizeof(buf), 0)) > 0) {
      received_.append(buf, static_cast<size_t>(n));
      if (!connect_reply_.empty()) {
        ::send(c, connect_reply_.data(), connect_reply_.size(), MSG_NOSIGNAL);
        // Cleared so that a request arriving in several pieces is answered once.
        connect_reply_.clear();
      }
    }
  }

  // Atomic because Serve stores it while the destructor may load it on the test's thread.
  std::atomic<int> conn_ = -1;
  std::string method_reply_, connect_reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

// Takes ints so that 0xff needs no cast, and keeps zero bytes, at which a string made from a
// literal would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Version 5, and method 0 (no authentication) chosen.
const std::string kOk = Bytes({5, 0});
// Version 5, one method offered, method 0.
const std::string kGreeting = Bytes({5, 1, 0});

TEST(Socks5DialTest, ProxyAnswersDecideTheOutcome) {
  // The first two cases must fail on the method reply, so they script no connect reply. The others
  // pass that stage and spoil one field of the connect reply each.
  struct Case {
    std::string name, method, reply, code;
  } cases[] = {
      {"no acceptable method", Bytes({5, 0xff}), "", "socks5_handshake_failed"},
      {"wrong version", Bytes({4, 0}), "", "socks5_handshake_failed"},
      {"refused", kOk, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "socks5_connect_failed"},
      {"reserved byte", kOk, Bytes({5, 0, 1, 1, 0, 0, 0, 0, 0, 0}), "socks5_connect_failed"},
      {"reply version", kOk, Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), "socks5_connect_failed"},
      {"address type", kOk, Bytes({5, 0, 0, 7, 0, 0}), "socks5_reply_invalid"},
  };
  for (const Case& c : cases) {
    ScriptedSocksServer server(c.method, c.reply);
    auto conn = Socks5Dial(Context::Background(), server.address(), "example.net:80");
    ASSERT_FALSE(conn.has_value()) << c.name;
    EXPECT_EQ(conn.error().Text(), c.code) << c.name;
  }
}

TEST(Socks5DialTest, RequestAddressForms) {
  // The expected bytes are address type, address, then port with the high byte first: 443 is 1 *
  // 256 + 0xbb, 8080 is 0x1f * 256 + 0x90. A name (type 3) carries its length in front, 11 for
  // example.net. An IPv4-mapped IPv6 target must go out as plain IPv4 (type 1).
  struct Case {
    std::string target, request_address;
  } cases[] = {
      {"192.0.2.7:443", Bytes({1, 192, 0, 2, 7, 1, 0xbb})},
      {"[::ffff:192.0.2.7]:80", Bytes({1, 192, 0, 2, 7, 0, 80})},
      {"[2001:db8::1]:80",
       Bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {"example.net:8080", Bytes({3, 11}) + "example.net" + Bytes({0x1f, 0x90})},
  };
  for (const Case& c : cases) {
    ScriptedSocksServer server(kOk, Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}));
    auto conn = Socks5Dial(Context::Background(), server.address(), c.target);
    ASSERT_TRUE(conn.has_value()) << c.target << ": " << conn.error().Text();
    // Closing the client's end makes Serve's recv return 0; without it the join in received()
    // would not return.
    conn->Reset();
    EXPECT_EQ(server.received(), kGreeting + Bytes({5, 1, 0}) + c.request_address) << c.target;
  }
}

TEST(Socks5DialTest, ADomainReplyOfLengthZeroIsFollowedByThePortOnly) {
  // The reply is seven bytes, and the target's first twelve follow in the same send. A dial that
  // read past its reply would swallow some of them.
  ScriptedSocksServer server(kOk, Bytes({5, 0, 0, 3, 0, 0, 80}) + "target bytes");
  auto conn = Socks5Dial(Context::Background(), server.address(), "example.net:80");
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  char buf[12];
  ASSERT_EQ(::recv(conn->fd(), buf, sizeof(buf), MSG_WAITALL), 12);
  EXPECT_EQ(std::string(buf, 12), "target bytes");
}

TEST(Socks5DialTest, InvalidTargetsAreRefusedBeforeTheRequest) {
  // Ports outside 1 to 65535, missing or not numeric, an empty host, and a name of 256 bytes, one
  // more than the request's length byte can express.
  for (std::string target :
       std::vector<std::string>{"example.net:0", "example.net:65536", "example.net", ":80",
                                "example.net:http", std::string(256, 'a') + ":80"}) {
    ScriptedSocksServer server(kOk, "");
    auto conn = Socks5Dial(Context::Background(), server.address(), target);
    ASSERT_FALSE(conn.has_value()) << target;
    EXPECT_EQ(conn.error().Text(), "socks5_target_invalid") << target.substr(0, 20);
    EXPECT_EQ(server.received(), kGreeting) << target.substr(0, 20);
  }
}

TEST(Socks5DialTest, AClosedProxyPortIsTheConnectFailure) {
  // The listener behind this port is already closed, so the connect finds nobody there.
  Result<int> port = FreePort();
  ASSERT_TRUE(port.has_value());
  auto conn =
      Socks5Dial(Context::Background(), "127.0.0.1:" + std::to_string(*port), "example.net:80");
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().HasWinCode(win::kWsaConnectionRefused));
}

TEST(Socks5DialTest, ACancelledContextEndsASilentHandshake) {
  ScriptedSocksServer server("", "");  // never answers the greeting
  // Sending an empty method reply puts nothing on the wire, so the 100 ms limit is what ends the
  // dial.
  auto scoped = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto conn = Socks5Dial(scoped.ctx, server.address(), "example.net:80");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), "socks5_handshake_failed");
  // Without the context the dial would wait for the greeting for ever; the bound only has to
  // tell the two apart, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
}

}  // namespace
}  // namespace vantora::probe
