// The generator on real client configurations written outside this project (the shared test data
// beside the checkout): every one must come out as a runnable TUN configuration that keeps the
// subscription's servers, sends them direct, and refers to no geodata file. Without the shared
// folder (a clone of the project alone) they skip, and fail only under CI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "client/runtime/engine/xraytun/config_json.h"
#include "client/runtime/engine/xraytun/generator.h"
#include "client/runtime/internal/json/strict.h"
#include "testing/support/shared_testdata.h"

namespace vantora::engine {
namespace {

using json = ConfigJson;
using ::testing::Contains;
using ::testing::HasSubstr;

std::filesystem::path ExamplesDir() { return vantora::testing::SharedTestData("xray-examples"); }

std::string ReadExample(const std::string& name) {
  std::ifstream in(ExamplesDir() / name, std::ios::binary);
  EXPECT_TRUE(in) << "missing shared test input " << (ExamplesDir() / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every text anywhere in the document.
void CollectTexts(const json& node, std::vector<std::string>& out) {
  if (node.is_string()) {
    out.push_back(node.get<std::string>());
  } else if (node.is_structured()) {
    for (const json& child : node) CollectTexts(child, out);
  }
}

std::vector<std::string> RuleEntries(const json& rules, const char* field) {
  std::vector<std::string> entries;
  for (const json& rule : rules) {
    if (!rule.is_object() || rule.value("outboundTag", "") != "direct") continue;
    if (auto it = rule.find(field); it != rule.end() && it->is_array()) {
      for (const json& e : *it) {
        if (e.is_string()) entries.push_back(e.get<std::string>());
      }
    }
  }
  return entries;
}

struct Example {
  const char* file;
  // The configuration object the generator must pick, as a JSON pointer into the input.
  const char* config_pointer;
  std::vector<std::string> server_ips;      // expected in the direct ip rules
  std::vector<std::string> server_domains;  // expected in the direct domain rules
  bool geodata_dropped;                     // the input names geodata, so warnings are raised
};

// Named by its file: printed byte by byte, the padding after the flag would be read unset.
void PrintTo(const Example& example, std::ostream* out) { *out << example.file; }

class RealXrayConfigTest : public ::testing::TestWithParam<Example> {};

TEST_P(RealXrayConfigTest, BecomesATunConfiguration) {
  VANTORA_REQUIRE_SHARED_TESTDATA(ExamplesDir());
  const Example& ex = GetParam();
  const std::string input = ReadExample(ex.file);
  ASSERT_FALSE(input.empty());

  XrayTunOptions opts;
  XrayTunGeneration g = GenerateXrayTunConfigWithWarnings(input, &opts);
  ASSERT_TRUE(g.status) << g.status.error().Text();
  ASSERT_TRUE(vantora::json::CheckStrict(g.text)) << "output is not strict JSON";
  const nlohmann::json out = nlohmann::json::parse(g.text);
  json in = json::parse(input);
  if (in.contains("rawConfig") && in["rawConfig"].is_string()) {
    in["rawConfig"] = json::parse(in["rawConfig"].get<std::string>());
  }
  const json& config = in.at(json::json_pointer(ex.config_pointer));

  // The TUN inbound comes first; no inbound of the subscription that is itself a TUN survives.
  ASSERT_TRUE(out["inbounds"].is_array());
  EXPECT_EQ(out["inbounds"][0]["tag"], "tun-in");
  EXPECT_EQ(out["inbounds"][0]["protocol"], "tun");

  // The subscription's outbounds are kept in order, followed by the guaranteed direct and block.
  const json& outbounds = out["outbounds"];
  ASSERT_TRUE(outbounds.is_array());
  const json& original = config["outbounds"];
  ASSERT_GE(outbounds.size(), original.size());
  for (size_t i = 0; i < original.size(); ++i) {
    EXPECT_EQ(outbounds[i]["protocol"], original[i]["protocol"]) << ex.file << " outbound " << i;
  }
  std::vector<std::string> tags;
  for (const json& o : outbounds) tags.emplace_back(o.value("tag", ""));
  EXPECT_THAT(tags, Contains("direct"));
  EXPECT_THAT(tags, Contains("block"));

  // IPv6 is blocked first, then the servers go direct.
  const json& rules = out["routing"]["rules"];
  ASSERT_TRUE(rules.is_array());
  ASSERT_GE(rules.size(), 2u);
  EXPECT_EQ(rules[0], json({{"type", "field"}, {"ip", {"::/0"}}, {"outboundTag", "block"}}));
  for (const std::string& ip : ex.server_ips) {
    EXPECT_THAT(RuleEntries(rules, "ip"), Contains(ip)) << ex.file;
  }
  for (const std::string& domain : ex.server_domains) {
    EXPECT_THAT(RuleEntries(rules, "domain"), Contains(domain)) << ex.file;
  }

  // The client ships no geodata files: nothing in the output may name one.
  std::vector<std::string> texts;
  CollectTexts(out, texts);
  for (const std::string& t : texts) {
    EXPECT_FALSE(t.starts_with("geosite:") || t.starts_with("geoip:") || t.starts_with("ext:"))
        << ex.file << " still names " << t;
  }
  if (ex.geodata_dropped) {
    EXPECT_FALSE(g.warnings.empty()) << ex.file;
  }
  // Per-application members are the client's business; Xray never sees them.
  for (const auto& [key, value] : out.items()) {
    EXPECT_FALSE(key.starts_with("per-app") || key.starts_with("per_app")) << ex.file << " " << key;
  }
  EXPECT_EQ(opts.Warnings, g.warnings);
}

// Documentation addresses filled into the examples' empty placeholders, and the examples' own
// servers.
INSTANTIATE_TEST_SUITE_P(
    Examples, RealXrayConfigTest,
    ::testing::Values(
        Example{"vless-reality-vision.json", "", {"203.0.113.10/32"}, {}, false},
        Example{"vless-xhttp-reality-bypass-cn.json", "", {"203.0.113.10/32"}, {}, true},
        Example{"hysteria2.json", "", {}, {"full:server ip"}, false},
        // Outbounds without a tag are not taken for servers, so these two name none.
        Example{"trojan-tcp-tls-minimal.json", "", {}, {}, false},
        Example{"vmess-ws-tls.json", "", {"203.0.113.10/32"}, {}, true},
        Example{"vless-vision-geosite.json", "", {"203.0.113.10/32"}, {}, true},
        Example{"vless-grpc-reality.json", "", {"1.2.3.4/32"}, {}, false},
        Example{"shadowsocks-tcp.json", "", {"203.0.113.20/32"}, {}, true},
        Example{"vless-splithttp-h3.json", "", {}, {}, false},
        Example{"serverless-iran.json", "", {}, {}, true},
        Example{"vmess-tcp.json", "", {"203.0.113.10/32"}, {}, true},
        Example{"socks5-tls.json", "", {"203.0.113.10/32"}, {}, true},
        Example{"wrap-object-vmess.json", "/rawConfig", {"203.0.113.10/32"}, {}, true},
        Example{"wrap-text-trojan.json", "/rawConfig", {"192.0.2.44/32"}, {}, false},
        Example{"array-two-profiles.json", "/0", {"1.2.3.4/32"}, {}, false},
        Example{"multi-hy2-xhttp.json", "", {}, {"full:hy.example.net"}, true}),
    [](const ::testing::TestParamInfo<Example>& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// A configuration with comments is not JSON: it is refused, not repaired.
TEST(RealXrayConfigs, CommentedConfigurationIsRefused) {
  VANTORA_REQUIRE_SHARED_TESTDATA(ExamplesDir());
  const std::string input = ReadExample("jsonc-with-comments.json");
  ASSERT_FALSE(input.empty());
  auto result = GenerateXrayTunConfig(input, nullptr);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrInvalidProfile));
  EXPECT_THAT(result.error().Text(), HasSubstr("invalid_profile_json: "));
}

// Of two profiles in an array only the first is used: the second one's server is not routed.
TEST(RealXrayConfigs, ArrayUsesOnlyTheFirstProfile) {
  VANTORA_REQUIRE_SHARED_TESTDATA(ExamplesDir());
  const std::string input = ReadExample("array-two-profiles.json");
  const json in = json::parse(input);
  ASSERT_TRUE(in.is_array());
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(in[1]["outbounds"][0]["settings"]["address"], "203.0.113.10");
  auto text = GenerateXrayTunConfig(input, nullptr);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("203.0.113.10")));
  EXPECT_EQ(json::parse(*text)["outbounds"][0], in[0]["outbounds"][0]);
}

}  // namespace
}  // namespace vantora::engine
