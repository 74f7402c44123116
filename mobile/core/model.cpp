// The node and profile records, their cached JSON form, the node extraction from Xray profile
// documents and the choice of the best node.
#include "mobile/core/model.h"

#include <algorithm>
#include <cmath>

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "mobile/core/text.h"

namespace vantora::mobile {
namespace {

// A number of any kind truncated to an integer; `fallback` for anything else.
template <typename Int>
Int TruncatedNumber(const Json& value, Int fallback) {
  // A JSON integer converts directly; going through double would lose precision above 2^53, which
  // matters for the 64-bit byte counters.
  if (value.is_number_integer()) return value.get<Int>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Infinity and NaN have no integer value, so they take the fallback. Finite numbers lose their
    // fraction toward zero: 443.9 gives 443 and -1.7 gives -1.
    if (!std::isfinite(d)) return fallback;
    return static_cast<Int>(std::trunc(d));
  }
  return fallback;
}

// A member that must be a text when present (null counts as absent).
Result<std::optional<std::string>> OptionalText(const Json& object, std::string_view key) {
  // There are three outcomes: an empty optional for an absent or null member, the text itself, or
  // an error naming the field. An empty text is a present value, so a caller's value_or default
  // does not replace it.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return Error::WithText(std::string(kInvalidCachedProfile),
                           "field " + std::string(key) + " is not a text");
  }
  return std::optional<std::string>(it->get<std::string>());
}

Json OptionalJson(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Folds "absent" and "null" into one null pointer, so callers test once. The pointer refers into
// `object` and is good only while that tree lives unchanged.
const Json* Member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Lenient, unlike OptionalText: a missing or non-array value gives an empty list, and unfit items
// are dropped. ["a", "", 5, "b"] gives "a" and "b". Items are not trimmed, so a text of blanks
// stays.
std::vector<std::string> NonEmptyTexts(const Json* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
      out.push_back(item.get<std::string>());
    }
  }
  return out;
}

}  // namespace

SharedJson ShareJson(Json value) { return std::make_shared<const Json>(std::move(value)); }

const SharedJson& EmptyJsonObject() {
  // Built on first use, so a node default-constructed during static initialization already finds
  // it. Default nodes share this one tree and allocate nothing for it.
  static const SharedJson empty = ShareJson(Json::object());
  return empty;
}

MobileProtocol MobileProtocolFromString(std::string_view text) {
  std::string t = LowerTrim(text);
  // Several spellings fold into one value, and Name() writes just the first, so a node read as
  // "hy2" is cached as "hysteria2".
  if (t == "hysteria2" || t == "hysteria" || t == "hy2") return MobileProtocol::hysteria2;
  if (t == "vless") return MobileProtocol::vless;
  if (t == "shadowsocks" || t == "ss") return MobileProtocol::shadowsocks;
  if (t == "trojan") return MobileProtocol::trojan;
  return MobileProtocol::other;
}

MobileNodeRole MobileNodeRoleFromString(std::string_view text) {
  std::string t = LowerTrim(text);
  if (t == "primary") return MobileNodeRole::primary;
  if (t == "backup") return MobileNodeRole::backup;
  return MobileNodeRole::standby;
}

// toJson writes these texts and MobileProtocolFromString reads them back, so each one must stay a
// spelling that function accepts; otherwise a cached node returns as `other`.
std::string_view Name(MobileProtocol protocol) {
  switch (protocol) {
    case MobileProtocol::hysteria2: return "hysteria2";
    case MobileProtocol::vless: return "vless";
    case MobileProtocol::shadowsocks: return "shadowsocks";
    case MobileProtocol::trojan: return "trojan";
    case MobileProtocol::other: break;
  }
  return "other";
}

// The same pairing holds with MobileNodeRoleFromString: a text it does not know would come back
// from the cache as standby.
std::string_view Name(MobileNodeRole role) {
  switch (role) {
    case MobileNodeRole::primary: return "primary";
    case MobileNodeRole::backup: return "backup";
    case MobileNodeRole::standby: break;
  }
  return "standby";
}

std::string DebugText(MobileProtocol protocol) {
  return "MobileProtocol." + std::string(Name(protocol));
}
std::string DebugText(MobileNodeRole role) { return "MobileNodeRole." + std::string(Name(role)); }

std::string FormatIsoTime(WallTime t) { return timefmt::FormatRFC3339Nano(t); }

// The parse error is dropped, so callers treat an unreadable time like a missing one.
std::optional<WallTime> ParseIsoTime(std::string_view text) {
  auto parsed = timefmt::ParseRFC3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

MobileNode MobileNode::fromXrayOutbound(const Json& outbound,
                                        const std::optional<std::string>& remarks) {
  // Copies the outbound into a tree of its own, so the node does not depend on the caller's
  // document.
  return fromXrayOutbound(ShareJson(outbound), remarks);
}

MobileNode MobileNode::fromXrayOutbound(SharedJson shared,
                                        const std::optional<std::string>& remarks) {
  // `shared` must not be null. This reference points into its tree and is used until the end,
  // which is why the pointer is moved into the node last.
  const Json& outbound = *shared;
  MobileNode node;
  auto tag = outbound.find("tag");
  // The placeholder covers only a missing or non-text tag. A tag that is present but empty leaves
  // an empty id, which the naming step below allows for.
  node.id = tag != outbound.end() && tag->is_string() ? TrimmedMemberText(outbound, "tag") : "unknown-node";
  auto protocol = outbound.find("protocol");
  // "unknown" matches no protocol name, so a missing or non-text protocol becomes `other`.
  node.protocol = MobileProtocolFromString(
      protocol != outbound.end() && protocol->is_string() ? TrimmedMemberText(outbound, "protocol")
                                                          : "unknown");
  // A field that is absent or not text leaves its optional unset, and toJson then writes null
  // rather than an empty text.
  if (const Json* stream = Member(outbound, "streamSettings"); stream && stream->is_object()) {
    if (auto it = stream->find("network"); it != stream->end() && it->is_string()) {
      node.transport = LowerTrim(it->get_ref<const std::string&>());
    }
    if (auto it = stream->find("security"); it != stream->end() && it->is_string()) {
      node.security = LowerTrim(it->get_ref<const std::string&>());
    }
  }
  if (const Json* settings = Member(outbound, "settings"); settings && settings->is_object()) {
    // Sets server and port together from one object, so an entry without a text address clears a
    // server read earlier. A port that is missing or not a number becomes 443.
    auto read = [&node](const Json& from) {
      if (auto it = from.find("address"); it != from.end() && it->is_string()) {
        node.server = std::string(strings::TrimAsciiWhitespace(it->get_ref<const std::string&>()));
      } else {
        node.server.clear();
      }
      node.port = from.contains("port") ? TruncatedNumber<int>(from["port"], 443) : 443;
    };
    // Only the first entry of each list counts. With both lists present, "servers" is read second
    // and replaces what "vnext" gave.
    for (const char* list : {"vnext", "servers"}) {
      const Json* items = Member(*settings, list);
      if (items && items->is_array() && !items->empty() && (*items)[0].is_object()) {
        read((*items)[0]);
      }
    }
    // The flat form, with the address directly in `settings`, is used only when neither list
    // yielded a server.
    if (node.server.empty() && settings->contains("address")) read(*settings);
  }
  const std::string lowered = strings::AsciiLower(node.id);
  const std::string network = node.transport.value_or("");
  const std::string security = node.security.value_or("");
  // The order of the tests decides. A vless outbound tagged "HY2-nl" matches here first and
  // becomes primary with 100, and so does a trojan outbound over quic.
  if (node.protocol == MobileProtocol::hysteria2 || lowered.contains("hysteria") ||
      lowered.contains("hy2") || network == "quic") {
    node.role = MobileNodeRole::primary;
    // Role and priority are set as a pair, because selection filters by role first and compares
    // priority afterwards.
    node.priority = 100;
  } else if (node.protocol == MobileProtocol::vless &&
             (network == "xhttp" || security == "reality" || lowered.contains("xhttp") ||
              lowered.contains("vless"))) {
    node.role = MobileNodeRole::backup;
    // Only the actual network earns 50. A vless node over tcp whose tag merely contains "xhttp" is
    // a backup with 40, and one with no matching network, security or tag falls through to standby
    // with 10.
    node.priority = network == "xhttp" ? 50 : 40;
  } else {
    node.role = MobileNodeRole::standby;
    node.priority = 10;
  }
  // The name comes from the first non-empty source: the outbound's own remarks, the document's
  // remarks, the id, then "Server".
  std::string own_remarks = TrimmedMemberText(outbound, "remarks");
  if (!own_remarks.empty()) {
    node.name = own_remarks;
  } else if (remarks && !strings::TrimAsciiWhitespace(*remarks).empty()) {
    node.name = std::string(strings::TrimAsciiWhitespace(*remarks));
  } else {
    node.name = node.id.empty() ? "Server" : node.id;
  }
  // Moving the pointer keeps the tree itself in place; the node now holds a share of it.
  node.rawOutbound = std::move(shared);
  return node;
}

Result<MobileNode> MobileNode::fromJson(const Json& json) {
  if (!json.is_object()) return Error::WithText(std::string(kInvalidCachedProfile), "node is not an object");
  MobileNode node;
  // All text fields are read before any is used. Each result has to pass the loop below before it
  // is dereferenced, and the first failure in that list is the one reported.
  auto id = OptionalText(json, "id");
  auto name = OptionalText(json, "name");
  auto protocol = OptionalText(json, "protocol");
  auto server = OptionalText(json, "server");
  auto role = OptionalText(json, "role");
  auto transport = OptionalText(json, "transport");
  auto security = OptionalText(json, "security");
  auto checked = OptionalText(json, "lastChecked");
  for (const auto* r : {&id, &name, &protocol, &server, &role, &transport, &security, &checked}) {
    if (!*r) return r->error();
  }
  // Texts are strict, but the numbers, the flag and the raw outbound below are lenient: a value of
  // the wrong kind there falls back to a default instead of failing the node.
  node.id = id->value_or("node");
  node.name = name->value_or("Node");
  node.protocol = MobileProtocolFromString(protocol->value_or(""));
  node.server = server->value_or("");
  node.role = MobileNodeRoleFromString(role->value_or(""));
  node.transport = *transport;
  node.security = *security;
  const Json* port = Member(json, "port");
  node.port = port ? TruncatedNumber<int>(*port, 443) : 443;
  const Json* priority = Member(json, "priority");
  node.priority = priority ? TruncatedNumber<int>(*priority, 0) : 0;
  // An unset latency differs from 0: unset ranks as 99999 in the comparison, while 0 ranks as the
  // fastest.
  if (const Json* latency = Member(json, "latencyMs"); latency && latency->is_number()) {
    node.latencyMs = TruncatedNumber<int>(*latency, 0);
  }
  if (const Json* healthy = Member(json, "isHealthy"); healthy && healthy->is_boolean()) {
    node.isHealthy = healthy->get<bool>();
  }
  const Json* failures = Member(json, "failureCount");
  node.failureCount = failures ? TruncatedNumber<int>(*failures, 0) : 0;
  // Anything but an object leaves the shared empty object in place, which keeps rawOutbound
  // non-null for toJson.
  if (const Json* raw = Member(json, "rawOutbound"); raw && raw->is_object()) {
    node.rawOutbound = ShareJson(*raw);
  }
  if (*checked) node.lastChecked = ParseIsoTime(**checked);
  return node;
}

// Role and priority are stored as they are, and fromJson reads them back without deriving them
// again from the outbound. Unset optionals are written as null, which the readers treat as absent.
Json MobileNode::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["protocol"] = Name(protocol);
  out["server"] = server;
  out["port"] = port;
  out["role"] = Name(role);
  out["transport"] = OptionalJson(transport);
  out["security"] = OptionalJson(security);
  // Dereferenced without a test, so whoever fills in a node must keep this pointer non-null. The
  // whole outbound is copied into the result.
  out["rawOutbound"] = *rawOutbound;
  out["priority"] = priority;
  out["latencyMs"] = latencyMs ? Json(*latencyMs) : Json(nullptr);
  out["isHealthy"] = isHealthy;
  out["failureCount"] = failureCount;
  out["lastChecked"] = lastChecked ? Json(FormatIsoTime(*lastChecked)) : Json(nullptr);
  return out;
}

Result<MobileSubscriptionProfile> MobileSubscriptionProfile::fromJson(const Json& json,
                                                                      WallTime now) {
  if (!json.is_object()) {
    return Error::WithText(std::string(kInvalidCachedProfile), "profile is not an object");
  }
  MobileSubscriptionProfile profile;
  auto url = OptionalText(json, "url");
  auto title = OptionalText(json, "title");
  auto updated = OptionalText(json, "lastUpdated");
  auto expires = OptionalText(json, "expiresAt");
  auto selected = OptionalText(json, "selectedNodeId");
  // As with a node, a text field of the wrong type fails the whole profile, and this check must
  // precede the dereferences below.
  for (const auto* r : {&url, &title, &updated, &expires, &selected}) {
    if (!*r) return r->error();
  }
  profile.url = url->value_or("");
  profile.title = title->value_or("Vantora");
  if (const Json* nodes = Member(json, "nodes"); nodes && nodes->is_array()) {
    for (const Json& item : *nodes) {
      // An entry that is not an object is skipped, but an object that MobileNode::fromJson rejects
      // fails the whole profile.
      if (!item.is_object()) continue;
      auto node = MobileNode::fromJson(item);
      if (!node) return node.error();
      profile.nodes.push_back(std::move(*node));
    }
  }
  // A missing time and an unreadable one both end as `now`. An unreadable expiry, by contrast,
  // ends as no expiry.
  profile.lastUpdated = (*updated ? ParseIsoTime(**updated) : std::nullopt).value_or(now);
  if (*expires) profile.expiresAt = ParseIsoTime(**expires);
  // Pairs each key with the address of the field it fills, so the three counters follow one rule:
  // absent or not a number gives 0, and 1024.7 gives 1024.
  for (auto [key, field] : {std::pair{"uploadBytes", &profile.uploadBytes},
                            std::pair{"downloadBytes", &profile.downloadBytes},
                            std::pair{"totalBytes", &profile.totalBytes}}) {
    const Json* value = Member(json, key);
    *field = value ? TruncatedNumber<int64_t>(*value, 0) : 0;
  }
  const Json* interval = Member(json, "updateIntervalHours");
  profile.updateIntervalHours = interval ? TruncatedNumber<int>(*interval, 24) : 24;
  // Not checked against the nodes just read; selectedNode() returns null if the id matches none of
  // them.
  profile.selectedNodeId = *selected;
  if (const Json* clean = Member(json, "cleanXrayConfig"); clean && clean->is_object()) {
    profile.cleanXrayConfig = ShareJson(*clean);
  }
  profile.excludeRoutes = NonEmptyTexts(Member(json, "excludeRoutes"));
  profile.disallowedApplications = NonEmptyTexts(Member(json, "disallowedApplications"));
  // Takes any non-null value, whereas cleanXrayConfig above must be an object.
  if (const Json* raw = Member(json, "rawProfileJson")) profile.rawProfileJson = ShareJson(*raw);
  return profile;
}

Json MobileSubscriptionProfile::toJson() const {
  Json out = Json::object();
  out["url"] = url;
  out["title"] = title;
  // Set up as an array first, so a profile without nodes writes [] rather than null.
  out["nodes"] = Json::array();
  for (const MobileNode& node : nodes) out["nodes"].push_back(node.toJson());
  out["lastUpdated"] = FormatIsoTime(lastUpdated);
  out["expiresAt"] = expiresAt ? Json(FormatIsoTime(*expiresAt)) : Json(nullptr);
  out["uploadBytes"] = uploadBytes;
  out["downloadBytes"] = downloadBytes;
  out["totalBytes"] = totalBytes;
  out["updateIntervalHours"] = updateIntervalHours;
  out["selectedNodeId"] = OptionalJson(selectedNodeId);
  out["cleanXrayConfig"] = cleanXrayConfig ? *cleanXrayConfig : Json(nullptr);
  out["excludeRoutes"] = excludeRoutes;
  out["disallowedApplications"] = disallowedApplications;
  out["rawProfileJson"] = rawProfileJson ? *rawProfileJson : Json(nullptr);
  return out;
}

// The pointer refers into `nodes`, so it is good only until that vector changes or the profile
// goes away.
const MobileNode* MobileSubscriptionProfile::selectedNode() const {
  if (!selectedNodeId || nodes.empty()) return nullptr;
  for (const MobileNode& node : nodes) {
    if (node.id == *selectedNodeId) return &node;
  }
  return nullptr;
}

MobileSubscriptionProfile MobileSubscriptionProfile::copyWith(
    SharedJson clean, std::optional<std::vector<MobileNode>> new_nodes,
    std::optional<std::optional<WallTime>> new_expires,
    std::optional<std::string> new_selected) const {
  // The copy duplicates the node records but shares their JSON trees, as those are held by shared
  // pointers.
  MobileSubscriptionProfile copy = *this;
  // Passing null here removes the configuration from the copy; there is no "leave as it is" for
  // this argument.
  copy.cleanXrayConfig = std::move(clean);
  if (new_nodes) copy.nodes = std::move(*new_nodes);
  // The outer optional says whether to change the expiry and the inner one holds the new value, so
  // an engaged outer with an empty inner clears it.
  if (new_expires) copy.expiresAt = *new_expires;
  // An unset argument keeps the current selection, so this method can replace a selected id but
  // cannot clear it.
  if (new_selected) copy.selectedNodeId = std::move(new_selected);
  return copy;
}

bool isServerOutboundTag(std::string_view tag) {
  if (tag.empty()) return false;
  std::string lowered = strings::AsciiLower(tag);
  // "direct" and "block" must match in full while "dns-" is a prefix: "DNS-out" is refused,
  // "direct-1" and "dns" are accepted. The tag is not trimmed here; callers in this file pass it
  // through TrimmedMemberText.
  return lowered != "direct" && lowered != "block" && !lowered.starts_with("dns-");
}

bool isGeodataPattern(std::string_view text) {
  // Read in place: every text of a configuration is tested, most of them no pattern.
  const std::string_view t = strings::TrimAsciiWhitespace(text);
  // The "ext:" prefixes carry no closing colon, so a text naming a data file, such as
  // "ext:geosite.dat:cn", matches too.
  return std::ranges::any_of(
      std::initializer_list<std::string_view>{"geosite:", "geoip:", "ext:geosite", "ext:geoip"},
      [t](std::string_view prefix) { return strings::StartsWithIgnoreAsciiCase(t, prefix); });
}

namespace {

// Step one of the document test: a named engine other than Xray makes the document foreign.
bool NamesForeignEngine(const Json& document) {
  // One foreign name is enough, even beside an accepted one: a "type" of "xray" with a "core" of
  // "other" is foreign. Missing or empty members say nothing, so a document with none of these
  // keys passes.
  for (const char* key : {"type", "engine", "clientType", "core"}) {
    std::string value = LowerTrim(TrimmedMemberText(document, key));
    if (value.empty()) continue;
    if (value != "xray" && value != "v2ray" && value != "xray-core") return true;
  }
  return false;
}

bool IsServerOutboundOfKnownProtocol(const Json& outbound) {
  // The object test comes first, as the members are read only from an object. An outbound without
  // a tag yields an empty text and is refused.
  return outbound.is_object() && isServerOutboundTag(TrimmedMemberText(outbound, "tag")) &&
         MobileProtocolFromString(TrimmedMemberText(outbound, "protocol")) != MobileProtocol::other;
}

}  // namespace

bool isCompatibleXrayProfileMap(const Json& document) {
  if (!document.is_object() || NamesForeignEngine(document)) return false;
  const Json* outbounds = Member(document, "outbounds");
  if (!outbounds || !outbounds->is_array() || outbounds->empty()) return false;
  // The same conditions that NodesOf applies per outbound, so a document accepted here yields at
  // least one node there.
  return std::ranges::any_of(*outbounds, IsServerOutboundOfKnownProtocol);
}

namespace {

// `hold(outbound)` is the tree a node keeps of its outbound.
template <typename Hold>
std::vector<MobileNode> NodesOf(const Json& document, const Hold& hold) {
  std::vector<MobileNode> nodes;
  // An unsuitable document gives an empty list, not an error.
  if (!document.is_object() || NamesForeignEngine(document)) return nodes;
  const Json* outbounds = Member(document, "outbounds");
  if (!outbounds || !outbounds->is_array()) return nodes;
  std::optional<std::string> remarks;
  if (auto it = document.find("remarks"); it != document.end() && it->is_string()) {
    remarks = it->get<std::string>();
  }
  // An upper bound, since some outbounds may be filtered out below; it avoids moving the nodes
  // while the list grows.
  nodes.reserve(outbounds->size());
  for (const Json& outbound : *outbounds) {
    // The tag is tested before `hold` runs, so no tree is copied or shared for a skipped outbound.
    if (!outbound.is_object() || !isServerOutboundTag(TrimmedMemberText(outbound, "tag"))) continue;
    MobileNode node = MobileNode::fromXrayOutbound(hold(outbound), remarks);
    // The protocol is tested on the finished node. This drops outbounds whose tag looks like a
    // server but whose protocol is not a known one.
    if (node.protocol != MobileProtocol::other) nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace

std::vector<MobileNode> extractNodesFromProfileMap(const Json& document) {
  return NodesOf(document, [](const Json& outbound) { return ShareJson(outbound); });
}

std::vector<MobileNode> extractNodesFromProfileMap(const Json& document, const SharedJson& owner) {
  // `document` must lie inside the tree `owner` holds, or the nodes would point at memory nothing
  // keeps alive. In return, a single surviving node keeps that whole tree alive.
  return NodesOf(document, [&owner](const Json& outbound) { return ShareJsonPart(owner, outbound); });
}

bool compareNodesBySpeedAndPriority(const MobileNode& a, const MobileNode& b) {
  // Priority outweighs any latency: a node with 100 at 300 ms comes before one with 50 at 20 ms.
  if (a.priority != b.priority) return a.priority > b.priority;
  // With equal priority, a node measured at 80 ms comes before an unmeasured one.
  int la = a.latencyMs.value_or(99999), lb = b.latencyMs.value_or(99999);
  if (la != lb) return la < lb;
  // The id settles remaining ties, so the order of nodes with distinct ids does not depend on
  // their order in the list.
  return a.id < b.id;
}

// The result points into `nodes`, which must outlive it and stay unchanged while it is used.
const MobileNode* selectOptimalNodeFromList(const std::vector<MobileNode>& nodes) {
  std::vector<const MobileNode*> candidates;
  for (const MobileNode& node : nodes) {
    if (node.protocol != MobileProtocol::other) candidates.push_back(&node);
  }
  if (candidates.empty()) return nullptr;
  std::vector<const MobileNode*> healthy;
  for (const MobileNode* node : candidates) {
    // Both conditions must hold: a node still flagged healthy drops out at its third failure.
    if (node->isHealthy && node->failureCount < 3) healthy.push_back(node);
  }
  // With no healthy node left, all candidates compete again, so a non-empty candidate list still
  // yields a choice.
  if (healthy.empty()) healthy = candidates;
  std::vector<const MobileNode*> preferred;
  // Health is applied before role, so a healthy standby wins over an unhealthy primary. The loop
  // stops at the first role that has a node, so primaries and backups are not mixed.
  for (MobileNodeRole role : {MobileNodeRole::primary, MobileNodeRole::backup}) {
    for (const MobileNode* node : healthy) {
      if (node->role == role) preferred.push_back(node);
    }
    if (!preferred.empty()) break;
  }
  if (preferred.empty()) preferred = healthy;
  // The comparison puts the better node first, so the minimum is the best one. `preferred` cannot
  // be empty here because of the fallbacks above, which makes the dereference valid.
  return *std::ranges::min_element(preferred, [](const MobileNode* a, const MobileNode* b) {
    return compareNodesBySpeedAndPriority(*a, *b);
  });
}

}  // namespace vantora::mobile
