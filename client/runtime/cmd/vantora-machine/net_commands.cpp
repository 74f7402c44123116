// The network tables and the adapter devices: shown and seeded outside the machine (no fault
// rule counts those), single routes changed through the IP helper port as product code does.
#include <iostream>
#include <nlohmann/json.hpp>

#include "client/runtime/cmd/vantora-machine/commands.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/platform/devices/devices_seed.h"
#include "client/runtime/platform/devices/net_devices.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/net_seed.h"

namespace vantora::platform::machine_tool {
namespace {

using nlohmann::json;

// Prints and changes the emulated network tables and the adapter devices. NetCommand cuts off its
// verb and hands the rest to Show or Route, or handles seed and patch itself; DevicesCommand keeps
// its verb at args[0]. Show takes the complete dump first and then picks one table, so a table
// name is checked against the keys of the dump. Malformed arguments end in Usage, and errors from
// the layers below in Failed.
int Show(const Args& args) {
  if (args.size() > 1) return Usage("net show [interfaces|addresses|routes]");
  Result<json> dump = DumpNet(Context::Background());
  if (!dump) return Failed(dump.error());
  if (args.empty()) {
    std::cout << dump->dump(2) << "\n";
    return 0;
  }
  if (!dump->contains(args[0])) return Usage("no network table \"" + args[0] + "\"");
  std::cout << (*dump)[args[0]].dump(2) << "\n";
  return 0;
}

// net route add|delete DEST INDEX [via HOP] [metric N] [lifetime S] [immortal]
int Route(const Args& args) {
  if (args.size() < 3 || (args[0] != "add" && args[0] != "delete")) {
    return Usage("net route add|delete DEST INDEX [via HOP] [metric N] [lifetime S] [immortal]");
  }
  Result<netaddr::Prefix> destination = netaddr::Prefix::Parse(args[1]);
  std::optional<uint32_t> index = DecimalU32(args[2]);
  if (!destination || !index) return Usage("a route is a prefix and an interface index");
  // The row starts from the initializer's defaults, and the code below overrides single fields, so
  // this has to come before any assignment.
  ForwardRow row = InitializeForwardRow();
  row.interface_index = *index;
  Result<IpPrefixRow> prefix = IpPrefixRow::From(*destination);
  if (!prefix) return Failed(prefix.error());
  row.destination = *prefix;
  // Without "via" the next hop is the unspecified address, which marks an on-link route. It takes
  // the family of the destination, so an IPv6 prefix gets an IPv6 hop.
  row.next_hop = SockAddrInet::Unspecified(prefix->prefix.family);
  row.metric = 1;
  for (size_t i = 3; i < args.size(); ++i) {
    const std::string& word = args[i];
    // The one option without a value, so it is handled before the check for one. In "metric 5
    // immortal" the loop visits "metric", steps over 5 and then reaches "immortal".
    if (word == "immortal") {
      row.immortal = true;
      continue;
    }
    if (i + 1 >= args.size()) return Usage(word + " needs a value");
    const std::string& value = args[++i];
    // The number is parsed once, in the second condition, and n stays in scope for the lifetime
    // branch. A known word with a bad number, such as "metric x", therefore ends in the last
    // branch.
    if (word == "via") {
      // A zone is allowed because a link-local IPv6 hop such as fe80::1%5 is ambiguous without
      // one.
      Result<netaddr::Address> hop = netaddr::Address::Parse(value, {.allow_zone = true});
      if (!hop) return Usage("not an address: " + value);
      Result<SockAddrInet> raw = SockAddrInet::From(*hop);
      if (!raw) return Failed(raw.error());
      row.next_hop = *raw;
    } else if (std::optional<uint32_t> n = DecimalU32(value); n && word == "metric") {
      row.metric = *n;
    } else if (n && word == "lifetime") {
      // Both lifetimes get the same value, so the preferred one cannot exceed the valid one.
      row.valid_lifetime = row.preferred_lifetime = *n;
    } else {
      return Usage("unknown route option \"" + word + " " + value + "\"");
    }
  }
  const Context ctx = Context::Background();
  // Add and delete share the parsing above, so a delete gets a row filled in the same way, default
  // metric and hop included.
  Status s = args[0] == "add" ? CreateRoute(ctx, row) : DeleteRoute(ctx, row);
  return s ? 0 : Failed(s.error());
}

}  // namespace

int NetCommand(const Args& args) {
  if (args.empty()) return Usage("net needs a verb");
  const std::string& verb = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (verb == "show") return Show(rest);
  if (verb == "route") return Route(rest);
  if (verb == "seed") {
    if (rest.size() != 1) return Usage("net seed FILE|-");
    std::optional<json> seed = ReadJsonArgument(rest[0]);
    // ReadJsonArgument has already printed the reason.
    if (!seed) return 1;
    Status s = SeedNet(Context::Background(), *seed);
    return s ? 0 : Failed(s.error());
  }
  if (verb == "patch") {
    if (rest.size() != 1) return Usage("net patch PATCH-JSON");
    // Unlike a seed, the patch is passed on as raw text, so checking its syntax is left to
    // ApplyNetPatch.
    Status s = ApplyNetPatch(rest[0]);
    return s ? 0 : Failed(s.error());
  }
  return Usage("unknown net verb \"" + verb + "\"");
}

// Plain show dumps the device table as it is stored, while "show present" asks the device port and
// builds its own list, so the two outputs differ in shape.
int DevicesCommand(const Args& args) {
  if (args.empty()) return Usage("devices needs a verb");
  if (args[0] == "show") {
    if (args.size() > 2 || (args.size() == 2 && args[1] != "present")) {
      return Usage("devices show [present]");
    }
    if (args.size() == 1) {
      Result<json> dump = DumpDevices();
      if (!dump) return Failed(dump.error());
      std::cout << dump->dump(2) << "\n";
      return 0;
    }
    // Through the port, as the interface inventory reads them.
    const Context ctx = Context::Background();
    Result<std::vector<NetDevice>> devices = NetDevices(ctx, true);
    if (!devices) return Failed(devices.error());
    json out = json::array();
    for (const NetDevice& device : *devices) {
      json row = {{"instanceId", device.instance_id}};
      Result<NetDriverKey> key = NetDriverKey::Open(ctx, device);
      // A failed Open is carried on as an error of the same result type, so the one test below
      // covers both steps. Such a device stays in the list without netCfgInstanceId, and the
      // command still succeeds.
      Result<std::string> id = key ? key->NetCfgInstanceId(ctx) : Result<std::string>(key.error());
      if (id) row["netCfgInstanceId"] = *id;
      out.push_back(std::move(row));
    }
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  if (args[0] == "seed") {
    if (args.size() != 2) return Usage("devices seed FILE|-");
    std::optional<json> seed = ReadJsonArgument(args[1]);
    if (!seed) return 1;
    Status s = SeedDevices(Context::Background(), *seed);
    return s ? 0 : Failed(s.error());
  }
  return Usage("unknown devices verb \"" + args[0] + "\"");
}

}  // namespace vantora::platform::machine_tool
