/*
 * Keeps the table that maps an interface index to a loopback port, and converts destinations to
 * request lines and back. Publish and Withdraw both run Change, which rebuilds the rows inside one
 * UpdateTable callback, while Find only reads. All of them look at the table through Rows, so they
 * agree on which outer form is acceptable.
 */
#include <charconv>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/iphelper/tunnel_relays.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform::tunnel_relay {
namespace {

using nlohmann::json;

std::filesystem::path RelayTablePath() { return MachinePath("net/tunnels.json"); }

Error BadRequest(std::string_view line) {
  return Error::Win(win::kErrorInvalidParameter,
                    "tunnel relay: malformed request \"" + std::string(line.substr(0, 40)) + "\"");
}

Error BadTable() {
  return Error::Win(win::kErrorInvalidData, "net/tunnels.json: not a relay table");
}

bool ValidPort(int port) { return port >= 1 && port <= 65535; }

// The relay rows of a table, or nothing when the table is not in the stored form.
const json* Rows(const json& table) {
  // Static because callers receive a pointer to it. An absent or null "relays" counts as no rows.
  // On a non-object find() also yields end(), so callers must test is_object() themselves.
  static const json kNone = json::array();
  auto it = table.find("relays");
  if (it == table.end() || it->is_null()) return &kNone;
  return it->is_array() ? &*it : nullptr;
}

Status Change(const Context& ctx, uint32_t interface_index, int port, bool publish) {
  if (!ValidPort(port)) return Error::Win(win::kErrorInvalidParameter, "tunnel relay: bad port");
  return UpdateTable(ctx, RelayTablePath(), [&](json& table) -> Status {
    if (!table.is_object() || Rows(table) == nullptr) return BadTable();
    json rows = json::array();
    // Rows points into the table, so the kept rows are copied aside and "relays" is replaced only
    // after the loop.
    for (const json& row : *Rows(table)) {
      const bool same_index = row.is_object() && row.value("index", json()) == interface_index;
      // Publishing drops every row of the index, withdrawing only one that also has this port:
      // with index 5 on 40003, Withdraw(5, 40001) keeps the row.
      if (same_index && (publish || row.value("port", json()) == port)) continue;
      rows.push_back(row);
    }
    if (publish) rows.push_back({{"index", interface_index}, {"port", port}});
    table["relays"] = std::move(rows);
    return OkStatus();
  });
}

}  // namespace

std::string FormatRequest(const Destination& destination) {
  std::string line = destination.transport == Transport::kTcp ? "tcp " : "udp ";
  line += destination.ip;
  line += ':';
  line += std::to_string(destination.port);
  line += '\n';
  return line;
}

Result<Destination> ParseRequest(std::string_view line) {
  Destination d;
  if (line.starts_with("tcp ")) {
    d.transport = Transport::kTcp;
  } else if (line.starts_with("udp ")) {
    d.transport = Transport::kUdp;
  } else {
    return BadRequest(line);
  }
  std::string_view rest = line.substr(4);
  // Splitting at the last colon turns "::1:53" into "::1" and "53", so the Is4 test is what
  // refuses IPv6.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return BadRequest(line);
  Result<netaddr::Address> address = netaddr::Address::Parse(rest.substr(0, colon));
  if (!address || !address->Is4()) return BadRequest(line);
  std::string_view port_text = rest.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), d.port);
  // from_chars stops at the first non-digit and accepts leading zeros and a minus sign. So "53 "
  // fails on end, "053" on its first character and "-1" on ValidPort.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() ||
      port_text[0] == '0' || !ValidPort(d.port)) {
    return BadRequest(line);
  }
  d.ip = address->ToString();
  return d;
}

Status Publish(const Context& ctx, uint32_t interface_index, int port) {
  return Change(ctx, interface_index, port, true);
}

Status Withdraw(const Context& ctx, uint32_t interface_index, int port) {
  return Change(ctx, interface_index, port, false);
}

Result<std::optional<int>> Find(uint32_t interface_index) {
  Result<json> table = ReadTable(RelayTablePath());
  if (!table) return table.error();
  const json* rows = table->is_object() ? Rows(*table) : nullptr;
  if (rows == nullptr) return BadTable();
  for (const json& row : *rows) {
    if (!row.is_object() || row.value("index", json()) != interface_index) continue;
    // An absent port reads as null and fails the integer test, which must come before get<int>()
    // because that throws on a string.
    const json port = row.value("port", json());
    if (!port.is_number_integer() || !ValidPort(port.get<int>())) return BadTable();
    return std::optional<int>(port.get<int>());
  }
  return std::optional<int>();
}

}  // namespace vantora::platform::tunnel_relay
