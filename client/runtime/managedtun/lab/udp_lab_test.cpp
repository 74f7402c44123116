// The UDP lab's loopback SOCKS5 fixture as a client meets it: only username and password
// authentication with the lab's user and the run's secret, only a UDP association for 0.0.0.0:0,
// and a relay that answers only the datagrams it knows, under the header it expects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/managedtun/lab/dns_lab.h"
#include "client/runtime/managedtun/lab/udp_lab.h"

namespace vantora::managedtun::lab {
namespace {

// A plain blocking connection to the fixture's control port.
class Client {
 public:
  // Opens the connection with no receive timeout, so Read and UntilClosed block until the fixture
  // writes or closes. A failed connect is recorded as a test failure but does not stop the test.
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  }
  ~Client() { ::close(fd_); }
  // MSG_NOSIGNAL matters because the fixture may already have closed its side: without it such a
  // send could raise SIGPIPE and end the whole test process instead of failing this expectation.
  void Send(std::string_view bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything the fixture writes until it closes the connection.
  std::string UntilClosed() {
    // The loop ends on an orderly close (0) and on an error such as a reset (-1) alike; either way
    // the bytes gathered so far are returned.
    std::string got;
    char buffer[64];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0) got.append(buffer, n);
    return got;
  }
  std::string Read(size_t n) {
    std::string got(n, '\0');
    // TCP may deliver the answer in pieces, so MSG_WAITALL holds the call until all n bytes are
    // there. If the connection ends early, the expectation fails and the tail of the result stays
    // zero bytes.
    EXPECT_EQ(::recv(fd_, got.data(), n, MSG_WAITALL), static_cast<ssize_t>(n));
    return got;
  }

 private:
  int fd_ = -1;
};

// The username/password message of SOCKS5: version 1, then each field behind a one-byte length, so
// neither may exceed 255 bytes. For "vantora" it begins 01 07 and the seven letters.
std::string Auth(std::string_view user, std::string_view password) {
  return std::string(1, '\x01') + static_cast<char>(user.size()) + std::string(user) +
         static_cast<char>(password.size()) + std::string(password);
}

TEST(UDPLabFixtureTest, OnlyTheLabsCredentialsAndAUDPAssociationAreAnswered) {
  struct Case {
    std::string name;
    std::string greeting;
    std::string user;
    bool wrong_password;
    std::string request;
    std::string answer;  // everything written back before the close
  };
  const std::string kAssociate("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  // Explicit lengths keep the zero bytes, which would otherwise end the literals early. In the
  // answers 05 02 picks username and password, 01 01 refuses the credentials and 01 00 accepts
  // them. A refused request gets no SOCKS5 reply at all, only the close, so the last two cases end
  // right after 01 00.
  const std::vector<Case> cases = {
      {"no authentication only", std::string("\x05\x01\x00", 3), "", false, "", ""},
      {"user in another case", std::string("\x05\x01\x02", 3), "Vantora", false, "",
       std::string("\x05\x02\x01\x01", 4)},
      {"password one character off", std::string("\x05\x01\x02", 3), "vantora", true, "",
       std::string("\x05\x02\x01\x01", 4)},
      {"connect", std::string("\x05\x01\x02", 3), "vantora", false,
       std::string("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10), std::string("\x05\x02\x01\x00", 4)},
      {"association for an address", std::string("\x05\x01\x02", 3), "vantora", false,
       std::string("\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x00", 10),
       std::string("\x05\x02\x01\x00", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture serves one client, so each case needs its own, with its own secret and its own
    // associated flag.
    auto fixture = udpLabFixture::newUDPFixture(kUDPLabPort, false);
    ASSERT_TRUE(fixture.has_value());
    Client client((*fixture)->control_port());
    client.Send(c.greeting);
    // An empty user marks the case that must end at the greeting, so no credentials are sent on a
    // connection the fixture is closing.
    if (!c.user.empty()) {
      std::string password = (*fixture)->secret();
      // Swaps the last character for one that surely differs, 'b' for an 'a' and 'a' for anything
      // else. The length stays the same, so only a comparison of the content can refuse it.
      if (c.wrong_password) password.back() = password.back() == 'a' ? 'b' : 'a';
      client.Send(Auth(c.user, password));
    }
    if (!c.request.empty()) client.Send(c.request);
    // UntilClosed returns only once the connection has ended, so this also checks that the fixture
    // drops the client rather than waiting for another try.
    EXPECT_EQ(client.UntilClosed(), c.answer);
    EXPECT_FALSE((*fixture)->associated());
  }
}

// A granted association relays only the known datagrams under the expected header.
TEST(UDPLabFixtureTest, TheRelayAnswersOnlyWhatItKnows) {
  auto fixture = udpLabFixture::newUDPFixture(kUDPLabPort, false);
  ASSERT_TRUE(fixture.has_value());
  udpLabFixture& f = **fixture;
  Client client(f.control_port());
  // Greeting, credentials and request go out in one write, before any answer is read. The fixture
  // must therefore not lose bytes that arrive behind the message it is working on.
  client.Send(std::string("\x05\x01\x02", 3) + Auth("vantora", f.secret()) +
              std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  EXPECT_EQ(client.Read(4), std::string("\x05\x02\x01\x00", 4));
  const std::string reply = client.Read(10);
  ASSERT_EQ(reply.substr(0, 8), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8));
  // The port comes high byte first: C3 50 gives 0xC350, which is 50000. The casts keep bytes of
  // 0x80 and above from turning negative where char is signed.
  const int relay_port = (static_cast<uint8_t>(reply[8]) << 8) | static_cast<uint8_t>(reply[9]);

  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(static_cast<uint16_t>(relay_port));
  ::inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
  // Connecting a UDP socket sends nothing; it fixes the peer, so send needs no address and recv
  // takes datagrams from the relay alone.
  ASSERT_EQ(::connect(udp, reinterpret_cast<sockaddr*>(&relay), sizeof(relay)), 0);
  // With this limit a missing answer makes recv return -1 and fails the test after five seconds
  // instead of hanging it.
  timeval wait{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  const std::string header = udpLabHeader(kUDPLabPort);
  std::string unknown = f.requests()[0];
  // Flips one bit and keeps the length, so the relay can only tell this payload from the known one
  // by its content.
  unknown.back() ^= 1;
  // Wrong port, fragment, unknown payload: none is answered; the known one after them is, and
  // only its own bit is seen.
  for (const std::string& ignored :
       {udpLabHeader(kUDPLabPort + 1) + f.requests()[0],
        std::string("\x00\x00\x01", 3) + header.substr(3) + f.requests()[0], header + unknown}) {
    // The fragment case replaces the first three header bytes, two reserved ones and the fragment
    // number, with 00 00 01. Its address, port and payload stay valid, so only the fragment number
    // can get it refused.
    ASSERT_EQ(::send(udp, ignored.data(), ignored.size(), 0), static_cast<ssize_t>(ignored.size()));
  }
  const std::string known = header + f.requests()[1];
  ASSERT_EQ(::send(udp, known.data(), known.size(), 0), static_cast<ssize_t>(known.size()));
  char buffer[2048];
  // The refused datagrams went out first, so an answer to one of them would normally arrive here
  // ahead of the expected one and fail the comparison below.
  const ssize_t got = ::recv(udp, buffer, sizeof(buffer), 0);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, got), header + f.responses()[1]);
  // The relay answers only once the association is recorded.
  EXPECT_TRUE(f.associated());
  // The value is a bit mask in which request i sets bit i: request 1 alone gives 2. The ignored
  // datagrams were built from request 0, so accepting one would have given 3.
  EXPECT_EQ(f.seen(), 2u);
  const crypto::Sha256Digest digest = crypto::Sha256(f.requests()[1]);
  // The fixed reply is the raw 32-byte SHA-256 of the request, not its hex form.
  EXPECT_EQ(f.responses()[1], std::string(reinterpret_cast<const char*>(digest.data()), 32));
  ::close(udp);
}

// No client ever connects, so the serving task is still waiting for one when Close is called; the
// test passes only if Close can end that wait.
TEST(UDPLabFixtureTest, CloseBeforeAnyClientReturns) {
  auto fixture = udpLabFixture::newUDPFixture(53, true);
  ASSERT_TRUE(fixture.has_value());
  EXPECT_EQ((*fixture)->requests()[0].size(), 45u);
  EXPECT_EQ((*fixture)->responses()[0].size(), 61u);
  (*fixture)->Close();
}

TEST(DNSLabPacketsTest, TheQueryAndAnswerAreLaidOutAsTheFixtureExpects) {
  std::string random(32, '\0');
  // Byte i is i * 7, at most 217, so every byte is distinct and a field taken from the wrong
  // offset shows up.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 7);
  const auto [query, answer] = dnsLabPackets(random);
  // The query is a 12-byte header and a 33-byte question; the answer adds one 16-byte record,
  // which makes 61.
  ASSERT_EQ(query.size(), 45u);
  ASSERT_EQ(answer.size(), 61u);
  EXPECT_EQ(query.substr(0, 2), random.substr(8, 2));
  // The first label is 0x13, that is 19, characters long: "vn-" and the first eight random bytes
  // in hex. Random bytes 8 and 9 are the query ID checked above.
  EXPECT_EQ(query.substr(12, 20), std::string("\x13vn-00070e151c232a31", 20));
  EXPECT_EQ(query.substr(32, 13), std::string("\x07invalid\x00\x00\x01\x00\x01", 13));
  EXPECT_EQ(answer.substr(12, 33), query.substr(12, 33));
  EXPECT_EQ(answer.substr(2, 2), std::string("\x81\x80", 2));
  // The record names its owner by a pointer to offset 12, where the question starts. Then come
  // type A, class IN, a TTL of 0, the length 4 and the address 198.18.255.42.
  EXPECT_EQ(answer.substr(45), std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04"
                                           "\xc6\x12\xff\x2a", 16));
}

TEST(DNSLabPacketsTest, OnlyTheAuthoritativeFlagMayDifferInTheModulesAnswer) {
  const std::string expected = dnsLabPackets(std::string(32, 'x')).second;
  auto changed = [&](size_t at, uint8_t value) {
    std::string s = expected;
    s[at] = static_cast<char>(value);
    return s;
  };
  struct Case {
    std::string name;
    std::string received;
    bool matches;
  };
  // Offsets 2 and 3 hold the flags, normally 81 80: 0x85 adds the authoritative bit, 0x83 the
  // truncated bit, and clearing offset 3 drops recursion available. The record starts at 45, so
  // its TTL takes 51 to 54 and offset 54 is the lowest byte.
  const std::vector<Case> cases = {
      {"same", expected, true},
      {"authoritative", changed(2, 0x85), true},
      {"truncated flag", changed(2, 0x83), false},
      {"recursion available missing", changed(3, 0x00), false},
      {"other ID", changed(0, static_cast<uint8_t>(expected[0] ^ 1)), false},
      {"other TTL", changed(54, 1), false},
      {"extra record", expected + "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dnsModuleAnswerMatches(c.received, expected), c.matches) << c.name;
  }
  // Being equal is not enough: two bytes cannot hold a DNS header, so there are no flags to
  // compare.
  EXPECT_FALSE(dnsModuleAnswerMatches("ab", "ab"));
}

// The repeat on port 1053 runs only after a port-53 run that failed yet left the machine clean.
TEST(DNSLabPacketsTest, TheAlternatePortRunsOnlyAfterACleanFailure) {
  // Each case changes one field of this report, so a refusal can be put down to that field.
  TunRouteLabReport clean;
  clean.Adapter.Removed = true;
  clean.Cleanup.Phase = "closed";
  clean.JournalState = "clear";
  clean.AdapterJournalState = "clear";
  clean.Error = "dns_transport_not_verified";
  struct Case {
    std::string name;
    std::function<void(TunRouteLabReport&)> change;
    bool repeat;
  };
  const std::vector<Case> cases = {
      {"clean failure", [](TunRouteLabReport&) {}, true},
      {"success", [](TunRouteLabReport& r) { r.Success = true; }, false},
      {"adapter left", [](TunRouteLabReport& r) { r.Adapter.Removed = false; }, false},
      {"route session not closed", [](TunRouteLabReport& r) { r.Cleanup.Phase = "rollback"; }, false},
      {"route journal pending", [](TunRouteLabReport& r) { r.JournalState = "pending"; }, false},
      {"adapter journal unknown", [](TunRouteLabReport& r) { r.AdapterJournalState = "unknown"; },
       false},
  };
  for (const Case& c : cases) {
    TunRouteLabReport report = clean;
    c.change(report);
    EXPECT_EQ(dnsAlternateSafe(Context::Background(), report), c.repeat) << c.name;
  }
  // The same report allowed the repeat under a live context, so here the cancelled context alone
  // must prevent it.
  ScopedContext ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  EXPECT_FALSE(dnsAlternateSafe(ended.ctx, clean));
}

}  // namespace
}  // namespace vantora::managedtun::lab
