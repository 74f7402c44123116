/*
 * Runs the connect and reconnect hooks end to end with a canned importer, a fixed list of occupied
 * networks and emulated name answers, while generator, gate and pinning are the real ones.
 * PrepareTest covers the fresh connect: the finished configuration, refused parameters and the
 * failure reported for each cause. PrepareReconnectTest first makes a previous configuration with
 * that same hook, then checks when a reconnect takes a fresh one, reuses the old one or fails.
 * Tests of time limits run the hook on a worker thread and move a test clock from the main one.
 */
#include "client/runtime/vuru/import/prepare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/profile/subscription/errors.h"
#include "client/runtime/vuru/adapter/debug_log.h"
#include "client/runtime/vuru/import/system_lookup.h"
#include "client/runtime/vuru/import/test_support.h"
#include "client/runtime/vuru/prepare/gate.h"

namespace vantora::vuru {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace sub = profile::subscription;

constexpr std::string_view kLink = "https://sub.vantora.app/s/tok";

// A subscription profile with one server named by host and the given extra servers by address.
std::string Profile(int literal_servers = 0) {
  // The host in the first outbound has to match the name SetUp registers an emulated answer for,
  // or pinning fails in nearly every test here.
  json outbounds = json::array();
  outbounds.push_back(
      {{"tag", "proxy"},
       {"protocol", "vless"},
       {"settings",
        {{"vnext",
          {{{"address", "edge.example.com"},
            {"port", 443},
            {"users",
             {{{"id", "5f1a7c3e-2b9d-4e8f-a6c1-0d3e4f5a6b7c"}, {"encryption", "none"}}}}}}}}},
       {"streamSettings", {{"network", "tcp"}, {"security", "tls"}}}});
  for (int i = 0; i < literal_servers; ++i) {
    outbounds.push_back({{"tag", "p" + std::to_string(i)},
                         {"protocol", "trojan"},
                         {"settings",
                          {{"servers",
                            {{{"address", "198.51.100." + std::to_string(1 + i % 200)},
                              {"port", 1000 + i},
                              {"password", "secret"}}}}}},
                         {"streamSettings", {{"network", "tcp"}, {"security", "tls"}}}});
  }
  outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  return json{{"outbounds", outbounds}}.dump();
}

sub::Subscription ActiveSubscription(std::string raw = Profile()) {
  sub::Subscription s;
  s.URL = std::string(kLink);
  s.RawConfig = std::move(raw);
  s.OutboundTags = {"proxy", "direct"};
  s.Outbounds = {{"proxy", "vless"}, {"direct", "freedom"}};
  // 4,000,000,000 seconds is in the year 2096, so the subscription counts as active on the real
  // clock.
  s.UserInfo.ExpireAt = sub::Instant::FromUnix(4'000'000'000);
  return s;
}

// Stands in for the import: it records each link it is asked for and gives back `answer`, which a
// test may replace between calls. With `block` set it holds the call until the context ends, which
// lets a test decide when the import gives up.
class CannedImporter : public vuruSubscriptionImporter {
 public:
  Result<Subscription> Import(const Context& ctx, std::string_view link) override {
    {
      // The lock covers the list alone, so links() can be called while an import is blocked below.
      std::lock_guard lock(mu_);
      links_.emplace_back(link);
    }
    if (block) ctx.Wait();
    // Without `block` an ended context is ignored and the answer is returned all the same.
    if (ctx.Done() && block) return *ctx.Err();
    return answer;
  }
  std::vector<std::string> links() {
    std::lock_guard lock(mu_);
    return links_;
  }

  Result<Subscription> answer = ActiveSubscription();
  bool block = false;  // waits for the context to end, then fails with its error

 private:
  std::mutex mu_;
  std::vector<std::string> links_;
};

VuruOccupiedNetworkSource Occupied(std::vector<std::string> prefixes) {
  // The source owns a copy of the prefixes, as it is called long after this function has returned.
  // Each one has to parse, because the result is used unchecked.
  return [prefixes](const Context&) -> Result<std::vector<netaddr::Prefix>> {
    std::vector<netaddr::Prefix> out;
    for (const std::string& p : prefixes) out.push_back(*netaddr::Prefix::Parse(p));
    return out;
  };
}

std::string Params(json members) { return members.dump(); }

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An IPv6 address comes first and two IPv4 addresses follow; the pinning test expects the
    // first IPv4 one, 203.0.113.7.
    ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer(
        "edge.example.com",
        {*netaddr::Address::Parse("2001:db8::7"), *netaddr::Address::Parse("203.0.113.7"),
         *netaddr::Address::Parse("203.0.113.8")}));
  }

  VuruPrepareHook Hook(std::vector<std::string> occupied = {"10.0.0.0/24"}) {
    // The hook takes the importer that `importer_` points to now. A new `answer` on that object is
    // seen by the hook, but a newly assigned importer needs a new hook.
    return prepareVuruConnectWithNetworks(importer_, Occupied(std::move(occupied)),
                                          vuruSystemLookup());
  }

  // The configuration of an envelope the hook returned.
  static json Config(const Result<std::string>& envelope) {
    // The error text is read just when the check fails, as gtest does not evaluate the streamed
    // part otherwise.
    EXPECT_TRUE(envelope) << envelope.error().Text();
    // A helper that returns a value cannot use ASSERT, so a failed envelope yields a null document
    // and the caller has to check for it.
    if (!envelope) return json();
    json doc = json::parse(*envelope);
    EXPECT_EQ(doc.size(), 1u);
    return doc.at("config");
  }

  static std::vector<json> LanRules(const json& config) {
    std::vector<json> out;
    for (const json& rule : config["routing"]["rules"]) {
      if (rule.value("ruleTag", "") == kVuruLANRuleTag) out.push_back(rule);
    }
    return out;
  }

  platform::machine_test::TempMachineRoot root_;
  std::shared_ptr<CannedImporter> importer_ = std::make_shared<CannedImporter>();
};

TEST_F(PrepareTest, BuildsAPinnedTunConfigurationBehindTheLanRule) {
  Result<std::string> envelope =
      Hook()(Context::Background(), Params({{"subscriptionUrl", kLink}, {"uiPid", 42}}));
  const json config = Config(envelope);
  ASSERT_TRUE(config.is_object());

  // Routing rules are tried in order, so the LAN rule has to stand first to win over the
  // subscription's own rules.
  EXPECT_EQ(config["routing"]["rules"][0].value("ruleTag", ""), kVuruLANRuleTag);
  EXPECT_EQ(LanRules(config).size(), 1u);
  Result<vuruTunSettings> tun = parseVuruTun(config.dump());
  ASSERT_TRUE(tun) << tun.error().Text();
  EXPECT_EQ(tun->Name, kVuruAdapterName);
  ASSERT_FALSE(tun->Gateway.empty());
  EXPECT_EQ(tun->Gateway[0], "172.31.255.1/30");

  const json* proxy = nullptr;
  for (const json& o : config["outbounds"]) {
    if (o.value("tag", "") == "proxy") proxy = &o;
  }
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ((*proxy)["settings"]["vnext"][0]["address"], "203.0.113.7");
  // Once the address is a bare IP, TLS has no host name to ask for or verify, so pinning has to
  // keep the name here.
  EXPECT_EQ((*proxy)["streamSettings"]["tlsSettings"]["serverName"], "edge.example.com");
  EXPECT_EQ(importer_->links(), std::vector<std::string>{std::string(kLink)});
}

TEST_F(PrepareTest, ParametersDecideTheLanRuleAndTheImportedLink) {
  struct Case {
    std::string name;
    json params;
    size_t lan_rules;
    // The link the importer has to be asked for. The deep link loses its outer spaces and its
    // wrapper, and %3A%2F%2F is decoded to ://, which leaves a plain service link.
    std::string imported;
  } cases[] = {
      {"absent", {{"subscriptionUrl", kLink}}, 1, std::string(kLink)},
      {"null", {{"subscriptionUrl", kLink}, {"lanBypass", nullptr}}, 1, std::string(kLink)},
      {"true", {{"subscriptionUrl", kLink}, {"lanBypass", true}}, 1, std::string(kLink)},
      {"false", {{"subscriptionUrl", kLink}, {"lanBypass", false}}, 0, std::string(kLink)},
      {"deep link",
       {{"subscriptionUrl", " vantora://import?url=https%3A%2F%2Fsub.vantora.net%2Fs%2Ftok "}},
       1,
       "https://sub.vantora.net/s/tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new importer for each case keeps links() to that case's own link; it has to be in place
    // before Hook() takes it.
    importer_ = std::make_shared<CannedImporter>();
    const json config = Config(Hook()(Context::Background(), Params(c.params)));
    EXPECT_EQ(LanRules(config).size(), c.lan_rules);
    if (c.lan_rules == 1) {
      EXPECT_EQ(config["routing"]["rules"][0].value("ruleTag", ""), kVuruLANRuleTag);
    }
    EXPECT_EQ(importer_->links(), std::vector<std::string>{c.imported});
  }
}

TEST_F(PrepareTest, RefusedParametersNeverReachTheImport) {
  // Apart from its length of more than 70,000 characters this is a proper service link, so length
  // is the reason for the refusal.
  const std::string too_long =
      Params({{"subscriptionUrl", std::string(kLink) + "?pad=" + std::string(70'000, 'a')}});
  // Covers an unknown member, a key that differs in case, an empty or null link, a wrong type, a
  // foreign port, host or scheme, and texts that are not exactly one JSON object.
  const std::string cases[] = {
      Params({{"subscriptionUrl", kLink}, {"extra", 1}}),
      Params({{"subscriptionUrl", kLink}, {"SubscriptionUrl", kLink}}),
      Params({{"subscriptionUrl", ""}}),
      Params({{"subscriptionUrl", nullptr}}),
      Params({{"subscriptionUrl", kLink}, {"lanBypass", "yes"}}),
      Params({{"subscriptionUrl", "https://sub.vantora.app:8443/s/tok"}}),
      Params({{"subscriptionUrl", "https://example.com/s/tok"}}),
      Params({{"subscriptionUrl", "vantora://http://sub.vantora.app/s/tok"}}),
      too_long,
      "[]",
      "{\"subscriptionUrl\": \"" + std::string(kLink) + "\"} {}",
      "",
  };
  for (const std::string& params : cases) {
    Result<std::string> got = Hook()(Context::Background(), params);
    ASSERT_FALSE(got) << params.substr(0, 200);
    EXPECT_EQ(got.error().Text(), kInputRejected) << params.substr(0, 200);
  }
  // The cases share one importer, so an empty list here means that none of them got as far as an
  // import.
  EXPECT_TRUE(importer_->links().empty());
}

TEST_F(PrepareTest, SubscriptionStatusBecomesItsOwnFailure) {
  sub::Subscription expired = ActiveSubscription();
  // 1,000,000,000 seconds was in September 2001, so this subscription has run out.
  expired.UserInfo.ExpireAt = sub::Instant::FromUnix(1'000'000'000);
  // Its date is still good, but it has no configuration and no outbounds. It is not active either,
  // and CheckImport reports that as expired.
  sub::Subscription empty = ActiveSubscription("");
  empty.OutboundTags.clear();
  empty.Outbounds.clear();
  struct Case {
    // Holds either a subscription that was imported but is not active, or a fetch error that
    // carries a status. A network error and a 404 have no status the connect reports, so they end
    // as rejected input.
    Result<Subscription> answer;
    std::string_view want;
  } cases[] = {
      {expired, "subscription_expired"},
      {empty, "subscription_expired"},
      {sub::SubscriptionError{200, "expired", "x", sub::ErrSubscriptionExpired}.ToError(),
       "subscription_expired"},
      {sub::SubscriptionError{410, "revoked", "x", sub::ErrSubscriptionRevoked}.ToError(),
       "subscription_revoked"},
      {sub::SubscriptionError{403, "limit", "x", sub::ErrDeviceLimitReached}.ToError(),
       "subscription_device_limit_reached"},
      {sub::SubscriptionError{200, "unavailable", "x", sub::ErrSubscriptionUnavailable}.ToError(),
       "subscription_unavailable"},
      {sub::SubscriptionError{0, "network_error", "x", std::nullopt}.ToError(), kInputRejected},
      {sub::SubscriptionError{404, "not_found", "x", sub::ErrSubscriptionNotFound}.ToError(),
       kInputRejected},
  };
  for (const Case& c : cases) {
    importer_->answer = c.answer;
    Result<std::string> got = Hook()(Context::Background(), Params({{"subscriptionUrl", kLink}}));
    ASSERT_FALSE(got) << c.want;
    // The whole text is compared, so neither the fetch's message nor its HTTP status may show in
    // it.
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// A configuration the client does not run is the subscription's fault and says so; a machine
// without a free network or a server name that does not resolve is not.
TEST_F(PrepareTest, FailuresAfterTheImportSayWhetherTheSubscriptionIsAtFault) {
  // Each variant changes one thing in a profile that is otherwise accepted, so the refusal can be
  // put down to that change.
  json control_api = json::parse(Profile());
  control_api["api"] = {{"tag", "api"}, {"services", {"HandlerService"}}};
  json websocket_by_name = json::parse(Profile());
  // The same named server is pinned without trouble on tcp; on ws a host name is refused.
  websocket_by_name["outbounds"][0]["streamSettings"]["network"] = "ws";
  json placeholder = json::parse(Profile());
  // The space makes this no host name at all. It has to fail as the subscription's fault and not
  // as a name that did not resolve.
  placeholder["outbounds"][0]["settings"]["vnext"][0]["address"] = "server ip";
  json wireguard = json::parse(Profile());
  wireguard["outbounds"][0] = {
      {"tag", "wg"}, {"protocol", "wireguard"}, {"settings", json::object()}};
  struct Case {
    std::string name;
    std::vector<std::string> occupied;
    // Profile(63) has 64 servers, counting the one named by host, and is prepared; Profile(64) has
    // 65 and is refused.
    std::string profile;
    std::string_view want;  // empty: prepared
  } cases[] = {
      // Every private block the gateway could come from is in use.
      {"no free network",
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"},
       Profile(),
       kInputRejected},
      {"not a profile", {}, "{\"outbounds\": 5", kSubscriptionUnsupported},
      {"64 servers", {}, Profile(63), ""},
      {"65 servers", {}, Profile(64), kSubscriptionUnsupported},
      {"control API", {}, control_api.dump(), kSubscriptionUnsupported},
      {"server named by host on ws", {}, websocket_by_name.dump(), kSubscriptionUnsupported},
      {"server address that names no host", {}, placeholder.dump(), kSubscriptionUnsupported},
      {"wireguard outbound", {}, wireguard.dump(), kSubscriptionUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    importer_->answer = ActiveSubscription(c.profile);
    Result<std::string> got =
        Hook(c.occupied)(Context::Background(), Params({{"subscriptionUrl", kLink}}));
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // A host name that does not resolve fails the pinning, and the connection is the suspect.
  ASSERT_TRUE(platform::namelookup::ClearEmulatedAnswers());
  importer_->answer = ActiveSubscription();
  Result<std::string> got = Hook()(Context::Background(), Params({{"subscriptionUrl", kLink}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kInputRejected);
}

// What the gate refuses without a safety reason is made acceptable, and the debug log says so.
TEST_F(PrepareTest, FitsWhatTheGateWouldRefuseWithoutASafetyReasonAndSaysSo) {
  fs::TestTempDir temp;
  const std::filesystem::path log = temp.path() / kVuruDebugLogName;
  // The folder is a global setting of the log, not of the hook, so it has to be set before the
  // hook runs.
  SetVuruDebugLogFolder(temp.path());
  json profile = json::parse(Profile());
  // Three things to fit: a member that gets dropped, an observatory without a probe URL, and an
  // empty spiderX. The last has no check of its own below; it is enough that the configuration is
  // accepted.
  profile["policy"] = {{"levels", {{"0", {{"connIdle", 300}}}}}};
  profile["observatory"] = {{"subjectSelector", {"proxy"}}, {"probeInterval", "1m"}};
  profile["outbounds"][0]["streamSettings"]["realitySettings"] = {{"spiderX", ""}};
  importer_->answer = ActiveSubscription(profile.dump());
  Result<std::string> envelope =
      Hook()(Context::Background(), Params({{"subscriptionUrl", kLink}}));
  // Set back before any check can end the test, so later tests do not log into a folder that is
  // gone.
  SetVuruDebugLogFolder({});
  const json config = Config(envelope);
  EXPECT_FALSE(config.contains("policy"));
  EXPECT_EQ(config["observatory"]["probeURL"], kVuruPrimaryProbeURL);
  // Filling in the missing URL must leave the interval the profile set as it was.
  EXPECT_EQ(config["observatory"]["probeInterval"], "1m");
  const std::string lines = fs::TestTempDir::Read(log);
  EXPECT_NE(lines.find(R"(vuru_config_members_dropped count=1 members="policy")"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("vuru_config_probe_url_set member=observatory"), std::string::npos) << lines;
}

// Gives each test a previous configuration that a real connect produced with the LAN rule off. The
// default parameters leave the rule on, so a fresh configuration differs from the previous one and
// a test can tell reuse from renewal.
class PrepareReconnectTest : public PrepareTest {
 protected:
  void SetUp() override {
    PrepareTest::SetUp();
    Result<std::string> envelope =
        Hook()(Context::Background(), Params({{"subscriptionUrl", kLink}, {"lanBypass", false}}));
    ASSERT_TRUE(envelope) << envelope.error().Text();
    // The reconnect hook takes the bare configuration, so the envelope is opened here.
    previous_ = json::parse(*envelope)["config"].dump();
    // Drops the importer that served the setup, so links() counts the reconnect's imports alone.
    importer_ = std::make_shared<CannedImporter>();
  }

  VuruPrepareReconnectHook Reconnect(std::vector<VuruSkipPredicate> skip = {},
                                     std::vector<std::string> occupied = {"10.0.0.0/24"}) {
    // `occupied` reaches just the reconnect's own gateway check. The inner connect hook keeps a
    // fixed list, so a failure over a taken network cannot come from it.
    return prepareVuruReconnectWithNetworks(Occupied(occupied), std::move(skip),
                                            Hook({"10.0.0.0/24"}));
  }

  std::string params_ = Params({{"subscriptionUrl", kLink}});
  std::string previous_;
};

TEST_F(PrepareReconnectTest, StrictModeReusesThePreviousConfigurationWithoutImporting) {
  std::atomic<int> asked = 0;
  // The comma counts the question first and then gives the answer.
  VuruSkipPredicate no = [&] { return ++asked, false; };
  VuruSkipPredicate strict = [&] { return ++asked, true; };
  VuruSkipPredicate unreached = [&] { return ++asked, true; };
  Result<std::string> got =
      Reconnect({no, strict, unreached})(Context::Background(), params_, previous_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, previous_);
  // The first predicate says no, the second ends the search, and the third is not asked.
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(importer_->links().empty());
}

TEST_F(PrepareReconnectTest, FreshConfigurationKeepsTheGatewayInUse) {
  // The session's new parameters ask for the LAN rule, which the previous run had not.
  const std::string params = Params({{"subscriptionUrl", kLink}});
  Result<std::string> got =
      Reconnect({}, {"10.0.0.0/24", "192.168.1.0/24"})(Context::Background(), params, previous_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NE(*got, previous_);
  Result<vuruTunSettings> before = parseVuruTun(previous_);
  Result<vuruTunSettings> after = parseVuruTun(*got);
  ASSERT_TRUE(before && after);
  // The gateway has to stay while the LAN setting follows the new parameters, which shows that the
  // text is fresh and not a copy.
  EXPECT_EQ(after->Gateway, before->Gateway);
  EXPECT_TRUE(after->LANBypass);
  EXPECT_EQ(importer_->links().size(), 1u);
}

TEST_F(PrepareReconnectTest, FailedFreshPreparationFallsBackOrFails) {
  Result<vuruTunSettings> tun = parseVuruTun(previous_);
  ASSERT_TRUE(tun);
  Result<netaddr::Prefix> gateway =
      netaddr::Prefix::Parse(tun->Gateway[0], {.allow_host_bits = true});
  ASSERT_TRUE(gateway) << tun->Gateway[0];
  const std::string gateway_network = gateway->Masked().ToString();

  // An import failure: the previous configuration, byte for byte.
  importer_->answer = sub::SubscriptionError{0, "network_error", "x", std::nullopt}.ToError();
  Result<std::string> reused = Reconnect()(Context::Background(), params_, previous_);
  ASSERT_TRUE(reused) << reused.error().Text();
  EXPECT_EQ(*reused, previous_);

  struct Case {
    std::string name;
    // The unreadable one is valid JSON, but it has no TUN inbound to take a gateway from.
    std::string previous;
    std::vector<std::string> occupied;
  } cases[] = {
      {"unreadable previous", "{\"outbounds\": []}", {"10.0.0.0/24"}},
      {"gateway taken meanwhile", previous_, {"10.0.0.0/24", gateway_network}},
  };
  // The importer still fails here, yet there is no fallback: both cases end before the fresh
  // preparation begins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = Reconnect({}, c.occupied)(Context::Background(), params_, c.previous);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), kReconnectPrepareFailed);
  }
}

TEST_F(PrepareReconnectTest, SlowImportKeepsThePreviousConfigurationAfterThreeSeconds) {
  testing::TimerWatchClock clock;
  importer_->block = true;
  std::optional<Result<std::string>> got;
  std::thread worker([&] { got = Reconnect()(Context::Background(clock), params_, previous_); });
  // The timer at 3 s is the reconnect's limit on the fresh preparation. Waiting for it makes sure
  // the limit is running before the clock jumps.
  ASSERT_TRUE(clock.WaitForTimerAt(3s));
  // Ends the inner context alone; the caller's has no deadline, so the outcome is reuse and not a
  // failure.
  clock.Advance(3s);
  // `got` is written by the worker without a lock, so it may be read just after the join.
  worker.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(**got, previous_);
}

TEST_F(PrepareReconnectTest, CallerEndingDuringTheFreshPreparationFails) {
  testing::TimerWatchClock clock;
  importer_->block = true;
  ScopedContext caller = WithCancel(Context::Background(clock));
  std::optional<Result<std::string>> got;
  std::thread worker([&] { got = Reconnect()(caller.ctx, params_, previous_); });
  // Once this timer exists the reconnect has passed its first look at the context, so the cancel
  // falls into the preparation itself.
  ASSERT_TRUE(clock.WaitForTimerAt(3s));
  // The clock is not moved in this test, so the cancel, not the 3 s limit, is what releases the
  // blocked import.
  caller.cancel.Cancel();
  worker.join();
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Text(), kReconnectPrepareFailed);
}

}  // namespace
}  // namespace vantora::vuru
