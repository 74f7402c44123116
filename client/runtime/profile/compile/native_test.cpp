/*
 * Compares the compiled configuration of each core with the JSON expected for it, starting mostly
 * from fixtures that pass through the real parser. Where the parser would refuse a case, the test
 * alters the parsed profile afterwards, which separates the compiler's own checks from the
 * parser's. Routing, pin and health-host helpers are also called directly, so that a failure
 * points at one step. A last link to the engine code confirms that its decoder accepts the Nimbar
 * document.
 */
#include "client/runtime/profile/compile/native.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/engine/core/nimbar.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/test_profiles.h"

namespace vantora::profile {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace t = testing;

// A failed parse is reported together with its document, and the empty profile returned lets the
// test carry on to its other checks.
Profile ParseOk(const ordered_json& doc) {
  Result<Profile> p = Parse(doc.dump());
  EXPECT_TRUE(p.has_value()) << doc.dump();
  return p.value_or(Profile{});
}

// On refusal the error text is reported and a null value comes back, so that no payload is read
// from a failed result.
json CompiledPayload(const Profile& p, int64_t port) {
  Result<engine::Config> c = CompileRuntime(p, port);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  if (!c) return json();
  return json::parse(c->Payload);
}

TEST(CompileRuntime, LoopbackInboundOnlyWithAPort) {
  const Profile p = ParseOk(t::XrayHysteria2());
  Result<engine::Config> tested = Compile(p);
  ASSERT_TRUE(tested.has_value());
  EXPECT_EQ(tested->Engine, "xray");
  // Without a port the key is missing altogether, not present as an empty list.
  EXPECT_FALSE(json::parse(tested->Payload).contains("inbounds"));

  const json doc = CompiledPayload(p, 31000);
  ASSERT_EQ(doc["inbounds"].size(), 1u);
  // The loopback login uses the fixed user name with the profile's own hysteria2 password.
  EXPECT_EQ(doc["inbounds"][0], json::parse(R"({"listen":"127.0.0.1","port":31000,"protocol":"http",
              "settings":{"accounts":[{"user":"vantora","pass":"hy-secret"}]}})"));

  const json mihomo = CompiledPayload(ParseOk(t::MihomoHysteria2()), 31001);
  EXPECT_EQ(mihomo["port"], 31001);
  EXPECT_EQ(mihomo["authentication"], json::parse(R"(["vantora:hy-secret"])"));
  EXPECT_FALSE(CompiledPayload(ParseOk(t::MihomoHysteria2()), 0).contains("port"));
}

TEST(CompileRuntime, CertificatePinIsLowerCasedAndKeyPinKeptAsWritten) {
  // The certificate hash has to be erased first, because a hysteria2 profile may carry only one
  // kind of pin.
  ordered_json spki = t::XrayHysteria2();
  spki["tls"].erase("certSha256");
  // Mixed case and a slash show that nothing is rewritten. This text would not pass as a 32-byte
  // sing-box pin, but xray and mihomo receive it unchanged.
  spki["tls"]["spkiSha256"] = "Pin/AsWritten=";
  struct Case {
    ordered_json doc;
    std::string engine;
    std::string want;
  };
  const std::string lower = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
  ordered_json mihomo_spki = spki;
  mihomo_spki["engine"] = "mihomo";
  for (const Case& c :
       {Case{t::XrayHysteria2(), "xray", lower}, Case{spki, "xray", "Pin/AsWritten="},
        Case{t::MihomoHysteria2(), "mihomo", lower},
        Case{mihomo_spki, "mihomo", "Pin/AsWritten="}}) {
    const json doc = CompiledPayload(ParseOk(c.doc), 0);
    if (c.engine == "xray") {
      EXPECT_EQ(doc["outbounds"][0]["streamSettings"]["tlsSettings"]["pinnedPeerCertSha256"],
                c.want);
    } else {
      EXPECT_EQ(doc["proxies"][0]["fingerprint"], c.want);
    }
  }
}

TEST(CompileRuntime, HealthRuleComesFirstAndAlwaysUsesTheTunnel) {
  struct Case {
    std::string url;
    json xray_rule;
    std::string mihomo_rule;
  };
  // The cases are a name, an IPv4 and an IPv6 address. They also show that case is folded, that
  // port and path are dropped, and that 2001:DB8:0::9 is shortened to 2001:db8::9.
  const Case cases[] = {
      {"https://Health.Example.com/x",
       {{"type", "field"}, {"outboundTag", "remote"}, {"domain", {"full:health.example.com"}}},
       "DOMAIN,health.example.com,remote"},
      {"http://198.51.100.9:8080/",
       {{"type", "field"}, {"outboundTag", "remote"}, {"ip", {"198.51.100.9/32"}}},
       "IP-CIDR,198.51.100.9/32,remote,no-resolve"},
      {"http://[2001:DB8:0::9]/",
       {{"type", "field"}, {"outboundTag", "remote"}, {"ip", {"2001:db8::9/128"}}},
       "IP-CIDR6,2001:db8::9/128,remote,no-resolve"},
  };
  for (const Case& c : cases) {
    ordered_json xray = t::XrayHysteria2();
    xray["healthUrl"] = c.url;
    // The list sends the health host itself outside the tunnel, so the first case holds only if
    // the health rule is placed ahead of it.
    xray["routing"] = {{"mode", "direct_whitelist"}, {"domains", {"health.example.com"}}};
    const json x = CompiledPayload(ParseOk(xray), 0);
    EXPECT_EQ(x["routing"]["rules"][0], c.xray_rule) << c.url;
    // Three rules: the health host, the one listed domain and the catch-all.
    EXPECT_EQ(x["routing"]["rules"].size(), 3u);
    ordered_json mihomo = xray;
    mihomo["engine"] = "mihomo";
    const json m = CompiledPayload(ParseOk(mihomo), 0);
    EXPECT_EQ(m["rules"][0], c.mihomo_rule) << c.url;
  }
  // Accepted by the parser, refused as a health host.
  for (const char* url : {"https://user@health.example.com/", "https://bad_host.example.com/",
                          "http://[fe80::1%25eth0]/"}) {
    // Both engines are tried because they are the two whose documents depend on the health host.
    for (const char* engine : {"xray", "mihomo"}) {
      ordered_json doc = t::XrayHysteria2();
      doc["engine"] = engine;
      doc["healthUrl"] = url;
      Result<engine::Config> c = CompileRuntime(ParseOk(doc), 0);
      ASSERT_FALSE(c.has_value()) << url;
      EXPECT_EQ(c.error().Text(), "invalid_profile");
    }
  }
}

TEST(CompileRuntime, SplitRoutingRules) {
  // The star in the domain must vanish from the compiled rules, leaving corp.example.
  const ordered_json proxy_list = {
      {"mode", "proxy_whitelist"}, {"domains", {"*.corp.example"}}, {"cidrs", {"10.0.0.0/8"}}};
  ordered_json xray = t::XrayHysteria2();
  xray["routing"] = proxy_list;
  EXPECT_EQ(CompiledPayload(ParseOk(xray), 0)["routing"], json::parse(R"({
    "domainStrategy":"IPIfNonMatch","rules":[
      {"type":"field","domain":["domain:corp.example"],"outboundTag":"remote"},
      {"type":"field","ip":["10.0.0.0/8"],"outboundTag":"remote"},
      {"type":"field","network":"tcp,udp","outboundTag":"direct"}]})"));
  // The lists stay the same and only the mode changes, so the two outbounds simply trade places in
  // the expected rules.
  ordered_json direct_list = proxy_list;
  direct_list["mode"] = "direct_whitelist";
  xray["routing"] = direct_list;
  EXPECT_EQ(CompiledPayload(ParseOk(xray), 0)["routing"]["rules"], json::parse(R"([
      {"type":"field","domain":["domain:corp.example"],"outboundTag":"direct"},
      {"type":"field","ip":["10.0.0.0/8"],"outboundTag":"direct"},
      {"type":"field","network":"tcp,udp","outboundTag":"remote"}])"));

  // At this point the profile still holds the direct list; the proxy list is put back a few lines
  // further on.
  EXPECT_EQ(mihomoRules(ParseOk(xray).Routing),
            (std::vector<std::string>{"DOMAIN-SUFFIX,corp.example,DIRECT",
                                      "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,remote"}));
  xray["routing"] = proxy_list;
  EXPECT_EQ(mihomoRules(ParseOk(xray).Routing),
            (std::vector<std::string>{"DOMAIN-SUFFIX,corp.example,remote",
                                      "IP-CIDR,10.0.0.0/8,remote,no-resolve", "MATCH,DIRECT"}));
  EXPECT_EQ(mihomoRules(std::nullopt), std::vector<std::string>{"MATCH,remote"});
  // Comparing text also fixes the order of the keys, which the comparisons of parsed JSON above do
  // not.
  EXPECT_EQ(xrayRouting(std::nullopt).dump(),
            R"({"domainStrategy":"IPIfNonMatch","rules":)"
            R"([{"type":"field","network":"tcp,udp","outboundTag":"remote"}]})");
}

TEST(CompileRuntime, RefusesPinsThatDoNotFitTheTransport) {
  Profile reality = ParseOk(t::XrayReality());
  reality.TLS->CertificateHash = t::kCertHash;  // the parser would have refused this
  EXPECT_EQ(CompileRuntime(reality, 0).error().Text(), "invalid_profile");
  Profile hy = ParseOk(t::XrayHysteria2());
  // The fixture already has a certificate hash, so this makes two pins at once, and that is
  // refused even though the transport is right.
  hy.TLS->SPKIHash = "second-pin";
  EXPECT_EQ(CompileRuntime(hy, 0).error().Text(), "invalid_profile");
}

TEST(SingBoxPin, FormsAndRefusals) {
  // Base64 of the 32 bytes 00 to 1f. The four spellings below are prefixed hex, bare upper-case
  // hex, base64 with fill, and prefixed base64 without it.
  const std::string want = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  for (const char* pin : {"sha256/000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                          "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                          "sha256/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"}) {
    Result<std::string> got = singBoxPublicKeyPin(pin);
    ASSERT_TRUE(got.has_value()) << pin;
    EXPECT_EQ(*got, want) << pin;
  }
  // The first entry is valid base64 but holds only 31 bytes, which shows that the length is
  // checked after decoding.
  for (const char* pin :
       {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "", "sha256/", "not base64 at all"}) {
    EXPECT_FALSE(singBoxPublicKeyPin(pin).has_value()) << pin;
  }
  ordered_json doc = t::SingBox();
  doc["tls"]["spkiSha256"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";  // 31 bytes
  // The parser lets the short pin through, so the refusal comes from the sing-box compiler.
  Result<engine::Config> c = CompileRuntime(ParseOk(doc), 0);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "invalid_profile");
  const json compiled = CompiledPayload(ParseOk(t::SingBox()), 0);
  // Unlike xray, sing-box gets an empty list when there is no port.
  EXPECT_EQ(compiled["inbounds"], json::array());
  EXPECT_EQ(compiled["route"], json::parse(R"({"final":"remote","auto_detect_interface":true})"));
}

TEST(CompileRuntime, Nimbar) {
  const Profile p = ParseOk(t::Nimbar());
  const json doc = CompiledPayload(p, 0);
  // The fixture sets no session context, so the default appears, and port 0 is written out as it
  // is.
  EXPECT_EQ(doc, json::parse(R"({"schema":1,"server":"nb.example.com:7443",
      "encryptionKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
      "sessionContext":"vantora-nimbar-direct-v1","socksPort":0})"));
  // The values just outside the accepted range of 0 to 65535.
  for (int64_t port : {int64_t{-1}, int64_t{65536}}) {
    EXPECT_EQ(CompileRuntime(p, port).error().Text(), "invalid_profile") << port;
  }
  ordered_json tun = t::Nimbar();
  tun["tun"] = {{"enabled", true}, {"autoRoute", false}, {"strictRoute", false}};
  tun["sessionContext"] = "ctx:1";
  const Profile with_tun = ParseOk(tun);
  EXPECT_EQ(CompileRuntime(with_tun, 1080).error().Text(), "invalid_profile");
  // The same profile and port compile once the TUN is removed, which proves that the TUN alone
  // caused the refusal.
  Profile without_tun = with_tun;
  without_tun.Tun.reset();
  EXPECT_EQ(CompiledPayload(without_tun, 1080)["sessionContext"], "ctx:1");
}

TEST(CompileRuntime, NimbarDocumentIsWhatTheCoreRunnerAccepts) {
  ordered_json doc = t::Nimbar();
  doc["sessionContext"] = "team:alpha.v2";
  Result<engine::Config> compiled = CompileRuntime(ParseOk(doc), 1080);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->Engine, "nimbar");
  // Feeds the compiled text to the engine's own decoder and validator, so a change of field names
  // or formats on one side breaks this test.
  Result<engine::NimbarConfig> decoded = engine::DecodeNimbarConfig(compiled->Payload);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_TRUE(engine::ValidateNimbarConfig(*decoded, true).has_value());
  // The decoder turns the base64 key back into raw bytes, hence 32 and not the 44 characters of
  // the text.
  EXPECT_EQ(decoded->EncryptionKey.size(), 32u);
  EXPECT_EQ(decoded->Server, "nb.example.com:7443");
  EXPECT_EQ(decoded->SocksPort, 1080);
}

TEST(HealthHost, Table) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
  };
  // An empty URL is accepted and gives an empty host. A mapped address keeps its IPv6 form. The
  // refusals include a foreign scheme, an empty user part, a wildcard, an underscore, a missing
  // host, a leading hyphen, a zone, and a URL without the two slashes.
  const Case cases[] = {
      {"", ""},
      {"https://Health.EXAMPLE.com:443/x", "health.example.com"},
      {"http://[2001:DB8::1]/", "2001:db8::1"},
      {"http://[::ffff:1.2.3.4]/", "::ffff:1.2.3.4"},
      {"http://198.51.100.1/", "198.51.100.1"},
      {"ftp://health.example.com/", nullptr},
      {"https://@health.example.com/", nullptr},
      {"https://*.example.com/", nullptr},
      {"https://h_x.example.com/", nullptr},
      {"https://:443/", nullptr},
      {"https://-a.example.com/", nullptr},
      {"http://[fe80::1%25eth0]/", nullptr},
      {"http:health.example.com", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> host = HealthHost(c.url);
    if (c.host == nullptr) {
      ASSERT_FALSE(host.has_value()) << c.url;
      EXPECT_EQ(host.error().Text(), "invalid_profile");
    } else {
      ASSERT_TRUE(host.has_value()) << c.url;
      EXPECT_EQ(*host, c.host);
    }
  }
}

}  // namespace
}  // namespace vantora::profile
