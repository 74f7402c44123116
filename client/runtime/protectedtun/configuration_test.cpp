/*
 * Tests the configuration decoder by changing one part at a time of a document it accepts. Apart
 * from the empty text and the bare array, the cases start from the same list of keys and raw JSON
 * values, which small helpers alter before Render turns it into text, so a refusal can be traced
 * to the altered part. One test compares a decoded record as a whole. The other walks a table that
 * sets accepted values beside refused ones at the limits, and expects the same error text for each
 * refusal.
 */
#include "client/runtime/protectedtun/configuration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "testing/protectedtun/members_test_support.h"

namespace vantora::protectedtun {
namespace {

using ::vantora::testing::Members;
using ::vantora::testing::Render;

// Values are raw JSON text, so strings carry their own quotes and numbers don't; this is what lets
// a case plant null, 1.0 or a list where text belongs. The pairs keep their order and may repeat,
// which the reversed and duplicate-key cases depend on.
Members ValidMembers() {
  // The endpoint and health bootstrap addresses must stay different, because a case below shows
  // that equal ones are refused; the two bootstrap addresses may match, as they do here. One URL
  // spells out port 443 and the other leaves it out, so both accepted forms are part of the base
  // document.
  return {
      {"schema", "1"},
      {"scope", R"("protected_tun_configuration")"},
      {"mode", R"("prepared_only")"},
      {"engine", R"("mihomo")"},
      {"transport", R"("xhttp-reality")"},
      {"endpointIPv4", R"("8.8.4.4")"},
      {"endpointPort", "443"},
      {"healthUrl", R"("https://health.example.net/generate_204")"},
      {"healthBootstrapIPv4", R"("1.1.1.1")"},
      {"dnsUrl", R"("https://dns.example.net:443/dns-query")"},
      {"dnsBootstrapIPv4", R"("1.1.1.1")"},
      {"dnsProbeName", R"("probe.example.org")"},
      {"dnsProbeAnswersIPv4", R"(["93.184.216.34"])"},
  };
}

// Changes the value in place and leaves the order alone. A key that matches nothing yields the
// unchanged valid document: a case expecting refusal would then fail visibly, but one expecting
// acceptance would pass without testing its value, so new accepting rows need their key spelled
// exactly.
Members With(std::string_view key, std::string value) {
  Members m = ValidMembers();
  for (auto& [k, v] : m) {
    // Moving inside the loop works because each key occurs once in the base list; a second match
    // would receive the moved-from string.
    if (k == key) v = std::move(value);
  }
  return m;
}

// Removes each pair under the key, leaving 12 of the 13 members for a known key. An unknown key
// removes nothing and the document stays valid.
Members Without(std::string_view key) {
  Members m = ValidMembers();
  std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return m;
}

// Appends without looking for an existing pair, so a known key ends up in the document twice. With
// can't produce that, as it overwrites.
Members Plus(std::string key, std::string value) {
  Members m = ValidMembers();
  m.emplace_back(std::move(key), std::move(value));
  return m;
}

// Escapes nothing, so the text must already be fit for the inside of a JSON string. The backslash,
// line feed and NUL rows use this: they pass escape sequences in raw literals, and the decoder
// turns those into the single character under test.
std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A valid document padded with white space to exactly `size` bytes.
std::string PaddedTo(size_t size) {
  // Trailing white space is accepted after the object, so the padded text differs from the plain
  // one only in length, and the size limit alone decides the outcome.
  std::string doc = Render(ValidMembers());
  // The subtraction is unsigned: a size below the length of the rendered document would wrap to a
  // huge count instead of padding by nothing.
  doc.append(size - doc.size(), ' ');
  return doc;
}

TEST(ProtectedTunConfigurationTest, ValidDocumentFillsEveryField) {
  Result<Configuration> c = Parse(Render(ValidMembers()));
  // Has to stop the test on a refusal, since the comparison at the end dereferences the result.
  ASSERT_TRUE(c) << c.error().Text();
  Configuration want{
      .schema = 1,
      .scope = "protected_tun_configuration",
      .mode = "prepared_only",
      .engine = "mihomo",
      .transport = "xhttp-reality",
      .endpoint_ipv4 = "8.8.4.4",
      .endpoint_port = 443,
      .health_url = "https://health.example.net/generate_204",
      .health_bootstrap_ipv4 = "1.1.1.1",
      .dns_url = "https://dns.example.net:443/dns-query",
      .dns_bootstrap_ipv4 = "1.1.1.1",
      .dns_probe_name = "probe.example.org",
      .dns_probe_answers_ipv4 = {"93.184.216.34"},
  };
  // The defaulted equality covers each member, so a value stored in the wrong field shows up here,
  // such as the endpoint address landing in a bootstrap field.
  EXPECT_EQ(*c, want);
}

// The name is only for the failure trace, so it should be unique; the flag is the outcome expected
// from Parse.
struct Case {
  std::string name;
  std::string doc;
  bool valid;
};

// Limits are tested from both sides: 8192 and 8193 bytes, ports 0, 1, 65535 and 65536, eight and
// nine answers, labels of 63 and 64 characters. The longest accepted name has 63 + 1 + 63 + 1 + 63
// + 1 + 61 = 253 characters, and one more letter in the last label makes 254. The fixed start of
// the long URL is 24 bytes, so 2024 letters reach exactly 2048 and 2025 go over.
std::vector<Case> Cases() {
  // Rows that look alike may differ in outcome on purpose. The DNS bootstrap address may equal the
  // endpoint while the health one may not, and in the 172 block a second number of 31 is still
  // private but 32 is public.
  std::vector<Case> cases = {
      {"exactly_8192_bytes", PaddedTo(8192), true},
      {"8193_bytes", PaddedTo(8193), false},
      {"empty", "", false},
      {"not_an_object", "[1]", false},
      {"second_value", Render(ValidMembers()) + " {}", false},
      {"trailing_white_space", Render(ValidMembers()) + "\n\t ", true},
      {"invalid_utf8", Render(With("dnsProbeName", "\"probe.example.org\xff\"")), false},
      {"keys_in_other_order",
       [] {
         // Reversing works in place, so it needs a named copy. The same 13 pairs are present, and
         // acceptance shows that order plays no part.
         Members m = ValidMembers();
         std::reverse(m.begin(), m.end());
         return Render(m);
       }(),
       true},
      {"duplicate_key", Render(Plus("mode", R"("prepared_only")")), false},
      {"key_in_other_case", Render(Plus("Mode", R"("prepared_only")")), false},
      {"key_renamed_by_case",
       [] {
         // Dropping one key and adding its lower-case twin keeps the count at 13, so a decoder
         // that merely counted members or ignored case would wrongly accept this.
         Members m = Without("endpointPort");
         m.emplace_back("endpointport", "443");
         return Render(m);
       }(),
       false},
      {"unknown_key", Render(Plus("comment", R"("x")")), false},
      {"missing_key", Render(Without("dnsUrl")), false},
      {"null_value", Render(With("scope", "null")), false},
      {"schema_2", Render(With("schema", "2")), false},
      {"schema_as_text", Render(With("schema", R"("1")")), false},
      {"schema_fraction", Render(With("schema", "1.0")), false},
      {"schema_exponent", Render(With("schema", "1e0")), false},
      {"scope_other", Render(With("scope", R"("protected_tun_status")")), false},
      {"mode_other", Render(With("mode", R"("active")")), false},
      {"port_0", Render(With("endpointPort", "0")), false},
      {"port_1", Render(With("endpointPort", "1")), true},
      {"port_65535", Render(With("endpointPort", "65535")), true},
      {"port_65536", Render(With("endpointPort", "65536")), false},
      {"port_beyond_int64", Render(With("endpointPort", "9223372036854775808")), false},
      {"endpoint_private", Render(With("endpointIPv4", Quoted("10.1.2.3"))), false},
      {"endpoint_cgnat", Render(With("endpointIPv4", Quoted("100.64.0.1"))), false},
      {"endpoint_loopback", Render(With("endpointIPv4", Quoted("127.0.0.1"))), false},
      {"endpoint_link_local", Render(With("endpointIPv4", Quoted("169.254.1.1"))), false},
      {"endpoint_172_16", Render(With("endpointIPv4", Quoted("172.31.255.255"))), false},
      {"endpoint_172_32", Render(With("endpointIPv4", Quoted("172.32.0.1"))), true},
      {"endpoint_documentation", Render(With("endpointIPv4", Quoted("203.0.113.9"))), false},
      {"endpoint_benchmarking", Render(With("endpointIPv4", Quoted("198.19.0.1"))), false},
      {"endpoint_multicast", Render(With("endpointIPv4", Quoted("224.0.0.251"))), false},
      {"endpoint_reserved", Render(With("endpointIPv4", Quoted("255.255.255.255"))), false},
      {"endpoint_this_network", Render(With("endpointIPv4", Quoted("0.1.2.3"))), false},
      {"endpoint_ipv6", Render(With("endpointIPv4", Quoted("2001:4860::8888"))), false},
      {"endpoint_mapped", Render(With("endpointIPv4", Quoted("::ffff:8.8.4.4"))), false},
      {"endpoint_leading_zero", Render(With("endpointIPv4", Quoted("8.8.4.04"))), false},
      {"health_bootstrap_same_as_endpoint", Render(With("healthBootstrapIPv4", Quoted("8.8.4.4"))),
       false},
      {"health_bootstrap_private", Render(With("healthBootstrapIPv4", Quoted("192.168.1.1"))),
       false},
      {"dns_bootstrap_same_as_endpoint", Render(With("dnsBootstrapIPv4", Quoted("8.8.4.4"))), true},
      {"dns_bootstrap_loopback", Render(With("dnsBootstrapIPv4", Quoted("127.0.0.53"))), false},
      {"no_answers", Render(With("dnsProbeAnswersIPv4", "[]")), false},
      {"eight_answers",
       Render(With("dnsProbeAnswersIPv4",
                   R"(["1.0.0.1","1.0.0.2","1.0.0.3","1.0.0.4","1.0.0.5","1.0.0.6","1.0.0.7",)"
                   R"("1.0.0.8"])")),
       true},
      {"nine_answers",
       Render(With("dnsProbeAnswersIPv4",
                   R"(["1.0.0.1","1.0.0.2","1.0.0.3","1.0.0.4","1.0.0.5","1.0.0.6","1.0.0.7",)"
                   R"("1.0.0.8","1.0.0.9"])")),
       false},
      {"repeated_answer", Render(With("dnsProbeAnswersIPv4", R"(["1.0.0.1","1.0.0.1"])")), false},
      {"private_answer", Render(With("dnsProbeAnswersIPv4", R"(["1.0.0.1","10.0.0.1"])")), false},
      {"answer_not_text", Render(With("dnsProbeAnswersIPv4", "[16777217]")), false},
      {"answers_not_a_list", Render(With("dnsProbeAnswersIPv4", R"("1.0.0.1")")), false},
      {"name_upper_case", Render(With("dnsProbeName", Quoted("Probe.example.org"))), false},
      {"name_single_label", Render(With("dnsProbeName", Quoted("localhost"))), false},
      {"name_trailing_dot", Render(With("dnsProbeName", Quoted("probe.example.org."))), false},
      {"name_address", Render(With("dnsProbeName", Quoted("1.2.3.4"))), false},
      {"name_label_hyphen_edge", Render(With("dnsProbeName", Quoted("-probe.example.org"))), false},
      {"name_underscore", Render(With("dnsProbeName", Quoted("_probe.example.org"))), false},
      {"name_label_63", Render(With("dnsProbeName", Quoted(std::string(63, 'a') + ".org"))), true},
      {"name_label_64", Render(With("dnsProbeName", Quoted(std::string(64, 'a') + ".org"))), false},
      {"name_253",
       Render(With("dnsProbeName", Quoted(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                          std::string(63, 'c') + "." + std::string(61, 'd')))),
       true},
      {"name_254",
       Render(With("dnsProbeName", Quoted(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                          std::string(63, 'c') + "." + std::string(62, 'd')))),
       false},
      {"url_http", Render(With("healthUrl", Quoted("http://health.example.net/"))), false},
      {"url_root_path", Render(With("healthUrl", Quoted("https://health.example.net/"))), true},
      {"url_no_path", Render(With("healthUrl", Quoted("https://health.example.net"))), false},
      {"url_query", Render(With("healthUrl", Quoted("https://health.example.net/a?b=1"))), false},
      {"url_empty_query", Render(With("healthUrl", Quoted("https://health.example.net/a?"))),
       false},
      {"url_fragment", Render(With("healthUrl", Quoted("https://health.example.net/a#b"))), false},
      {"url_user", Render(With("healthUrl", Quoted("https://u@health.example.net/"))), false},
      {"url_port_8443", Render(With("dnsUrl", Quoted("https://dns.example.net:8443/q"))), false},
      {"url_port_0443", Render(With("dnsUrl", Quoted("https://dns.example.net:0443/q"))), false},
      {"url_empty_port", Render(With("dnsUrl", Quoted("https://dns.example.net:/q"))), false},
      {"url_address_host", Render(With("dnsUrl", Quoted("https://1.1.1.1/dns-query"))), false},
      {"url_upper_scheme", Render(With("dnsUrl", Quoted("HTTPS://dns.example.net/q"))), false},
      {"url_upper_host", Render(With("dnsUrl", Quoted("https://DNS.example.net/q"))), false},
      {"url_escaped_path", Render(With("dnsUrl", Quoted("https://dns.example.net/a%20b"))), true},
      {"url_bad_escape", Render(With("dnsUrl", Quoted("https://dns.example.net/a%2"))), false},
      {"url_space", Render(With("dnsUrl", Quoted("https://dns.example.net/a b"))), false},
      {"url_backslash", Render(With("dnsUrl", Quoted(R"(https://dns.example.net/a\\b)"))), false},
      {"url_line_feed", Render(With("dnsUrl", Quoted(R"(https://dns.example.net/a\nb)"))), false},
      {"url_nul", Render(With("dnsUrl", Quoted(R"(https://dns.example.net/a\u0000b)"))), false},
      {"url_2049_bytes",
       Render(With("dnsUrl", Quoted("https://dns.example.net/" + std::string(2049 - 24, 'a')))),
       false},
      {"url_2048_bytes",
       Render(With("dnsUrl", Quoted("https://dns.example.net/" + std::string(2048 - 24, 'a')))),
       true},
  };
  // Engine and transport are judged as a pair, not one by one: "direct" passes with "nimbar" and
  // fails with "mihomo", though both words are accepted elsewhere. The row with a capital M shows
  // that the engine name is case-sensitive.
  for (const auto& [engine, transport, valid] :
       std::vector<std::tuple<std::string, std::string, bool>>{
           {"nimbar", "direct", true},
           {"sing-box", "hysteria2", true},
           {"mihomo", "hysteria2", true},
           {"mihomo", "xhttp-reality", true},
           {"nimbar", "hysteria2", false},
           {"sing-box", "xhttp-reality", false},
           {"Mihomo", "hysteria2", false},
           {"mihomo", "direct", false},
       }) {
    // Both members have to change in the same document. With the engine alone replaced, the base
    // transport "xhttp-reality" would remain and the rows for "nimbar" and "sing-box" would test
    // another pair than the one they name.
    Members m = With("engine", Quoted(engine));
    for (auto& [k, v] : m) {
      if (k == "transport") v = Quoted(transport);
    }
    // The name joins both halves, for example "pair_sing-box_hysteria2", so a failure tells which
    // combination broke.
    cases.push_back({"pair_" + engine + "_" + transport, Render(m), valid});
  }
  return cases;
}

// Uses non-fatal checks, so one wrong row doesn't hide the results of those after it.
TEST(ProtectedTunConfigurationTest, AcceptsAndRefusesAtEveryRuleEdge) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Result<Configuration> parsed = Parse(c.doc);
    EXPECT_EQ(static_cast<bool>(parsed), c.valid);
    // The error is read only after a refusal, because a document accepted by mistake has none to
    // read.
    if (!parsed) {
      // One code for every refusal: the reason never leaks.
      EXPECT_EQ(parsed.error().Text(), kConfigurationInvalid);
    }
  }
}

}  // namespace
}  // namespace vantora::protectedtun
