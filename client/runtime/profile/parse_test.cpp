/*
 * Checks Parse mainly through a table of whole documents, with rows that start from a sample
 * profile and change one aspect of it. Cases builds the table as JSON text, and ParseTable runs
 * each row as a test of its own, expecting either a profile or the single error text. Separate
 * tests then cover what a yes or no cannot show: that values come back unaltered, that encoding a
 * parsed profile gives the same document with its keys in a fixed order, and how two rule
 * functions treat single strings.
 */
#include "client/runtime/profile/parse.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/profile/rules.h"
#include "client/runtime/profile/test_profiles.h"

namespace vantora::profile {
namespace {

using nlohmann::ordered_json;
namespace t = testing;

// A document padded with trailing white space to exactly `size` bytes.
std::string PaddedTo(const ordered_json& doc, size_t size) {
  // White space after a JSON value is legal, so the padding changes the size and nothing else. The
  // size must be at least that of the dumped text, because resize would otherwise cut the document
  // short.
  std::string text = doc.dump();
  text.resize(size, ' ');
  return text;
}

// Takes the document by value, so the change lands on a copy and the base can serve the next row
// untouched.
ordered_json With(ordered_json doc, const std::function<void(ordered_json&)>& change) {
  change(doc);
  return doc;
}

// The index makes the names distinct ("d0.example.com", "d1.example.com"), so a row with 256 or
// 257 of them tests the count and not repeated entries.
ordered_json Domains(size_t n) {
  ordered_json list = ordered_json::array();
  for (size_t i = 0; i < n; ++i) list.push_back("d" + std::to_string(i) + ".example.com");
  return list;
}

// Starts at 10.0.0.1. The entries are valid IPv4 addresses for n up to 255, far above the 8 and 9
// the table uses.
ordered_json DnsList(size_t n) {
  ordered_json list = ordered_json::array();
  for (size_t i = 0; i < n; ++i) list.push_back("10.0.0." + std::to_string(i + 1));
  return list;
}

// Holds the document as text rather than JSON, so that rows can also carry input that is no single
// JSON object, such as an empty string or two values in a row. The name becomes part of the test's
// name, so it has to be unique and made of letters, digits and underscores.
struct ParseCase {
  std::string name;
  std::string document;
  bool ok;
};

std::vector<ParseCase> Cases() {
  // The unchanged samples are the first rows of the table. If one of them fails, refusals among
  // the rows derived from it prove little, because the base itself is no longer accepted.
  const ordered_json xray = t::XrayHysteria2();
  const ordered_json reality = t::XrayReality();
  const ordered_json mihomo = t::MihomoHysteria2();
  const ordered_json sing = t::SingBox();
  const ordered_json nimbar = t::Nimbar();
  auto doc = [](const ordered_json& d) { return d.dump(); };
  auto with = [&](const ordered_json& base, const std::function<void(ordered_json&)>& change) {
    return With(base, change).dump();
  };
  // Replaces the whole "routing" member, so nothing the base may have held there mixes with the
  // row's own value.
  auto routing = [&](const ordered_json& base, ordered_json r) {
    return with(base, [&](ordered_json& d) { d["routing"] = r; });
  };
  // Puts one name into an otherwise acceptable whitelist, so the verdict on the row is the verdict
  // on that name.
  auto domain = [&](const std::string& name) {
    return routing(xray, {{"mode", "proxy_whitelist"}, {"domains", {name}}});
  };
  auto health = [&](const std::string& url) {
    return with(xray, [&](ordered_json& d) { d["healthUrl"] = url; });
  };
  // Only the number of DNS servers varies, so the rows with 8 and 9 entries mark the limit from
  // both sides.
  auto mihomo_tun = [&](size_t dns) {
    return with(mihomo, [&](ordered_json& d) {
      d["tun"] = {
          {"enabled", true}, {"autoRoute", true}, {"strictRoute", false}, {"dns", DnsList(dns)}};
    });
  };
  // Limits come in pairs where possible, the largest accepted value next to the first refused one,
  // as with 65536 and 65537 bytes or 128 and 129 bytes of id. When a limit changes, both rows of
  // its pair have to move.
  return {
      {"samples_xray_hysteria2", doc(xray), true},
      {"samples_xray_reality", doc(reality), true},
      {"samples_mihomo", doc(mihomo), true},
      {"samples_sing_box", doc(sing), true},
      {"samples_nimbar", doc(nimbar), true},
      // Size and shape.
      {"empty_document", "", false},
      {"exactly_65536_bytes", PaddedTo(xray, 65536), true},
      {"65537_bytes", PaddedTo(xray, 65537), false},
      {"array_top_level", "[" + doc(xray) + "]", false},
      {"two_values", doc(xray) + doc(xray), false},
      {"unknown_top_level_key", with(xray, [](auto& d) { d["extra"] = 1; }), false},
      {"alpn_inside_tls", with(xray, [](auto& d) { d["tls"]["alpn"] = {"h3"}; }), false},
      {"unknown_key_in_server", with(xray, [](auto& d) { d["server"]["sni"] = "x"; }), false},
      {"unknown_key_in_auth", with(xray, [](auto& d) { d["auth"]["token"] = "x"; }), false},
      {"unknown_key_in_tun",
       with(mihomo,
            [](auto& d) {
              // TUN is switched off here, which shows that an unknown key is refused even in a
              // section that is not in use.
              d["tun"] = {{"enabled", false}, {"mtu", 1}};
            }),
       false},
      {"key_in_other_case",
       with(xray,
            [](auto& d) {
              // The value moves from "schema" to "Schema", so a reader that ignored case would
              // find a complete document and accept it. The row fails only because keys are
              // matched exactly.
              d["Schema"] = 1;
              d.erase("schema");
            }),
       false},
      {"port_as_string", with(xray, [](auto& d) { d["server"]["port"] = "443"; }), false},
      {"port_with_fraction", with(xray, [](auto& d) { d["server"]["port"] = 443.5; }), false},
      {"null_auth", with(xray, [](auto& d) { d["auth"] = nullptr; }), false},
      // Common rules.
      {"schema_2", with(xray, [](auto& d) { d["schema"] = 2; }), false},
      {"id_128_bytes", with(xray, [](auto& d) { d["id"] = std::string(128, 'i'); }), true},
      {"id_129_bytes", with(xray, [](auto& d) { d["id"] = std::string(129, 'i'); }), false},
      {"id_empty", with(xray, [](auto& d) { d["id"] = ""; }), false},
      {"unknown_engine", with(xray, [](auto& d) { d["engine"] = "v2ray"; }), false},
      {"sing_box_xhttp_reality", with(reality, [](auto& d) { d["engine"] = "sing-box"; }), false},
      {"mihomo_direct", with(mihomo, [](auto& d) { d["transport"] = "direct"; }), false},
      {"nimbar_hysteria2", with(nimbar, [](auto& d) { d["transport"] = "hysteria2"; }), false},
      {"host_spaces_only", with(xray, [](auto& d) { d["server"]["host"] = "   "; }), false},
      {"host_ipv6_literal", with(xray, [](auto& d) { d["server"]["host"] = "2001:db8::1"; }), true},
      {"port_0", with(xray, [](auto& d) { d["server"]["port"] = 0; }), false},
      {"port_65536", with(xray, [](auto& d) { d["server"]["port"] = 65536; }), false},
      {"auth_absent", with(xray, [](auto& d) { d.erase("auth"); }), false},
      {"password_empty", with(xray, [](auto& d) { d["auth"]["password"] = ""; }), false},
      {"password_4097", with(xray, [](auto& d) { d["auth"]["password"] = std::string(4097, 'p'); }),
       false},
      {"health_ftp", health("ftp://health.example.com/"), false},
      {"health_https_capitals", health("HTTPS://health.example.com/ping"), true},
      {"health_2049_bytes", health("https://h.example.com/" + std::string(2049 - 22, 'a')), false},
      {"health_2048_bytes", health("https://h.example.com/" + std::string(2048 - 22, 'a')), true},
      {"health_no_host", health("https:///path"), false},
      {"health_user_info_allowed", health("https://user@h.example.com/"), true},
      {"health_bad_port", health("https://h.example.com:80x/"), false},
      {"health_space_in_host", health("https://h example.com/"), false},
      // Proxy-core rules.
      {"tls_absent", with(xray, [](auto& d) { d.erase("tls"); }), false},
      {"server_name_254",
       with(xray, [](auto& d) { d["tls"]["serverName"] = std::string(254, 's'); }), false},
      {"both_pins", with(xray, [](auto& d) { d["tls"]["spkiSha256"] = "pin"; }), false},
      {"no_pin_hysteria2", with(xray, [](auto& d) { d["tls"].erase("certSha256"); }), false},
      {"cert_pin_63_digits",
       with(xray, [](auto& d) { d["tls"]["certSha256"] = std::string(63, 'a'); }), false},
      {"cert_pin_not_hex",
       with(xray, [](auto& d) { d["tls"]["certSha256"] = std::string(64, 'g'); }), false},
      {"cert_pin_on_sing_box",
       with(sing,
            [](auto& d) {
              // The sample's own pin is taken out first. With both present the row could be
              // refused by the rule against two pins and would say nothing about this engine.
              d["tls"].erase("spkiSha256");
              d["tls"]["certSha256"] = t::kCertHash;
            }),
       false},
      {"reality_with_cert_pin",
       with(reality, [](auto& d) { d["tls"]["certSha256"] = t::kCertHash; }), false},
      {"reality_path_without_slash", with(reality, [](auto& d) { d["path"] = "api"; }), false},
      {"reality_path_1025",
       with(reality, [](auto& d) { d["path"] = "/" + std::string(1024, 'p'); }), false},
      {"reality_without_uuid", with(reality, [](auto& d) { d.erase("uuid"); }), false},
      {"reality_without_short_id", with(reality, [](auto& d) { d["tls"].erase("shortId"); }),
       false},
      {"sing_box_whitelist", routing(sing, {{"mode", "proxy_whitelist"}, {"domains", {"a.com"}}}),
       false},
      {"sing_box_all_proxy", routing(sing, {{"mode", "all_proxy"}}), true},
      // Nimbar rules.
      {"nimbar_key_31_bytes",
       with(
           nimbar,
           [](auto& d) { d["auth"]["password"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="; }),
       false},
      {"nimbar_key_trailing_space",
       with(nimbar, [](auto& d) { d["auth"]["password"] = std::string(t::kNimbarKey32) + " "; }),
       false},
      {"nimbar_key_nonzero_spare_bits",
       with(
           nimbar,
           [](auto& d) { d["auth"]["password"] = "AAPIHaMVRlaXKEnGOF6BSpCCZqRGOIPZGBceBvtlCe3="; }),
       false},
      {"nimbar_with_tls",
       with(nimbar,
            [](auto& d) {
              // The object uses a known key with a string value, so decoding succeeds and the
              // refusal has to come from the rules.
              d["tls"] = {{"serverName", "x"}};
            }),
       false},
      {"nimbar_ipv6_host", with(nimbar, [](auto& d) { d["server"]["host"] = "2001:db8::1"; }),
       false},
      {"nimbar_mapped_ipv4_host",
       with(nimbar, [](auto& d) { d["server"]["host"] = "::ffff:198.51.100.7"; }), true},
      {"nimbar_context_with_space", with(nimbar, [](auto& d) { d["sessionContext"] = "a b"; }),
       false},
      {"nimbar_context_with_slash", with(nimbar, [](auto& d) { d["sessionContext"] = "a/b"; }),
       false},
      {"nimbar_context_256_letters",
       with(nimbar, [](auto& d) { d["sessionContext"] = std::string(256, 'c'); }), true},
      {"nimbar_context_257",
       with(nimbar, [](auto& d) { d["sessionContext"] = std::string(257, 'c'); }), false},
      {"nimbar_tun_with_routes",
       with(nimbar,
            [](auto& d) {
              // Differs from the next row only in autoRoute, which ties the refusal to that flag
              // and not to TUN as such.
              d["tun"] = {{"enabled", true}, {"autoRoute", true}, {"strictRoute", false}};
            }),
       false},
      {"nimbar_tun_plain",
       with(nimbar,
            [](auto& d) {
              // The accepted counterpart: TUN is on, but both route flags are off.
              d["tun"] = {{"enabled", true}, {"autoRoute", false}, {"strictRoute", false}};
            }),
       true},
      // Routing.
      {"whitelist_empty", routing(xray, {{"mode", "proxy_whitelist"}}), false},
      {"all_proxy_with_domain", routing(xray, {{"mode", "all_proxy"}, {"domains", {"a.com"}}}),
       false},
      {"unknown_mode", routing(xray, {{"mode", "split"}, {"domains", {"a.com"}}}), false},
      {"256_domains", routing(xray, {{"mode", "direct_whitelist"}, {"domains", Domains(256)}}),
       true},
      {"257_domains", routing(xray, {{"mode", "direct_whitelist"}, {"domains", Domains(257)}}),
       false},
      {"cidr_host_bits",
       routing(xray, {{"mode", "proxy_whitelist"}, {"cidrs", {"10.1.2.3/8", "2001:db8::/32"}}}),
       true},
      {"cidr_with_space", routing(xray, {{"mode", "proxy_whitelist"}, {"cidrs", {" 10.0.0.0/8"}}}),
       false},
      {"cidr_without_length", routing(xray, {{"mode", "proxy_whitelist"}, {"cidrs", {"10.0.0.0"}}}),
       false},
      {"domain_wildcard", domain("*.example.com"), true},
      {"domain_inner_hyphen", domain("my-host.example.com"), true},
      {"domain_label_leading_hyphen", domain("-a.example.com"), false},
      {"domain_label_trailing_hyphen", domain("a-.example.com"), false},
      {"domain_double_dot", domain("a..example.com"), false},
      {"domain_trailing_dot", domain("example.com."), false},
      {"domain_wildcard_alone", domain("*."), false},
      {"domain_with_slash", domain("example.com/x"), false},
      {"domain_label_64", domain(std::string(64, 'a') + ".com"), false},
      // TUN.
      {"xray_tun_enabled",
       with(xray,
            [](auto& d) {
              // Both route flags are off, the mildest form of an enabled TUN, and this engine
              // still refuses it.
              d["tun"] = {{"enabled", true}, {"autoRoute", false}, {"strictRoute", false}};
            }),
       false},
      {"xray_tun_disabled",
       with(xray,
            [](auto& d) {
              // With enabled false the other TUN values are not held against the profile: both
              // route flags are set and "junk" is no address, yet the document passes. Their kinds
              // still have to be right, since decoding comes before the rules.
              d["tun"] = {{"enabled", false},
                          {"autoRoute", true},
                          {"strictRoute", true},
                          {"dns", {"junk"}}};
            }),
       true},
      {"mihomo_tun_8_dns", mihomo_tun(8), true},
      {"mihomo_tun_9_dns", mihomo_tun(9), false},
      {"mihomo_tun_dns_not_ip",
       with(mihomo,
            [](auto& d) {
              // TUN is enabled so that the DNS list is looked at; the entry is a host name where
              // an IP address is required.
              d["tun"] = {{"enabled", true},
                          {"autoRoute", false},
                          {"strictRoute", false},
                          {"dns", {"dns.example"}}};
            }),
       false},
  };
}

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of ParseCase. Printing the name keeps documents of up to 65537 bytes out of the test output.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  Result<Profile> p = Parse(c.document);
  if (c.ok) {
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a profile.
    EXPECT_TRUE(p.has_value()) << p.error().Text();
  } else {
    // Has to be an ASSERT: the next line reads the error, which exists only if parsing failed.
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), "invalid_profile");
  }
}

// The last argument takes each row's name in place of a running number, so a single row can be
// picked with a test filter and keeps its name when rows are added above it.
INSTANTIATE_TEST_SUITE_P(Profiles, ParseTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Parse, KeepsValuesAsWritten) {
  ordered_json doc = t::XrayHysteria2();
  doc["auth"]["username"] = "  user ";
  doc["routing"] = {
      {"mode", "direct_whitelist"}, {"domains", {"*.Example.com"}}, {"cidrs", {"10.1.2.3/8"}}};
  Result<Profile> p = Parse(doc.dump());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->TLS->CertificateHash, t::kCertHash);  // upper case kept
  EXPECT_EQ(p->Auth->Username, "  user ");
  EXPECT_EQ(p->Routing->Domains.front(), "*.Example.com");
  EXPECT_EQ(p->Routing->CIDRs.front(), "10.1.2.3/8");
}

TEST(Parse, EncodingRoundTrips) {
  for (const ordered_json& doc :
       {t::XrayHysteria2(), t::XrayReality(), t::SingBox(), t::Nimbar()}) {
    ordered_json full = doc;
    // Set on every sample so that this optional key takes part in the round trip as well.
    full["healthUrl"] = "https://health.example.com/";
    Result<Profile> p = Parse(full.dump());
    ASSERT_TRUE(p.has_value()) << full.dump();
    Result<std::string> encoded = EncodeProfile(*p);
    ASSERT_TRUE(encoded.has_value());
    // Compares as nlohmann::json, whose objects are sorted by key, so this line is about content
    // alone. Comparing two ordered_json values would also depend on the order of members.
    EXPECT_EQ(nlohmann::json::parse(*encoded), nlohmann::json::parse(full.dump()));
    // Keys come in the model's fixed order.
    const std::vector<std::string> order = {
        "schema", "id",        "engine", "transport",      "server",  "auth", "tls",
        "uuid",   "healthUrl", "path",   "sessionContext", "routing", "tun"};
    // Walks the fixed list and the encoded keys together, and next never moves back. Keys absent
    // from the document are stepped over: if "tls" (6) follows "server" (4), the loop passes
    // "auth" (5). A key that comes too early in the list, or is not in it, drives next to 13, the
    // size of the list, and the assertion fails.
    size_t next = 0;
    // Parsed as ordered_json because it keeps the members in the order of the text; plain json
    // would sort them and hide a wrong order.
    const ordered_json reparsed = ordered_json::parse(*encoded);
    for (const auto& item : reparsed.items()) {
      while (next < order.size() && order[next] != item.key()) ++next;
      ASSERT_LT(next, order.size()) << item.key() << " out of order in " << *encoded;
    }
  }
}

TEST(Rules, DomainAndSessionContext) {
  EXPECT_TRUE(validDomain("a"));
  // Both labels are 63 letters long, the longest that pass; the table has the refused label of 64.
  EXPECT_TRUE(validDomain(std::string(63, 'a') + "." + std::string(63, 'b')));
  EXPECT_FALSE(validDomain(std::string(254, 'a')));
  EXPECT_FALSE(validDomain("a\\b"));
  EXPECT_FALSE(validDomain("a,b"));
  // The literal is split because a hex escape takes in as many hex digits as follow, and the "a"
  // of "a.com" would be read as part of "\xA0".
  EXPECT_FALSE(
      validDomain("\xC2\xA0"
                  "a.com"));  // no-break space
  // Covers the punctuation a session context may hold, namely hyphen, colon, dot and underscore;
  // the table has the refused space and slash.
  EXPECT_TRUE(validSessionContext("vantora-nimbar-direct-v1:a.b_c"));
  EXPECT_FALSE(validSessionContext(""));
  // Both bytes lie above 0x7F, which shows that letters outside ASCII do not count as letters
  // here.
  EXPECT_FALSE(validSessionContext("\xC3\xA9"));
}

}  // namespace
}  // namespace vantora::profile
