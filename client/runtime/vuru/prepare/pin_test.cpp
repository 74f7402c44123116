/*
 * Runs pinVuruServerAddresses on small configurations with canned lookups and checks the
 * addresses, names and error codes that come back. Vless and PinConfig build the input, and Pin
 * parses the output so that a test can index into it. FakeResolver supplies the lookup and keeps
 * its counters under a mutex, because the pinning calls it from several threads. Answers are
 * registered before a call and counters are read after it. The parallel test brings its own
 * lookup, which blocks on purpose.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/vuru/prepare/endpoints.h"
#include "client/runtime/vuru/prepare/errors.h"

namespace vantora::vuru {
namespace {

using nlohmann::ordered_json;

// Canned answers by host name, counting the lookups made.
class FakeResolver {
 public:
  // A second call for the same host replaces its answer. The parse result is dereferenced
  // unchecked, so each text must be a valid address; a zone such as "fe80::1%eth0" is allowed.
  // Returning *this lets calls be chained.
  FakeResolver& Answer(std::string host, std::vector<std::string> addresses) {
    std::vector<netaddr::Address> parsed;
    for (const std::string& text : addresses) {
      parsed.push_back(*netaddr::Address::Parse(text, {.allow_zone = true}));
    }
    answers_[std::move(host)] = std::move(parsed);
    return *this;
  }

  // The returned function holds `this`, so the resolver must outlive every use of it. The call is
  // counted before the context is checked, so a cancelled lookup is counted as well.
  VuruLookup Lookup() {
    return [this](const Context& ctx, std::string_view network,
                  std::string_view host) -> Result<std::vector<netaddr::Address>> {
      std::lock_guard lock(mu_);
      ++lookups_[std::string(host)];
      networks_.emplace_back(network);
      if (Status alive = ctx.Check(); !alive) return alive.error();
      auto it = answers_.find(std::string(host));
      // An unregistered host fails, unlike a host registered with an empty list, which answers
      // with no addresses.
      if (it == answers_.end()) return Error("no_such_host");
      return it->second;
    };
  }

  int Lookups(const std::string& host) {
    std::lock_guard lock(mu_);
    // Indexing adds a zero entry for a host that was never asked for, so the result is 0 rather
    // than an error.
    return lookups_[host];
  }
  std::vector<std::string> Networks() {
    std::lock_guard lock(mu_);
    return networks_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<netaddr::Address>> answers_;
  std::map<std::string, int> lookups_;
  std::vector<std::string> networks_;
};

// A null `stream` leaves streamSettings out entirely. Any other value is stored as it is, even one
// that is not an object, which lets a test pass "x".
ordered_json Vless(std::string address, ordered_json stream = nullptr) {
  ordered_json outbound = {
      {"tag", "proxy"},
      {"protocol", "vless"},
      {"settings",
       {{"vnext", ordered_json::array({{{"address", std::move(address)}, {"port", 443}}})}}}};
  if (!stream.is_null()) outbound["streamSettings"] = std::move(stream);
  return outbound;
}

// The "direct" outbound goes last, so the outbounds under test keep their indexes from 0. It has
// no settings, and the pinning passes over it without finding a server.
std::string PinConfig(ordered_json outbounds) {
  outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  return ordered_json{{"outbounds", std::move(outbounds)}}.dump();
}

class PinTest : public ::testing::Test {
 protected:
  // Folds a refusal and a parsed document into one result, so tests can look at either.
  Result<ordered_json> Pin(const std::string& config) {
    Result<std::string> out = pinVuruServerAddresses(ctx_, config, resolver_.Lookup());
    if (!out) return out.error();
    return ordered_json::parse(*out);
  }

  Context ctx_ = Context::Background();
  FakeResolver resolver_;
};

TEST_F(PinTest, PinsAHostOnTransportsThatCarryTheName) {
  resolver_.Answer("edge.example.com", {"2001:db8::5", "203.0.113.7", "203.0.113.8"});
  struct Case {
    std::string name;
    ordered_json stream;
    bool pinned;
  };
  const std::vector<Case> cases = {
      {"no streamSettings", nullptr, true},          {"streamSettings not an object", "x", true},
      {"empty network", {{"network", ""}}, true},    {"tcp", {{"network", "tcp"}}, true},
      {"raw", {{"network", "raw"}}, true},           {"xhttp", {{"network", "xhttp"}}, true},
      {"hysteria", {{"network", "hysteria"}}, true}, {"ws", {{"network", "ws"}}, false},
      {"grpc", {{"network", "grpc"}}, false},        {"kcp", {{"network", "kcp"}}, false},
  };
  for (const Case& c : cases) {
    Result<ordered_json> out = Pin(PinConfig({Vless("edge.example.com", c.stream)}));
    if (!c.pinned) {
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error().Code(), kServerEndpointRejected) << c.name;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().Text();
    const ordered_json& outbound = (*out)["outbounds"][0];
    EXPECT_EQ(outbound["settings"]["vnext"][0]["address"], "203.0.113.7") << c.name;
    // This holds even for the first two cases, because Rewrite creates a missing streamSettings
    // and replaces one that is not an object.
    EXPECT_TRUE(outbound["streamSettings"].is_object()) << c.name;
  }
}

// A host name on "ws" would be refused, but Rewrite returns for a literal before it looks at the
// transport.
TEST_F(PinTest, LeavesAddressLiteralsAloneOnAnyTransport) {
  const std::string config = PinConfig({Vless("198.51.100.9", {{"network", "ws"}})});
  Result<std::string> out = pinVuruServerAddresses(ctx_, config, resolver_.Lookup());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(ordered_json::parse(*out), ordered_json::parse(config));
  // No names were collected, so no worker was started and the lookup never ran.
  EXPECT_TRUE(resolver_.Networks().empty());
}

// A name is filled in only where the member is missing or an empty text. That is why
// "front.example.net" and the number 7 stay, while "" is replaced. The security kind picks the
// object: "tls" leads to tlsSettings and "reality" to realitySettings.
TEST_F(PinTest, MovesTheNameIntoServerNameAndXhttpHost) {
  resolver_.Answer("edge.example.com", {"203.0.113.7"});
  struct Case {
    std::string name;
    ordered_json stream;
    ordered_json want;
  };
  const std::vector<Case> cases = {
      {"tls without settings",
       {{"security", "tls"}},
       {{"security", "tls"}, {"tlsSettings", {{"serverName", "edge.example.com"}}}}},
      {"reality with an empty server name",
       {{"security", "reality"}, {"realitySettings", {{"serverName", ""}, {"publicKey", "k"}}}},
       {{"security", "reality"},
        {"realitySettings", {{"serverName", "edge.example.com"}, {"publicKey", "k"}}}}},
      {"existing server name kept",
       {{"security", "tls"}, {"tlsSettings", {{"serverName", "front.example.net"}}}},
       {{"security", "tls"}, {"tlsSettings", {{"serverName", "front.example.net"}}}}},
      {"server name of another type left alone",
       {{"security", "tls"}, {"tlsSettings", {{"serverName", 7}}}},
       {{"security", "tls"}, {"tlsSettings", {{"serverName", 7}}}}},
      {"no security", {{"security", "none"}}, {{"security", "none"}}},
      {"xhttp host filled",
       {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/x"}, {"host", ""}}}},
       {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/x"}, {"host", "edge.example.com"}}}}},
      {"xhttp host created",
       {{"network", "xhttp"}},
       {{"network", "xhttp"}, {"xhttpSettings", {{"host", "edge.example.com"}}}}},
      {"xhttp host kept",
       {{"network", "xhttp"}, {"xhttpSettings", {{"host", "cdn.example.net"}}}},
       {{"network", "xhttp"}, {"xhttpSettings", {{"host", "cdn.example.net"}}}}},
  };
  for (const Case& c : cases) {
    Result<ordered_json> out = Pin(PinConfig({Vless("edge.example.com", c.stream)}));
    ASSERT_TRUE(out.has_value()) << c.name;
    // The whole object is compared, so a member added by mistake fails the test too, such as
    // tlsSettings under security "none".
    EXPECT_EQ((*out)["outbounds"][0]["streamSettings"], c.want) << c.name;
  }
}

TEST_F(PinTest, ChoosesTheFirstUsableAddress) {
  struct Case {
    std::vector<std::string> answer;
    std::string want;  // empty: rejected
  };
  const std::vector<Case> cases = {
      {{"2001:db8::5", "203.0.113.7"}, "203.0.113.7"},
      {{"::ffff:203.0.113.9", "2001:db8::5"}, "203.0.113.9"},
      {{"127.0.0.1", "169.254.3.3", "2001:db8::5"}, "2001:db8::5"},
      {{"fe80::1%eth0", "2001:db8::6"}, "2001:db8::6"},
      {{"127.0.0.1"}, ""},
      {{"169.254.3.3", "fe80::1"}, ""},
      {{"0.0.0.0", "255.255.255.255", "224.0.0.1"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // A fresh resolver for each case keeps its answer apart from the others.
    FakeResolver resolver;
    resolver.Answer("edge.example.com", c.answer);
    Result<std::string> out =
        pinVuruServerAddresses(ctx_, PinConfig({Vless("edge.example.com")}), resolver.Lookup());
    if (c.want.empty()) {
      ASSERT_FALSE(out.has_value()) << c.answer.size();
      EXPECT_EQ(out.error().Code(), kServerEndpointRejected);
      continue;
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(ordered_json::parse(*out)["outbounds"][0]["settings"]["vnext"][0]["address"], c.want);
  }
}

// Four entries share two names, and the entries sit in the three places a server can be named: a
// vnext list, a servers list, and the settings object of "hysteria".
TEST_F(PinTest, ResolvesEachNameOnceForBothFamilies) {
  resolver_.Answer("a.example.com", {"203.0.113.1"}).Answer("b.example.com", {"203.0.113.2"});
  ordered_json trojan = {
      {"protocol", "trojan"},
      {"settings",
       {{"servers", ordered_json::array({{{"address", "a.example.com"}, {"port", 443}},
                                         {{"address", "b.example.com"}, {"port", 443}}})}}}};
  ordered_json hysteria = {{"protocol", "hysteria"},
                           {"settings", {{"address", "a.example.com"}, {"port", 8443}}}};
  Result<ordered_json> out = Pin(PinConfig({Vless("a.example.com"), trojan, hysteria}));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ((*out)["outbounds"][0]["settings"]["vnext"][0]["address"], "203.0.113.1");
  EXPECT_EQ((*out)["outbounds"][1]["settings"]["servers"][0]["address"], "203.0.113.1");
  EXPECT_EQ((*out)["outbounds"][1]["settings"]["servers"][1]["address"], "203.0.113.2");
  EXPECT_EQ((*out)["outbounds"][2]["settings"]["address"], "203.0.113.1");
  EXPECT_EQ(resolver_.Lookups("a.example.com"), 1);
  EXPECT_EQ(resolver_.Lookups("b.example.com"), 1);
  // Two calls in all, one for each distinct name. The network "ip" asks for IPv4 and IPv6 in one
  // lookup, so no second call per family is needed.
  EXPECT_EQ(resolver_.Networks(), (std::vector<std::string>{"ip", "ip"}));
}

// The flat form names its one server in settings itself: that address is pinned in place, the
// name moving into the server name as for a vnext entry.
TEST_F(PinTest, PinsTheServerOfTheFlatForm) {
  resolver_.Answer("edge.example.com", {"203.0.113.7"});
  ordered_json flat = {{"tag", "proxy"},
                       {"protocol", "vless"},
                       {"settings",
                        {{"address", "edge.example.com"},
                         {"port", 443},
                         {"id", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                         {"encryption", "none"}}},
                       {"streamSettings", {{"network", "tcp"}, {"security", "reality"}}}};
  // The second outbound is also in the flat form but already holds a literal, so it must come
  // through unchanged, even on "ws".
  ordered_json vmess = {{"tag", "second"},
                        {"protocol", "vmess"},
                        {"settings", {{"address", "198.51.100.9"}, {"port", 1234}}},
                        {"streamSettings", {{"network", "ws"}}}};
  Result<ordered_json> out = Pin(PinConfig({flat, vmess}));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  const ordered_json& pinned = (*out)["outbounds"][0];
  EXPECT_EQ(pinned["settings"]["address"], "203.0.113.7");
  EXPECT_EQ(pinned["settings"]["id"], "b831381d-6324-4d53-ad4f-8cda48b30811");
  // The input had no realitySettings, so the object was created to hold the name.
  EXPECT_EQ(pinned["streamSettings"]["realitySettings"]["serverName"], "edge.example.com");
  EXPECT_EQ((*out)["outbounds"][1], vmess);
  Result<std::vector<ServerEndpoint>> endpoints = vuruServerEndpoints(out->dump());
  ASSERT_TRUE(endpoints.has_value());
  // Two servers for three outbounds: the appended "direct" outbound contributes none.
  EXPECT_EQ(endpoints->size(), 2u);

  // Beside a vnext list the flat server would leave open which server the core dials.
  flat["settings"]["vnext"] = {{{"address", "203.0.113.8"}, {"port", 443}}};
  Result<ordered_json> both = Pin(PinConfig({flat}));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Code(), kServerEndpointRejected);
}

// The cases fail at different stages but must all give the same code. ForEachEntry refuses an
// entry that is not an object, an empty address, and a "hysteria" outbound without settings. It
// finds nothing to visit in the "wireguard" outbound, so neither pass over the entries is what
// refuses that one.
TEST_F(PinTest, RefusesBrokenEntriesAndUnresolvedNames) {
  resolver_.Answer("edge.example.com", {"203.0.113.7"});
  ordered_json not_object = Vless("x");
  not_object["settings"]["vnext"][0] = "edge.example.com";
  ordered_json empty_address = Vless("");
  ordered_json hysteria_without_settings = {{"protocol", "hysteria"}};
  const std::vector<std::string> cases = {
      PinConfig({Vless("unknown.example.com")}),
      PinConfig({not_object}),
      PinConfig({empty_address}),
      PinConfig({hysteria_without_settings}),
      PinConfig({{{"protocol", "wireguard"}, {"settings", ordered_json::object()}}}),
      ordered_json{{"outbounds", "x"}}.dump(),
      "[]",
  };
  for (const std::string& config : cases) {
    Result<std::string> out = pinVuruServerAddresses(ctx_, config, resolver_.Lookup());
    ASSERT_FALSE(out.has_value()) << config;
    EXPECT_EQ(out.error().Code(), kServerEndpointRejected) << config;
  }
  // A null lookup is refused before the configuration is read, so even a well-formed one fails.
  Result<std::string> no_lookup =
      pinVuruServerAddresses(ctx_, PinConfig({Vless("edge.example.com")}), nullptr);
  EXPECT_FALSE(no_lookup.has_value());
}

// A name that did not resolve is the network's doing; a configuration that names its server in
// a way no resolver can answer, or on a transport that cannot be pinned, is the
// configuration's. The refusal says which.
TEST_F(PinTest, TellsAnUnresolvedNameFromARefusedConfiguration) {
  // loop.example.com does get an answer, but no address in it is usable. That counts as a failed
  // lookup, just like a name that is unknown.
  resolver_.Answer("edge.example.com", {"203.0.113.7"}).Answer("loop.example.com", {"127.0.0.1"});
  struct Case {
    std::string name;
    ordered_json outbound;
    bool lookup_failed;
  };
  // The placeholder, the 64-byte label (one over the limit of 63) and the empty label are refused
  // while names are collected, before any lookup. The name on "ws" is looked up and fails, but
  // Rewrite tests the transport before it reads the result, so the refusal carries no lookup
  // cause.
  const std::vector<Case> cases = {
      {"name that does not resolve", Vless("unknown.example.com"), true},
      {"name that resolves only to loopback", Vless("loop.example.com"), true},
      {"placeholder with a blank", Vless("server ip"), false},
      {"name with a label of 64 bytes", Vless(std::string(64, 'a') + ".example.com"), false},
      {"name with an empty label", Vless("edge..example.com"), false},
      {"unresolved name on ws", Vless("unknown.example.com", {{"network", "ws"}}), false},
  };
  for (const Case& c : cases) {
    Result<std::string> out =
        pinVuruServerAddresses(ctx_, PinConfig({c.outbound}), resolver_.Lookup());
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().Code(), kServerEndpointRejected) << c.name;
    // Both kinds of refusal share the outer code; the lookup failure is found as a cause inside
    // it.
    EXPECT_EQ(out.error().Is(kServerLookupFailed), c.lookup_failed) << c.name;
  }
  // A placeholder is never sent to the resolver.
  EXPECT_EQ(resolver_.Lookups("server ip"), 0);
  // Names a resolver can answer: upper case, underscores, a final dot.
  for (std::string name : {"EDGE.example.com", "_srv.example.com", "edge.example.com."}) {
    // Names reach the resolver exactly as written, so each spelling needs its own answer, even
    // where only the case or the final dot differs.
    resolver_.Answer(name, {"203.0.113.9"});
    Result<ordered_json> pinned = Pin(PinConfig({Vless(name)}));
    ASSERT_TRUE(pinned.has_value()) << name << ": " << pinned.error().Text();
    EXPECT_EQ((*pinned)["outbounds"][0]["settings"]["vnext"][0]["address"], "203.0.113.9");
  }
}

// Nothing checks the context before the lookups, so the names are still collected and the
// cancellation surfaces in the workers. It is then reported as a failed lookup under the usual
// outer code.
TEST_F(PinTest, RefusesWhenTheCallerCancels) {
  resolver_.Answer("edge.example.com", {"203.0.113.7"});
  ScopedContext cancelled = WithCancel(ctx_);
  cancelled.cancel.Cancel();
  Result<std::string> out = pinVuruServerAddresses(
      cancelled.ctx, PinConfig({Vless("edge.example.com")}), resolver_.Lookup());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Code(), kServerEndpointRejected);
  EXPECT_TRUE(out.error().Is(kServerLookupFailed));
}

TEST_F(PinTest, LooksUpNamesInParallel) {
  // Each lookup waits until all three have started: done one after another, they never end.
  ContextCondition started;
  // Shared by the lookup threads and changed only while the condition's mutex is held.
  int running = 0;
  VuruLookup lookup = [&](const Context& ctx, std::string_view,
                          std::string_view host) -> Result<std::vector<netaddr::Address>> {
    std::unique_lock lock(started.mutex());
    ++running;
    started.NotifyAll();
    // The wait returns false when the context ends first, so a sequential run gives an error
    // instead of hanging.
    if (!started.Wait(lock, ctx, [&] { return running == 3; })) return Error("lookup_timeout");
    return std::vector<netaddr::Address>{
        netaddr::Address::FromV4({203, 0, 113, static_cast<uint8_t>(host[0] - 'a' + 1)})};
  };
  // Bounds the wait inside the lookups; when they do run in parallel the test ends long before the
  // 30 seconds.
  ScopedContext bounded = WithTimeout(ctx_, std::chrono::seconds(30));
  Result<std::string> out = pinVuruServerAddresses(
      bounded.ctx,
      PinConfig({Vless("a.example.com"), Vless("b.example.com"), Vless("c.example.com")}), lookup);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // Checks that the third host got its own address: results are stored by the index of the name,
  // whatever order the lookups finish in.
  EXPECT_EQ(ordered_json::parse(*out)["outbounds"][2]["settings"]["vnext"][0]["address"],
            "203.0.113.3");
}

// All 65 names resolve, so the refusal comes from the endpoint check on the pinned text and not
// from a lookup. With at most 64 lookup threads, 65 names also mean that at least one thread
// serves more than one name.
TEST_F(PinTest, RefusesMoreThanSixtyFourEndpointsAfterPinning) {
  ordered_json servers = ordered_json::array();
  for (int i = 0; i < 65; ++i) {
    std::string host = "s" + std::to_string(i) + ".example.com";
    resolver_.Answer(host, {"203.0.113." + std::to_string(i + 1)});
    servers.push_back({{"address", host}, {"port", 443}});
  }
  ordered_json trojan = {{"protocol", "trojan"}, {"settings", {{"servers", servers}}}};
  EXPECT_FALSE(pinVuruServerAddresses(ctx_, PinConfig({trojan}), resolver_.Lookup()).has_value());
  // Index 64 is the last of the 65 servers; without it the count is exactly at the limit, which
  // must still pass.
  trojan["settings"]["servers"].erase(64);
  Result<std::string> out = pinVuruServerAddresses(ctx_, PinConfig({trojan}), resolver_.Lookup());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(vuruServerEndpoints(*out)->size(), 64u);
}

}  // namespace
}  // namespace vantora::vuru
