/*
 * Decides whether the fields of a profile are allowed, alone and in combination. Every refusal is
 * the same ErrInvalid, so a caller cannot tell which rule failed. Validate checks the shared
 * fields first, then routing and TUN, and ends in one of two engine checks. Those rely on the
 * earlier steps: the engine is known, its transport fits, and Auth is present, which
 * ValidateNimbar dereferences without asking.
 */
#include "client/runtime/profile/rules.h"

#include <algorithm>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/profile/health_url.h"

namespace vantora::profile {
namespace {

constexpr size_t kMaxPassword = 4096;
constexpr size_t kMaxHealthURL = 2048;
constexpr size_t kMaxServerName = 253;
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxRoutingEntries = 256;
constexpr size_t kMaxTunDNS = 8;
// Counted in bytes after base64 decoding, while kMaxPassword bounds the text before it: 32 bytes
// are 44 characters of padded base64, 128 bytes are 172.
constexpr size_t kMinNimbarKey = 32;
constexpr size_t kMaxNimbarKey = 128;
constexpr size_t kMaxIDBytes = 128;

// Expects a decoded code point, not a byte. In UTF-8 the byte 0xA0 also occurs inside other
// characters, such as "à" (C3 A0), so a test on bytes would find spaces that are not there.
bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The first and last code points of `text`; an ill-formed byte counts as a non-space.
char32_t FirstCodePoint(std::string_view text) {
  char32_t c = 0;
  if (strings::DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &c) ==
      0) {
    return 0xFFFD;
  }
  return c;
}

char32_t LastCodePoint(std::string_view text) {
  // A code point takes one to four bytes, so tails of growing length are tried until one decodes
  // as a whole. For a text ending in U+3000 (E3 80 80) the tails of one and two bytes fail and the
  // third fits.
  for (size_t len = 1; len <= std::min<size_t>(4, text.size()); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    char32_t c = 0;
    if (strings::DecodeUtf8(reinterpret_cast<const unsigned char*>(tail.data()), tail.size(), &c) ==
        len) {
      return c;
    }
  }
  return 0xFFFD;
}

bool IsIPLiteral(std::string_view text) { return netaddr::Address::Parse(text).has_value(); }

bool OneOf(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

bool ValidHealthURL(std::string_view text) {
  if (text.size() > kMaxHealthURL) return false;
  Result<HealthURL> url = ParseHealthURL(text);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

bool TransportFitsEngine(const Profile& p) {
  if (p.Engine == kEngineXray || p.Engine == kEngineMihomo) {
    return p.Transport == kTransportHysteria2 || p.Transport == kTransportXhttpReality;
  }
  if (p.Engine == kEngineSingBox) return p.Transport == kTransportHysteria2;
  if (p.Engine == kEngineNimbar) return p.Transport == kTransportDirect;
  return false;
}

bool AllProxyOrAbsent(const std::optional<Routing>& routing) {
  return !routing || routing->Mode == kRoutingAllProxy;
}

Status ValidateProxyCore(const Profile& p) {
  if (!p.TLS || p.TLS->ServerName.empty() || p.TLS->ServerName.size() > kMaxServerName) {
    return ErrInvalid();
  }
  if (p.Transport == kTransportHysteria2) {
    if (Status s = validateTLSPinKind(p); !s) return s;
  }
  // The pin check above runs for Hysteria2 only, so a certificate hash on another transport is
  // refused here instead of passing unchecked.
  if (!p.TLS->CertificateHash.empty() && p.Transport != kTransportHysteria2) return ErrInvalid();
  if (p.Transport == kTransportXhttpReality) {
    if (p.TLS->RealityKey.empty() || p.TLS->ShortID.empty() || p.UUID.empty() || p.Path.empty() ||
        p.Path[0] != '/' || p.Path.size() > kMaxPath) {
      return ErrInvalid();
    }
  }
  if (p.Engine == kEngineSingBox && !AllProxyOrAbsent(p.Routing)) return ErrInvalid();
  return OkStatus();
}

Status ValidateNimbar(const Profile& p) {
  if (p.Transport != kTransportDirect || p.TLS) return ErrInvalid();
  const std::string& password = p.Auth->Password;
  if (HasSurroundingSpace(password)) return ErrInvalid();
  Result<crypto::Bytes> key = DecodeStandardBase64(password);
  if (!key) return ErrInvalid();
  const size_t key_size = key->size();
  // Only the length of the key matters here. It is taken first, and the decoded bytes are wiped
  // before the range check can return.
  crypto::SecureWipe(*key);
  if (key_size < kMinNimbarKey || key_size > kMaxNimbarKey) return ErrInvalid();
  // A host that does not parse as an address is taken as a name and passes. Among literals, IPv4
  // and IPv4-mapped IPv6 are accepted and other IPv6 is refused.
  if (Result<netaddr::Address> ip = netaddr::Address::Parse(p.Server.Host); ip) {
    if (!ip->Is4() && !ip->Is4In6()) return ErrInvalid();
  }
  if (!p.SessionContext.empty() && !validSessionContext(p.SessionContext)) return ErrInvalid();
  if (!AllProxyOrAbsent(p.Routing)) return ErrInvalid();
  return OkStatus();
}

}  // namespace

bool HasSurroundingSpace(std::string_view text) {
  return !text.empty() &&
         (IsUnicodeSpace(FirstCodePoint(text)) || IsUnicodeSpace(LastCodePoint(text)));
}

// Empty text counts as blank. An ill-formed byte makes the text non-blank, and that check also
// keeps the loop from standing still on a length of 0.
bool IsBlank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const size_t len = strings::DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data() + i),
                                           text.size() - i, &c);
    if (len == 0 || !IsUnicodeSpace(c)) return false;
    i += len;
  }
  return true;
}

Result<crypto::Bytes> DecodeStandardBase64(std::string_view text) {
  if (HasSurroundingSpace(text)) return ErrInvalid();
  Result<crypto::Bytes> bytes = crypto::Base64Decode(text, crypto::kStdBase64.Strict());
  if (!bytes) return ErrInvalid();
  return bytes;
}

// Exactly one pin must be present: a certificate hash, for Xray and mihomo only, or an SPKI hash.
// Both together or neither is refused.
Status validateTLSPinKind(const Profile& p) {
  if (!p.TLS) return ErrInvalid();
  if (!p.TLS->CertificateHash.empty()) {
    if (p.Engine != kEngineXray && p.Engine != kEngineMihomo) return ErrInvalid();
    if (!p.TLS->SPKIHash.empty()) return ErrInvalid();
    // 64 hex digits give 32 bytes. The text length is checked before decoding, the decoded size
    // after it.
    if (p.TLS->CertificateHash.size() != 64) return ErrInvalid();
    Result<crypto::Bytes> hash = crypto::HexDecode(p.TLS->CertificateHash);
    if (!hash || hash->size() != 32) return ErrInvalid();
    return OkStatus();
  }
  if (p.TLS->SPKIHash.empty()) return ErrInvalid();
  return OkStatus();
}

bool validDomain(std::string_view domain) {
  // One leading wildcard is dropped and the rest checked as a plain name: "*.example.com" as
  // "example.com", while "*." leaves nothing and is refused.
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  if (domain.empty() || domain.size() > 253 || HasSurroundingSpace(domain)) return false;
  if (domain.find_first_of(",/\\") != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    const std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Two dots in a row or a dot at the end give an empty label, so "a..b" and "a.b." are both
    // refused.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool validSessionContext(std::string_view context) {
  if (context.empty() || context.size() > 256) return false;
  return std::all_of(context.begin(), context.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

Status validateRouting(const std::optional<Routing>& routing) {
  if (!routing) return OkStatus();
  const Routing& r = *routing;
  if (!OneOf(r.Mode, {kRoutingAllProxy, kRoutingProxyWhitelist, kRoutingDirectWhitelist})) {
    return ErrInvalid();
  }
  if (r.Domains.size() > kMaxRoutingEntries || r.CIDRs.size() > kMaxRoutingEntries) {
    return ErrInvalid();
  }
  const bool empty = r.Domains.empty() && r.CIDRs.empty();
  // The all-proxy mode must come without entries, and either whitelist needs at least one domain
  // or CIDR.
  if (r.Mode == kRoutingAllProxy ? !empty : empty) return ErrInvalid();
  for (const std::string& domain : r.Domains) {
    if (!validDomain(domain)) return ErrInvalid();
  }
  for (const std::string& cidr : r.CIDRs) {
    if (HasSurroundingSpace(cidr)) return ErrInvalid();
    // Host bits may be set, so a CIDR need not be written with its network address.
    if (!netaddr::Prefix::Parse(cidr, {.allow_host_bits = true})) return ErrInvalid();
  }
  return OkStatus();
}

Status validateTun(std::string_view engine, const std::optional<Tun>& tun) {
  // A disabled TUN passes whatever its other fields hold.
  if (!tun || !tun->Enabled) return OkStatus();
  if (engine == kEngineNimbar) {
    // Nimbar may enable TUN, but only with both route switches off and no DNS servers.
    if (tun->AutoRoute || tun->StrictRoute || !tun->DNS.empty()) return ErrInvalid();
    return OkStatus();
  }
  if (engine != kEngineMihomo && engine != kEngineSingBox) return ErrInvalid();
  if (tun->DNS.size() > kMaxTunDNS) return ErrInvalid();
  for (const std::string& dns : tun->DNS) {
    if (HasSurroundingSpace(dns) || !IsIPLiteral(dns)) return ErrInvalid();
  }
  return OkStatus();
}

Status Validate(const Profile& p) {
  if (p.Schema != 1) return ErrInvalid();
  if (p.ID.empty() || p.ID.size() > kMaxIDBytes) return ErrInvalid();
  if (!OneOf(p.Engine, {kEngineXray, kEngineMihomo, kEngineSingBox, kEngineNimbar})) {
    return ErrInvalid();
  }
  if (!TransportFitsEngine(p)) return ErrInvalid();
  // Any text that is not blank passes as a host name; no name syntax is checked at this point.
  if (!IsIPLiteral(p.Server.Host) && IsBlank(p.Server.Host)) return ErrInvalid();
  if (p.Server.Port < 1 || p.Server.Port > 65535) return ErrInvalid();
  if (!p.Auth || p.Auth->Password.empty() || p.Auth->Password.size() > kMaxPassword) {
    return ErrInvalid();
  }
  if (!p.HealthURL.empty() && !ValidHealthURL(p.HealthURL)) return ErrInvalid();
  // Routing is checked for its own form here. The engine checks below narrow it further: sing-box
  // and Nimbar accept only all-proxy or no routing at all.
  if (Status s = validateRouting(p.Routing); !s) return s;
  if (Status s = validateTun(p.Engine, p.Tun); !s) return s;
  return p.Engine == kEngineNimbar ? ValidateNimbar(p) : ValidateProxyCore(p);
}

}  // namespace vantora::profile
