// Address pinning: every server host name is resolved once, before the engine starts, so the
// firewall can permit the engine's servers by address; the name moves into the TLS server name
// and the xhttp host so that the servers still see it.
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/vuru/prepare/config_json.h"
#include "client/runtime/vuru/prepare/endpoints.h"
#include "client/runtime/vuru/prepare/errors.h"
#include "client/runtime/vuru/prepare/server_address.h"

namespace vantora::vuru {
namespace {

using nlohmann::ordered_json;

// Lookups run in parallel on at most this many threads, so that a configuration naming
// thousands of hosts cannot exhaust the process's threads; it fails the endpoint limit anyway.
constexpr size_t kMaxParallelLookups = 64;

constexpr std::array<std::string_view, 5> kPinnableNetworks = {"", "tcp", "raw", "hysteria",
                                                               "xhttp"};

struct lookupResult {
  std::optional<netaddr::Address> chosen;
  std::optional<Error> err;
};

bool IsAddressLiteral(std::string_view text) {
  return netaddr::Address::Parse(text, {.allow_zone = true}).has_value();
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A name a resolver could answer: dotted labels of letters, digits, '-' and '_', each of 1 to 63
// bytes, at most 253 in all, one final dot allowed. Anything else (a placeholder such as
// "server ip", say) names no server, whatever the network does.
bool IsHostName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (!IsNameByte(c) || ++label > 63) {
      return false;
    }
  }
  return label > 0;
}

// Calls `visit`(outbound, address) for every server entry: the settings object itself for
// "hysteria" and for a "vless" or "vmess" outbound in the flat form (its server named in
// settings, without a vnext list), and the entries of the vnext and servers arrays. `visit` may
// change the outbound and the address, which is then written back to its entry. False when an
// outbound or an entry breaks the object rules or `visit` refuses.
using EntryVisitor = std::function<bool(ordered_json& outbound, std::string& address)>;

// Where one server entry sits in its outbound: the settings object, or one list element.
struct EntrySlot {
  std::string_view list;  // empty for the settings object itself
  size_t index = 0;
};

// A "vless" or "vmess" outbound that names its server in settings itself.
bool IsFlatForm(const ordered_json& outbound, const ordered_json& settings) {
  auto protocol = outbound.find("protocol");
  if (protocol == outbound.end() || (*protocol != "vless" && *protocol != "vmess")) return false;
  auto address = settings.find("address");
  return address != settings.end() && !address->is_null() &&
         !(address->is_string() && address->get_ref<const std::string&>().empty());
}

ordered_json& EntryAt(ordered_json& outbound, const EntrySlot& slot) {
  ordered_json& settings = outbound["settings"];
  return slot.list.empty() ? settings : settings[std::string(slot.list)][slot.index];
}

bool ForEachEntry(ordered_json& outbounds, const EntryVisitor& visit) {
  for (ordered_json& outbound : outbounds) {
    if (!outbound.is_object()) return false;
    auto protocol = outbound.find("protocol");
    const bool hysteria = protocol != outbound.end() && *protocol == "hysteria";
    auto settings = outbound.find("settings");
    std::vector<EntrySlot> slots;
    if (hysteria) {
      if (settings == outbound.end()) return false;
      slots.push_back({});
    } else if (settings != outbound.end() && settings->is_object()) {
      if (IsFlatForm(outbound, *settings)) {
        // Beside a vnext list the flat server would leave open which one the core dials.
        auto vnext = settings->find("vnext");
        if (vnext != settings->end() && vnext->is_array() && !vnext->empty()) return false;
        slots.push_back({});
      }
      for (std::string_view list : {"vnext", "servers"}) {
        auto member = settings->find(list);
        if (member == settings->end() || !member->is_array()) continue;
        for (size_t i = 0; i < member->size(); ++i) slots.push_back({list, i});
      }
    }
    // The outbound may grow members while it is visited, so every entry is looked up afresh.
    for (const EntrySlot& slot : slots) {
      const ordered_json& entry = EntryAt(outbound, slot);
      if (!entry.is_object()) return false;
      auto member = entry.find("address");
      if (member == entry.end() || !member->is_string() ||
          member->get_ref<const std::string&>().empty()) {
        return false;
      }
      std::string address = member->get<std::string>();
      const std::string before = address;
      if (!visit(outbound, address)) return false;
      if (address != before) EntryAt(outbound, slot)["address"] = address;
    }
  }
  return true;
}

// The first usable IPv4 address of an answer, else its first usable IPv6 address.
std::optional<netaddr::Address> ChooseAddress(const std::vector<netaddr::Address>& answer) {
  std::optional<netaddr::Address> ipv6;
  for (const netaddr::Address& raw : answer) {
    netaddr::Address address = raw.Unmap();
    if (!address.zone().empty() || !IsServerAddress(address)) continue;
    if (address.Is4()) return address;
    if (!ipv6) ipv6 = address;
  }
  return ipv6;
}

std::vector<lookupResult> ResolveAll(const Context& ctx, const std::vector<std::string>& names,
                                     const VuruLookup& lookup) {
  std::vector<lookupResult> results(names.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < names.size(); i = next++) {
      Result<std::vector<netaddr::Address>> answer = lookup(ctx, "ip", names[i]);
      if (!answer) {
        results[i].err = answer.error();
      } else if (ctx.Done()) {
        results[i].err = ctx.Err();
      } else if (auto chosen = ChooseAddress(*answer); chosen) {
        results[i].chosen = *chosen;
      } else {
        results[i].err = Error(kServerEndpointRejected);
      }
    }
  };
  {
    // std::thread joined by hand: the fuzz build's standard library has no std::jthread.
    std::vector<std::thread> workers;
    struct JoinAll {
      std::vector<std::thread>& threads;
      ~JoinAll() {
        for (std::thread& thread : threads) thread.join();
      }
    } join_all{workers};
    for (size_t i = 0; i < std::min(names.size(), kMaxParallelLookups); ++i) {
      workers.emplace_back(worker);
    }
  }  // every worker has stored its results here
  return results;
}

// Sets `member` of `object` to `name` when it is missing or an empty text.
void FillName(ordered_json& object, std::string_view member, const std::string& name) {
  auto current = object.find(member);
  if (current == object.end() ||
      (current->is_string() && current->get_ref<const std::string&>().empty())) {
    object[std::string(member)] = name;
  }
}

// A non-object member named `name` is replaced by an empty object, as a missing one is created.
ordered_json& ObjectMember(ordered_json& object, const std::string& name) {
  ordered_json& member = object[name];
  if (!member.is_object()) member = ordered_json::object();
  return member;
}

// `lookup_failure` receives the cause when the refusal is a name that did not resolve (or a
// caller that gave up) rather than something the endpoint rules refuse.
bool Rewrite(const Context& ctx, ordered_json& outbound, std::string& address,
             const std::vector<std::string>& names, const std::vector<lookupResult>& results,
             std::optional<Error>& lookup_failure) {
  const std::string name = address;
  if (IsAddressLiteral(name)) return true;
  ordered_json& stream = ObjectMember(outbound, "streamSettings");
  std::string network;
  if (auto member = stream.find("network"); member != stream.end() && member->is_string()) {
    network = member->get<std::string>();
  } else if (member != stream.end() && !member->is_null()) {
    return false;
  }
  if (std::find(kPinnableNetworks.begin(), kPinnableNetworks.end(), network) ==
      kPinnableNetworks.end()) {
    return false;
  }
  if (network == "xhttp") FillName(ObjectMember(stream, "xhttpSettings"), "host", name);
  auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return false;
  const lookupResult& result = results[static_cast<size_t>(found - names.begin())];
  if (!result.chosen || ctx.Done()) {
    lookup_failure = ctx.Done() ? ctx.Err() : result.err;
    if (!lookup_failure) lookup_failure = Error(kServerEndpointRejected);
    return false;
  }
  if (auto security = stream.find("security"); security != stream.end() && security->is_string()) {
    const std::string kind = security->get<std::string>();  // a copy: the fill may grow `stream`
    if (kind == "tls" || kind == "reality") {
      FillName(ObjectMember(stream, kind + "Settings"), "serverName", name);
    }
  }
  address = result.chosen->ToString();
  return true;
}

}  // namespace

Result<std::string> pinVuruServerAddresses(const Context& ctx, std::string_view configuration,
                                           const VuruLookup& lookup) {
  const Error rejected(kServerEndpointRejected);
  if (!lookup) return rejected;
  Result<ordered_json> config = ReadConfigObject(configuration, kServerEndpointRejected);
  if (!config) return rejected;
  auto outbounds = config->find("outbounds");
  if (outbounds == config->end() || !outbounds->is_array()) return rejected;

  std::vector<std::string> names;
  bool collected = ForEachEntry(*outbounds, [&](ordered_json&, std::string& address) {
    if (IsAddressLiteral(address)) return true;
    if (!IsHostName(address)) return false;
    if (std::find(names.begin(), names.end(), address) == names.end()) names.push_back(address);
    return true;
  });
  if (!collected) return rejected;

  const std::vector<lookupResult> results = ResolveAll(ctx, names, lookup);
  std::optional<Error> lookup_failure;
  bool rewritten = ForEachEntry(*outbounds, [&](ordered_json& outbound, std::string& address) {
    return Rewrite(ctx, outbound, address, names, results, lookup_failure);
  });
  if (!rewritten && lookup_failure) {
    return Error::WithCause(std::string(kServerEndpointRejected),
                            std::string(kServerEndpointRejected),
                            Error::WithCause(std::string(kServerLookupFailed),
                                             std::string(kServerLookupFailed), *lookup_failure));
  }
  if (!rewritten) return rejected;
  std::string pinned = DumpConfig(*config);
  if (!vuruServerEndpoints(pinned)) {
    WipeText(pinned);
    return rejected;
  }
  return pinned;
}

}  // namespace vantora::vuru
