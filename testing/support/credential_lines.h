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

      // The same links in the other spellings JSON, percent-encoding and host names allow.
      {"service link with \\u002f escapes",
       R"({"url":"https:\u002f\u002fsub.vantora.app\u002fs\u002fSvcTokSecret10"})",
       {"SvcTokSecret10"}},
      {"service link with upper-case \\u002F escapes",
       R"(url=https:\u002F\u002Fsub.vantora.app\u002Fs\u002FSvcTokSecret11 end)", {"SvcTokSecret11"}},
      {"JSON-escaped service link inside another JSON string",
       R"({"body":"{\"url\":\"https:\\/\\/sub.vantora.app\\/s\\/SvcTokSecret12\"}"})",
       {"SvcTokSecret12"}},
      {"service link escaped three times over",
       R"({"a": "{\"b\": \"{\\\"url\\\": \\\"https:\\\\\\\/\\\\\\\/sub.vantora.app\\\\\\\/s\\\\\\\/SvcTokSecret13\\\"}\"}"})",
       {"SvcTokSecret13"}},
      {"service link percent-encoded twice in another link",
       "redirect https://example.com/r?to=https%253A%252F%252Fsub.vantora.app%252Fs%252FSvcTokSecret14&x=1",
       {"SvcTokSecret14"}},
      {"service host and path without a scheme", "fetch sub.vantora.app/s/SvcTokSecret15 failed",
       {"SvcTokSecret15"}},
      {"protocol-relative service link", R"(<a href="//sub.vantora.app/s/SvcTokSecret16">)",
       {"SvcTokSecret16"}},
      {"service host glued to a label", "label:sub.vantora.app/s/SvcTokSecret17",
       {"SvcTokSecret17"}},
      {"service host with a trailing dot", "fetch https://sub.vantora.app./s/SvcTokSecret18 ok",
       {"SvcTokSecret18"}},
      {"service host with an ideographic full stop",
       "fetch https://sub.vantora\u3002app/s/SvcTokSecret19 ok", {"SvcTokSecret19"}},
      {"service host in fullwidth letters and stops",
       "fetch https://\uff53\uff55\uff42\uff0e\uff56\uff41\uff4e\uff54\uff4f\uff52\uff41\uff0e\uff41\uff50\uff50/s/SvcTokSecret20 ok",
       {"SvcTokSecret20"}},
      {"service host with a halfwidth ideographic stop and no scheme",
       "fetch Sub.Vantora\uff61NET/s/SvcTokSecret21 ok", {"SvcTokSecret21"}},
      {"service host with a soft hyphen", "fetch https://sub.van\u00adtora.app/s/SvcTokSecret22",
       {"SvcTokSecret22"}},
      {"percent-encoded ideographic stop in an encoded service link",
       "to=https%3A%2F%2Fsub.vantora%E3%80%82app%2Fs%2FSvcTokSecret23", {"SvcTokSecret23"}},
      {"service link with backslashes for slashes",
       R"(fetch https:\\sub.vantora.app\s\SvcTokSecret24 failed)", {"SvcTokSecret24"}},
      {"service link with backslashes and a token after \\t",
       R"(saved https:\\sub.vantora.app\s\tSvcTokSecret25)", {"SvcTokSecret25"}},
      {"service link with hexadecimal HTML references for slashes",
       R"(<a href="https:&#x2F;&#x2F;sub.vantora.app&#x2F;s&#x2F;SvcTokSecret26">)",
       {"SvcTokSecret26"}},
      {"service link with decimal HTML references for slashes",
       "link https:&#47;&#47;sub.vantora.app&#47;s&#47;SvcTokSecret27 end", {"SvcTokSecret27"}},
      {"subscription path with \\u002f escapes", R"({"path":"\u002fs\u002fSvcTokSecret28"})",
       {"SvcTokSecret28"}},
      {"percent-encoded subscription path", "GET %2Fs%2FSvcTokSecret29 HTTP/1.1",
       {"SvcTokSecret29"}},
      {"service host with two trailing dots", "fetch https://sub.vantora.app../s/SvcTokSecret30 ok",
       {"SvcTokSecret30"}},

      // Tokens in the query or fragment of any link.
      {"access token in a query", "GET https://api.example.com/v1/me?access_token=AccessTokSecret1&x=1",
       {"AccessTokSecret1"}},
      {"access token in a fragment", "back https://login.example.com/done#access_token=FragTokSecret1&s=x",
       {"FragTokSecret1"}},
      {"API key in a query", "GET https://api.example.com/v1/items?api_key=ApiKeySecret1",
       {"ApiKeySecret1"}},
      {"subscription token in a query", "fetch https://cdn.example.com/x?subscription_token=SubTokSecret1",
       {"SubTokSecret1"}},
      {"bot token in a path",
       "POST https://api.example.org/bot123456789:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQr/getUpdates",
       {"AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQr"}},

      // Credentials in the other forms configurations carry them.
      // base64 of "aes-256-gcm:SsLegacySecret1@198.51.100.8:8388"
      {"legacy shadowsocks link, all base64",
       "node ss://YWVzLTI1Ni1nY206U3NMZWdhY3lTZWNyZXQxQDE5OC41MS4xMDAuODo4Mzg4#home",
       {"YWVzLTI1Ni1nY206U3NMZWdhY3lTZWNyZXQxQDE5OC41MS4xMDAuODo4Mzg4"}},
      {"proxy account password member", R"({"user":"u","pass":"XrayPassSecret1"})",
       {"XrayPassSecret1"}},
      {"JSON password holding an escaped quote", R"({"password":"Pw\"QuoteSecret1"})",
       {"QuoteSecret1"}},
      {"share-link password holding an @ and a colon", "trojan://Pw@AtColonSecret:9@203.0.113.9:443#t",
       {"AtColonSecret"}},
  };
  return kLines;
}

// Lines naming hosts that only look like the service's (another domain under it, a longer name
// ending in it, the name glued to more letters), in the spellings above, and links of other sites
// that carry the service's name in their path: the log maskers leave them as they are.
inline const std::vector<std::string_view>& LookAlikeServiceLines() {
  static const std::vector<std::string_view> kLines = {
      "GET https://sub.vantora.app.evil.com/s/LookAlikeTok1 ok",
      "GET sub.vantora.app.evil.com/s/LookAlikeTok2 ok",
      "GET https://sub.vantora.appx/s/LookAlikeTok3 ok",
      "GET https://notvantora.app/s/LookAlikeTok4 ok",
      "GET notvantora.app/s/LookAlikeTok5 ok",
      "GET https://sub-vantora.app/s/LookAlikeTok6 ok",
      "GET //sub-vantora.app/s/LookAlikeTok7 ok",
      "GET https://vantora.apple.com/s/LookAlikeTok8 ok",
      "GET https://notvantora\u3002app/s/LookAlikeTok9 ok",
      R"({"url":"https:\\/\\/sub.vantora.app.evil.com\\/s\\/LookAlikeTok10"})",
      "to=https%253A%252F%252Fsub-vantora.app%252Fs%252FLookAlikeTok11",
      "GET https://example.com/vantora.app/page ok",
      "see https://example.com/docs/vantora.net/s/x",
  };
  return kLines;
}

}  // namespace vantora::testing
