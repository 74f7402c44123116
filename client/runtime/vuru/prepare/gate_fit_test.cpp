#include "client/runtime/vuru/prepare/gate_fit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/vuru/prepare/config_test_support.h"
#include "client/runtime/vuru/prepare/errors.h"
#include "client/runtime/vuru/prepare/gate.h"

namespace vantora::vuru {
namespace {

using nlohmann::ordered_json;
using testing::Edit;

struct FitCase {
  std::string name;
  std::vector<Edit> edits;
  ordered_json want;               // the configuration after the fit
  std::vector<std::string> lines;  // the debug lines
  bool passes_gate;                // parseVuruTun accepts the result
};

const ordered_json kSelector = {"proxy"};

std::vector<FitCase> FitCases() {
  const ordered_json base = testing::BaseConfig();
  auto with = [&](std::vector<Edit> edits) { return testing::Apply(base, edits); };
  return {
      {"nothing to change", {}, base, {}, true},
      {"a profile's policy, stats and version",
       {{"/policy", {{"levels", {{"0", {{"connIdle", 300}}}}}}},
        {"/stats", ordered_json::object()},
        {"/version", {{"min", "25.12.8"}}}},
       base,
       {R"(vuru_config_members_dropped count=3 members="policy","stats","version")"},
       true},
      {"metadata is the gate's to remove",
       {{"/remarks", "NL"}},
       with({{"/remarks", "NL"}}),
       {},
       true},
      {"a control API stays for the gate to refuse",
       {{"/api", {{"tag", "api"}, {"services", {"StatsService"}}}}},
       with({{"/api", {{"tag", "api"}, {"services", {"StatsService"}}}}}),
       {},
       false},
      {"reverse proxies stay for the gate to refuse",
       {{"/reverse", {{"bridges", {{{"tag", "b"}, {"domain", "r.example"}}}}}}},
       with({{"/reverse", {{"bridges", {{{"tag", "b"}, {"domain", "r.example"}}}}}}}),
       {},
       false},
      {"a metrics listener stays for the gate to refuse",
       {{"/metrics", {{"listen", "127.0.0.1:9090"}}}},
       with({{"/metrics", {{"listen", "127.0.0.1:9090"}}}}),
       {},
       false},
      {"a member name with a line feed is quoted",
       {{"/x\nvuru_fake_line", 1}},
       base,
       {R"(vuru_config_members_dropped count=1 members="x\nvuru_fake_line")"},
       true},
      {"null observatories",
       {{"/observatory", nullptr}, {"/burstObservatory", nullptr}},
       base,
       {R"(vuru_config_members_dropped count=2 members="observatory","burstObservatory")"},
       true},
      {"observatory without probeURL",
       {{"/observatory", {{"subjectSelector", kSelector}, {"probeInterval", "30s"}}}},
       with({{"/observatory",
              {{"subjectSelector", kSelector},
               {"probeInterval", "30s"},
               {"probeURL", kVuruPrimaryProbeURL}}}}),
       {"vuru_config_probe_url_set member=observatory"},
       true},
      {"observatory probing another URL",
       {{"/observatory",
         {{"subjectSelector", kSelector}, {"probeURL", "https://example.com/generate_204"}}}},
       with({{"/observatory",
              {{"subjectSelector", kSelector}, {"probeURL", kVuruPrimaryProbeURL}}}}),
       {"vuru_config_probe_url_set member=observatory"},
       true},
      {"observatory probing the secondary endpoint",
       {{"/observatory", {{"subjectSelector", kSelector}, {"probeURL", kVuruSecondaryProbeURL}}}},
       with({{"/observatory",
              {{"subjectSelector", kSelector}, {"probeURL", kVuruSecondaryProbeURL}}}}),
       {},
       true},
      {"burst observatory without pingConfig",
       {{"/burstObservatory", {{"subjectSelector", kSelector}}}},
       with({{"/burstObservatory",
              {{"subjectSelector", kSelector},
               {"pingConfig", {{"destination", kVuruPrimaryProbeURL}}}}}}),
       {"vuru_config_probe_url_set member=burstObservatory"},
       true},
      {"burst observatory pinging another URL",
       {{"/burstObservatory",
         {{"subjectSelector", kSelector},
          {"pingConfig", {{"destination", "http://192.0.2.1/"}, {"interval", "10s"}}}}}},
       with({{"/burstObservatory",
              {{"subjectSelector", kSelector},
               {"pingConfig", {{"destination", kVuruPrimaryProbeURL}, {"interval", "10s"}}}}}}),
       {"vuru_config_probe_url_set member=burstObservatory"},
       true},
      // The endpoint is fixed; what the probe goes through is still the gate's to judge.
      {"observatory over a chained outbound",
       {{"/observatory", {{"subjectSelector", kSelector}}},
        {"/outbounds/0/streamSettings/sockopt", {{"dialerProxy", "other"}}}},
       with({{"/observatory", {{"subjectSelector", kSelector}, {"probeURL", kVuruPrimaryProbeURL}}},
             {"/outbounds/0/streamSettings/sockopt", {{"dialerProxy", "other"}}}}),
       {"vuru_config_probe_url_set member=observatory"},
       false},
  };
}

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class GateFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(GateFitTest, DropsWhatTheGateRefusesWithoutASafetyReason) {
  const FitCase& c = GetParam();
  std::vector<std::string> lines;
  Result<std::string> fitted = fitVuruConfigForGate(
      testing::Dump(c.edits), [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(fitted.has_value()) << fitted.error().Text();
  EXPECT_EQ(ordered_json::parse(*fitted), c.want);
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(parseVuruTun(*fitted).has_value(), c.passes_gate);
}

INSTANTIATE_TEST_SUITE_P(Cases, GateFitTest, ::testing::ValuesIn(FitCases()),
                         [](const auto& info) { return testing::CaseTestName(info.param.name); });

TEST(GateFitTest, RefusesWhatIsNotOneObjectAndNamesAtMostEightMembers) {
  for (std::string_view doc : {"", "[]", "{} {}", "{\"a\":1,\"A\":2}"}) {
    Result<std::string> fitted = fitVuruConfigForGate(doc, nullptr);
    ASSERT_FALSE(fitted.has_value()) << doc;
    EXPECT_EQ(fitted.error().Code(), kUnsafeConfig);
  }
  ordered_json many = testing::BaseConfig();
  for (int i = 0; i < 10; ++i) many["m" + std::to_string(i) + std::string(100, 'x')] = i;
  std::vector<std::string> lines;
  Result<std::string> fitted =
      fitVuruConfigForGate(many.dump(), [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(ordered_json::parse(*fitted), testing::BaseConfig());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("vuru_config_members_dropped count=10 members=\"m0"))
      << lines[0];
  EXPECT_EQ(lines[0].find("m8"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(std::string(64, 'x')), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vantora::vuru
