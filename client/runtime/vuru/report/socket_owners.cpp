/*
 * Finds the process behind a logged connection by comparing its endpoints with the system's socket
 * tables. Raw tables come in through a reader supplied by the caller, are decoded into owner rows,
 * and the rows are then matched against a connection's source and, where possible, its
 * destination. Pid 0 stands for "no owner" throughout, so rows carrying it are dropped during
 * decoding. The functions share no mutable state; a caller may keep the rows and match many
 * connections against them. Turning the pid into a name is a separate step that reports failure as
 * an empty string.
 */
#include "client/runtime/vuru/report/socket_owners.h"

#include <charconv>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/internal/strings/split.h"
#include "client/runtime/platform/process/process_query.h"

namespace vantora::vuru {
namespace {

using platform::net::SocketTable;

constexpr uint32_t kMaxRows = 65536;
// Caps the buffer a reader may ask for. A full 65536 rows of TCP over IPv4 need 1572868 bytes and
// fit, but 56-byte IPv6 rows reach this cap at 37449 rows.
constexpr uint32_t kMaxTableBytes = 2 * 1024 * 1024;
constexpr size_t kMaxProcessName = 128;

uint32_t LE32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// Ports are stored high byte first, unlike the other numbers in a row: bytes 0x01 0xBB give 443.
uint16_t PortAt(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

std::string AddressText(const uint8_t* at, bool ipv6) {
  if (ipv6) {
    std::array<uint8_t, 16> b;
    std::copy(at, at + 16, b.begin());
    return netaddr::Address::FromV6(b).ToString();
  }
  std::array<uint8_t, 4> b;
  std::copy(at, at + 4, b.begin());
  return netaddr::Address::FromV4(b).ToString();
}

// Brackets an IPv6 address so that the last colon still separates the port: "::1" and 443 give
// "[::1]:443", which splitRouteEndpoint takes apart again.
std::string EndpointText(const std::string& address, uint16_t port) {
  const bool bracket = address.find(':') != std::string::npos;
  return (bracket ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Where each field of a row lies: local address, local port, remote address, remote port,
// state and pid (a negative offset: the layout has none).
struct Layout {
  uint32_t row;
  int local, local_port, remote, remote_port, state, pid;
};

// UDP rows have no remote end and no state. Their offsets are -1, so code may use those three
// fields only after checking for TCP.
Layout LayoutOf(bool tcp, bool ipv6) {
  if (tcp) return ipv6 ? Layout{56, 0, 20, 24, 44, 48, 52} : Layout{24, 4, 8, 12, 16, 0, 20};
  return ipv6 ? Layout{28, 0, 20, -1, -1, -1, 24} : Layout{12, 0, 4, -1, -1, -1, 8};
}

bool IsAllStarsOrEqual(std::string_view masked, std::string_view address) {
  std::vector<std::string_view> m = strings::Split(masked, '.');
  std::vector<std::string_view> a = strings::Split(address, '.');
  if (m.size() != 4 || a.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (m[i] != "*" && m[i] != a[i]) return false;
  }
  return true;
}

}  // namespace

// Splits "tcp:[::1]:443" into host "::1" and port 443. Callers must check `valid`, because the
// host may be filled in even when the port is unusable.
RouteEndpoint splitRouteEndpoint(std::string_view text) {
  RouteEndpoint out;
  if (text.starts_with("tcp:")) text.remove_prefix(4);
  if (text.starts_with("udp:")) text.remove_prefix(4);
  // The last colon is the separator, since an IPv6 host contains colons of its own.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return out;
  const std::string_view port = text.substr(colon + 1);
  uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  out.host = std::string(host);
  // The whole port text must be a number that fits 16 bits: "443x" stops early and "70000"
  // overflows, and both leave the result invalid.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return out;
  out.port = number;
  out.valid = number != 0;
  return out;
}

Result<std::vector<VuruSocketOwner>> decodeVuruRoutingSockets(std::span<const uint8_t> table,
                                                              std::string_view network,
                                                              bool ipv6) {
  const bool tcp = network == "tcp";
  const Layout l = LayoutOf(tcp, ipv6);
  if (table.size() < 4) return Error(kRoutingSocketTableInvalid);
  const uint32_t count = LE32(table.data());
  // The product is computed in 64 bits so that a huge count can't wrap round and pass. Two 12-byte
  // UDP rows need 28 bytes; extra bytes after the rows are accepted.
  if (count > kMaxRows || table.size() < 4 + static_cast<uint64_t>(count) * l.row) {
    return Error(kRoutingSocketTableInvalid);
  }
  std::vector<VuruSocketOwner> owners;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* row = table.data() + 4 + static_cast<size_t>(i) * l.row;
    // A listening socket is not the connection's own end, and it could share its local port with
    // one that is.
    if (tcp && LE32(row + l.state) == platform::net::kTcpStateListen) continue;
    VuruSocketOwner o;
    o.network = std::string(network);
    o.local_address = AddressText(row + l.local, ipv6);
    o.local_port = PortAt(row + l.local_port);
    o.pid = LE32(row + l.pid);
    if (tcp) o.remote = EndpointText(AddressText(row + l.remote, ipv6), PortAt(row + l.remote_port));
    if (o.pid == 0 || o.local_port == 0) continue;
    owners.push_back(std::move(o));
  }
  return owners;
}

// Returns the rows of all four tables or an error. A partial list would make a socket from the
// failed table look as if it didn't exist.
Result<std::vector<VuruSocketOwner>> vuruRoutingSocketOwners(const SocketTableReader& read) {
  struct Source {
    SocketTable table;
    std::string_view network;
    bool ipv6;
  };
  static constexpr Source kSources[] = {{SocketTable::kTcp4, "tcp", false},
                                        {SocketTable::kTcp6, "tcp", true},
                                        {SocketTable::kUdp4, "udp", false},
                                        {SocketTable::kUdp6, "udp", true}};
  std::vector<VuruSocketOwner> owners;
  for (const Source& source : kSources) {
    std::vector<uint8_t> buffer;
    uint32_t size = 0;
    uint32_t code = read(source.table, buffer, size);
    // The first call passes an empty buffer to learn the size. The table can grow before the next
    // call, so a second enlargement is allowed; if that is still too small, the leftover code
    // becomes an error below.
    for (int grown = 0; code == platform::net::kSocketTableInsufficientBuffer && grown < 2;
         ++grown) {
      if (size < 4 || size > kMaxTableBytes) break;
      buffer.assign(size, 0);
      code = read(source.table, buffer, size);
    }
    // The decoder is given `size` bytes of the buffer, so the reported size must not exceed what
    // was allocated.
    if (code != 0 || buffer.empty() || size <= 3 || size > buffer.size()) {
      return Error(kRoutingSocketTableUnavailable);
    }
    Result<std::vector<VuruSocketOwner>> rows = decodeVuruRoutingSockets(
        std::span<const uint8_t>(buffer.data(), size), source.network, source.ipv6);
    if (!rows) return rows.error();
    for (VuruSocketOwner& o : *rows) owners.push_back(std::move(o));
  }
  return owners;
}

bool vuruMaskedAddressMatches(std::string_view masked, std::string_view address) {
  if (masked == address) return true;
  if (masked.find('*') == std::string_view::npos) {
    Result<netaddr::Prefix> prefix = netaddr::Prefix::Parse(masked, {.allow_host_bits = true});
    if (!prefix) return false;
    Result<netaddr::Address> a = netaddr::Address::Parse(address);
    return a && prefix->Contains(*a);
  }
  return IsAllStarsOrEqual(masked, address);
}

VuruSocketMatch vuruMatchSocketOwner(const std::vector<VuruSocketOwner>& owners,
                                     const std::optional<Error>& read_error,
                                     std::string_view network, std::string_view source,
                                     std::string_view destination) {
  if (read_error) return {0, std::string(kSocketTableUnavailable)};
  const RouteEndpoint src = splitRouteEndpoint(source);
  if (!src.valid) return {0, std::string(kSourceUnavailable)};
  const RouteEndpoint dst = splitRouteEndpoint(destination);
  // A domain name can't be compared with the numeric address in a socket row, and UDP rows have no
  // remote, so those cases rest on the local end alone.
  const bool check_remote =
      network == "tcp" && (dst.host.find('*') != std::string::npos ||
                           netaddr::Address::Parse(dst.host).has_value() ||
                           dst.host.find('/') != std::string::npos);
  uint32_t pid = 0;
  for (const VuruSocketOwner& o : owners) {
    if (o.network != network || o.local_port != src.port) continue;
    // A socket bound to the unspecified address can send from any local address, so it matches
    // whatever source the log shows.
    if (!vuruMaskedAddressMatches(src.host, o.local_address) && o.local_address != "0.0.0.0" &&
        o.local_address != "::") {
      continue;
    }
    if (check_remote) {
      const RouteEndpoint remote = splitRouteEndpoint(o.remote);
      if (!remote.valid || remote.port != dst.port ||
          !vuruMaskedAddressMatches(dst.host, remote.host)) {
        continue;
      }
    }
    // Several rows of one process are fine, but a second pid ends the search: rows for 7 and 7
    // give 7, rows for 7 and 8 give no owner.
    if (pid == 0) {
      pid = o.pid;
    } else if (o.pid != pid) {
      return {0, std::string(kAmbiguousSocketOwners)};
    }
  }
  if (pid == 0) return {0, std::string(kSocketNotFound)};
  return {pid, std::string(network == "udp" ? kUdpLocalBindingSnapshot : kTcpSocketSnapshot)};
}

std::string vuruRoutingProcessName(uint32_t pid) {
  Result<platform::ProcessHandle> process = platform::OpenProcess(static_cast<platform::ProcessId>(pid));
  if (!process) return {};
  Result<std::filesystem::path> image = process->ImagePath();
  if (!image) return {};
  std::string name;
  for (char c : image->filename().string()) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Drops control characters but keeps bytes from 0x80 up, so UTF-8 names survive.
    if (u >= 0x20 && u != 0x7F) name += c;
  }
  // An overlong name is given up whole, not cut; the length is measured after filtering.
  return name.size() <= kMaxProcessName ? name : std::string();
}

}  // namespace vantora::vuru
