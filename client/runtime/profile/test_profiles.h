// Test-only: valid sample profile documents per engine and transport, as JSON values that a test
// changes before it serialises them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vantora::profile::testing {

// Base64 of the 32 bytes 0x00..0x1f: a valid Nimbar key.
inline constexpr const char* kNimbarKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// 64 hex digits (32 bytes).
inline constexpr const char* kCertHash =
    "AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12";

// Each call builds a new document, so a test can change its copy without affecting others. A
// braced list whose elements are all pairs starting with a string becomes a JSON object.
inline nlohmann::ordered_json XrayHysteria2() {
  return {{"schema", 1},
          {"id", "hy-1"},
          {"engine", "xray"},
          {"transport", "hysteria2"},
          {"server", {{"host", "hy.example.com"}, {"port", 443}}},
          {"auth", {{"password", "hy-secret"}}},
          {"tls", {{"serverName", "hy.example.com"}, {"certSha256", kCertHash}}}};
}

// The uuid and path sit at the top level, beside auth rather than inside it, and the tls part
// carries a public key and short id in place of a certificate hash.
inline nlohmann::ordered_json XrayReality() {
  return {{"schema", 1},
          {"id", "vless-1"},
          {"engine", "xray"},
          {"transport", "xhttp-reality"},
          {"server", {{"host", "203.0.113.10"}, {"port", 8443}}},
          {"auth", {{"password", "loopback-secret"}}},
          {"tls",
           {{"serverName", "www.example.org"},
            {"realityPublicKey", "Zx3kRealityPublicKeyBase64UrlText0123456789A"},
            {"shortId", "6ba85179e30d4fc2"}}},
          {"uuid", "6f1a2b3c-1111-4222-8333-944455556666"},
          {"path", "/api/v1"}};
}

// Only id and engine differ from XrayHysteria2, so a change to that sample's server, password or
// tls part shows up here as well. Assigning to existing keys keeps their positions.
inline nlohmann::ordered_json MihomoHysteria2() {
  nlohmann::ordered_json p = XrayHysteria2();
  p["id"] = "mihomo-1";
  p["engine"] = "mihomo";
  return p;
}

// The pin is spkiSha256, written as "sha256/" and 64 hex digits, where XrayHysteria2 has a bare
// certSha256.
inline nlohmann::ordered_json SingBox() {
  return {{"schema", 1},
          {"id", "sb-1"},
          {"engine", "sing-box"},
          {"transport", "hysteria2"},
          {"server", {{"host", "sb.example.net"}, {"port", 8443}}},
          {"auth", {{"password", "sb-secret"}}},
          {"tls",
           {{"serverName", "sb.example.net"},
            {"spkiSha256",
             "sha256/000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"}}}};
}

// The key travels as auth.password, and there is no tls part.
inline nlohmann::ordered_json Nimbar() {
  return {{"schema", 1},
          {"id", "nimbar-1"},
          {"engine", "nimbar"},
          {"transport", "direct"},
          {"server", {{"host", "nb.example.com"}, {"port", 7443}}},
          {"auth", {{"password", kNimbarKey32}}}};
}

// Gives compact text with keys in insertion order. dump throws on strings that are not valid
// UTF-8, so such input has to be written as raw text.
inline std::string Text(const nlohmann::ordered_json& doc) { return doc.dump(); }

}  // namespace vantora::profile::testing
