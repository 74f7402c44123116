/*
 * Imitates an engine's network side: a controller that streams log lines over WebSocket, and a
 * packet loop on a tun descriptor that hands traffic to a proxy. ServeLabStack reads each packet
 * and picks a path. TCP goes through SystemStack when the proxy type is `http`, chosen UDP goes
 * through Association to a SOCKS5 relay, and other UDP is at most logged as rejected. The plan and
 * the controller settings are globals read without a lock, so SetMihomoLabPlan and
 * StartMihomoController have to run before the loop.
 */
#include "testing/engines/mihomo_lab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"

namespace vantora::testing {
namespace {

// Guards `g_clients` and also keeps the bytes of one send to a client together, since Log and the
// upgrade answer both send under it.
std::mutex g_mu;
std::vector<int> g_clients;  // upgraded log stream connections
MihomoController g_controller;
MihomoLabPlan g_plan;

bool SendAllBytes(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One log line to every client, as an unmasked final text frame.
void Log(std::string_view type, const std::string& payload) {
  if (g_controller.silent) return;
  const std::string text = nlohmann::json{{"type", type}, {"payload", payload}}.dump();
  // 0x81 marks a complete text frame. Lengths below 126 fit the second byte; a longer text puts
  // 126 there and its length in the next two bytes, so 300 becomes 126, 1, 44.
  std::string frame = "\x81";
  if (text.size() < 126) {
    frame += static_cast<char>(text.size());
  } else {
    frame += static_cast<char>(126);
    frame += static_cast<char>((text.size() >> 8) & 0xff);
    frame += static_cast<char>(text.size() & 0xff);
  }
  frame += text;
  std::lock_guard lock(g_mu);
  // A client is noticed as gone only when a send to it fails; its socket is then closed and its
  // entry removed in one step.
  std::erase_if(g_clients, [&](int fd) {
    if (SendAllBytes(fd, frame)) return false;
    ::close(fd);
    return true;
  });
}

std::string HeaderValue(const std::string& head, std::string_view name) {
  // Starting from the first CRLF skips the request line. Keys are lowered before the comparison,
  // so `name` has to be passed in lower case.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next - pos - 2);
    pos = next;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != name) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
  return "";
}

void ServeControllerClient(int fd) {
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buffer, static_cast<size_t>(n));
  }
  const bool logs = head.starts_with("GET /logs");
  const bool authorised = HeaderValue(head, "authorization") == "Bearer " + g_controller.secret;
  const std::string key = HeaderValue(head, "sec-websocket-key");
  if (!logs || !authorised || key.empty()) {
    SendAllBytes(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    ::close(fd);
    return;
  }
  // This is the WebSocket handshake: the client checks that the answer holds the Base64 form of
  // the SHA-1 over its key and this fixed GUID.
  const crypto::Sha1Digest digest = crypto::Sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  const std::string accept = crypto::Base64Encode(crypto::ByteView(digest.data(), digest.size()));
  // The lock is taken before the answer goes out and held until the socket is in the list. Log
  // waits for it meanwhile, so no line logged after the 101 is lost to this client.
  std::lock_guard lock(g_mu);
  if (!SendAllBytes(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                            accept + "\r\n\r\n")) {
    ::close(fd);
    return;
  }
  g_clients.push_back(fd);
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::string Address(const uint8_t* p) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, p, text, sizeof(text));
  return text;
}

// The Internet checksum: 16-bit words summed onto `sum`, then folded and complemented.
uint32_t Sum16(const uint8_t* data, size_t size, uint32_t sum = 0) {
  // Bytes are joined high byte first. A caller that chains pieces through `sum` must give an even
  // length to all but the last, because an odd byte is padded to a full word.
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<uint32_t>(data[size - 1] << 8);
  return sum;
}
// Carries above 16 bits are added back in before the complement: 0x2ddf0 becomes 0xddf2, and the
// result is 0x220d.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xff);
}

bool InPrefix(const uint8_t* address, const std::string& prefix) {
  const size_t slash = prefix.find('/');
  in_addr net{};
  if (slash == std::string::npos || ::inet_pton(AF_INET, prefix.substr(0, slash).c_str(), &net) != 1) {
    return false;
  }
  const int bits = std::stoi(prefix.substr(slash + 1));
  // Shifting a 32-bit value by 32 is undefined, so length 0 gets its own mask. A length of 24
  // gives 0xffffff00.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  uint32_t a = 0;
  std::memcpy(&a, address, 4);
  return (ntohl(a) & mask) == (ntohl(net.s_addr) & mask);
}

// A datagram from `from` to `to` (network order addresses and ports) as an IPv4 packet with its
// header checksum; the UDP checksum is left 0, which IPv4 allows.
std::string UdpPacket(const uint8_t* from, uint16_t from_port, const uint8_t* to, uint16_t to_port,
                      std::string_view payload) {
  // 28 is a 20-byte IPv4 header plus an 8-byte UDP header. The zero fill matters: the header
  // checksum is summed over its own field, which has to be 0 at that moment.
  std::string packet(28 + payload.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(packet.data());
  p[0] = 0x45;
  Put16(p + 2, static_cast<uint16_t>(packet.size()));
  p[6] = 0x40;
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  std::memcpy(p + 12, from, 4);
  std::memcpy(p + 16, to, 4);
  Put16(p + 10, Fold(Sum16(p, 20)));
  Put16(p + 20, from_port);
  Put16(p + 22, to_port);
  Put16(p + 24, static_cast<uint16_t>(8 + payload.size()));
  std::memcpy(p + 28, payload.data(), payload.size());
  return packet;
}

// The engine's one UDP association with the proxy, made on the first datagram that needs it.
class Association {
 public:
  // The relay socket, or -1 when the proxy refused.
  int Relay(int tun_fd) {
    std::lock_guard lock(mu_);
    if (relay_ >= 0 || failed_) return relay_;
    // Set first so that each early return below counts as a failure, which later calls then report
    // without trying again; only a finished handshake clears it.
    failed_ = true;
    control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<uint16_t>(g_plan.proxy_port));
    ::inet_pton(AF_INET, g_plan.proxy_server.c_str(), &proxy.sin_addr);
    if (::connect(control_, reinterpret_cast<sockaddr*>(&proxy), sizeof(proxy)) != 0) return -1;
    std::string hello("\x05\x01\x02", 3);
    // Both lengths take one byte, so user and password may have at most 255 bytes each. User `ab`
    // with password `c` is sent as 1, 2, `ab`, 1, `c`.
    std::string auth = std::string(1, '\x01') + static_cast<char>(g_plan.user.size()) + g_plan.user +
                       static_cast<char>(g_plan.password.size()) + g_plan.password;
    char reply[10];
    // Three exchanges, each needing the one before: the proxy picks method 2 (user and password),
    // accepts the credentials with 0, then grants a UDP association. The last reply is read as 10
    // bytes, its length when the relay address is IPv4. `control_` stays open afterwards because a
    // SOCKS5 association ends with its TCP connection.
    if (!SendAllBytes(control_, hello) || ::recv(control_, reply, 2, MSG_WAITALL) != 2 ||
        reply[1] != 2 || !SendAllBytes(control_, auth) ||
        ::recv(control_, reply, 2, MSG_WAITALL) != 2 || reply[1] != 0 ||
        !SendAllBytes(control_, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)) ||
        ::recv(control_, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) {
      return -1;
    }
    std::memcpy(&relay_address_.sin_addr, reply + 4, 4);
    std::memcpy(&relay_address_.sin_port, reply + 8, 2);
    relay_address_.sin_family = AF_INET;
    relay_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::connect(relay_, reinterpret_cast<sockaddr*>(&relay_address_), sizeof(relay_address_)) != 0) {
      ::close(relay_);
      relay_ = -1;
      return -1;
    }
    failed_ = false;
    // The thread keeps `this` and the first `tun_fd`, so the object has to outlive it;
    // ServeLabStack holds it in a static.
    std::thread([this, tun_fd] { Answers(tun_fd); }).detach();
    return relay_;
  }
  // Where the answers for a destination go back to, and whether the DNS module asked.
  void Remember(const uint8_t* source, uint16_t source_port, const uint8_t* destination,
                uint16_t destination_port, bool dns_module) {
    std::lock_guard lock(mu_);
    Flow& flow = flows_[Key(destination, destination_port)];
    std::memcpy(flow.source, source, 4);
    flow.source_port = source_port;
    flow.dns_module = dns_module;
  }

 private:
  struct Flow {
    uint8_t source[4];
    uint16_t source_port;
    bool dns_module;
  };
  static uint64_t Key(const uint8_t* address, uint16_t port) {
    uint32_t a = 0;
    std::memcpy(&a, address, 4);
    return (uint64_t{a} << 16) | port;
  }
  void Answers(int tun_fd) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(relay_, buffer, sizeof(buffer), 0);
      if (n < 0) return;
      // The relay puts 10 bytes before an IPv4 payload: two reserved, the fragment, the type, four
      // of address and two of port. Type 1 is IPv4; other types are skipped.
      if (n < 10 || buffer[3] != 1) continue;
      const auto* from = reinterpret_cast<const uint8_t*>(buffer + 4);
      const uint16_t from_port = Be16(from + 4);
      std::string payload(buffer + 10, static_cast<size_t>(n) - 10);
      Flow flow{};
      {
        std::lock_guard lock(mu_);
        auto found = flows_.find(Key(from, from_port));
        if (found == flows_.end()) continue;
        flow = found->second;
      }
      // Sets the authoritative-answer bit in the DNS flags, so 0x81 becomes 0x85.
      if (flow.dns_module && payload.size() > 2) payload[2] = static_cast<char>(payload[2] | 0x04);
      const std::string packet = UdpPacket(from, from_port, flow.source, flow.source_port, payload);
      (void)::write(tun_fd, packet.data(), packet.size());
    }
  }

  std::mutex mu_;
  int control_ = -1;
  int relay_ = -1;
  bool failed_ = false;
  sockaddr_in relay_address_{};
  std::map<uint64_t, Flow> flows_;
};

// Both checksums of an IPv4 TCP packet, after its addresses or ports changed.
void FixTcpChecksums(uint8_t* p, size_t size) {
  const size_t header = static_cast<size_t>(p[0] & 0x0f) * 4;
  // Both checksum fields are cleared before their own sum because each covers the bytes it is
  // stored in. The TCP one also covers a pseudo header of both addresses, the protocol and the TCP
  // length, so an address change affects both.
  p[10] = p[11] = 0;
  Put16(p + 10, Fold(Sum16(p, header)));
  uint8_t* tcp = p + header;
  const size_t length = size - header;
  tcp[16] = tcp[17] = 0;
  uint8_t pseudo[12];
  std::memcpy(pseudo, p + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = IPPROTO_TCP;
  Put16(pseudo + 10, static_cast<uint16_t>(length));
  Put16(tcp + 16, Fold(Sum16(tcp, length, Sum16(pseudo, sizeof(pseudo)))));
}

// Copies bytes one way until either side ends, then shuts both down.
void Splice(int from, int to) {
  char buffer[16384];
  ssize_t n;
  // Ends at the end of the stream, or on a receive or send error. Only the sending side of `to` is
  // then shut, which passes the end on while the opposite direction keeps running.
  while ((n = ::recv(from, buffer, sizeof(buffer), 0)) > 0) {
    if (!SendAllBytes(to, std::string_view(buffer, static_cast<size_t>(n)))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// The engine's system stack for TCP: a connection the host opens to a routed address is turned
// towards a listener on the adapter's own address, seen there as coming from the adapter's peer
// address with the same port, and carried through the HTTP proxy as a CONNECT tunnel to where
// it was going.
class SystemStack {
 public:
  // Listens on the adapter's address; false when it cannot.
  bool Start(const uint8_t* adapter_address) {
    std::memcpy(self_, adapter_address, 4);
    std::memcpy(peer_, adapter_address, 4);
    peer_[3] = static_cast<uint8_t>(peer_[3] + 1);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    std::memcpy(&at.sin_addr, self_, 4);
    socklen_t length = sizeof(at);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      return false;
    }
    port_ = ntohs(at.sin_port);
    std::thread([this] { Accept(); }).detach();
    return true;
  }
  // Rewrites a TCP packet read from the tun; false when it is not the stack's.
  bool Turn(uint8_t* p, size_t size) {
    const size_t header = static_cast<size_t>(p[0] & 0x0f) * 4;
    uint8_t* tcp = p + header;
    const uint16_t source_port = Be16(tcp);
    // With adapter address A, peer P and a host socket on port 5000 calling R:443, the outgoing
    // packet A:5000 to R:443 becomes P:5000 to A:`port_`. The listener answers A:`port_` to
    // P:5000, and this branch makes it R:443 to A:5000, which the host's socket expects. Port 5000
    // survives both ways and is the key to the flow.
    if (std::memcmp(p + 12, self_, 4) == 0 && source_port == port_ &&
        std::memcmp(p + 16, peer_, 4) == 0) {
      // The listener's answer: back to the host's socket, from where it was going.
      std::lock_guard lock(mu_);
      auto flow = flows_.find(Be16(tcp + 2));
      if (flow == flows_.end()) return false;
      std::memcpy(p + 12, flow->second.address, 4);
      Put16(tcp, flow->second.port);
      std::memcpy(p + 16, self_, 4);
    } else if (std::memcmp(p + 12, self_, 4) == 0 && InPrefix(p + 16, g_plan.routed_prefix)) {
      {
        std::lock_guard lock(mu_);
        // The real destination is saved before the lines below overwrite it, and before the packet
        // goes back, so Accept finds the entry when the connection arrives. A source port used
        // again gets the new destination.
        Target& target = flows_[source_port];
        std::memcpy(target.address, p + 16, 4);
        target.port = Be16(tcp + 2);
      }
      std::memcpy(p + 12, peer_, 4);
      std::memcpy(p + 16, self_, 4);
      Put16(tcp + 2, port_);
    } else {
      return false;
    }
    FixTcpChecksums(p, size);
    return true;
  }

 private:
  struct Target {
    uint8_t address[4];
    uint16_t port;
  };
  void Accept() {
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const int conn = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
      if (conn < 0) continue;
      Target target{};
      {
        std::lock_guard lock(mu_);
        // The peer's port is the host's source port, which Turn left unchanged, so it leads to the
        // saved destination.
        auto flow = flows_.find(ntohs(from.sin_port));
        if (flow == flows_.end()) {
          ::close(conn);
          continue;
        }
        target = flow->second;
      }
      std::thread([conn, target] { Carry(conn, target); }).detach();
    }
  }
  static void Carry(int conn, Target target) {
    const std::string destination = Address(target.address) + ":" + std::to_string(target.port);
    const int proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(g_plan.proxy_port));
    ::inet_pton(AF_INET, g_plan.proxy_server.c_str(), &to.sin_addr);
    std::string head;
    if (::connect(proxy, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
        SendAllBytes(proxy, "CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination +
                                "\r\nProxy-Authorization: Basic " +
                                crypto::Base64Encode(g_plan.user + ":" + g_plan.password) +
                                "\r\n\r\n")) {
      // One byte at a time, so nothing after the blank line is consumed: the first tunnelled bytes
      // stay in the socket for Splice.
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(proxy, &c, 1, 0) == 1) head += c;
    }
    if (head.starts_with("HTTP/1.1 200")) {
      // The two directions run side by side, and the join keeps both sockets open until both are
      // done; closing earlier could leave the other thread working on a reused descriptor.
      std::thread up([conn, proxy] { Splice(conn, proxy); });
      Splice(proxy, conn);
      up.join();
    }
    ::close(proxy);
    ::close(conn);
  }

  std::mutex mu_;
  uint8_t self_[4]{};
  uint8_t peer_[4]{};
  int listener_ = -1;
  uint16_t port_ = 0;
  std::map<uint16_t, Target> flows_;  // by the host's source port
};

}  // namespace

void SetMihomoLabPlan(const MihomoLabPlan& plan) { g_plan = plan; }

bool StartMihomoController(const MihomoController& controller) {
  g_controller = controller;
  const size_t colon = controller.address.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(controller.address.substr(colon + 1))));
  if (::inet_pton(AF_INET, controller.address.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  std::thread([fd] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) std::thread(ServeControllerClient, client).detach();
    }
  }).detach();
  return true;
}

void ServeLabStack(int tun_fd, int stop_fd) {
  const bool info = g_controller.level == "info" || g_controller.level == "debug";
  // Static because its detached threads keep a pointer to it after this function returns.
  static SystemStack tcp;
  bool tcp_ready = false;
  uint8_t packet[65536];
  for (;;) {
    pollfd p[2] = {{tun_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(tun_fd, packet, sizeof(packet));
    // 40 bytes are the smallest IPv4 and TCP headers together. Packets that pass this test end
    // here even when the stack does not take them.
    if (n >= 40 && (packet[0] >> 4) == 4 && packet[9] == IPPROTO_TCP &&
        g_plan.proxy_type == "http") {
      // The adapter's address is the source of the host's first packet through it.
      if (!tcp_ready) tcp_ready = tcp.Start(packet + 12);
      if (tcp_ready && tcp.Turn(packet, static_cast<size_t>(n))) {
        (void)::write(tun_fd, packet, static_cast<size_t>(n));
      }
      continue;
    }
    if (n < 28 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP) continue;
    const size_t header = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (static_cast<size_t>(n) < header + 8) continue;
    const uint8_t* udp = packet + header;
    const uint8_t* destination = packet + 16;
    const uint16_t destination_port = Be16(udp + 2);
    const bool dns_module = g_plan.hijack_dns && destination_port == 53;
    const bool routed = g_plan.proxy_type == "socks5" && !g_plan.routed_prefix.empty() &&
                        InPrefix(destination, g_plan.routed_prefix);
    if (dns_module || routed) {
      static Association association;
      const int relay = association.Relay(tun_fd);
      if (relay < 0) continue;
      // The DNS module asks its own nameserver, whatever address the query was sent to.
      in_addr nameserver{};
      const uint8_t* target = destination;
      uint16_t target_port = destination_port;
      if (dns_module) {
        ::inet_pton(AF_INET, g_plan.nameserver.c_str(), &nameserver);
        target = reinterpret_cast<const uint8_t*>(&nameserver.s_addr);
        target_port = static_cast<uint16_t>(g_plan.nameserver_port);
      }
      // Remembered before the send, so a quick answer finds its flow. The key is the rewritten
      // target, since that is the address the relay names in its answer.
      association.Remember(packet + 12, Be16(udp), target, target_port, dns_module);
      // The length is given because the text holds zero bytes: two reserved, fragment 0, then type
      // 1 for IPv4. Port 53 follows the address as bytes 0 and 53.
      std::string datagram("\x00\x00\x00\x01", 4);
      datagram.append(reinterpret_cast<const char*>(target), 4);
      datagram += static_cast<char>(target_port >> 8);
      datagram += static_cast<char>(target_port & 0xff);
      datagram.append(reinterpret_cast<const char*>(udp + 8), static_cast<size_t>(n) - header - 8);
      (void)::send(relay, datagram.data(), datagram.size(), 0);
      continue;
    }
    // Whatever reaches this point is dropped without a reply; the log line is its only trace.
    if (!info) continue;
    Log("info", "[UDP] " + Address(packet + 12) + ":" + std::to_string(Be16(udp)) + " --> " +
                    Address(packet + 16) + ":" + std::to_string(Be16(udp + 2)) +
                    " match Match using REJECT");
  }
}

}  // namespace vantora::testing
