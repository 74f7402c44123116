/*
 * Prints the adapter listing of `ipconfig` from four tables: interfaces, unicast addresses, routes
 * and adapter addresses. RunIpconfig reads them before it prints, so a failed read gives one error
 * message and no partial listing. It gathers addresses, gateways and DNS servers by interface
 * index into AdapterFacts, and Adapter turns one interface row and its facts into a block of text.
 * Line and Continuation return text already in the console code page, so their results are joined
 * as they are and must not be encoded again.
 */
#include "client/runtime/platform/systools/ipconfig_tool.h"

#include <map>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/systools/oem_text.h"

namespace vantora::platform {
namespace {

constexpr char kIpconfigCrLf[] = "\r\n";
constexpr size_t kLabelWidth = 36;  // where the " : " of every line stands

// "   Label . . . . . . : value": the label, then dots every other column up to the colon.
std::string Line(std::string_view label, std::string_view value) {
  std::string text = "   " + EncodeOem(label);  // one byte a character
  // An even length gets one more blank, so that the dots fall in the same columns whatever the
  // label: "   Описание" has 11 characters and needs none, "   DNS-серверы" has 14 and grows to
  // 15.
  if (text.size() % 2 == 0) text += ' ';
  while (text.size() + 2 <= kLabelWidth) text += " .";
  return text + " : " + EncodeOem(value) + kIpconfigCrLf;
}

// Further values of a line ("DNS-серверы" with a second server) under the first one.
std::string Continuation(std::string_view value) {
  return std::string(kLabelWidth + 3, ' ') + EncodeOem(value) + kIpconfigCrLf;
}

std::string MaskText(uint8_t length) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const int bits = std::clamp(static_cast<int>(length) - 8 * i, 0, 8);
    out += (i == 0 ? "" : ".") + std::to_string(0xff & (0xff00 >> bits));
  }
  return out;
}

// Returned in UTF-8; Adapter encodes it.
std::string AdapterHeading(const InterfaceRow& row) {
  switch (row.if_type) {
    case kIfTypeEthernet:
      return "Адаптер Ethernet " + row.alias + ":";
    case kIfTypeTunnel:
      return "Адаптер туннельного подключения " + row.alias + ":";
    default:
      return "Неизвестный адаптер " + row.alias + ":";
  }
}

// What the other tables hold for one interface, in table order. The first gateway and the first
// DNS server get the labelled line, later ones a continuation line.
struct AdapterFacts {
  std::vector<UnicastAddressRow> addresses;
  std::vector<std::string> gateways;
  std::vector<std::string> dns;
};

std::string Adapter(const InterfaceRow& row, const AdapterFacts& facts) {
  std::string out = kIpconfigCrLf + EncodeOem(AdapterHeading(row)) + kIpconfigCrLf + kIpconfigCrLf;
  if (row.oper_status != kIfOperUp) {
    out += Line("Состояние среды", "Среда передачи недоступна.");
  }
  out += Line("DNS-суффикс подключения", "");
  out += Line("Описание", row.description.empty() ? row.alias : row.description);
  out += Line("DHCP включен", "Нет");
  out += Line("Автонастройка включена", "Да");
  // An adapter that is not up ends here, even if the tables hold addresses or routes for it.
  if (row.oper_status != kIfOperUp) return out;
  // Two passes over the same rows put the IPv6 addresses before the IPv4 ones, whatever their
  // order in the table. A row whose address cannot be converted is left out of both.
  for (const UnicastAddressRow& a : facts.addresses) {
    Result<netaddr::Address> address = a.address.ToAddress();
    if (!address) continue;
    if (address->Is6()) {
      out += Line(address->IsLinkLocal() ? "Локальный IPv6-адрес канала" : "IPv6-адрес",
                  address->ToString() + (address->IsLinkLocal() ? "" : "(Основной)"));
    }
  }
  for (const UnicastAddressRow& a : facts.addresses) {
    Result<netaddr::Address> address = a.address.ToAddress();
    if (!address || !address->Is4()) continue;
    out += Line("IPv4-адрес", address->ToString() + "(Основной)");
    out += Line("Маска подсети", MaskText(a.on_link_prefix_length));
  }
  // Without a gateway the line still appears with an empty value, whereas the DNS line is dropped
  // when there is no server.
  out += Line("Основной шлюз", facts.gateways.empty() ? "" : facts.gateways.front());
  for (size_t i = 1; i < facts.gateways.size(); ++i) out += Continuation(facts.gateways[i]);
  if (!facts.dns.empty()) {
    out += Line("DNS-серверы", facts.dns.front());
    for (size_t i = 1; i < facts.dns.size(); ++i) out += Continuation(facts.dns[i]);
  }
  return out;
}

// The message goes to standard output, not to the error stream.
ToolOutput Failed(std::string_view message) {
  ToolOutput output;
  output.exit_code = 1;
  output.out = EncodeOem(message) + kIpconfigCrLf;
  return output;
}

}  // namespace

ToolOutput RunIpconfig(const std::vector<std::string>& args) {
  if (args.size() > 1 || (args.size() == 1 && strings::AsciiLower(args[0]) != "/all")) {
    return Failed("Ошибка: нераспознанная или неполная командная строка.");
  }
  const Context ctx = Context::Background();
  Result<std::vector<InterfaceRow>> rows = Interfaces(ctx);
  if (!rows) return Failed("Ошибка: " + rows.error().Text());
  Result<std::vector<UnicastAddressRow>> addresses = UnicastAddresses(ctx, IpFamily::kUnspecified);
  if (!addresses) return Failed("Ошибка: " + addresses.error().Text());
  Result<std::vector<ForwardRow>> routes = ForwardTable(ctx, IpFamily::kUnspecified);
  if (!routes) return Failed("Ошибка: " + routes.error().Text());
  Result<std::vector<AdapterAddresses>> adapters = AdaptersAddresses(ctx, false);
  // "No data" is not a failure: there are merely no DNS servers to show, and `adapters` stays
  // without a value, which is why it is tested again below.
  if (!adapters && !adapters.error().HasWinCode(win::kErrorNoData)) {
    return Failed("Ошибка: " + adapters.error().Text());
  }

  std::map<uint32_t, AdapterFacts> facts;
  for (const UnicastAddressRow& a : *addresses) facts[a.index].addresses.push_back(a);
  for (const ForwardRow& r : *routes) {
    if (r.destination.prefix_length != 0 || r.next_hop.IsUnspecified()) continue;
    if (Result<netaddr::Address> hop = r.next_hop.ToAddress()) {
      facts[r.interface_index].gateways.push_back(hop->ToString());
    }
  }
  if (adapters) {
    for (const AdapterAddresses& a : *adapters) {
      for (const netaddr::Address& server : a.dns_servers) {
        facts[a.index].dns.push_back(server.ToString());
      }
    }
  }

  ToolOutput output;
  output.out = kIpconfigCrLf + EncodeOem("Настройка протокола IP для Windows") + kIpconfigCrLf +
               kIpconfigCrLf + Line("Имя компьютера", ComputerName()) +
               Line("Основной DNS-суффикс", "") + Line("Тип узла", "Гибридный") +
               Line("IP-маршрутизация включена", "Нет") + Line("WINS-прокси включен", "Нет");
  for (const InterfaceRow& row : *rows) {
    if (row.presence == InterfacePresence::kAbsent || row.if_type == kIfTypeLoopback) continue;
    // Indexing the map adds empty facts for an adapter that had none, so it still gets its block.
    output.out += Adapter(row, facts[row.index]);
  }
  return output;
}

}  // namespace vantora::platform
