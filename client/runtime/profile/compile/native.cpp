/*
 * Builds the JSON document that a proxy core reads, choosing its shape by the profile's engine and
 * transport. CompileRuntime is the gate: it checks pins, transport and the presence of secrets,
 * then hands over to one builder per engine, and those builders dereference optional fields on the
 * strength of its checks. For xray and mihomo the health URL is first reduced to a bare host,
 * which becomes a rule placed ahead of the split routing. The builders end in Finish, which
 * serializes the document and tags it with the engine name.
 */
#include "client/runtime/profile/compile/native.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/profile/health_url.h"
#include "client/runtime/profile/json_text.h"
#include "client/runtime/profile/rules.h"

namespace vantora::profile {
namespace {

using nlohmann::ordered_json;

// Turns "*.corp.example" into "corp.example". The suffix rules of both cores take a plain domain
// and cover its subdomains, so a star would be matched as literal text. The bare domain is
// therefore matched as well.
std::string WithoutWildcard(const std::string& domain) {
  return domain.starts_with("*.") ? domain.substr(2) : domain;
}

// Serializing can fail, and that error is passed on in place of a configuration.
Result<engine::Config> Finish(std::string_view engine, const ordered_json& doc) {
  Result<std::string> payload = DumpCompact(doc);
  if (!payload) return payload.error();
  return engine::Config{std::string(engine), std::move(*payload)};
}

// The health host as an address, when it is one.
std::optional<netaddr::Address> HostAddress(const std::string& host) {
  Result<netaddr::Address> ip = netaddr::Address::Parse(host);
  if (!ip) return std::nullopt;
  return *ip;
}

// Needs p.TLS, and for hysteria2 p.Auth too, to be set. Any transport other than hysteria2 is
// written as xhttp with reality, so CompileRuntime must have refused other values beforehand.
ordered_json XrayRemoteOutbound(const Profile& p) {
  if (p.Transport == kTransportHysteria2) {
    return {{"protocol", "hysteria"},
            {"tag", kRemoteTag},
            {"settings", {{"version", 2}, {"address", p.Server.Host}, {"port", p.Server.Port}}},
            {"streamSettings",
             {{"network", "hysteria"},
              {"security", "tls"},
              {"hysteriaSettings", {{"version", 2}, {"auth", p.Auth->Password}}},
              {"tlsSettings",
               {{"serverName", p.TLS->ServerName},
                {"alpn", {"h3"}},
                {"pinnedPeerCertSha256", certificatePin(*p.TLS)}}}}}};
  }
  // VLESS adds no encryption of its own, hence "none"; the reality layer protects the stream. Path
  // and mode must stay in step with what MihomoDocument writes, since both describe the same kind
  // of server.
  return {{"protocol", "vless"},
          {"tag", kRemoteTag},
          {"settings",
           {{"address", p.Server.Host},
            {"port", p.Server.Port},
            {"id", p.UUID},
            {"encryption", "none"}}},
          {"streamSettings",
           {{"network", "xhttp"},
            {"security", "reality"},
            {"xhttpSettings", {{"path", p.Path}, {"mode", "packet-up"}}},
            {"realitySettings",
             {{"serverName", p.TLS->ServerName},
              {"fingerprint", "chrome"},
              {"password", p.TLS->RealityKey},
              {"shortId", p.TLS->ShortID}}}}}};
}

Result<engine::Config> XrayDocument(const Profile& p, int64_t port, const std::string& health) {
  ordered_json routing = xrayRouting(p.Routing);
  if (!health.empty()) {
    // The health check always leaves through the tunnel, whatever the split routing says.
    ordered_json rule = {{"type", "field"}, {"outboundTag", kRemoteTag}};
    if (std::optional<netaddr::Address> ip = HostAddress(health)) {
      rule["ip"] = {health + (ip->Is4() ? "/32" : "/128")};
    } else {
      rule["domain"] = {"full:" + health};
    }
    // xray applies the first rule that matches, so this one has to go in front. Appended at the
    // end it would sit behind the catch-all and never be reached.
    routing["rules"].insert(routing["rules"].begin(), std::move(rule));
  }
  // The remote outbound is listed first because xray falls back to its first outbound when no rule
  // decides.
  ordered_json doc = {
      {"log", {{"loglevel", "none"}}},
      {"outbounds", {XrayRemoteOutbound(p), {{"tag", kDirectTag}, {"protocol", "freedom"}}}},
      {"routing", std::move(routing)}};
  // Port 0 leaves the inbounds key out altogether. Otherwise the loopback listener asks for a
  // login, with the tunnel's own password as the secret.
  if (port > 0) {
    doc["inbounds"] = {
        {{"listen", "127.0.0.1"},
         {"port", port},
         {"protocol", "http"},
         {"settings", {{"accounts", {{{"user", kLoopbackUser}, {"pass", p.Auth->Password}}}}}}}};
  }
  return Finish(kEngineXray, doc);
}

// Relies on the same checks in CompileRuntime as the xray builder. The proxy's name must remain
// "remote", because the rules below and in mihomoRules refer to it by that literal text.
Result<engine::Config> MihomoDocument(const Profile& p, int64_t port, const std::string& health) {
  ordered_json proxy = {
      {"name", kRemoteTag}, {"server", p.Server.Host}, {"port", p.Server.Port}, {"udp", true}};
  if (p.Transport == kTransportHysteria2) {
    proxy["type"] = "hysteria2";
    proxy["password"] = p.Auth->Password;
    proxy["sni"] = p.TLS->ServerName;
    proxy["fingerprint"] = certificatePin(*p.TLS);
  } else {
    proxy["type"] = "vless";
    proxy["uuid"] = p.UUID;
    proxy["tls"] = true;
    proxy["servername"] = p.TLS->ServerName;
    proxy["client-fingerprint"] = "chrome";
    proxy["network"] = "xhttp";
    proxy["xhttp-opts"] = {{"path", p.Path}, {"mode", "packet-up"}};
    proxy["reality-opts"] = {{"public-key", p.TLS->RealityKey},
                             {"short-id", p.TLS->ShortID},
                             {"support-x25519mlkem768", true}};
  }
  std::vector<std::string> rules = mihomoRules(p.Routing);
  if (!health.empty()) {
    std::string rule;
    if (std::optional<netaddr::Address> ip = HostAddress(health)) {
      // IPv6 addresses need their own rule type and a /128. The no-resolve flag keeps mihomo from
      // looking up a domain merely to test it against this address.
      rule = ip->Is4() ? "IP-CIDR," + health + "/32,remote,no-resolve"
                       : "IP-CIDR6," + health + "/128,remote,no-resolve";
    } else {
      rule = "DOMAIN," + health + ",remote";
    }
    // Rules are tried from the top, so the health rule has to precede both the listed entries and
    // the final MATCH.
    rules.insert(rules.begin(), std::move(rule));
  }
  ordered_json doc = {{"mode", "rule"},
                      {"log-level", "silent"},
                      {"ipv6", false},
                      {"proxies", {std::move(proxy)}},
                      {"rules", rules}};
  if (port > 0) {
    doc["port"] = port;
    // mihomo takes each login as one "user:password" string, where xray has separate fields.
    doc["authentication"] = {std::string(kLoopbackUser) + ":" + p.Auth->Password};
  }
  return Finish(kEngineMihomo, doc);
}

// Checks the port itself, and lets 0 through to be written as socksPort 0. An enabled TUN is
// refused because this document has no place to describe one.
Result<engine::Config> NimbarDocument(const Profile& p, int64_t port) {
  if (port < 0 || port > 65535 || !p.Auth || (p.Tun && p.Tun->Enabled)) return ErrInvalid();
  // Decoding and encoding again proves that the password is valid base64 and gives the core one
  // uniform spelling of the key.
  Result<crypto::Bytes> key = DecodeStandardBase64(p.Auth->Password);
  if (!key) return ErrInvalid();
  ordered_json doc = {
      {"schema", 1},
      {"server", p.Server.Host + ":" + std::to_string(p.Server.Port)},
      {"encryptionKey", crypto::Base64Encode(*key)},
      {"sessionContext",
       p.SessionContext.empty() ? std::string(kDefaultNimbarSessionContext) : p.SessionContext},
      {"socksPort", port}};
  // The wipe must follow the encoding above, which reads these bytes; done earlier, it would put a
  // cleared key into the document.
  crypto::SecureWipe(*key);
  return Finish(kEngineNimbar, doc);
}

}  // namespace

// Hex digits mean the same in either case, so AB12 may become ab12. A public-key pin can be
// base64, where a change of case would give a different key, so it is left alone.
std::string certificatePin(const TLS& tls) {
  return tls.CertificateHash.empty() ? tls.SPKIHash : strings::AsciiLower(tls.CertificateHash);
}

// Accepts several spellings of one 32-byte hash and returns a single one, so equal pins yield
// equal configurations. Any other length is refused.
Result<std::string> singBoxPublicKeyPin(std::string_view pin) {
  if (pin.starts_with("sha256/")) pin.remove_prefix(7);
  // Hex is tried first because 64 hex digits are also well-formed base64. Read that way they would
  // give 48 bytes and be refused, while 32 bytes in base64 take 44 characters, or 43 without the
  // fill.
  if (pin.size() == 64) {
    if (Result<crypto::Bytes> hex = crypto::HexDecode(pin); hex && hex->size() == 32) {
      return crypto::Base64Encode(*hex);
    }
  }
  Result<crypto::Bytes> bytes = crypto::Base64Decode(pin, crypto::kStdBase64);
  if (!bytes) bytes = crypto::Base64Decode(pin, crypto::kRawStdBase64);
  if (!bytes || bytes->size() != 32) return ErrInvalid();
  return crypto::Base64Encode(*bytes);
}

Result<std::string> HealthHost(std::string_view url) {
  // An empty result is not an error: it tells the document builders to add no health rule.
  if (url.empty()) return std::string();
  Result<HealthURL> parsed = ParseHealthURL(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->has_user) {
    return ErrInvalid();
  }
  const std::string host = strings::AsciiLower(parsed->Hostname());
  if (host.empty()) return ErrInvalid();
  if (Result<netaddr::Address> ip = netaddr::Address::Parse(host, {.allow_zone = true}); ip) {
    if (!ip->zone().empty()) return ErrInvalid();
    return ip->ToString();
  }
  // The host is pasted into mihomo's comma-separated rule text, so a narrow character set keeps it
  // from adding fields to the rule.
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!plain || !validDomain(host)) return ErrInvalid();
  return host;
}

// With proxy_whitelist the listed targets go remote and the rest direct; with direct_whitelist it
// is the other way round. Without routing, or with another mode, match stays empty and everything
// goes remote.
ordered_json xrayRouting(const std::optional<Routing>& routing) {
  std::string match;
  std::string fallback(kRemoteTag);
  if (routing && routing->Mode == kRoutingProxyWhitelist) {
    match = kRemoteTag;
    fallback = kDirectTag;
  } else if (routing && routing->Mode == kRoutingDirectWhitelist) {
    match = kDirectTag;
  }
  ordered_json rules = ordered_json::array();
  if (!match.empty()) {
    // A non-empty match implies that routing is set, which makes the dereference valid.
    for (const std::string& domain : routing->Domains) {
      rules.push_back({{"type", "field"},
                       {"domain", {"domain:" + WithoutWildcard(domain)}},
                       {"outboundTag", match}});
    }
    for (const std::string& cidr : routing->CIDRs) {
      rules.push_back({{"type", "field"}, {"ip", {cidr}}, {"outboundTag", match}});
    }
  }
  // This rule matches all TCP and UDP traffic, so it must stay last or the listed entries would
  // have no effect.
  rules.push_back({{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", fallback}});
  return {{"domainStrategy", "IPIfNonMatch"}, {"rules", std::move(rules)}};
}

// Makes the same choices as xrayRouting, and the two must change together. DIRECT is a policy
// built into mihomo, which is why its document defines no direct proxy.
std::vector<std::string> mihomoRules(const std::optional<Routing>& routing) {
  if (!routing ||
      (routing->Mode != kRoutingProxyWhitelist && routing->Mode != kRoutingDirectWhitelist)) {
    return {"MATCH,remote"};
  }
  const bool proxy_listed = routing->Mode == kRoutingProxyWhitelist;
  const std::string target = proxy_listed ? "remote" : "DIRECT";
  std::vector<std::string> rules;
  for (const std::string& domain : routing->Domains) {
    rules.push_back("DOMAIN-SUFFIX," + WithoutWildcard(domain) + "," + target);
  }
  for (const std::string& cidr : routing->CIDRs) {
    // With no-resolve, a connection requested by name is not looked up just to compare it with
    // this block.
    rules.push_back("IP-CIDR," + cidr + "," + target + ",no-resolve");
  }
  rules.push_back(proxy_listed ? "MATCH,DIRECT" : "MATCH,remote");
  return rules;
}

Result<engine::Config> compileSingBox(const Profile& p, int64_t port,
                                      const std::optional<TunInbound>& tun) {
  // These checks are repeated here because the function is also declared in the header and can be
  // called without going through CompileRuntime.
  if (p.Engine != kEngineSingBox || p.Transport != kTransportHysteria2 || !p.TLS || !p.Auth ||
      !validateTLSPinKind(p)) {
    return ErrInvalid();
  }
  // Only the public-key pin is read. A profile that pins by certificate hash leaves this text
  // empty, and an empty pin is refused.
  Result<std::string> pin = singBoxPublicKeyPin(p.TLS->SPKIHash);
  if (!pin) return pin.error();
  // Starting from an explicit array makes the result [] when there is neither a port nor a TUN; a
  // default value would be written as null.
  ordered_json inbounds = ordered_json::array();
  if (port > 0) {
    inbounds.push_back(
        {{"type", "http"},
         {"tag", kHealthInboundTag},
         {"listen", "127.0.0.1"},
         {"listen_port", port},
         {"users", {{{"username", kLoopbackUser}, {"password", p.Auth->Password}}}}});
  }
  // The routing flags are constants, so this inbound never changes the system's routes, whatever
  // the profile's tun section asks for.
  if (tun) {
    inbounds.push_back({{"type", "tun"},
                        {"tag", kTunInboundTag},
                        {"interface_name", tun->InterfaceName},
                        {"address", tun->Address},
                        {"dns_mode", "disabled"},
                        {"auto_route", false},
                        {"strict_route", false}});
  }
  // auto_detect_interface ties the core's own connections to the default network interface, so
  // that they do not loop back into the TUN.
  ordered_json doc = {{"outbounds",
                       {{{"type", "hysteria2"},
                         {"tag", kRemoteTag},
                         {"server", p.Server.Host},
                         {"server_port", p.Server.Port},
                         {"password", p.Auth->Password},
                         {"tls",
                          {{"enabled", true},
                           {"server_name", p.TLS->ServerName},
                           {"certificate_public_key_sha256", {*pin}}}}}}},
                      {"route", {{"final", kRemoteTag}, {"auto_detect_interface", true}}},
                      {"inbounds", std::move(inbounds)}};
  return Finish(kEngineSingBox, doc);
}

Result<engine::Config> CompileRuntime(const Profile& p, int64_t port) {
  // A certificate hash is written out only for hysteria2, so elsewhere it is refused instead of
  // being silently ignored.
  if (p.TLS && !p.TLS->CertificateHash.empty() && p.Transport != kTransportHysteria2) {
    return ErrInvalid();
  }
  if (p.Transport == kTransportHysteria2 && !validateTLSPinKind(p)) return ErrInvalid();
  // Nimbar and sing-box leave before the health host is worked out, so their documents carry no
  // health rule and a bad health URL does not stop them here.
  if (p.Engine == kEngineNimbar) return NimbarDocument(p, port);
  if (p.Engine == kEngineSingBox) return compileSingBox(p, port, std::nullopt);
  if (p.Engine != kEngineXray && p.Engine != kEngineMihomo) return ErrInvalid();
  Result<std::string> health = HealthHost(p.HealthURL);
  if (!health) return health.error();
  // The parser guarantees both for these engines; a hand-built profile without them is refused.
  if (!p.Auth || !p.TLS) return ErrInvalid();
  // The xray and mihomo builders treat everything that is not hysteria2 as reality, so a third
  // transport has to be stopped at this point.
  if (p.Transport != kTransportHysteria2 && p.Transport != kTransportXhttpReality) {
    return ErrInvalid();
  }
  return p.Engine == kEngineXray ? XrayDocument(p, port, *health)
                                 : MihomoDocument(p, port, *health);
}

Result<engine::Config> Compile(const Profile& profile) { return CompileRuntime(profile, 0); }

}  // namespace vantora::profile
