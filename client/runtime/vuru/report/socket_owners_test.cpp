// Socket owner attribution over crafted owner tables (the system's binary layouts) and the
// real tables of this process's own sockets.
#include "client/runtime/vuru/report/socket_owners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vantora::vuru {
namespace {

using platform::net::SocketTable;

// A table in the TCP IPv4 owner layout.
struct Tcp4Table {
  // The buffer starts with a four-byte row count, zero while no row was added; the 24-byte rows
  // follow it directly.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4, 0);
  // Appends one row and then rewrites the count, so the table is complete after each call. The
  // addresses are copied into std::string because inet_pton needs a terminated string, which a
  // string_view does not promise.
  void Add(std::string_view local, uint16_t lport, std::string_view remote, uint16_t rport,
           uint32_t state, uint32_t pid) {
    // State at offset 0, local address at 4, local port at 8, remote address at 12, remote port at
    // 16, pid at 20. Zeroing the row leaves the two unused bytes behind each port at 0.
    uint8_t row[24] = {};
    auto put32 = [&](int at, uint32_t v) {
      for (int i = 0; i < 4; ++i) row[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, state);
    ::inet_pton(AF_INET, std::string(local).c_str(), row + 4);
    // Ports are stored high byte first, unlike the state and pid: 5000 is 0x1388, so row[8] is
    // 0x13 and row[9] is 0x88.
    row[8] = static_cast<uint8_t>(lport >> 8);
    row[9] = static_cast<uint8_t>(lport);
    ::inet_pton(AF_INET, std::string(remote).c_str(), row + 12);
    row[16] = static_cast<uint8_t>(rport >> 8);
    row[17] = static_cast<uint8_t>(rport);
    put32(20, pid);
    bytes.insert(bytes.end(), row, row + 24);
    // The count follows from the size: two rows make 52 bytes, and (52 - 4) / 24 = 2.
    const uint32_t n = static_cast<uint32_t>((bytes.size() - 4) / 24);
    std::memcpy(bytes.data(), &n, 4);  // little-endian host
  }
};

// Port 0, a missing port, an empty host and a port above 65535 all make an endpoint invalid. For
// those rows just the flag is compared, not the host or port.
TEST(SplitRouteEndpoint, Table) {
  struct Case {
    std::string_view in;
    std::string host;
    uint16_t port;
    bool valid;
  };
  const Case cases[] = {
      {"tcp:10.0.0.2:853", "10.0.0.2", 853, true},
      {"udp:[fe80::1]:443", "fe80::1", 443, true},
      {"[fe80::1]:443", "fe80::1", 443, true},
      {"example.com:80", "example.com", 80, true},
      {"10.0.0.2:0", "10.0.0.2", 0, false},
      {"10.0.0.2", "", 0, false},
      {":443", "", 0, false},
      {"host:99999", "host", 0, false},
  };
  for (const Case& c : cases) {
    RouteEndpoint e = splitRouteEndpoint(c.in);
    EXPECT_EQ(e.valid, c.valid) << c.in;
    if (c.valid) {
      EXPECT_EQ(e.host, c.host) << c.in;
      EXPECT_EQ(e.port, c.port) << c.in;
    }
  }
}

// A dotted mask needs as many parts as the address, so "10.0.*" with three parts does not stand
// for 10.0.0.2. A /32 prefix fixes the first two IPv6 groups: 2001:db8:1::5 lies inside
// 2001:db8::/32 and 2001:db9::5 outside.
TEST(VuruMaskedAddressMatches, Table) {
  struct Case {
    std::string_view masked, address;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.2", "10.0.0.2", true},       {"10.0.*.*", "10.0.0.2", true},
      {"10.0.*.*", "10.1.0.2", false},      {"10.0.*", "10.0.0.2", false},
      {"2001:db8::/32", "2001:db8:1::5", true}, {"2001:db8::/32", "2001:db9::5", false},
      {"10.0.0.0/8", "10.9.9.9", true},     {"example.com", "10.0.0.2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vuruMaskedAddressMatches(c.masked, c.address), c.want) << c.masked << " " << c.address;
  }
}

// The second row is dropped for its listening state although it has a pid, the third for pid 0
// although it is established.
TEST(DecodeVuruRoutingSockets, ListeningAndOwnerlessRowsAreDropped) {
  Tcp4Table t;
  t.Add("10.0.0.2", 5000, "192.0.2.1", 443, platform::net::kTcpStateEstablished, 11);
  t.Add("0.0.0.0", 5000, "0.0.0.0", 0, platform::net::kTcpStateListen, 12);
  t.Add("10.0.0.2", 5001, "192.0.2.1", 443, platform::net::kTcpStateEstablished, 0);
  Result<std::vector<VuruSocketOwner>> rows = decodeVuruRoutingSockets(t.bytes, "tcp", false);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].local_address, "10.0.0.2");
  EXPECT_EQ((*rows)[0].remote, "192.0.2.1:443");
  EXPECT_EQ((*rows)[0].pid, 11u);
}

TEST(DecodeVuruRoutingSockets, ShortOrOversizedTablesAreInvalid) {
  Tcp4Table t;
  t.Add("10.0.0.2", 5000, "192.0.2.1", 443, 5, 11);
  // One row needs 4 + 24 = 28 bytes; with 27 the count promises more than the buffer holds.
  std::vector<uint8_t> cut(t.bytes.begin(), t.bytes.end() - 1);
  std::vector<uint8_t> huge(4, 0);
  // A count of 65537 with no row bytes behind it. The two-byte table in the loop below is too
  // short even for the count.
  const uint32_t n = 65537;
  std::memcpy(huge.data(), &n, 4);
  for (const auto& bytes : {cut, huge, std::vector<uint8_t>{1, 0}}) {
    Result<std::vector<VuruSocketOwner>> rows = decodeVuruRoutingSockets(bytes, "tcp", false);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().Text(), kRoutingSocketTableInvalid);
  }
}

TEST(VuruMatchSocketOwner, Table) {
  // Pids 11 and 12 share port and remote and differ in the local address, so a masked source fits
  // both. Pid 21 owns two rows with the same local endpoint.
  const std::vector<VuruSocketOwner> owners = {
      {"tcp", "10.0.0.2", 5000, "192.0.2.1:443", 11},
      {"tcp", "10.0.0.3", 5000, "192.0.2.1:443", 12},  // fits a masked 10.0.*.* source too
      {"tcp", "10.0.0.2", 6000, "198.51.100.1:443", 21},
      {"tcp", "10.0.0.2", 6000, "198.51.100.1:8443", 21},  // the same process twice
      {"udp", "0.0.0.0", 5353, "", 31},
      {"udp", "10.0.0.2", 7000, "", 41},
  };
  struct Case {
    std::string_view name, network, source, destination;
    uint32_t pid;
    std::string_view attribution;
  };
  const Case cases[] = {
      {"exact tcp", "tcp", "10.0.0.2:5000", "tcp:192.0.2.1:443", 11, kTcpSocketSnapshot},
      {"two processes fit", "tcp", "10.0.*.*:5000", "tcp:192.0.*.*:443", 0,
       kAmbiguousSocketOwners},
      {"remote narrows it down", "tcp", "10.0.0.2:5000", "tcp:192.0.2.*:443", 11,
       kTcpSocketSnapshot},
      {"remote port differs", "tcp", "10.0.0.2:5000", "tcp:192.0.2.1:80", 0, kSocketNotFound},
      {"a domain skips the remote test", "tcp", "10.0.0.2:6000", "tcp:example.com:1", 21,
       kTcpSocketSnapshot},
      {"udp on the wildcard address", "udp", "10.9.9.9:5353", "udp:8.8.*.*:53", 31,
       kUdpLocalBindingSnapshot},
      {"network must agree", "tcp", "10.0.0.2:7000", "tcp:example.com:53", 0, kSocketNotFound},
      {"source without a port", "tcp", "10.0.0.2", "tcp:192.0.2.1:443", 0, kSourceUnavailable},
  };
  for (const Case& c : cases) {
    VuruSocketMatch m = vuruMatchSocketOwner(owners, std::nullopt, c.network, c.source,
                                             c.destination);
    EXPECT_EQ(m.pid, c.pid) << c.name;
    EXPECT_EQ(m.attribution, c.attribution) << c.name;
  }
  // The same endpoints gave pid 11 above, so pid 0 here shows that a read error outweighs rows
  // that would match.
  VuruSocketMatch failed = vuruMatchSocketOwner(owners, Error("x"), "tcp", "10.0.0.2:5000",
                                                "tcp:192.0.2.1:443");
  EXPECT_EQ(failed.pid, 0u);
  EXPECT_EQ(failed.attribution, kSocketTableUnavailable);
}

TEST(VuruRoutingSocketOwners, ReaderThatKeepsGrowingOrFailsIsUnavailable) {
  int calls = 0;
  auto growing = [&](SocketTable, std::span<uint8_t> b, uint32_t& size) -> uint32_t {
    ++calls;
    // Asks for 24 bytes more than it was offered, so no buffer is ever large enough.
    size = static_cast<uint32_t>(b.size() + 24);
    return platform::net::kSocketTableInsufficientBuffer;
  };
  Result<std::vector<VuruSocketOwner>> r = vuruRoutingSocketOwners(growing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kRoutingSocketTableUnavailable);
  // Three calls in total also show that the first table's failure ends the read; the other tables
  // would have added calls.
  EXPECT_EQ(calls, 3) << "a size query and two allocations at most";
  auto too_big = [](SocketTable, std::span<uint8_t>, uint32_t& size) -> uint32_t {
    // One byte above the 2 MiB limit.
    size = 2 * 1024 * 1024 + 1;
    return platform::net::kSocketTableInsufficientBuffer;
  };
  EXPECT_FALSE(vuruRoutingSocketOwners(too_big));
}

// The real tables: a connected loopback pair of this process is found and named.
TEST(VuruRoutingSocketOwners, FindsThisProcessOnTheRealTables) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection from the listen backlog, so no accept is needed in this
  // single thread.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  sockaddr_in mine{};
  len = sizeof(mine);
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  // The client's own endpoint is the source. ntohs is needed because sockaddr_in keeps ports in
  // network byte order.
  const std::string source = "127.0.0.1:" + std::to_string(ntohs(mine.sin_port));
  const std::string destination = "tcp:127.0.*.*:" + std::to_string(ntohs(a.sin_port));

  Result<std::vector<VuruSocketOwner>> owners = vuruRoutingSocketOwners();
  ASSERT_TRUE(owners) << owners.error().Text();
  VuruSocketMatch m = vuruMatchSocketOwner(*owners, std::nullopt, "tcp", source, destination);
  EXPECT_EQ(m.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(m.attribution, kTcpSocketSnapshot);
  // The expected name is that of the test binary, so renaming the test target means changing it
  // here.
  EXPECT_EQ(vuruRoutingProcessName(m.pid), "vantora_vuru_report_test");
  EXPECT_EQ(vuruRoutingProcessName(0), "");
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace vantora::vuru
