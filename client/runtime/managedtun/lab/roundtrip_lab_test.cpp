// The HTTP round-trip lab's loopback proxy fixture as a client meets it: exactly one CONNECT to
// the lab destination with the lab's Basic credentials, then one GET for the nonce inside the
// tunnel; everything else is refused with 403 or left unanswered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/managedtun/lab/roundtrip_lab.h"

namespace vantora::managedtun::lab {
namespace {

// Sends `bytes` on a fresh connection and returns everything written back until the close.
std::string Exchange(int port, const std::string& bytes) {
  // The bytes go out in a single send, so a CONNECT and its tunnelled GET can reach the fixture
  // together, which exercises the bytes it keeps between the two reads. This side does not shut
  // down its sending half, so the receive loop relies on the fixture closing the connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  std::string got;
  char buffer[256];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) got.append(buffer, n);
  ::close(fd);
  return got;
}

// Each case compares the complete bytes written back, so an extra header or a second reply would
// fail it. A refused CONNECT shows as the 403, while a refused GET shows as the 200 for the tunnel
// followed by the close.
TEST(RoundTripFixtureTest, OnlyTheLabsConnectAndGetAreAnswered) {
  const std::string kForbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  auto connect = [](std::string_view target, std::string_view authorization) {
    return "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) +
           "\r\nProxy-Authorization: " + std::string(authorization) + "\r\n\r\n";
  };
  // Request and answer are functions of the nonce because each case runs against a new fixture,
  // whose nonce is not known when the table is built.
  struct Case {
    std::string name;
    std::function<std::string(const std::string& nonce)> request;
    std::function<std::string(const std::string& nonce)> answer;
    bool answered;
  };
  auto basic = [](const std::string& pair) { return "Basic " + crypto::Base64Encode(pair); };
  const std::vector<Case> cases = {
      {"the lab's request",
       [&](const std::string& n) {
         return connect("198.18.255.254:18080", basic("vantora:" + n)) + "GET /" + n +
                " HTTP/1.1\r\nHost: 198.18.255.254:18080\r\n\r\n";
       },
       [&](const std::string& n) {
         // Content-Length is 48 because the nonce is 24 bytes written as hex.
         return kEstablished + "HTTP/1.1 200 OK\r\nContent-Length: 48\r\nConnection: close\r\n\r\n" + n;
       },
       true},
      {"another port",
       [&](const std::string& n) { return connect("198.18.255.254:18081", basic("vantora:" + n)); },
       [&](const std::string&) { return kForbidden; }, false},
      {"another user",
       [&](const std::string& n) { return connect("198.18.255.254:18080", basic("vantorb:" + n)); },
       [&](const std::string&) { return kForbidden; }, false},
      {"scheme in lower case",
       [&](const std::string& n) {
         // HTTP treats the scheme name as case-insensitive, but the fixture compares the whole
         // header value byte for byte.
         return connect("198.18.255.254:18080",
                        "basic " + crypto::Base64Encode("vantora:" + n));
       },
       [&](const std::string&) { return kForbidden; }, false},
      {"without the trailing =",
       [&](const std::string& n) {
         // "vantora:" and the nonce make 8 + 48 = 56 bytes, which leaves 2 over after groups of
         // three. The padded form thus ends in one "=", and dropping it gives 75 characters in
         // place of 76.
         return connect("198.18.255.254:18080",
                        "Basic " + crypto::Base64Encode("vantora:" + n, crypto::kRawStdBase64));
       },
       [&](const std::string&) { return kForbidden; }, false},
      {"plain GET to the proxy",
       [&](const std::string& n) {
         // This fails on the method already, and it carries no credentials either.
         return "GET http://198.18.255.254:18080/" + n + " HTTP/1.1\r\nHost: 198.18.255.254:18080\r\n\r\n";
       },
       [&](const std::string&) { return kForbidden; }, false},
      {"tunnelled GET for / alone",
       [&](const std::string& n) {
         // The CONNECT is right, so the tunnel is established; the path without the nonce then
         // gets no reply at all.
         return connect("198.18.255.254:18080", basic("vantora:" + n)) +
                "GET / HTTP/1.1\r\nHost: 198.18.255.254:18080\r\n\r\n";
       },
       [&](const std::string&) { return kEstablished; }, false},
      {"tunnelled GET with a query",
       [&](const std::string& n) {
         // The query is part of the target, so "/<nonce>?x" differs from "/<nonce>".
         return connect("198.18.255.254:18080", basic("vantora:" + n)) + "GET /" + n +
                "?x HTTP/1.1\r\nHost: 198.18.255.254:18080\r\n\r\n";
       },
       [&](const std::string&) { return kEstablished; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture accepts one connection, so it cannot be shared between cases.
    auto fixture = roundTripFixture::newRoundTripFixture();
    ASSERT_TRUE(fixture.has_value());
    const std::string& nonce = (*fixture)->nonce();
    ASSERT_EQ(nonce.size(), 48u);
    EXPECT_EQ(Exchange((*fixture)->port(), c.request(nonce)), c.answer(nonce));
    // There is no race with the serving task here: it sets the flag before it sends the answer
    // that Exchange has just read to its end.
    EXPECT_EQ((*fixture)->answered(), c.answered);
    (*fixture)->Close();
  }
}

}  // namespace
}  // namespace vantora::managedtun::lab
