// The socket owner port's tables: the system's rows, then the emulated machine's own
// (<machine root>/net/sockets.json), written in the IP helper's owner-PID layouts.
#include <charconv>
#include <cstring>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/host_port.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/net/socket_owners.h"
#include "client/runtime/platform/net/socket_owners_rows.h"

namespace vantora::platform::net {
namespace {

// These names are the top-level keys that EmulatedRows looks up in sockets.json, so a change here
// changes which lists of the file are read.
const char* TableKey(SocketTable table) {
  switch (table) {
    case SocketTable::kTcp4: return "tcp4";
    case SocketTable::kTcp6: return "tcp6";
    case SocketTable::kUdp4: return "udp4";
    case SocketTable::kUdp6: return "udp6";
  }
  return "tcp4";
}

bool IsV6(SocketTable table) { return table == SocketTable::kTcp6 || table == SocketTable::kUdp6; }
bool IsTcp(SocketTable table) { return table == SocketTable::kTcp4 || table == SocketTable::kTcp6; }

uint32_t RowBytes(SocketTable table) {
  switch (table) {
    case SocketTable::kTcp4: return kTcp4OwnerRowBytes;
    case SocketTable::kTcp6: return kTcp6OwnerRowBytes;
    case SocketTable::kUdp4: return kUdp4OwnerRowBytes;
    case SocketTable::kUdp6: return kUdp6OwnerRowBytes;
  }
  return kTcp4OwnerRowBytes;
}

// "address:port" (IPv6 in brackets) of the family of `table`.
bool ParseEndpoint(const nlohmann::json& value, SocketTable table, std::array<uint8_t, 16>& bytes,
                   uint16_t& port) {
  // A missing "local" arrives here as a JSON null, so this check also drops rows that name no
  // local endpoint.
  if (!value.is_string()) return false;
  const std::string text = value.get<std::string>();
  std::optional<netaddr::HostPort> hp = netaddr::SplitHostPort(text);
  if (!hp) return false;
  Result<netaddr::Address> a = netaddr::Address::Parse(hp->host);
  unsigned number = 0;
  const auto [end, ec] =
      std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), number);
  // Is4() equal to IsV6(table) means the address is of the other family, such as "[::1]:80" in a
  // tcp4 list. The end check refuses trailing text ("80x"), and the range check refuses 65536 and
  // up, which the cast below would wrap.
  if (!a || a->Is4() == IsV6(table) || ec != std::errc() ||
      end != hp->port.data() + hp->port.size() || number > 0xFFFF) {
    return false;
  }
  // Copies 4 or 16 bytes; for IPv4 the other 12 keep what the caller put there, which is zero for
  // a fresh SocketOwnerRow.
  std::memcpy(bytes.data(), a->Bytes().data(), a->Bytes().size());
  port = static_cast<uint16_t>(number);
  return true;
}

// The emulated rows of one table; a file that is missing or does not read adds none, and a row
// that does not read is left out.
std::vector<SocketOwnerRow> EmulatedRows(SocketTable table) {
  std::vector<SocketOwnerRow> rows;
  Result<std::string> text = ReadMachineFile(MachinePath("net/sockets.json"));
  if (!text) return rows;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so ends at the next check.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return rows;
  auto list = doc.find(TableKey(table));
  if (list == doc.end() || !list->is_array()) return rows;
  for (const nlohmann::json& item : *list) {
    if (!item.is_object()) continue;
    SocketOwnerRow row;
    if (!ParseEndpoint(item.value("local", nlohmann::json()), table, row.local, row.local_port)) {
      continue;
    }
    // "remote" is optional: without it the row keeps a zero address and port, as suits a listener.
    // One that is present must parse, or the whole row is dropped. UDP rows ignore the key.
    if (IsTcp(table) && item.contains("remote") &&
        !ParseEndpoint(item["remote"], table, row.remote, row.remote_port)) {
      continue;
    }
    const nlohmann::json pid = item.value("pid", nlohmann::json(0));
    const nlohmann::json state = item.value("state", nlohmann::json(kTcpStateEstablished));
    // A negative, fractional or quoted number in the file is not unsigned, so it drops the row.
    // The state is checked for UDP too, though it is stored for TCP alone.
    if (!pid.is_number_unsigned() || !state.is_number_unsigned()) continue;
    row.pid = pid.get<uint32_t>();
    if (IsTcp(table)) row.state = state.get<uint32_t>();
    rows.push_back(row);
  }
  return rows;
}

// Shifts write the low byte first whatever the host's byte order: 443 (0x01BB) becomes BB 01 00
// 00.
void PutLE32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// High byte first: 443 becomes 01 BB. The other two bytes of the 32-bit port field are not touched
// here.
void PutPort(uint8_t* at, uint16_t port) {
  at[0] = static_cast<uint8_t>(port >> 8);
  at[1] = static_cast<uint8_t>(port & 0xFF);
}

// One row at `at` in the layout of `table`.
void WriteRow(SocketTable table, const SocketOwnerRow& row, uint8_t* at) {
  // The cases skip the scope ids (bytes 16 to 19, and 40 to 43 in kTcp6) and the upper half of the
  // port fields. They rely on GetSocketOwnerTable having zeroed the buffer first.
  switch (table) {
    case SocketTable::kTcp4:
      PutLE32(at, row.state);
      std::memcpy(at + 4, row.local.data(), 4);
      PutPort(at + 8, row.local_port);
      std::memcpy(at + 12, row.remote.data(), 4);
      PutPort(at + 16, row.remote_port);
      PutLE32(at + 20, row.pid);
      return;
    case SocketTable::kTcp6:
      std::memcpy(at, row.local.data(), 16);
      PutPort(at + 20, row.local_port);
      std::memcpy(at + 24, row.remote.data(), 16);
      PutPort(at + 44, row.remote_port);
      PutLE32(at + 48, row.state);
      PutLE32(at + 52, row.pid);
      return;
    case SocketTable::kUdp4:
      std::memcpy(at, row.local.data(), 4);
      PutPort(at + 4, row.local_port);
      PutLE32(at + 8, row.pid);
      return;
    case SocketTable::kUdp6:
      std::memcpy(at, row.local.data(), 16);
      PutPort(at + 20, row.local_port);
      PutLE32(at + 24, row.pid);
      return;
  }
}

}  // namespace

uint32_t GetSocketOwnerTable(SocketTable table, std::span<uint8_t> buffer, uint32_t& size) {
  std::vector<SocketOwnerRow> rows = SystemSocketOwnerRows(table);
  for (SocketOwnerRow& row : EmulatedRows(table)) rows.push_back(row);
  const uint32_t row_bytes = RowBytes(table);
  // Three kTcp4 rows need 4 + 24 * 3 = 76 bytes. An empty table still needs 4 for its count, so an
  // empty buffer gets the size and never success.
  const uint32_t needed = static_cast<uint32_t>(4 + row_bytes * rows.size());
  // The buffer is left untouched here. The rows are gathered again on the next call, so the size
  // may have grown by then and a caller should be ready to repeat.
  if (buffer.size() < needed) {
    size = needed;
    return kSocketTableInsufficientBuffer;
  }
  std::memset(buffer.data(), 0, needed);
  PutLE32(buffer.data(), static_cast<uint32_t>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    WriteRow(table, rows[i], buffer.data() + 4 + row_bytes * i);
  }
  size = needed;
  return 0;
}

}  // namespace vantora::platform::net
