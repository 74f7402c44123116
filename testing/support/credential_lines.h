// Log lines that carry proxy credentials or the service's own subscription links, for the tests
// of both log maskers: each line with the secrets that must not survive masking, whatever host
// form (name, IPv4, bracketed IPv6) the link has and however the link is spelled.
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
      {"password holding an @", "proxy http://proxyuser:Pw@AtSecret@203.0.113.20:3128 ok",
       {"AtSecret"}},
      {"JSON-escaped http proxy with a user and password",
       R"({"proxy":"http:\/\/proxyuser:EscPwSecret@proxy.example.net:8080"})", {"EscPwSecret"}},
      {"JSON-escaped socks proxy with a password holding an @",
       R"({"proxy":"socks5:\/\/u:Esc@AtPwSecret@198.51.100.30:1080"})", {"AtPwSecret"}},

      // The service's subscription links: any path on its domains carries the token.
      {"service subscription link", "fetch https://sub.vantora.app/s/SvcTokSecret1 ok",
       {"SvcTokSecret1"}},
      {"service link on the second domain, upper case, port 443",
       "fetch HTTPS://Sub.Vantora.NET:443/s/SvcTokSecret2?x=1 failed", {"SvcTokSecret2"}},
      {"service link on the bare domain", "saved https://vantora.app/SvcTokSecret3", {"SvcTokSecret3"}},
      {"JSON-escaped service link", R"({"url":"https:\/\/sub.vantora.app\/s\/SvcTokSecret4"})",
       {"SvcTokSecret4"}},
      {"request line of a subscription fetch", "> GET /s/SvcTokSecret5 HTTP/1.1", {"SvcTokSecret5"}},
      {"JSON-escaped subscription path", R"({"path":"\/s\/SvcTokSecret6"})", {"SvcTokSecret6"}},
      {"percent-encoded service link in a deep link",
       "open vantora://import/https%3A%2F%2Fsub.vantora.app%2Fs%2FSvcTokSecret7 now",
       {"SvcTokSecret7"}},
      {"percent-encoded service link in another link",
       "redirect https://example.com/r?to=https%3A%2F%2Fsub.vantora.app%2Fs%2FSvcTokSecret8&x=1",
       {"SvcTokSecret8"}},
      {"deep link to the service host", "import vantora://sub.vantora.app/s/SvcTokSecret9",
       {"SvcTokSecret9"}},
  };
  return kLines;
}

}  // namespace vantora::testing
