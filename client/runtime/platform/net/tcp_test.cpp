/*
 * Runs the TCP port over real loopback connections, with both ends in this process. The tests open
 * a listener on a free port, dial it and, where the server end matters, accept it, then check the
 * data or the Windows code or text of the error. Together they cover peer close, line limits,
 * deadlines, cancellation from another thread and refused dials.
 */
#include "client/runtime/platform/net/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform::net {
namespace {

using namespace std::chrono_literals;

// A limit generous enough that a slow machine does not trip it, yet a hung read still ends the
// test.
RealDeadline Soon() { return std::chrono::steady_clock::now() + 30s; }

TEST(TcpTest, LoopbackRoundTripAndPeerClose) {
  Context ctx = Context::Background();
  Result<Listener> listener = ListenLoopback();
  ASSERT_TRUE(listener) << listener.error().Text();
  ASSERT_GT(listener->port, 0);

  Result<Socket> client = DialTcp4(ctx, "127.0.0.1", listener->port, 10s);
  ASSERT_TRUE(client) << client.error().Text();
  Result<Socket> server = Accept(ctx, *listener);
  ASSERT_TRUE(server) << server.error().Text();

  ASSERT_TRUE(SendAll(ctx, *client, "ping!", Soon()));
  Result<std::string> got = ReadExact(ctx, *server, 5, Soon());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "ping!");

  // Closing the client makes the server's next read return 0. ReadSome reports that as success,
  // while ReadExact, still owed a byte, turns it into a reset error.
  client->Reset();
  char buf[8];
  Result<size_t> end = ReadSome(ctx, *server, buf, Soon());
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_EQ(*end, 0u);
  Result<std::string> short_read = ReadExact(ctx, *server, 1, Soon());
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(short_read.error().HasWinCode(win::kWsaConnectionReset));
}

// A line is read up to its end and no further: what follows stays for the next reader, and a
// line that does not end within its limit is refused.
TEST(TcpTest, ReadLineStopsAtTheLineEndAndRefusesOverlongLines) {
  Context ctx = Context::Background();
  Result<Listener> listener = ListenLoopback();
  ASSERT_TRUE(listener) << listener.error().Text();
  Result<Socket> client = DialTcp4(ctx, "127.0.0.1", listener->port, 10s);
  ASSERT_TRUE(client) << client.error().Text();
  Result<Socket> server = Accept(ctx, *listener);
  ASSERT_TRUE(server) << server.error().Text();

  ASSERT_TRUE(SendAll(ctx, *client, "ok\nrest", Soon()));
  Result<std::string> line = ReadLine(ctx, *server, 8, Soon(), "relay");
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, "ok");
  // Had ReadLine read ahead, some of these four bytes would be gone and this read would wait for
  // its deadline.
  Result<std::string> rest = ReadExact(ctx, *server, 4, Soon());
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(*rest, "rest");

  // Eight characters reach the limit of 8 before the "\n" is read, so the line is refused although
  // its end has been sent.
  ASSERT_TRUE(SendAll(ctx, *client, "12345678\n", Soon()));
  Result<std::string> too_long = ReadLine(ctx, *server, 8, Soon(), "relay");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().HasWinCode(win::kWsaConnectionAborted));
  EXPECT_EQ(too_long.error().Text(), "relay: line too long");
}

TEST(TcpTest, ReadPastTheDeadlineTimesOut) {
  Context ctx = Context::Background();
  Result<Listener> listener = ListenLoopback();
  ASSERT_TRUE(listener);
  Result<Socket> client = DialTcp4(ctx, "127.0.0.1", listener->port, 10s);
  ASSERT_TRUE(client);
  // The deadline is already reached and the peer has sent nothing, so the read must time out
  // without a real delay.
  Result<std::string> got = ReadExact(ctx, *client, 1, std::chrono::steady_clock::now());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().HasWinCode(win::kWsaTimedOut)) << got.error().Text();
}

TEST(TcpTest, AcceptAndReadEndWithTheContext) {
  Result<Listener> listener = ListenLoopback();
  ASSERT_TRUE(listener);
  ScopedContext scope = WithCancel(Context::Background());
  // A placeholder that the thread overwrites; its text differs from the expected one, so a call
  // that never stored its result would fail the check.
  Result<Socket> accepted = Error("not run");
  std::thread waiter([&] { accepted = Accept(scope.ctx, *listener); });
  // The cancel may land before Accept starts waiting or during the wait; both must give the same
  // error. The join comes before the result is read, so the two threads do not touch it at once.
  scope.cancel.Cancel();
  waiter.join();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().Text(), "context canceled");

  // A fresh context is needed, since a dial with the cancelled one would return its error at once.
  ScopedContext reading = WithCancel(Context::Background());
  Result<Socket> client = DialTcp4(reading.ctx, "127.0.0.1", listener->port, 10s);
  ASSERT_TRUE(client);
  Result<std::string> got = Error("not run");
  std::thread reader([&] { got = ReadExact(reading.ctx, *client, 1, Soon()); });
  reading.cancel.Cancel();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "context canceled");
}

TEST(TcpTest, DialRefusedAndInvalidAddresses) {
  Context ctx = Context::Background();
  Result<int> port = FreePort();
  ASSERT_TRUE(port);
  // FreePort has closed its listener again, so nothing answers on this port and the kernel refuses
  // the connect.
  Result<Socket> refused = DialTcp4(ctx, "127.0.0.1", *port, 10s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().HasWinCode(win::kWsaConnectionRefused)) << refused.error().Text();

  struct Case {
    const char* ip;
    int port;
  };
  // A name instead of a numeric address, and the ports just outside 1 to 65535: each is turned
  // down before a socket is opened.
  for (const Case& c : {Case{"localhost", 80}, Case{"127.0.0.1", 0}, Case{"127.0.0.1", 65536}}) {
    Result<Socket> bad = DialTcp4(ctx, c.ip, c.port, 1s);
    ASSERT_FALSE(bad) << c.ip << ":" << c.port;
    EXPECT_TRUE(bad.error().HasWinCode(win::kWsaAddressNotAvailable)) << bad.error().Text();
  }
}

}  // namespace
}  // namespace vantora::platform::net
