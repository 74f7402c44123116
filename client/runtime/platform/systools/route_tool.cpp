/*
 * Answers `route print` by reading the interface rows, the IPv4 forward table and the IPv4
 * addresses, and laying them out as fixed-width text. Both parts are gathered before any output is
 * set, so a failed read gives only an error and exit code 1. Russian text and adapter names pass
 * through EncodeOem; numbers and addresses are ASCII and are appended directly.
 */
#include "client/runtime/platform/systools/route_tool.h"

#include <map>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/systools/oem_text.h"

namespace vantora::platform {
namespace {

constexpr char kRouteCrLf[] = "\r\n";
const std::string kRule = std::string(75, '=') + kRouteCrLf;

std::string RightAligned(std::string text, size_t width) {
  return std::string(text.size() < width ? width - text.size() : 1, ' ') + text;
}

std::string Ipv4Text(const SockAddrInet& address) {
  return std::to_string(address.bytes[0]) + "." + std::to_string(address.bytes[1]) + "." +
         std::to_string(address.bytes[2]) + "." + std::to_string(address.bytes[3]);
}

std::string MaskText(uint8_t length) {
  SockAddrInet mask;
  for (int i = 0; i < 4; ++i) {
    // Each byte takes up to eight of the prefix bits, and the cast keeps the low byte of the
    // shifted value. For /20 the bits are 8, 8, 4 and 0, which gives 255, 255, 240 and 0.
    const int bits = std::clamp(static_cast<int>(length) - 8 * i, 0, 8);
    mask.bytes[i] = static_cast<uint8_t>(0xff00 >> bits);
  }
  return Ipv4Text(mask);
}

std::string InterfaceList(const std::vector<InterfaceRow>& rows) {
  std::string out = kRule + EncodeOem("Список интерфейсов") + kRouteCrLf;
  for (const InterfaceRow& row : rows) {
    // Rows for absent adapters are still in the table but must not be listed.
    if (row.presence == InterfacePresence::kAbsent) continue;
    std::string number = std::to_string(row.index);
    out += RightAligned(number, 3) + std::string(27, '.') +
           EncodeOem(row.description.empty() ? row.alias : row.description) + kRouteCrLf;
  }
  return out + kRule;
}

Result<std::string> Ipv4Routes(const Context& ctx) {
  Result<std::vector<ForwardRow>> routes = ForwardTable(ctx, IpFamily::kIpv4);
  if (!routes) return routes.error();
  Result<std::vector<UnicastAddressRow>> addresses = UnicastAddresses(ctx, IpFamily::kIpv4);
  if (!addresses) return addresses.error();
  std::map<uint32_t, std::string> address_of;  // the first IPv4 address of each interface
  // emplace leaves an existing entry alone, so later addresses of the same interface do not
  // replace the first.
  for (const UnicastAddressRow& row : *addresses)
    address_of.emplace(row.index, Ipv4Text(row.address));

  std::string out = kRouteCrLf + EncodeOem("IPv4 таблица маршрута") + kRouteCrLf + kRule +
                    EncodeOem("Активные маршруты:") + kRouteCrLf +
                    EncodeOem(
                        "Сетевой адрес           Маска сети      Адрес шлюза       "
                        "Интерфейс  Метрика") +
                    kRouteCrLf;
  for (const ForwardRow& route : *routes) {
    uint32_t metric = route.metric;
    // The printed metric is the route's own plus the interface's, for example 0 + 25 = 25. If the
    // interface entry cannot be read, the route's metric stands alone.
    if (Result<IpInterfaceRow> entry = IpInterface(ctx, route.interface_luid, IpFamily::kIpv4)) {
      metric += entry->metric;
    }
    auto address = address_of.find(route.interface_index);
    const std::string gateway =
        route.next_hop.IsUnspecified() ? "On-link" : Ipv4Text(route.next_hop);
    // The interface column shows an address, not an index; an interface without an IPv4 address
    // falls back to "On-link".
    out += RightAligned(Ipv4Text(route.destination.prefix), 17) +
           RightAligned(MaskText(route.destination.prefix_length), 17) + RightAligned(gateway, 17) +
           RightAligned(address == address_of.end() ? "On-link" : address->second, 16) +
           RightAligned(std::to_string(metric), 7) + kRouteCrLf;
  }
  // The persistent routes section is fixed text that reports none.
  out += kRule + EncodeOem("Постоянные маршруты:") + kRouteCrLf + EncodeOem("  Отсутствует") +
         kRouteCrLf;
  return out;
}

}  // namespace

ToolOutput RunRoute(const std::vector<std::string>& args) {
  ToolOutput output;
  // Exactly one argument is accepted, in any case. This refusal goes to standard output, while
  // failed reads below go to standard error.
  if (args.size() != 1 || strings::AsciiLower(args[0]) != "print") {
    output.exit_code = 1;
    output.out = EncodeOem("Неверная команда.") + kRouteCrLf;
    return output;
  }
  const Context ctx = Context::Background();
  Result<std::vector<InterfaceRow>> rows = Interfaces(ctx);
  if (!rows) {
    output.exit_code = 1;
    output.err = EncodeOem("Ошибка: " + rows.error().Text()) + kRouteCrLf;
    return output;
  }
  Result<std::string> routes = Ipv4Routes(ctx);
  if (!routes) {
    output.exit_code = 1;
    output.err = EncodeOem("Ошибка: " + routes.error().Text()) + kRouteCrLf;
    return output;
  }
  output.out = InterfaceList(*rows) + *routes;
  return output;
}

}  // namespace vantora::platform
