// Log lines that carry proxy credentials, for the tests of both log maskers: each line with the
// secrets that must not survive masking, whatever host form (name, IPv4, bracketed IPv6) the
// link has.
#pragma once

#include <string_view>
#include <vector>

namespace vantora::testing {

struct CredentialLine {
  std::string_view name;
  std::string_view line;
  std::vector<std::string_view> secrets;
};

inline const std::vector<CredentialLine>& CredentialLines() {
  static const std::vector<CredentialLine> kLines = {
      {"hysteria2 to an IPv4 host", "dial hysteria2://HyPass2Secret@203.0.113.9:443?sni=a.example#x",
       {"HyPass2Secret"}},
      {"hy2 to an IPv4 host", "node hy2://Hy2PassSecret@203.0.113.9:8443/?insecure=1 up",
       {"Hy2PassSecret"}},
      // base64 of "aes-256-gcm:SsPassSecret1"
      {"shadowsocks blob to an IPv4 host",
       "ss://YWVzLTI1Ni1nY206U3NQYXNzU2VjcmV0MQ==@198.51.100.8:8388#node",
       {"YWVzLTI1Ni1nY206U3NQYXNzU2VjcmV0MQ", "SsPassSecret1"}},
      {"tuic with a password", "tuic://0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d:TuicPwSecret@203.0.113.10:443?alpn=h3",
       {"TuicPwSecret", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}},
      {"trojan to a bracketed IPv6 host", "trojan://TrojanPwSecret@[2606:4700::1111]:443#t",
       {"TrojanPwSecret"}},
      {"vless to a private host", "vless://VlessIdSecret@10.0.0.5:443?security=none",
       {"VlessIdSecret"}},
      {"http proxy with a user and password", "proxy http://proxyuser:HttpPwSecret@203.0.113.20:3128 ok",
       {"HttpPwSecret"}},
      {"https link with a user and password", "GET https://apiuser:HttpsPwSecret@api.example.com/v1/status",
       {"HttpsPwSecret"}},
      {"socks5 proxy with a user and password",
       "upstream socks5://sockuser:SocksPwSecret@proxy.example.net:1080", {"SocksPwSecret"}},
      {"socks5h to an IPv4 host", "socks5h://u:SocksHPwSecret@198.51.100.30:1080",
       {"SocksHPwSecret"}},
      {"obfs password in a share link",
       "hysteria2://HyAuthSecret@host.example.com:443?obfs=salamander&obfs-password=ObfsQuerySecret&sni=x",
       {"HyAuthSecret", "ObfsQuerySecret"}},
      {"obfs password in a YAML line", "    obfs-password: ObfsYamlSecret", {"ObfsYamlSecret"}},
      {"obfs password in JSON", R"({"type":"hysteria2","obfs-password":"ObfsJsonSecret"})",
       {"ObfsJsonSecret"}},
  };
  return kLines;
}

}  // namespace vantora::testing
