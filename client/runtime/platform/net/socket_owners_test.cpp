// The socket owner tables over this process's own real sockets, and the emulated machine's rows.
#include "client/runtime/platform/net/socket_owners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "testing/identity/identity_test_support.h"

namespace vantora::platform::net {
namespace {

// The fields the tests compare, decoded from any of the four layouts; UDP rows leave state and
// remote_port at 0.
struct Row {
  uint32_t state = 0;
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  uint32_t pid = 0;
};

uint32_t LE32(const uint8_t* at) {
  // The top byte is widened to unsigned before its shift, since a value of 0x80 or more would
  // otherwise reach the sign bit of an int.
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}
uint16_t Port(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// Reads a table the way its callers do: ask for the size, then fill.
std::vector<Row> Read(SocketTable table) {
  uint32_t size = 0;
  // Even a table without rows needs 4 bytes for its count, so an empty buffer is sure to give the
  // insufficient-buffer code and set the size.
  EXPECT_EQ(GetSocketOwnerTable(table, {}, size), kSocketTableInsufficientBuffer);
  std::vector<uint8_t> buffer(size + 4096);  // room for sockets opened meanwhile
  EXPECT_EQ(GetSocketOwnerTable(table, buffer, size), 0u);
  const uint32_t count = LE32(buffer.data());
  std::vector<Row> rows;
  for (uint32_t i = 0; i < count; ++i) {
    Row r;
    // The offsets are written out as numbers instead of taken from the port's constants, so a
    // changed row size or field position there shows up as a failure here.
    switch (table) {
      case SocketTable::kTcp4: {
        const uint8_t* at = buffer.data() + 4 + 24 * i;
        r = {LE32(at), Port(at + 8), Port(at + 16), LE32(at + 20)};
        break;
      }
      case SocketTable::kTcp6: {
        const uint8_t* at = buffer.data() + 4 + 56 * i;
        r = {LE32(at + 48), Port(at + 20), Port(at + 44), LE32(at + 52)};
        break;
      }
      case SocketTable::kUdp4: {
        const uint8_t* at = buffer.data() + 4 + 12 * i;
        r = {0, Port(at + 4), 0, LE32(at + 8)};
        break;
      }
      case SocketTable::kUdp6: {
        const uint8_t* at = buffer.data() + 4 + 28 * i;
        r = {0, Port(at + 20), 0, LE32(at + 24)};
        break;
      }
    }
    rows.push_back(r);
  }
  // The second call must report the length actually written, not the larger buffer: 2 UDP IPv4
  // rows give 4 + 2 * 12 = 28.
  EXPECT_EQ(size, 4 + count * (table == SocketTable::kTcp4   ? 24u
                               : table == SocketTable::kTcp6 ? 56u
                               : table == SocketTable::kUdp4 ? 12u
                                                             : 28u));
  return rows;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The port stays 0, so the kernel picks a free one and parallel runs do not collide; LocalPort
// then reads which it was. The caller closes the descriptor.
int Bound(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

TEST(SocketOwnerTables, OwnSocketsWithStatePortsAndPid) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const int listener = Bound(SOCK_STREAM);
  ASSERT_EQ(::listen(listener, 1), 0);
  const uint16_t listen_port = LocalPort(listener);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(listen_port);
  // No accept is needed: the kernel completes the handshake into the listener's backlog, so the
  // client's row is already established when the table is read.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  const uint16_t client_port = LocalPort(client);
  const int udp = Bound(SOCK_DGRAM);
  const uint16_t udp_port = LocalPort(udp);

  bool saw_listener = false, saw_client = false, saw_udp = false;
  for (const Row& r : Read(SocketTable::kTcp4)) {
    if (r.pid != self) continue;
    if (r.local_port == listen_port && r.state == kTcpStateListen) saw_listener = true;
    // The connection also has a row for the server end, with the two ports swapped. Matching both
    // ports picks out the client's end.
    if (r.local_port == client_port && r.remote_port == listen_port &&
        r.state == kTcpStateEstablished) {
      saw_client = true;
    }
  }
  for (const Row& r : Read(SocketTable::kUdp4)) {
    if (r.pid == self && r.local_port == udp_port) saw_udp = true;
  }
  EXPECT_TRUE(saw_listener);
  EXPECT_TRUE(saw_client);
  EXPECT_TRUE(saw_udp);
  ::close(listener);
  ::close(client);
  ::close(udp);
}

// Puts a sockets.json under a temporary machine root, with one good tcp4 row between none and two
// bad ones: text that is no endpoint, and an IPv6 address in an IPv4 list.
TEST(SocketOwnerTables, EmulatedRowsFollowTheSystemsAndBadRowsAreLeftOut) {
  testing::ScopedMachineRoot root;
  std::filesystem::create_directories(root.path() / "net");
  std::ofstream(root.path() / "net/sockets.json") << R"({
    "tcp4": [{"local": "10.0.0.2:5000", "remote": "192.0.2.1:443", "state": 5, "pid": 4242},
             {"local": "not an endpoint", "pid": 1},
             {"local": "[::1]:80", "pid": 2}],
    "udp6": [{"local": "[fd00::2]:5353", "pid": 77}]
  })";
  std::vector<Row> tcp = Read(SocketTable::kTcp4);
  ASSERT_FALSE(tcp.empty());
  // The emulated rows are appended after the system's, and the good row is the sole survivor of
  // its list, so it must come last however many real sockets the machine has.
  const Row& last = tcp.back();
  EXPECT_EQ(last.pid, 4242u);
  EXPECT_EQ(last.local_port, 5000);
  EXPECT_EQ(last.remote_port, 443);
  EXPECT_EQ(last.state, kTcpStateEstablished);
  for (const Row& r : tcp) EXPECT_NE(r.pid, 1u) << "a row that does not read is left out";
  std::vector<Row> udp6 = Read(SocketTable::kUdp6);
  ASSERT_FALSE(udp6.empty());
  // The IPv6 UDP table is read by the same rule, which also checks its separate offsets for port
  // and pid.
  EXPECT_EQ(udp6.back().pid, 77u);
  EXPECT_EQ(udp6.back().local_port, 5353);
}

}  // namespace
}  // namespace vantora::platform::net
