#include "client/runtime/logmask/sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/support/credential_lines.h"

namespace vantora::logmask {
namespace {

// A 32-byte key in base64, as tunnel configurations carry them.
constexpr char kKey[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

std::string Key() { return kKey; }

TEST(SanitizeVuruLogText, Table) {
  const Case cases[] = {
      {"empty", "", ""},
      {"nothing sensitive", "host started at 12:30:45, 3 tasks; ratio 0.5\n",
       "host started at 12:30:45, 3 tasks; ratio 0.5\n"},

      // Addresses.
      {"local addresses stay", "10.1.2.3 192.168.0.10 127.0.0.1 169.254.1.1 0.0.0.0 :: 172.16.0.1",
       "10.1.2.3 192.168.0.10 127.0.0.1 169.254.1.1 0.0.0.0 :: 172.16.0.1"},
      {"public IPv4", "dial 8.8.8.8 failed", "dial [MASKED-IP] failed"},
      {"not an address", "value 300.1.1.1 stays", "value 300.1.1.1 stays"},
      {"link-local with zone stays", "fe80::1%12", "fe80::1%12"},
      // A public IPv6 address goes whole: nothing after its double colon, nothing in front.
      {"public IPv6 with a double colon", "peer 2606:4700::1111 up", "peer [MASKED-IP] up"},
      {"public IPv6 with groups after ::", "to 2001:db8:85a3::8a2e:370:7334, then",
       "to [MASKED-IP], then"},
      {"public IPv6 with a zone", "via 2606:4700::1%eth0 ok", "via [MASKED-IP] ok"},
      {"bracketed public IPv6 with a port", "dial [2a00:1450:4010::64]:443 ok",
       "dial [[MASKED-IP]]:443 ok"},
      {"public IPv6 with an embedded IPv4", "nat 64:ff9b::8.8.8.8 end", "nat [MASKED-IP] end"},
      {"full public IPv6", "to 2606:4700:1:2:3:4:5:6.", "to [MASKED-IP]."},
      {"private IPv6 stays whole", "ula fd00:1:2::3 end", "ula fd00:1:2::3 end"},
      {"IPv6 shape inside a hex word", "id deadbeef:cafe:: end", "id [MASKED-IP] end"},
      {"after a scheme word", "from tcp:2606:4700::1111:443 accepted",
       "from tcp:[MASKED-IP] accepted"},
      {"address in a subscription link", "GET https://203.0.113.5/sub/abcdef ok",
       "GET [MASKED-SUBSCRIPTION-URL] ok"},

      // Base64 blobs.
      {"sha-256 digest stays",
       "digest e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 ok",
       "digest e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 ok"},
      {"blob of a share link",
       "body: dmxlc3M6Ly91c2VyQGhvc3QuZXhhbXBsZTo0NDM/c2VjdXJpdHk9cmVhbGl0eQ== end",
       "body: [MASKED-SUBSCRIPTION-BASE64] end"},
      {"blob of a configuration", "cfg eyJvdXRib3VuZHMiOlt7InByb3RvY29sIjoidmxlc3MifV19",
       "cfg [MASKED-SUBSCRIPTION-BASE64]"},
      {"url-safe blob without fill", "(aHR0cHM6Ly9leGFtcGxlLmNvbS9zdWIvYWJj)",
       "([MASKED-SUBSCRIPTION-BASE64])"},
      {"harmless blob stays", "note anVzdCBzb21lIGhhcm1sZXNzIGJ5dGVzIGhlcmU= end",
       "note anVzdCBzb21lIGhhcm1sZXNzIGJ5dGVzIGhlcmU= end"},
      {"undecodable length stays", "x abcdefghijklmnopq y", "x abcdefghijklmnopq y"},
      // The closing word boundary falls before the fill, which stays.
      {"prefixed blob", "base64:QUJDREVGR0hJSktMTU5PUA==", "base64:[MASKED-SUBSCRIPTION-BASE64]=="},

      // Links.
      {"subscription query key", "fetch https://cdn.example.com/x?token=abc&y=1 done",
       "fetch [MASKED-SUBSCRIPTION-URL] done"},
      {"escaped scheme separator", R"("url":"https:\/\/example.com\/subscribe\/abc")",
       R"("url":"[MASKED-SUBSCRIPTION-URL]")"},
      {"own scheme", "open vantora://import/xyz now", "open [MASKED-SUBSCRIPTION-URL] now"},
      {"relative gate path", "path /sub-gate/abcd1234 x", "path sub-gate/[MASKED-TOKEN] x"},
      {"relative sub path", "p=sub/abcdefgh12", "p=sub/[MASKED-TOKEN]"},
      {"VLESS share link",
       "link "
       "vless://"
       "123e4567-e89b-12d3-a456-426614174000@example.com:443?pbk=Zx9pbkVALUE&sid=6ba85179#n",
       "link vless://[MASKED-AUTH]@example.com:443?pbk=[MASKED-PARAM]&sid=[MASKED-PARAM]#n"},
      {"vmess payload", "vmess://eyJhZGQiOiIxLjIuMy40In0= x", "vmess://[MASKED-VMESS-PAYLOAD] x"},

      // Tokens, keys and identifiers.
      {"bot token", "bot 123456789:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQr end",
       "bot [MASKED-BOT-TOKEN] end"},
      {"hwid header survives the key-value pass", "X-HWID: abc123def", "x-hwid: [MASKED-HWID]"},
      {"key-value secret", "login password: hunter2, next", "login password=[MASKED], next"},
      {"quoted key-value secret", "device_id = \"A B\";", "device_id=[MASKED];"},
      {"already masked value stays", "token: [MASKED-TOKEN]", "token: [MASKED-TOKEN]"},
      {"uuid", "user 123E4567-E89B-12D3-A456-426614174000 in", "user [MASKED-UUID] in"},
      {"authorization header", "Authorization: Bearer abcdefghijklmnop1234",
       "Authorization: Bearer [MASKED-AUTH]"},
      {"bearer token", "sent Bearer abcdefghijklmnop.qrstu", "sent Bearer [MASKED-TOKEN]"},
      {"json secrets", R"({"password": "x", "shortId": ["a","b"], "name": "n"})",
       R"({"password": "[MASKED]", "shortId": ["[MASKED]"], "name": "n"})"},
      {"raw config member", R"({"rawConfig": {"a": {"b": {"c": 1}}}, "k": 1})",
       R"({"rawConfig": "[MASKED-CONFIG]", "k": 1})"},
      {"labelled hex", "token_id: 0123456789abcdef0123456789abcdef", "token_id=[MASKED-TOKEN]"},

      // Standalone keys.
      {"key at the end", "PublicKey = " + Key(), "PublicKey = [MASKED-KEY]"},
      {"key before a quote", "\"" + Key() + "\"", "\"[MASKED-KEY]\""},
      {"key before a comma and a blank", Key() + "," + Key() + " x", "[MASKED-KEY],[MASKED-KEY] x"},
      {"key at line starts", "a\n" + Key() + "\n" + Key(), "a\n[MASKED-KEY]\n[MASKED-KEY]"},
      {"key inside a longer run stays", "AAAA" + Key() + " x", "AAAA" + Key() + " x"},
      {"key followed by more fill stays", Key() + "= x", Key() + "= x"},

      // Access log lines.
      {"access log", "from tcp:10.0.0.2:51234 accepted tcp:example.com:443 [proxy]",
       "from tcp:[MASKED-CLIENT]:51234 accepted tcp:[MASKED-DEST]:443 [proxy]"},
      {"access log with a leading client", "10.0.0.2:51234 rejected udp:example.org:53",
       "[MASKED-CLIENT]:51234 rejected udp:[MASKED-DEST]:53"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeVuruLogText(c.in), c.want) << c.name;
  }
}

TEST(SanitizeVuruLogText, ProxyCredentialsGoWhateverTheHostForm) {
  for (const vantora::testing::CredentialLine& c : vantora::testing::CredentialLines()) {
    const std::string out = sanitizeVuruLogText(c.line);
    for (std::string_view secret : c.secrets) {
      EXPECT_EQ(out.find(secret), std::string::npos) << c.name << ": " << out;
    }
  }
}

TEST(SanitizeVuruLogText, ProxyCredentialMasks) {
  const Case cases[] = {
      {"share link to a public IPv4 host", "hysteria2://pw@203.0.113.9:443?sni=a.example#x",
       "hysteria2://[MASKED-AUTH]@[MASKED-IP]:443?sni=a.example#x"},
      {"share link to a bracketed IPv6 host", "trojan://pw@[2606:4700::1111]:443#t",
       "trojan://[MASKED-AUTH]@[[MASKED-IP]]:443#t"},
      {"share link to a private host", "vless://id@10.0.0.5:443?security=none",
       "vless://[MASKED-AUTH]@10.0.0.5:443?security=none"},
      {"tuic", "tuic://user:pw@example.com:443?alpn=h3",
       "tuic://[MASKED-AUTH]@example.com:443?alpn=h3"},
      {"http proxy", "proxy http://user:pw@203.0.113.20:3128 ok",
       "proxy http://[MASKED-AUTH]@[MASKED-IP]:3128 ok"},
      {"socks proxy", "socks5://user:pw@proxy.example.net:1080",
       "socks5://[MASKED-AUTH]@proxy.example.net:1080"},
      {"link without credentials stays", "GET https://api.example.com/v1/status?x=1 user@host",
       "GET https://api.example.com/v1/status?x=1 user@host"},
      {"obfs password query", "x?obfs=salamander&obfs-password=pw&sni=a",
       "x?obfs=salamander&obfs-password=[MASKED-PARAM]&sni=a"},
      {"obfs password key", "  obfs-password: pw", "  obfs-password=[MASKED]"},
      {"obfs password member", R"({"obfs-password": "pw"})", R"({"obfs-password": "[MASKED]"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeVuruLogText(c.in), c.want) << c.name;
  }
}

// A link on the service's domains goes whole in every spelling; links elsewhere keep the masks
// of their own shapes, and look-alike hosts are no service hosts.
TEST(SanitizeVuruLogText, ServiceLinksGoWholeInEverySpelling) {
  const Case cases[] = {
      {"plain", "fetch https://sub.vantora.app/s/tok ok", "fetch [MASKED-SUBSCRIPTION-URL] ok"},
      {"JSON-escaped", R"({"url":"https:\/\/sub.vantora.app\/s\/tok"})",
       R"({"url":"[MASKED-SUBSCRIPTION-URL]"})"},
      {"with user information", "https://u:pw@sub.vantora.app/s/tok",
       "[MASKED-SUBSCRIPTION-URL]"},
      {"request line", "GET /s/tok HTTP/1.1", "GET /s/[MASKED-TOKEN] HTTP/1.1"},
      {"percent-encoded in a deep link",
       "open vantora://import/https%3A%2F%2Fsub.vantora.app%2Fs%2Ftok now",
       "open [MASKED-SUBSCRIPTION-URL] now"},
      {"percent-encoded in another link",
       "redirect https://example.com/r?to=https%3A%2F%2Fsub.vantora.app%2Fs%2Ftok&x=1 done",
       "redirect https://example.com/r?to=[MASKED-SUBSCRIPTION-URL] done"},
      {"look-alike host stays", "GET https://vantora.app.example.com/s/x ok",
       "GET https://vantora.app.example.com/s/x ok"},
      {"other domain stays", "GET https://notvantora.app/s/x ok", "GET https://notvantora.app/s/x ok"},
      {"password holding an @", "http://user:p@ss@203.0.113.20:3128",
       "http://[MASKED-AUTH]@[MASKED-IP]:3128"},
      {"JSON-escaped user and password", R"("http:\/\/user:pw@proxy.example.net:8080")",
       R"("http:\/\/[MASKED-AUTH]@proxy.example.net:8080")"},
      // Where the mask starts and ends in the other spellings.
      {"after a label, without a scheme", "label:sub.vantora.app/s/tok", "label:[MASKED-SUBSCRIPTION-URL]"},
      {"protocol-relative", "href=//sub.vantora.app/s/tok ok", "href=[MASKED-SUBSCRIPTION-URL] ok"},
      {"escaped inside another JSON string",
       R"({"b":"{\"u\":\"https:\\/\\/sub.vantora.app\\/s\\/tok\"}"})",
       R"({"b":"{\"u\":\"[MASKED-SUBSCRIPTION-URL]\"}"})"},
      {"\\u002f escapes", R"("https:\u002F\u002Fsub.vantora.app\u002Fs\u002Ftok\u0022,")",
       R"("[MASKED-SUBSCRIPTION-URL]\u0022,")"},
      {"percent-encoded twice", "r?to=https%253A%252F%252Fsub.vantora.app%252Fs%252Ftok end",
       "r?to=[MASKED-SUBSCRIPTION-URL] end"},
      {"after escapes in the same run", R"("x\u003d%3D\\/https:\/\/sub.vantora.app\/s\/tok")",
       R"("x\u003d%3D\\/[MASKED-SUBSCRIPTION-URL]")"},
      {"fullwidth host", "get https://\uff53\uff55\uff42.vantora\uff0eapp./s/tok ok",
       "get [MASKED-SUBSCRIPTION-URL] ok"},
      {"host named without a link stays", "resolve sub.vantora.app: ok, mail support@vantora.net.",
       "resolve sub.vantora.app: ok, mail support@vantora.net."},
      {"service name as the user of another host",
       "GET https://sub.vantora.app@example.com/x ok", "GET https://[MASKED-AUTH]@example.com/x ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeVuruLogText(c.in), c.want) << c.name;
  }
}

// What stays around the secrets of the shared table's other spellings.
TEST(SanitizeVuruLogText, OtherSpellingsKeepWhatIsNoSecret) {
  const Case cases[] = {
      {"service link with backslashes", R"(fetch https:\\sub.vantora.app\s\tok failed)",
       "fetch [MASKED-SUBSCRIPTION-URL] failed"},
      {"percent-encoded subscription path", "GET %2Fs%2Ftok HTTP/1.1",
       "GET %2Fs%2F[MASKED-TOKEN] HTTP/1.1"},
      {"HTML references in a subscription path", "p=&#x2F;s&#x2F;tok end",
       "p=&#x2F;s&#x2F;[MASKED-TOKEN] end"},
      {"access token", "GET https://api.example.com/me?access_token=abc&x=1",
       "GET https://api.example.com/me?access_token=[MASKED-PARAM]&x=1"},
      {"bot API path",
       "POST https://api.example.org/bot123456789:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQr/getUpdates",
       "POST https://api.example.org/bot[MASKED-BOT-TOKEN]/getUpdates"},
      {"legacy shadowsocks link", "node ss://YWVzLTI1Ni1nY206cHdAaG9zdDo4Mzg4#home",
       "node ss://[MASKED-SS-PAYLOAD]#home"},
      {"proxy account member", R"({"user":"u","pass":"pw"})", R"({"user":"u","pass": "[MASKED]"})"},
      {"password holding an escaped quote", R"({"password":"a\"b","n":1})",
       R"({"password": "[MASKED]","n":1})"},
      {"another site's link naming the service in its path",
       "GET https://example.com/vantora.app/page ok", "GET https://example.com/vantora.app/page ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeVuruLogText(c.in), c.want) << c.name;
  }
}

TEST(SanitizeVuruLogText, LookAlikeServiceHostsStay) {
  for (std::string_view line : vantora::testing::LookAlikeServiceLines()) {
    EXPECT_EQ(sanitizeVuruLogText(line), line);
  }
}

TEST(SanitizeVuruLogText, BytesThatAreNotUtf8AreMaskedToo) {
  const std::string in = "\xff\xfe dial 8.8.8.8 \xc3 password=secret1\x80";
  EXPECT_EQ(sanitizeVuruLogText(in), "\xff\xfe dial [MASKED-IP] \xc3 password=[MASKED]");
}

TEST(SanitizeVuruLogText, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (size_t i = 0; i < out.size(); ++i) {
    threads.emplace_back([&out, i] { out[i] = sanitizeVuruLogText("dial 8.8.8.8 token=abc"); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& s : out) EXPECT_EQ(s, "dial [MASKED-IP] token=[MASKED]");
}

}  // namespace
}  // namespace vantora::logmask
