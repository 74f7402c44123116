/*
 * Checks which configuration texts the gate lets through, and which of its two layers refuses the
 * rest. A table of cases, each a few edits on top of a valid base configuration, is run through
 * vuruConfigObject, parseVuruTun and normalizeVuruConfig, and the verdict of a case fixes the
 * result expected from all three. Separate tests cover what edits cannot express: malformed
 * documents, the size cap, the parsed TUN settings and the rewritten output. The last test reads
 * probe durations on their own, without a configuration around them.
 */
#include "client/runtime/vuru/prepare/gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/vuru/prepare/config_test_support.h"
#include "client/runtime/vuru/prepare/errors.h"
#include "client/runtime/vuru/prepare/gate_rules.h"

namespace vantora::vuru {
namespace {

using nlohmann::ordered_json;
using testing::BaseConfig;
using testing::Edit;
using testing::Remove;

// The layers run in order, gate first, so a case has one verdict even when the later rules would
// also object. The verdict decides which error codes the table test expects, so a new case must
// name the layer that refuses it and not just that it fails.
enum class Verdict {
  kAccepted,    // passes the gate and the TUN rules
  kUnsafe,      // refused by the gate
  kInvalidTun,  // passes the gate, refused by the TUN rules
};

struct GateCase {
  std::string name;
  // Applied to the base configuration by testing::Dump. With no edits the base itself is tested,
  // which is the control row: if it fails, the refusals in the other rows prove nothing.
  std::vector<Edit> edits;
  Verdict want;
};

// A probe section that passes as it stands, so a case that changes one member shows that this
// member alone causes the refusal. The selector has to reach a suitable outbound: "proxy" passes,
// while "nothing", "DIRECT" and "dir" are refused in the table.
const ordered_json kObservatory = {
    {"subjectSelector", {"proxy"}}, {"probeURL", kVuruPrimaryProbeURL}, {"probeInterval", "1m"}};
// The burst form nests its probe settings under pingConfig and names the URL "destination". A
// probeURL beside pingConfig is refused, just as a pingConfig inside the plain observatory is.
const ordered_json kBurst = {{"subjectSelector", {"proxy"}},
                             {"pingConfig",
                              {{"destination", kVuruSecondaryProbeURL},
                               {"interval", "10s"},
                               {"timeout", "3s"},
                               {"sampling", 2}}}};

// Works on a copy, so cases cannot affect each other. Assigning by key replaces a member that
// exists and adds one that does not, which lets the same helper build both the bad probeInterval
// cases and the case with an unknown member. The edit then sets the whole section at once.
Edit Observatory(std::string member, ordered_json value) {
  ordered_json observatory = kObservatory;
  observatory[member] = std::move(value);
  return {"/observatory", observatory};
}

// Sampling has to be a whole number from 1 to 100: the table tries 0, 1, 100 and 101 for the two
// ends and 2.5 for the fraction.
Edit Sampling(ordered_json value) {
  ordered_json burst = kBurst;
  burst["pingConfig"]["sampling"] = std::move(value);
  return {"/burstObservatory", burst};
}

// The executables a routing rule matches.
Edit Processes(ordered_json names) { return {"/routing/rules/1/process", std::move(names)}; }

// Outbound 0 is the one the "proxy" selector reaches. The cases that add dialerProxy or
// ProxySettings below this path depend on that: the chaining is refused because a probe selects
// this very outbound.
const std::string kProxy = "/outbounds/0";
// Where a path member sits decides whether it is allowed. Below this point the path in wsSettings,
// xhttpSettings and httpupgradeSettings and the spiderX in realitySettings are accepted, while a
// path directly in streamSettings or inside a tcp header is refused. An empty spiderX passes, but
// an empty ws path does not.
const std::string kStream = kProxy + "/streamSettings";
// Bad values below this path pass the gate and are refused by the TUN rules, so their cases expect
// kInvalidTun.
const std::string kTun = "/inbounds/0/settings";

// Limits are tested on both sides. A ws path may have 4096 bytes: the slash plus 4095 letters
// passes, one letter more fails. A TUN name may have 32 bytes: the prefix "VantoraVuru-" takes 12,
// so 20 letters give 32 and pass, while 21 give 33 and fail. The prefix alone is refused too. A
// probeInterval may run from 1s to 24h, both ends included, and needs a unit, so "60" is refused.
std::vector<GateCase> GateCases() {
  // Later edits of a case build on earlier ones. The burst case with connectivity first sets the
  // whole section and then adds a member inside it, so swapping the two would overwrite the
  // addition. Process lists are the one place here where drive and network paths pass, and only
  // with forward slashes, no parent segment and an executable at the end; the same drive path in a
  // domain list is refused.
  return {
      {"base configuration", {}, Verdict::kAccepted},
      {"member policy", {{"/policy", ordered_json::object()}}, Verdict::kUnsafe},
      {"member api", {{"/api", {{"tag", "api"}}}}, Verdict::kUnsafe},
      {"member Log written in another case",
       {Remove("/log"), {"/Log", ordered_json::object()}},
       Verdict::kUnsafe},
      {"remarks and meta", {{"/remarks", "Server NL"}, {"/meta", {{"id", 1}}}}, Verdict::kAccepted},
      {"geosite domain rule",
       {{"/routing/rules/1/domain", {"geosite:category-ads"}}},
       Verdict::kUnsafe},
      {"geoip rule", {{"/routing/rules/1/ip", {"geoip:private"}}}, Verdict::kUnsafe},
      {"geoip rule with blanks and capitals",
       {{"/routing/rules/1/ip", {"  GeoIP:private"}}},
       Verdict::kUnsafe},
      {"ext rule file", {{"/routing/rules/1/domain", {"ext:rules.dat:ads"}}}, Verdict::kUnsafe},
      {"unix socket in dns", {{"/dns/servers/0", "unix:/run/dns.sock"}}, Verdict::kUnsafe},
      {"ws path of 4096 bytes",
       {{kStream + "/wsSettings/path", "/" + std::string(4095, 'a')}},
       Verdict::kAccepted},
      {"ws path of 4097 bytes",
       {{kStream + "/wsSettings/path", "/" + std::string(4096, 'a')}},
       Verdict::kUnsafe},
      {"ws path without leading slash", {{kStream + "/wsSettings/path", "ws"}}, Verdict::kUnsafe},
      {"ws path with a line feed", {{kStream + "/wsSettings/path", "/ws\nx"}}, Verdict::kUnsafe},
      {"ws path with a backslash", {{kStream + "/wsSettings/path", "/ws\\x"}}, Verdict::kUnsafe},
      {"ws path that is not text", {{kStream + "/wsSettings/path", 7}}, Verdict::kUnsafe},
      {"xhttp path", {{kStream + "/xhttpSettings/path", "/x"}}, Verdict::kAccepted},
      {"httpupgrade path", {{kStream + "/httpupgradeSettings/path", "/u"}}, Verdict::kAccepted},
      {"reality spiderX", {{kStream + "/realitySettings/spiderX", "/"}}, Verdict::kAccepted},
      {"reality spiderX empty", {{kStream + "/realitySettings/spiderX", ""}}, Verdict::kAccepted},
      {"ws path empty", {{kStream + "/wsSettings/path", ""}}, Verdict::kUnsafe},
      {"process rule with a drive path and a network path",
       {Processes({"Telegram.exe", "C:/Games/x.exe", "//server/share/tools/y.exe"})},
       Verdict::kAccepted},
      {"process path that is not an executable",
       {Processes({"C:/Windows/System32/drivers/etc/hosts"})},
       Verdict::kUnsafe},
      {"process path with a parent segment", {Processes({"C:/Games/../x.exe"})}, Verdict::kUnsafe},
      {"process path with backslashes", {Processes({"C:\\Games\\x.exe"})}, Verdict::kUnsafe},
      {"process entry that is geodata", {Processes({"geosite:cn"})}, Verdict::kUnsafe},
      {"drive path outside a process list",
       {{"/routing/rules/1/domain", {"C:/Games/x.exe"}}},
       Verdict::kUnsafe},
      {"path inside tcp header settings",
       {{kStream + "/tcpSettings/header/request/path", {"/"}}},
       Verdict::kUnsafe},
      {"path member at the top of streamSettings", {{kStream + "/path", "/x"}}, Verdict::kUnsafe},
      {"certificateFile in tlsSettings",
       {{kStream + "/tlsSettings/certificates", {{{"certificateFile", "cert.pem"}}}}},
       Verdict::kUnsafe},
      {"masterKeyLog in tlsSettings",
       {{kStream + "/tlsSettings/masterKeyLog", "keys.log"}},
       Verdict::kUnsafe},
      {"masterKeyLog in dns", {{"/dns/masterKeyLog", ""}}, Verdict::kUnsafe},
      {"drive letter text", {{kProxy + "/settings/vnext/0/users/0/id", "C:x"}}, Verdict::kUnsafe},
      {"absolute path text", {{"/routing/rules/1/domain", {"/etc/hosts"}}}, Verdict::kUnsafe},
      {"IPv6 loopback text", {{"/dns/servers/0", "::1"}}, Verdict::kAccepted},
      {"log section is not examined", {{"/log/error", "/var/log/x.log"}}, Verdict::kAccepted},
      {"observatory", {{"/observatory", kObservatory}}, Verdict::kAccepted},
      {"observatory probing another URL",
       {Observatory("probeURL", "https://example.com/generate_204")},
       Verdict::kUnsafe},
      {"observatory without probeURL",
       {{"/observatory", {{"subjectSelector", {"proxy"}}}}},
       Verdict::kUnsafe},
      {"probeInterval 500ms", {Observatory("probeInterval", "500ms")}, Verdict::kUnsafe},
      {"probeInterval 25h", {Observatory("probeInterval", "25h")}, Verdict::kUnsafe},
      {"probeInterval 1s", {Observatory("probeInterval", "1s")}, Verdict::kAccepted},
      {"probeInterval 24h", {Observatory("probeInterval", "24h")}, Verdict::kAccepted},
      {"probeInterval as a bare number", {Observatory("probeInterval", "60")}, Verdict::kUnsafe},
      {"observatory with an unknown member",
       {Observatory("pingConfig", ordered_json::object())},
       Verdict::kUnsafe},
      {"selector outbound chains through dialerProxy",
       {{"/observatory", kObservatory}, {kStream + "/sockopt/dialerProxy", "other"}},
       Verdict::kUnsafe},
      {"selector outbound chains through proxySettings in another case",
       {{"/observatory", kObservatory}, {kProxy + "/ProxySettings", {{"tag", "x"}}}},
       Verdict::kUnsafe},
      {"selector that matches no outbound",
       {Observatory("subjectSelector", {"nothing"})},
       Verdict::kUnsafe},
      {"selector DIRECT", {Observatory("subjectSelector", {"DIRECT"})}, Verdict::kUnsafe},
      {"selector matching the freedom outbound",
       {Observatory("subjectSelector", {"dir"})},
       Verdict::kUnsafe},
      {"observatory with repeated outbound tags",
       {{"/observatory", kObservatory}, {"/outbounds/2/tag", "direct"}},
       Verdict::kUnsafe},
      {"empty selector list",
       {Observatory("subjectSelector", ordered_json::array())},
       Verdict::kUnsafe},
      {"burst observatory", {{"/burstObservatory", kBurst}}, Verdict::kAccepted},
      {"burst sampling 2.5", {Sampling(2.5)}, Verdict::kUnsafe},
      {"burst sampling 0", {Sampling(0)}, Verdict::kUnsafe},
      {"burst sampling 1", {Sampling(1)}, Verdict::kAccepted},
      {"burst sampling 100", {Sampling(100)}, Verdict::kAccepted},
      {"burst sampling 101", {Sampling(101)}, Verdict::kUnsafe},
      {"burst pingConfig with connectivity",
       {{"/burstObservatory", kBurst},
        {"/burstObservatory/pingConfig/connectivity", "http://connectivity"}},
       Verdict::kUnsafe},
      {"burst with a probeURL",
       {{"/burstObservatory", kBurst}, {"/burstObservatory/probeURL", kVuruPrimaryProbeURL}},
       Verdict::kUnsafe},
      {"TUN name prefix alone", {{kTun + "/name", "VantoraVuru-"}}, Verdict::kInvalidTun},
      {"TUN name with capitals", {{kTun + "/name", "VantoraVuru-UI"}}, Verdict::kInvalidTun},
      {"TUN name of 33 bytes",
       {{kTun + "/name", "VantoraVuru-" + std::string(21, 'a')}},
       Verdict::kInvalidTun},
      {"TUN name of 32 bytes",
       {{kTun + "/name", "VantoraVuru-" + std::string(20, 'a')}},
       Verdict::kAccepted},
      {"TUN DNS 10.0.0.2 routed by 0.0.0.0/0", {{kTun + "/dns", {"10.0.0.2"}}}, Verdict::kAccepted},
      {"TUN DNS 10.0.0.2 outside 1.0.0.0/8",
       {{kTun + "/dns", {"10.0.0.2"}}, {kTun + "/autoSystemRoutingTable", {"1.0.0.0/8"}}},
       Verdict::kInvalidTun},
      {"TUN DNS on loopback", {{kTun + "/dns", {"127.0.0.1"}}}, Verdict::kInvalidTun},
      {"TUN DNS over IPv6", {{kTun + "/dns", {"2606:4700::1111"}}}, Verdict::kInvalidTun},
      {"leak list of dns twice",
       {{kTun + "/autoSystemWfpBlockLeak", {"dns", "dns"}}},
       Verdict::kInvalidTun},
      {"leak list in the other order",
       {{kTun + "/autoSystemWfpBlockLeak", {"misconfigtun", "dns"}}},
       Verdict::kAccepted},
      {"outbound interface named",
       {{kTun + "/autoOutboundsInterface", "eth0"}},
       Verdict::kInvalidTun},
      {"outbound interface null",
       {{kTun + "/autoOutboundsInterface", nullptr}},
       Verdict::kAccepted},
      {"gateway that is not a prefix",
       {{kTun + "/gateway", {"172.31.255.1"}}},
       Verdict::kInvalidTun},
      {"no gateway", {{kTun + "/gateway", ordered_json::array()}}, Verdict::kInvalidTun},
      {"second inbound",
       {{"/inbounds/1", {{"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", 10808}}}},
       Verdict::kInvalidTun},
      {"inbound that is not TUN", {{"/inbounds/0/protocol", "socks"}}, Verdict::kInvalidTun},
      {"no outbounds",
       {{"/outbounds", ordered_json::array()}, Remove("/routing/rules/0")},
       Verdict::kInvalidTun},
      {"LAN rule with an extra member",
       {{"/routing/rules/0/network", "tcp"}},
       Verdict::kInvalidTun},
      {"LAN rule without LAN networks", {Remove("/routing/rules/0")}, Verdict::kAccepted},
  };
}

// GoogleTest finds this overload through the namespace of GateCase, so it has to stay beside the
// type. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class GateTableTest : public ::testing::TestWithParam<GateCase> {};

// Each case goes through all three entry points, because a refusal by the gate is reported
// differently by each of them and callers can tell the layers apart only by the error code.
TEST_P(GateTableTest, AcceptsOrRefusesAtTheRightLayer) {
  const GateCase& c = GetParam();
  const std::string config = testing::Dump(c.edits);
  // All three results are taken from the same text before the verdict is looked at, so the
  // assertions below compare the functions on identical input.
  Result<ordered_json> object = vuruConfigObject(config);
  Result<vuruTunSettings> tun = parseVuruTun(config);
  // The second argument is the work directory. It only has to be a plausible path here, since this
  // test does not look at the normalized text.
  Result<std::string> normalized = normalizeVuruConfig(config, "/srv/work");
  switch (c.want) {
    case Verdict::kAccepted:
      EXPECT_TRUE(object.has_value());
      EXPECT_TRUE(tun.has_value());
      EXPECT_TRUE(normalized.has_value());
      break;
    case Verdict::kUnsafe:
      // ASSERT leaves the test at once, which is needed because the next line reads the error, and
      // a result that holds a value has none to read.
      ASSERT_FALSE(object.has_value());
      EXPECT_EQ(object.error().Code(), kUnsafeConfig);
      ASSERT_FALSE(tun.has_value());
      // parseVuruTun folds a refusal by the gate into its own code, while normalizeVuruConfig
      // passes kUnsafeConfig on. For a policy member, for example, the three codes are
      // kUnsafeConfig, kInvalidTunConfig and kUnsafeConfig.
      EXPECT_EQ(tun.error().Code(), kInvalidTunConfig);
      ASSERT_FALSE(normalized.has_value());
      EXPECT_EQ(normalized.error().Code(), kUnsafeConfig);
      break;
    case Verdict::kInvalidTun:
      // The object must be accepted here. This is what proves that the refusal below comes from
      // the TUN rules and not from the gate.
      EXPECT_TRUE(object.has_value());
      ASSERT_FALSE(tun.has_value());
      EXPECT_EQ(tun.error().Code(), kInvalidTunConfig);
      ASSERT_FALSE(normalized.has_value());
      // Normalizing also applies the TUN rules, so a configuration that the gate accepts can still
      // fail here, and then with the TUN code.
      EXPECT_EQ(normalized.error().Code(), kInvalidTunConfig);
      break;
  }
}

// GoogleTest wants unique test names made of letters, digits and underscores. The case names
// contain blanks, slashes and dots, so CaseTestName converts them, and a new case needs a name
// that is still unique after the conversion.
INSTANTIATE_TEST_SUITE_P(Cases, GateTableTest, ::testing::ValuesIn(GateCases()),
                         [](const auto& info) { return testing::CaseTestName(info.param.name); });

// The inputs cover an empty text, values that are not objects, two documents in a row, a missing
// closing brace, a repeated member, members that differ only in case ("dns" and "DNS"), and 1e999,
// which is too large for a double. Each has to give the gate's own code and not a separate parse
// error.
TEST(GateTest, RefusesDocumentsThatAreNotOneObject) {
  for (std::string_view doc :
       {"", "null", "[]", "\"x\"", "{} {}", "{\"log\":{}", "{\"log\":{},\"log\":{}}",
        "{\"dns\":{\"servers\":[]},\"DNS\":{}}", "{\"dns\":{\"port\":1e999}}"}) {
    Result<ordered_json> object = vuruConfigObject(doc);
    ASSERT_FALSE(object.has_value()) << doc;
    EXPECT_EQ(object.error().Code(), kUnsafeConfig) << doc;
  }
}

// The limit counts the bytes of the text and includes its last value, so the test needs documents
// of an exact size that are otherwise acceptable.
TEST(GateTest, CapsTheDocumentAtOneMebibyte) {
  std::string config = BaseConfig().dump();
  // The helper below cuts off the last character and adds a member in its place, which gives valid
  // JSON only if that character is the closing brace.
  ASSERT_EQ(config.back(), '}');
  // Fills a remarks member, which the gate accepts, so that size is the only thing that can cause
  // a refusal. The total must exceed the size of the base document plus the added member, or the
  // unsigned subtraction below would wrap around.
  auto padded = [&](size_t total) {
    std::string doc = config;
    doc.pop_back();
    doc += ",\"remarks\":\"";
    // The 2 stands for the closing quote and brace added next. If the document is 500 bytes at
    // this point and the total is 1048576, 1048074 letters are added, and the two closing bytes
    // make the total exact.
    doc += std::string(total - doc.size() - 2, 'x');
    doc += "\"}";
    return doc;
  };
  EXPECT_TRUE(vuruConfigObject(padded(kVuruMaxConfigBytes)).has_value());
  EXPECT_FALSE(vuruConfigObject(padded(kVuruMaxConfigBytes + 1)).has_value());
}

// The settings are compared as a whole, so a value parsed into the wrong field fails the test even
// when no single check looks at that field.
TEST(GateTest, ReturnsTheTunSettings) {
  Result<vuruTunSettings> tun = parseVuruTun(testing::Dump({}));
  ASSERT_TRUE(tun.has_value()) << tun.error().Text();
  vuruTunSettings want;
  // This does not come from the TUN inbound but from the first routing rule of the base
  // configuration, as the second half of the test shows by removing that rule.
  want.LANBypass = true;
  want.Name = "VantoraVuru-ui";
  want.Gateway = {"172.31.255.1/30"};
  want.DNS = {"1.1.1.1"};
  want.Routes = {"0.0.0.0/0"};
  want.Leak = {"dns", "misconfigtun"};
  want.OutboundInterface = "auto";
  EXPECT_EQ(*tun, want);

  // Having no LAN rule is a valid choice, not an error: parsing still succeeds and only the flag
  // changes.
  Result<vuruTunSettings> without_lan = parseVuruTun(testing::Dump({Remove("/routing/rules/0")}));
  ASSERT_TRUE(without_lan.has_value());
  EXPECT_FALSE(without_lan->LANBypass);
}

// Normalizing must remove what is not meant for the engine, replace the log section and leave the
// rest alone. The test puts something into each of the first two groups and compares the third
// with the base.
TEST(GateTest, NormalizedConfigDropsMetadataAndCarriesTheServiceLog) {
  const std::string config = testing::Dump({{"/remarks", "NL"},
                                            {"/meta", {{"id", 1}}},
                                            {"/excludeRoutes", {"1.2.3.0/24"}},
                                            {"/exclude-routes-set", "x"},
                                            {"/log", {{"loglevel", "debug"}}}});
  Result<std::string> normalized = normalizeVuruConfig(config, "/srv/work");
  ASSERT_TRUE(normalized.has_value()) << normalized.error().Text();
  // Parsing the output again lets the checks look at members instead of depending on how the text
  // is spaced.
  ordered_json out = ordered_json::parse(*normalized);
  for (const char* gone : {"remarks", "meta", "excludeRoutes", "exclude-routes-set"}) {
    EXPECT_FALSE(out.contains(gone)) << gone;
  }
  // The log section is replaced, not merged: the input asks for "debug" and the output says
  // "warning". The error path is built from the work directory passed in above. ordered_json
  // compares objects member by member in order, so the order written here is part of the check.
  EXPECT_EQ(out["log"], ordered_json({{"access", "none"},
                                      {"error", "/srv/work/vuru-error.log"},
                                      {"loglevel", "warning"},
                                      {"maskAddress", "half"}}));
  // Everything the engine needs is carried unchanged.
  ordered_json base = BaseConfig();
  for (const char* kept : {"dns", "inbounds", "outbounds", "routing"}) {
    EXPECT_EQ(out[kept], base[kept]) << kept;
  }
}

struct DurationCase {
  std::string text;
  // Nanoseconds, or nothing when the text must be refused.
  std::optional<int64_t> nanos;
};

// A duration is an optional sign and one or more decimal numbers, each followed by a unit, and the
// parts are added up. Units are case sensitive, blanks are not allowed, and a bare number is
// refused unless it is "0".
TEST(ProbeDurationTest, ReadsTheDurationNotation) {
  // "1m30s" is 60 s plus 30 s, so 90'000'000'000, and "1.5h" is 5400 s. Fractions below a
  // nanosecond are cut off, not rounded: the extra 0.9 ns in "1.0000000009s" vanishes. The micro
  // unit is accepted with either of two characters that look alike, the micro sign and the Greek
  // letter mu. The largest 64-bit count passes and one more is refused instead of wrapping around.
  const std::vector<DurationCase> cases = {
      {"1s", 1'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-2us", -2'000},
      {"+3ms", 3'000'000},
      {"7\xC2\xB5s", 7'000},
      {"7\xCE\xBCs", 7'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"0", 0},
      {"1.0000000009s", 1'000'000'000},
      {"9223372036854775807ns", 9223372036854775807},
      {"9223372036854775808ns", std::nullopt},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1x", std::nullopt},
      {"1 s", std::nullopt},
      {"1S", std::nullopt},
      {"--1s", std::nullopt},
  };
  for (const DurationCase& c : cases) {
    std::optional<std::chrono::nanoseconds> got = ParseDuration(c.text);
    // Zero is a valid result, so the optional is tested for holding a value and not for its
    // amount.
    if (c.nanos) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->count(), *c.nanos) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace vantora::vuru
