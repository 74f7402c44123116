// The mobile client's node and profile model: the protocol and role of a node, the node record
// with its three constructors (share link, Xray outbound, cached JSON), the subscription profile
// with its cached JSON form, the extraction of nodes from an Xray profile document, the choice
// of the best node, and the two string tests the configuration side shares (server outbound
// tags, geodata patterns). Plain data and pure functions; nothing here does input or output.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/error.h"

namespace vantora::mobile {

// Configurations and cached documents keep their members in the order they were written.
using Json = nlohmann::ordered_json;
using WallTime = std::chrono::system_clock::time_point;

// A tree that the copies of a record holding it share, never changed once it is made (a change
// makes a new one): a profile of tens of thousands of nodes goes to its listeners and to its
// caller without a copy of its documents. A node read from a profile's document holds its
// outbound as a part of that document, through the document.
using SharedJson = std::shared_ptr<const Json>;

// A tree of its own holding `value`.
SharedJson ShareJson(Json value);
// The one empty object every node holds until it is given an outbound.
const SharedJson& EmptyJsonObject();
// `part`, a value inside the tree `owner` holds, sharing that tree.
inline SharedJson ShareJsonPart(const SharedJson& owner, const Json& part) {
  return SharedJson(owner, &part);
}

inline constexpr std::string_view kInvalidShareLink = "invalid_share_link";
inline constexpr std::string_view kInvalidCachedProfile = "invalid_cached_profile";

enum class MobileProtocol { hysteria2, vless, shadowsocks, trojan, other };
enum class MobileNodeRole { primary, backup, standby };

// Lower-cases and trims first: "hysteria2", "hysteria", "hy2" → hysteria2; "ss" → shadowsocks;
// anything unknown (the empty text too) → other.
MobileProtocol MobileProtocolFromString(std::string_view text);
// "primary" and "backup"; anything else → standby.
MobileNodeRole MobileNodeRoleFromString(std::string_view text);
std::string_view Name(MobileProtocol protocol);
std::string_view Name(MobileNodeRole role);
// "MobileProtocol.vless", "MobileNodeRole.standby".
std::string DebugText(MobileProtocol protocol);
std::string DebugText(MobileNodeRole role);

struct MobileNode {
  std::string id;  // also the node's outbound tag in every generated configuration
  std::string name;
  MobileProtocol protocol = MobileProtocol::other;
  std::string server;
  int port = 443;
  MobileNodeRole role = MobileNodeRole::standby;
  std::optional<std::string> transport;  // lower case: "tcp", "quic", "xhttp"
  std::optional<std::string> security;   // lower case: "tls", "reality"
  SharedJson rawOutbound = EmptyJsonObject();  // never null
  int priority = 0;                      // 100 primary, 50 xhttp backup, 40 backup, 10 standby
  std::optional<int> latencyMs;
  bool isHealthy = true;
  int failureCount = 0;
  std::optional<WallTime> lastChecked;

  // A node from a share link ("vless://…", "hysteria2://…"); kInvalidShareLink when the link is
  // not a URI with a scheme and a host, its fragment, user part or query is not valid
  // percent-encoding, or it, its name or a parameter is not well-formed UTF-8 text.
  static Result<MobileNode> fromUri(std::string_view link);
  // A node from one Xray outbound object; `remarks` is the profile document's own. The node
  // holds the outbound it is given (a part of a shared document), or a copy of it.
  static MobileNode fromXrayOutbound(SharedJson outbound,
                                     const std::optional<std::string>& remarks);
  static MobileNode fromXrayOutbound(const Json& outbound,
                                     const std::optional<std::string>& remarks);
  // The cached form; kInvalidCachedProfile when a field holds a value of the wrong type.
  static Result<MobileNode> fromJson(const Json& json);
  Json toJson() const;
};

struct MobileSubscriptionProfile {
  std::string url;
  std::string title = "Vantora";
  std::vector<MobileNode> nodes;
  WallTime lastUpdated{};
  std::optional<WallTime> expiresAt;
  int64_t uploadBytes = 0;
  int64_t downloadBytes = 0;
  int64_t totalBytes = 0;
  int updateIntervalHours = 24;
  std::optional<std::string> selectedNodeId;
  SharedJson cleanXrayConfig;  // null when there is none
  std::vector<std::string> excludeRoutes;
  std::vector<std::string> disallowedApplications;
  SharedJson rawProfileJson;  // null when the answer was no document

  // `now` fills `lastUpdated` when the cached document lacks it or holds an unreadable time.
  static Result<MobileSubscriptionProfile> fromJson(const Json& json, WallTime now);
  Json toJson() const;

  // The first node whose id equals `selectedNodeId` exactly; none when unset or unknown.
  const MobileNode* selectedNode() const;

  // A copy whose `cleanXrayConfig` is always `clean`, and whose nodes, expiry and selected id
  // are replaced where given.
  MobileSubscriptionProfile copyWith(SharedJson clean,
                                     std::optional<std::vector<MobileNode>> nodes = std::nullopt,
                                     std::optional<std::optional<WallTime>> expiresAt = std::nullopt,
                                     std::optional<std::string> selectedNodeId = std::nullopt) const;
};

// False for the empty tag, "direct", "block" and "dns-…" (any letter case); true otherwise.
bool isServerOutboundTag(std::string_view tag);
// True for texts that, lower-cased and trimmed, begin with "geosite:", "geoip:", "ext:geosite"
// or "ext:geoip".
bool isGeodataPattern(std::string_view text);

// An Xray profile document: no foreign engine named, a non-empty `outbounds` list holding at
// least one server outbound of a known protocol.
bool isCompatibleXrayProfileMap(const Json& document);
// The nodes of the document's server outbounds of a known protocol, in document order; none for
// a document that names a foreign engine. Each node holds a copy of its outbound; given the
// shared tree `owner` that holds `document`, each node shares its outbound with that tree.
std::vector<MobileNode> extractNodesFromProfileMap(const Json& document);
std::vector<MobileNode> extractNodesFromProfileMap(const Json& document, const SharedJson& owner);

// Higher priority, then lower latency (unmeasured as 99999), then the smaller id.
bool compareNodesBySpeedAndPriority(const MobileNode& a, const MobileNode& b);
// The best node: known protocols only, healthy ones first (all when none is), primary before
// backup before the rest, then the order above. Null for no candidate.
const MobileNode* selectOptimalNodeFromList(const std::vector<MobileNode>& nodes);

// ISO 8601 text of a time, as the cached documents hold it.
std::string FormatIsoTime(WallTime t);
std::optional<WallTime> ParseIsoTime(std::string_view text);

}  // namespace vantora::mobile
