// The connection profile: one hand-made proxy server for one proxy core, as the profile dialog
// writes it, and its canonical JSON encoding. Parsing and the validity rules are in parse.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/protectedfile/protected_file.h"

namespace vantora::profile {

// The one failure of the profile model: no reader learns which rule failed.
inline constexpr std::string_view kErrInvalid = kProfileInvalidCode;
inline Error ErrInvalid() { return Error(kErrInvalid); }

inline constexpr std::string_view kEngineXray = "xray";
inline constexpr std::string_view kEngineMihomo = "mihomo";
inline constexpr std::string_view kEngineSingBox = "sing-box";
inline constexpr std::string_view kEngineNimbar = "nimbar";

inline constexpr std::string_view kTransportHysteria2 = "hysteria2";
inline constexpr std::string_view kTransportXhttpReality = "xhttp-reality";
inline constexpr std::string_view kTransportDirect = "direct";

inline constexpr std::string_view kRoutingAllProxy = "all_proxy";
inline constexpr std::string_view kRoutingProxyWhitelist = "proxy_whitelist";
inline constexpr std::string_view kRoutingDirectWhitelist = "direct_whitelist";

struct Endpoint {
  std::string Host;
  int64_t Port = 0;
};

struct Auth {
  std::string Username;  // carried, never compiled
  std::string Password;
};

struct TLS {
  std::string ServerName;
  std::string CertificateHash;  // "certSha256": hex SHA-256 of the server certificate
  std::string SPKIHash;         // "spkiSha256": pin of the server's public key
  std::string RealityKey;       // "realityPublicKey"
  std::string ShortID;          // "shortId"
};

struct Routing {
  std::string Mode;
  std::vector<std::string> Domains;
  std::vector<std::string> CIDRs;
};

struct Tun {
  bool Enabled = false;
  bool AutoRoute = false;
  bool StrictRoute = false;
  std::vector<std::string> DNS;
};

struct Profile {
  int64_t Schema = 0;
  std::string ID;
  std::string Engine;
  std::string Transport;
  profile::Endpoint Server;
  std::optional<profile::Auth> Auth;
  std::optional<profile::TLS> TLS;
  std::string UUID;
  std::string HealthURL;
  std::string Path;
  std::string SessionContext;
  std::optional<profile::Routing> Routing;
  std::optional<profile::Tun> Tun;
};

// The profile's document: the listed keys in their fixed order, texts unchanged, empty texts and
// lists and absent objects left out. Fails only for text that is not UTF-8.
Result<std::string> EncodeProfile(const Profile& profile);

}  // namespace vantora::profile
