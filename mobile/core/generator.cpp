// generateCleanXrayConfig: the assembled form and the form fitted around a base document.
#include "mobile/core/generator.h"

#include <regex>
#include <unordered_set>

#include "client/runtime/engine/xraytun/options.h"
#include "client/runtime/internal/ids/keyed_hash.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/strings/ascii.h"
#include "mobile/core/bypass.h"
#include "mobile/core/documents.h"
#include "mobile/core/sanitize.h"
#include "mobile/core/text.h"

namespace vantora::mobile {
namespace {

// The one inbound this code writes itself; both builders put it first in the inbound list. It
// listens on loopback and demands the session's account. The sniffed name serves rule matching,
// while `routeOnly` leaves the connection's original destination as it came.
Json Inbound(const SocksCredentials& socks) {
  Json inbound = Json::object();
  inbound["tag"] = kSocksInboundTag;
  inbound["port"] = kSocksInboundPort;
  inbound["listen"] = "127.0.0.1";
  inbound["protocol"] = "socks";
  inbound["settings"] = Json{{"auth", "password"},
                             {"accounts", Json::array({Json{{"user", socks.user},
                                                            {"pass", socks.pass}}})},
                             {"udp", true}};
  inbound["sniffing"] = Json{{"enabled", true},
                             {"destOverride", Json::array({"http", "tls", "quic"})},
                             {"routeOnly", true}};
  return inbound;
}

// The target of the bypass rules. `UseIP` makes the core resolve a name through its own DNS
// section before dialling.
Json DirectOutbound() {
  return Json{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}};
}

// The target of the block rules. With response type `none` the connection is closed without an
// answer to the client.
Json BlockOutbound() {
  return Json{{"tag", "block"}, {"protocol", "blackhole"},
              {"settings", {{"response", {{"type", "none"}}}}}};
}

// Shared by `DnsOutbound` and by `FitAroundBase`, which fills it into a document's bare `dns-out`,
// so both forms send queries to the same resolver over TCP.
Json DnsSettings() { return Json{{"network", "tcp"}, {"address", "1.1.1.1"}, {"port", 53}}; }
// `dialerProxy` names the outbound that carries the resolver's connection. Given the chosen node's
// tag, DNS queries leave through that server and not straight from the device.
Json DnsStream(const std::string& tag) { return Json{{"sockopt", {{"dialerProxy", tag}}}}; }

Json DnsOutbound(const std::string& tag) {
  return Json{{"tag", "dns-out"}, {"protocol", "dns"}, {"settings", DnsSettings()},
              {"streamSettings", DnsStream(tag)}};
}

// A rule object: "type" first, then the matchers, then the outbound tag.
Json Rule(std::initializer_list<std::pair<const char*, Json>> matchers, std::string_view to) {
  Json rule = Json::object();
  rule["type"] = "field";
  // Matchers within one rule must hold together: `inboundTag` plus `port` "53" takes port 53
  // traffic of that inbound and nothing else.
  for (const auto& [key, value] : matchers) rule[key] = value;
  rule["outboundTag"] = to;
  return rule;
}

Json GameRule() {
  Json domains = Json::array();
  for (std::string_view domain : engine::DefaultGameBypassDomains) domains.push_back(domain);
  return Rule({{"domain", domains}}, "direct");
}

std::string HostRange(const std::string& address, int family) {
  return address + (family == 6 ? "/128" : "/32");
}

// Texts from a subscription, looked up under the process's keyed hash: texts made to share one
// value of the standard hash would make each look-up search all of them.
using TextSet = std::unordered_set<std::string, ids::KeyedHash, std::equal_to<>>;

// A list of texts in the order they came, each once: the texts already in it are kept in a set
// beside it, so a list of a whole subscription's servers costs one look-up a text.
class TextsOnce {
 public:
  void Add(std::string text) {
    // `insert` copies the text into the set, so moving it into the list afterwards is sound.
    // Swapping the two would put a moved-from string in the set.
    if (seen_.insert(text).second) list_.push_back(std::move(text));
  }
  // Added whether or not it is in the list already.
  void Push(std::string text) {
    seen_.insert(text);
    list_.push_back(std::move(text));
  }
  // Moves the list out while the set keeps its entries, so this must be the last call on the
  // object.
  Json Take() { return std::move(list_); }

 private:
  Json list_ = Json::array();
  TextSet seen_;
};

// Collects what goes direct by address: the LAN ranges if asked for, then the fixed loopback,
// shared and link-local ranges, then the profile's own excluded routes. Callers append the server
// addresses afterwards, so those stand at the end of the list.
TextsOnce DirectRanges(const MobileSubscriptionProfile& profile, const GenerateOptions& options) {
  TextsOnce ranges;
  if (options.lanBypass) {
    for (const char* r : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) ranges.Push(r);
  }
  for (const char* r : {"127.0.0.0/8", "100.64.0.0/10", "169.254.0.0/16", "::1/128", "fc00::/7",
                        "fe80::/10"}) {
    ranges.Push(r);
  }
  for (const std::string& route : profile.excludeRoutes) {
    // Geodata routes such as geoip:ru are left out here, because the sanitiser at the end refuses
    // a configuration in which geodata remains.
    if (!isGeodataPattern(route)) ranges.Add(route);
  }
  return ranges;
}

Json StringList(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

// Works on a copy, so the node's stored outbound stays as it was. A tag already present is
// overwritten, because rules refer to a node by its id; an outbound that is not an object becomes
// one holding just the tag.
Json WithTag(const Json& outbound, const std::string& tag) {
  Json copy = outbound.is_object() ? outbound : Json::object();
  copy["tag"] = tag;
  return copy;
}

// Builds the configuration from the nodes alone. The chosen node's outbound comes first, since the
// core uses the first outbound for traffic no rule claims. Rules are tried from the top and the
// first match wins, so their order below is behaviour, not layout.
Result<Json> Assemble(const MobileSubscriptionProfile& profile, const MobileNode& node,
                      const SocksCredentials& socks, const GenerateOptions& options,
                      const NormalizedBypassResult& custom) {
  const std::string& t = node.id;
  Json outbounds = Json::array();
  // Room for every node and the three outbounds of the configuration's own.
  outbounds.get_ref<Json::array_t&>().reserve(profile.nodes.size() + 4);
  outbounds.push_back(WithTag(*node.rawOutbound, t));
  for (const MobileNode& other : profile.nodes) {
    // The chosen node is already in front, and a second outbound with its tag would clash. Nodes
    // of an unsupported protocol are skipped.
    if (other.id != t && other.protocol != MobileProtocol::other) {
      outbounds.push_back(WithTag(*other.rawOutbound, other.id));
    }
  }
  outbounds.push_back(DirectOutbound());
  outbounds.push_back(BlockOutbound());
  outbounds.push_back(DnsOutbound(t));

  TextsOnce ranges = DirectRanges(profile, options);
  std::string server(strings::TrimAsciiWhitespace(node.server));
  // A numeric server address goes direct, which keeps the connection to the server itself out of
  // the tunnel it carries. A server given by name yields family 0 and adds nothing here.
  if (int family = extractNumericIp(server)) ranges.Add(HostRange(server, family));

  Json rules = Json::array();
  // Placed first, so an IPv6 destination is blocked even when a custom range further down would
  // have sent it direct.
  if (options.blockIpv6) rules.push_back(Rule({{"ip", Json::array({"::/0"})}}, "block"));
  if (!custom.domainRules.empty()) rules.push_back(Rule({{"domain", StringList(custom.domainRules)}}, "direct"));
  if (!custom.ipRules.empty()) rules.push_back(Rule({{"ip", StringList(custom.ipRules)}}, "direct"));
  if (options.gameBypass) rules.push_back(GameRule());
  const Json socks_in = Json::array({kSocksInboundTag});
  rules.push_back(Rule({{"inboundTag", socks_in}, {"port", "853"}}, "block"));
  rules.push_back(Rule({{"inboundTag", socks_in}, {"port", "53"}}, "dns-out"));
  rules.push_back(Rule({{"ip", ranges.Take()}}, "direct"));
  // Catches what is left from the SOCKS inbound. It has to come last, as it would hide any rule
  // placed after it.
  rules.push_back(Rule({{"inboundTag", socks_in}}, t));

  Json config = Json::object();
  config["log"] = Json{{"loglevel", "warning"}};
  config["inbounds"] = Json::array({Inbound(socks)});
  config["outbounds"] = std::move(outbounds);
  config["dns"] = Json{{"servers", Json::array({"tcp://1.1.1.1"})}, {"queryStrategy", "UseIPv4"}};
  config["routing"] = Json{{"domainStrategy", "IPIfNonMatch"}, {"rules", std::move(rules)}};
  return sanitizeConfig(std::move(config));  // which refuses whatever geodata it leaves
}

// Answers false for a value that is no object, a missing key, a member that is no array and an
// empty array alike, so callers need no checks of their own.
bool NonEmptyList(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_array() && !it->empty();
}

// Keeps the subscription's document and rebuilds its inbounds, outbounds and routing in that
// order. Outbounds come before routing because the direct rules are derived from the servers that
// survive the filter. Members the document already has, such as `dns` or `log`, are filled in at
// the end just where they are missing or unusable.
Result<Json> FitAroundBase(const MobileSubscriptionProfile& profile, const MobileNode& node,
                           const Json& base, const SocksCredentials& socks,
                           const GenerateOptions& options, const NormalizedBypassResult& custom) {
  const std::string& t = node.id;
  // The members replaced below are not copied (a subscription's outbounds are most of it).
  Result<Json> copied = CopiesAsIs(base) ? CopyMembersAsIs(base, {"inbounds", "outbounds", "routing"})
                                         : CopyThroughText(base);
  if (!copied) return copied.error();
  Json c = std::move(*copied);

  Json inbounds = Json::array({Inbound(socks)});
  // `base` is const, and indexing a const object with a missing key is undefined, hence `contains`
  // before each access.
  if (base.contains("inbounds") && base["inbounds"].is_array()) {
    for (const Json& inbound : base["inbounds"]) {
      if (!inbound.is_object()) continue;
      // Three kinds of inbound give way: a tun, because the host owns the VPN interface; one with
      // the same tag; and one on the same port, which could not be bound twice. The port is
      // compared as a double, so 10808 and 10808.0 both match.
      bool dropped = MemberText(inbound, "protocol") == "tun" ||
                     MemberText(inbound, "tag") == kSocksInboundTag ||
                     (inbound.contains("port") && inbound["port"].is_number() &&
                      inbound["port"].get<double>() == kSocksInboundPort);
      if (!dropped) inbounds.push_back(inbound);
    }
  }
  c["inbounds"] = std::move(inbounds);

  Json outbounds = Json::array();
  bool seen_direct = false, seen_block = false, seen_dns = false;
  if (base.contains("outbounds") && base["outbounds"].is_array()) {
    // Room for the base's outbounds and the three that may be added: the list never regrows.
    outbounds.get_ref<Json::array_t&>().reserve(base["outbounds"].size() + 3);
    for (const Json& outbound : base["outbounds"]) {
      if (!outbound.is_object()) continue;
      std::string g = strings::AsciiLower(MemberText(outbound, "tag"));
      // Kept are outbounds without a tag, the direct, block and `dns-` helpers, and servers of a
      // supported protocol. A tagged vmess server is dropped, while an untagged freedom outbound
      // stays.
      bool keep = g.empty() || g == "direct" || g == "block" || g.starts_with("dns-") ||
                  MobileProtocolFromString(LowerTrim(MemberText(outbound, "protocol"))) !=
                      MobileProtocol::other;
      if (!keep) continue;
      seen_direct = seen_direct || g == "direct";
      seen_block = seen_block || g == "block";
      // Needs the exact name: `dns-fallback` passes the filter above but does not count as
      // `dns-out`.
      seen_dns = seen_dns || g == "dns-out";
      outbounds.push_back(outbound);
    }
  }
  // Added when the document lacks them, because the rules below name both tags.
  if (!seen_direct) outbounds.push_back(DirectOutbound());
  if (!seen_block) outbounds.push_back(BlockOutbound());
  // Fills just the missing members of the first `dns-out` and leaves those the document set. If
  // there is none, none is added, and this form writes no port 53 rule either.
  if (seen_dns) {
    for (Json& outbound : outbounds) {
      if (strings::AsciiLower(MemberText(outbound, "tag")) != "dns-out") continue;
      if (!outbound.contains("settings")) outbound["settings"] = DnsSettings();
      if (!outbound.contains("streamSettings")) outbound["streamSettings"] = DnsStream(t);
      break;
    }
  }
  auto front = std::find_if(outbounds.begin(), outbounds.end(),
                            [&t](const Json& o) { return MemberText(o, "tag") == t; });
  // Prefers the document's own outbound over the node's stored one, so its extras survive. It is
  // copied out before `erase` invalidates the iterator, then put in front as the default for
  // unmatched traffic.
  Json first = front != outbounds.end() ? *front : WithTag(*node.rawOutbound, t);
  if (front != outbounds.end()) outbounds.erase(front);
  outbounds.insert(outbounds.begin(), std::move(first));
  std::vector<std::string> addresses, domains;
  // Has to run before the list is moved into `c`. It reads the filtered list, so servers dropped
  // above get no direct rule.
  extractServerEndpoints(outbounds, addresses, domains);
  c["outbounds"] = std::move(outbounds);
  TextsOnce ranges = DirectRanges(profile, options);
  for (const std::string& address : addresses) {
    // An address already written as a range, such as 2001:db8::/32, is taken as it is; others
    // become a range of one host.
    if (address.contains('/')) {
      ranges.Add(address);
    } else {
      ranges.Add(HostRange(address, extractNumericIp(address)));
    }
  }

  // Starts from the document's routing object, so keys not touched here, its own balancers among
  // them, carry over.
  Json routing = base.contains("routing") && base["routing"].is_object() ? base["routing"] : Json::object();
  if (!routing.contains("domainStrategy") || routing["domainStrategy"].is_null()) {
    routing["domainStrategy"] = "IPIfNonMatch";
  }
  Json base_rules = Json::array();
  if (routing.contains("rules") && routing["rules"].is_array()) {
    for (const Json& rule : routing["rules"]) {
      if (rule.is_object()) base_rules.push_back(rule);
    }
  }
  const Json socks_in = Json::array({kSocksInboundTag});
  Json rules = Json::array();
  // The mobile rules go ahead of the document's, so bypasses and blocks win over whatever the
  // subscription routes.
  if (options.blockIpv6) rules.push_back(Rule({{"ip", Json::array({"::/0"})}}, "block"));
  if (!custom.domainRules.empty()) rules.push_back(Rule({{"domain", StringList(custom.domainRules)}}, "direct"));
  if (!custom.ipRules.empty()) rules.push_back(Rule({{"ip", StringList(custom.ipRules)}}, "direct"));
  rules.push_back(Rule({{"ip", ranges.Take()}}, "direct"));
  if (options.gameBypass) rules.push_back(GameRule());
  if (!domains.empty()) rules.push_back(Rule({{"domain", StringList(domains)}}, "direct"));
  rules.push_back(Rule({{"inboundTag", socks_in}, {"port", "853"}}, "block"));

  // One document rule that leads to a server or a balancer is taken as the document's own way into
  // the tunnel, and then no catch-all is added. Traffic that still matches nothing falls to the
  // first outbound, the chosen node.
  bool routes_to_server = false;
  for (const Json& rule : base_rules) {
    if (rule.contains("balancerTag") || isServerOutboundTag(MemberText(rule, "outboundTag"))) {
      routes_to_server = true;
    }
  }
  if (!routes_to_server) base_rules.push_back(Rule({{"inboundTag", socks_in}}, t));
  // A named transport pins balancer rules to the chosen node, otherwise the balancer could pick
  // another one. With "xhttp" a rule sending tcp,udp to `hy-auto` ends up at `xh-backup`.
  if (options.transportProtocol != "auto") {
    for (Json& rule : base_rules) {
      if (!rule.contains("balancerTag")) continue;
      rule.erase("balancerTag");
      rule["outboundTag"] = t;
    }
  }
  for (Json& rule : base_rules) rules.push_back(std::move(rule));
  routing["rules"] = std::move(rules);
  // The routing object takes its place before the balancer's keys: a document without one
  // gets it at the end, followed by what the later steps add.
  c["routing"] = std::move(routing);

  // A balancer list of the document's own, at the top level or under routing, suppresses this
  // step. Otherwise both roles must be present: primaries form the selector and the first backup
  // is the fallback. The same balancer is written in both places.
  if (!NonEmptyList(c, "balancers") && !NonEmptyList(c["routing"], "balancers")) {
    Json primary = Json::array(), backup = Json::array();
    for (const MobileNode& n : profile.nodes) {
      if (n.role == MobileNodeRole::primary) primary.push_back(n.id);
      if (n.role == MobileNodeRole::backup) backup.push_back(n.id);
    }
    if (!primary.empty() && !backup.empty()) {
      Json balancer = Json{{"tag", "hy-auto"}, {"selector", primary}, {"fallbackTag", backup[0]},
                           {"strategy", {{"type", "roundRobin"}}}};
      c["routing"]["balancers"] = Json::array({balancer});
      c["balancers"] = Json::array({balancer});
      // Either kind of observatory in the document is respected. The balancer above is added
      // regardless of this test.
      if (!c.contains("burstObservatory") && !c.contains("observatory")) {
        Json subjects = primary;
        for (const Json& id : backup) subjects.push_back(id);
        c["burstObservatory"] =
            Json{{"subjectSelector", subjects},
                 {"pingConfig", {{"destination", options.connectivityCheckUrl},
                                 {"interval", "10s"},
                                 {"timeout", "3s"},
                                 {"sampling", 2}}}};
      }
    }
  }
  if (!c.contains("dns") || !c["dns"].is_object()) {
    c["dns"] = Json{{"servers", Json::array({"tcp://1.1.1.1", "8.8.8.8"})}, {"queryStrategy", "UseIPv4"}};
  }
  if (!c.contains("log")) c["log"] = Json{{"loglevel", "warning"}};
  return sanitizeConfig(std::move(c));  // which refuses whatever geodata it leaves
}

// Finds the document to build around. A subscription may hold one object or an array of them, in
// which case the first compatible one counts. The pointer leads into the profile's own JSON, so it
// is valid as long as the profile keeps that; null sends the caller to `Assemble`.
const Json* BaseDocument(const MobileSubscriptionProfile& profile) {
  if (!profile.rawProfileJson) return nullptr;
  const Json& raw = *profile.rawProfileJson;
  if (raw.is_object()) return isCompatibleXrayProfileMap(raw) ? &raw : nullptr;
  if (raw.is_array()) {
    for (const Json& item : raw) {
      if (item.is_object() && isCompatibleXrayProfileMap(item)) return &item;
    }
  }
  return nullptr;
}

// Server addresses and names, each once in the order found.
struct Endpoints {
  std::vector<std::string>& addresses;
  std::vector<std::string>& domains;
  TextSet seen_addresses, seen_domains;
};

void ClassifyHost(std::string_view raw, Endpoints& found) {
  std::string host(strings::TrimAsciiWhitespace(raw));
  if (host.empty() || isGeodataPattern(host)) return;
  if (size_t scheme = host.find("://"); scheme != std::string::npos) {
    std::string_view rest = std::string_view(host).substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the user part, so an '@' inside a password does not cut the host short.
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (rest.starts_with('[')) {
      rest = rest.substr(0, rest.find(']') + 1);
    } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
      rest = rest.substr(0, colon);
    }
    if (!rest.empty()) host = std::string(rest);
  }
  if (host.contains(':') && !host.contains("::")) {
    size_t colon = host.find(':');
    std::string_view port = std::string_view(host).substr(colon + 1);
    if (!port.contains(':') && !port.empty() &&
        port.find_first_not_of("0123456789") == std::string_view::npos) {
      host = host.substr(0, colon);
    }
  }
  std::erase(host, '[');
  std::erase(host, ']');
  host = std::string(strings::TrimAsciiWhitespace(host));
  // Checked again, because stripping can leave nothing, as with "[]", or uncover a geodata
  // pattern.
  if (host.empty() || isGeodataPattern(host)) return;
  const bool numeric = extractNumericIp(host) != 0;
  auto& seen = numeric ? found.seen_addresses : found.seen_domains;
  // The comparison is by exact text, so Host.example and host.example are both kept.
  if (seen.insert(host).second) (numeric ? found.addresses : found.domains).push_back(std::move(host));
}

}  // namespace

Result<SocksCredentials> NewSocksCredentials() {
  auto user = ids::RandomHex(8);
  // If either draw fails its error is returned, so a caller gets both parts or none.
  if (!user) return user.error();
  auto pass = ids::RandomHex(24);
  if (!pass) return pass.error();
  return SocksCredentials{"s" + *user, *pass};
}

// The family is judged by shape. A colon without a dot counts as IPv6 and is not parsed further,
// so a port must be off before the call, as `ClassifyHost` does: "localhost:443" would give 6.
int extractNumericIp(std::string_view host) {
  static const std::regex kIpv4(R"(^(\d{1,3}\.){3}\d{1,3}$)");
  if (std::regex_match(host.begin(), host.end(), kIpv4)) return 4;
  if (host.contains(':') && !host.contains('.')) return 6;
  return 0;
}

void extractServerEndpoints(const Json& outbounds, std::vector<std::string>& addresses,
                            std::vector<std::string>& domains) {
  if (!outbounds.is_array()) return;
  Endpoints found{addresses, domains, {}, {}};
  // Texts the caller already has in the vectors count as seen, so new finds are appended and
  // repeats are not.
  for (const std::string& known : addresses) found.seen_addresses.insert(known);
  for (const std::string& known : domains) found.seen_domains.insert(known);
  for (const Json& outbound : outbounds) {
    if (!outbound.is_object() || !isServerOutboundTag(MemberText(outbound, "tag"))) continue;
    auto settings = outbound.find("settings");
    if (settings == outbound.end() || !settings->is_object()) continue;
    // The address may sit in `settings` as a string, inside a nested object, or in the entries of
    // `vnext` or `servers`. All of these end in `ClassifyHost`.
    if (auto address = settings->find("address"); address != settings->end()) {
      if (address->is_string()) {
        ClassifyHost(address->get_ref<const std::string&>(), found);
      } else if (address->is_object() && address->contains("address") &&
                 (*address)["address"].is_string()) {
        ClassifyHost((*address)["address"].get_ref<const std::string&>(), found);
      }
    }
    for (const char* list : {"vnext", "servers"}) {
      auto items = settings->find(list);
      if (items == settings->end() || !items->is_array()) continue;
      for (const Json& item : *items) {
        std::string address = MemberText(item, "address");
        if (item.is_object() && item.contains("address") && item["address"].is_string()) {
          ClassifyHost(address, found);
        }
      }
    }
  }
}

// Takes the first node, in profile order, that suits the named transport by role or protocol, or
// for "xhttp" also by name. With "auto", or when nothing suits, the user's selection decides, then
// the automatic choice.
const MobileNode* chooseNode(const MobileSubscriptionProfile& profile,
                             std::string_view transportProtocol) {
  for (const MobileNode& node : profile.nodes) {
    if (transportProtocol == "hysteria2" &&
        (node.role == MobileNodeRole::primary || node.protocol == MobileProtocol::hysteria2)) {
      return &node;
    }
    if (transportProtocol == "xhttp" &&
        (node.role == MobileNodeRole::backup || node.protocol == MobileProtocol::vless ||
         strings::AsciiLower(node.name).contains("xhttp"))) {
      return &node;
    }
  }
  if (const MobileNode* selected = profile.selectedNode()) return selected;
  return selectOptimalNodeFromList(profile.nodes);
}

Result<Json> generateCleanXrayConfig(const MobileSubscriptionProfile& profile,
                                     const MobileNode* node, const SocksCredentials& socks,
                                     const GenerateOptions& options) {
  if (socks.user.empty() || socks.pass.empty()) {
    return Error::WithText("invalid_socks_credentials",
                           "the loopback inbound needs a user name and a password");
  }
  // A node given by the caller wins over the transport option when choosing. The option still
  // reaches `FitAroundBase`, where it decides whether balancer rules are rewritten.
  if (node == nullptr) node = chooseNode(profile, options.transportProtocol);
  if (node == nullptr) return Error::WithText(std::string(kNoNodes), std::string(kNoNodesMessage));
  const NormalizedBypassResult custom = CustomBypassNormalizer::normalize(options.customBypassDomains);
  if (const Json* base = BaseDocument(profile)) {
    return FitAroundBase(profile, *node, *base, socks, options, custom);
  }
  return Assemble(profile, *node, socks, options, custom);
}

}  // namespace vantora::mobile
