// The whole connect preparation on real client configurations written outside this project (the
// shared test data beside the checkout), each served as a subscription's body: what the
// subscription parser accepts and what names a proxy server reaches an engine configuration that
// passes the gate; what it cannot run is refused as not supported, never as a network problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/profile/subscription/document.h"
#include "client/runtime/vuru/import/prepare.h"
#include "client/runtime/vuru/import/system_lookup.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "testing/support/shared_testdata.h"

namespace vantora::vuru {
namespace {

using nlohmann::json;
namespace sub = profile::subscription;

constexpr std::string_view kServedLink = "https://sub.vantora.app/s/tok";

std::filesystem::path ExamplesDir() { return vantora::testing::SharedTestData("xray-examples"); }

enum class Outcome {
  kParserRefuses,  // the subscription parser takes no profile from it
  kUnsupported,    // imported, but refused as a configuration the client does not run
  kPrepared,       // an engine configuration that passes the gate
};

struct RealSubscription {
  const char* file;
  Outcome want;
  // For a prepared one: the server endpoints of the engine configuration, in order.
  std::vector<std::string> servers;
};

// Every file of the folder. The documentation addresses stand where the examples left their
// servers empty; the one server named by host is resolved through the emulated resolver.
const std::vector<RealSubscription> kRealSubscriptions = {
    // The first profile: VLESS over gRPC, flat form, an empty spiderX.
    {"array-two-profiles.json", Outcome::kPrepared, {"1.2.3.4 80"}},
    // Its server is the placeholder "server ip": no resolver answers that.
    {"hysteria2.json", Outcome::kUnsupported, {}},
    {"jsonc-with-comments.json", Outcome::kParserRefuses, {}},
    // Hysteria by host and VLESS over XHTTP in the flat form, with per-application paths.
    {"multi-hy2-xhttp.json", Outcome::kPrepared, {"198.51.100.77 11451", "203.0.113.10 443"}},
    // Only direct and blocking outbounds: no proxy server.
    {"serverless-iran.json", Outcome::kParserRefuses, {}},
    {"shadowsocks-tcp.json", Outcome::kPrepared, {"203.0.113.20 8388"}},
    {"socks5-tls.json", Outcome::kPrepared, {"203.0.113.10 1234"}},
    // Their one outbound has no tag, so the parser sees no server.
    {"trojan-tcp-tls-minimal.json", Outcome::kParserRefuses, {}},
    {"vless-grpc-reality.json", Outcome::kPrepared, {"1.2.3.4 80"}},
    {"vless-reality-vision.json", Outcome::kPrepared, {"203.0.113.10 443"}},
    {"vless-splithttp-h3.json", Outcome::kParserRefuses, {}},
    {"vless-vision-geosite.json", Outcome::kPrepared, {"203.0.113.10 443"}},
    {"vless-xhttp-reality-bypass-cn.json", Outcome::kPrepared, {"203.0.113.10 443"}},
    {"vmess-tcp.json", Outcome::kPrepared, {"203.0.113.10 1234"}},
    {"vmess-ws-tls.json", Outcome::kPrepared, {"203.0.113.10 1234"}},
    // Wrappers are the generator's input, not a gateway's answer: no outbounds at the top.
    {"wrap-object-vmess.json", Outcome::kParserRefuses, {}},
    {"wrap-text-trojan.json", Outcome::kParserRefuses, {}},
};

void PrintTo(const RealSubscription& r, std::ostream* os) { *os << r.file; }

class ImporterOf : public vuruSubscriptionImporter {
 public:
  explicit ImporterOf(sub::Subscription s) : s_(std::move(s)) {}
  Result<Subscription> Import(const Context&, std::string_view) override { return s_; }

 private:
  sub::Subscription s_;
};

class RealSubscriptionTest : public ::testing::TestWithParam<RealSubscription> {
 protected:
  platform::machine_test::TempMachineRoot root_;
};

TEST_P(RealSubscriptionTest, ReachesAnEngineConfigurationOrIsRefusedAsUnsupported) {
  VANTORA_REQUIRE_SHARED_TESTDATA(ExamplesDir());
  const RealSubscription& c = GetParam();
  const std::string body = fs::TestTempDir::Read(ExamplesDir() / c.file);
  ASSERT_FALSE(body.empty()) << c.file;

  Result<sub::Subscription> parsed =
      sub::parseAndValidateSubscription(kServedLink, {}, body, Clock::System().Now());
  if (c.want == Outcome::kParserRefuses) {
    EXPECT_FALSE(parsed.has_value());
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();

  ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer("hy.example.net",
                                                    {*netaddr::Address::Parse("198.51.100.77")}));
  VuruPrepareHook prepare = prepareVuruConnectWithNetworks(
      std::make_shared<ImporterOf>(*parsed),
      [](const Context&) -> Result<std::vector<netaddr::Prefix>> {
        return std::vector<netaddr::Prefix>{*netaddr::Prefix::Parse("192.168.1.0/24")};
      },
      vuruSystemLookup());
  Result<std::string> envelope =
      prepare(Context::Background(), json{{"subscriptionUrl", kServedLink}}.dump());
  if (c.want == Outcome::kUnsupported) {
    ASSERT_FALSE(envelope.has_value());
    EXPECT_EQ(envelope.error().Text(), kSubscriptionUnsupported);
    return;
  }
  ASSERT_TRUE(envelope.has_value()) << envelope.error().Text();
  const std::string config = json::parse(*envelope).at("config").dump();
  Result<vuruTunSettings> tun = parseVuruTun(config);
  ASSERT_TRUE(tun.has_value());
  EXPECT_EQ(tun->Name, kVuruAdapterName);
  Result<std::vector<ServerEndpoint>> endpoints = vuruServerEndpoints(config);
  ASSERT_TRUE(endpoints.has_value());
  std::vector<std::string> servers;
  for (const ServerEndpoint& e : *endpoints) {
    servers.push_back(e.Address.ToString() + " " + std::to_string(e.Port));
  }
  EXPECT_EQ(servers, c.servers);
}

INSTANTIATE_TEST_SUITE_P(Examples, RealSubscriptionTest, ::testing::ValuesIn(kRealSubscriptions),
                         [](const ::testing::TestParamInfo<RealSubscription>& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The table covers the folder: a configuration added to it needs a row.
TEST(RealSubscriptionsTest, EveryExampleHasARow) {
  VANTORA_REQUIRE_SHARED_TESTDATA(ExamplesDir());
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(ExamplesDir())) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> rows;
  for (const RealSubscription& r : kRealSubscriptions) rows.emplace_back(r.file);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(files, rows);
}

}  // namespace
}  // namespace vantora::vuru
