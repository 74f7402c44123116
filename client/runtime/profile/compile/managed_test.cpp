/*
 * Checks the compilers that put a TUN device, a resolved server address and a loopback port into a
 * core's configuration. Test profiles go through the real parser first, then through a managed
 * compiler, and the resulting payload is parsed back and compared as JSON. The sing-box and mihomo
 * variants are held to the same argument rules by running them side by side. The Nimbar cases
 * cover its two halves: an upstream core with a SOCKS port, and a sing-box bridge that feeds the
 * TUN into that port.
 */
#include "client/runtime/profile/compile/managed.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/test_profiles.h"

namespace vantora::profile {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace t = testing;

constexpr const char* kDevice = "VNL0123456789";

netaddr::Prefix Pfx(const char* text) {
  return *netaddr::Prefix::Parse(text, {.allow_host_bits = true});
}
netaddr::Address Ip(const char* text) { return *netaddr::Address::Parse(text); }

// Replaces the whole tun section of the fixture, so whatever it held before has no influence. With
// enabled set to false the section is present but must count as no TUN.
Profile TunProfile(ordered_json doc, bool enabled = true) {
  doc["tun"] = {{"enabled", enabled}, {"autoRoute", false}, {"strictRoute", false}};
  Result<Profile> p = Parse(doc.dump());
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Asks for strict routing, and by default automatic routing too, so that a test can show the
// compiler overriding both.
Profile SingBoxTun(bool auto_route = true) {
  ordered_json doc = t::SingBox();
  doc["tun"] = {{"enabled", true}, {"autoRoute", auto_route}, {"strictRoute", true}};
  return *Parse(doc.dump());
}

TEST(ManagedTun, SingBoxNeedsEnabledTunAndNeverRoutes) {
  const netaddr::Prefix prefix = Pfx("198.18.97.1/30");
  const netaddr::Address endpoint = Ip("203.0.113.5");
  Result<engine::Config> c =
      CompileManagedSingBoxTun(SingBoxTun(), 20000, kDevice, prefix, endpoint);
  ASSERT_TRUE(c.has_value());
  const json doc = json::parse(c->Payload);
  // The resolved endpoint takes the place of the profile's server host, so the core has no name to
  // look up.
  EXPECT_EQ(doc["outbounds"][0]["server"], "203.0.113.5");
  ASSERT_EQ(doc["inbounds"].size(), 2u);
  EXPECT_EQ(doc["inbounds"][0]["tag"], "vantora-health");
  // The profile asked for both kinds of routing, yet both flags come out false; the TUN inbound
  // follows the health inbound.
  EXPECT_EQ(doc["inbounds"][1], json::parse(R"({"type":"tun","tag":"vantora-tun",
      "interface_name":"VNL0123456789","address":["198.18.97.1/30"],"dns_mode":"disabled",
      "auto_route":false,"strict_route":false})"));

  // Three refusals follow: no tun section, a section that is switched off, and an enabled TUN on a
  // profile for another engine.
  ordered_json no_tun = t::SingBox();
  EXPECT_FALSE(CompileManagedSingBoxTun(*Parse(no_tun.dump()), 20000, kDevice, prefix, endpoint));
  EXPECT_FALSE(
      CompileManagedSingBoxTun(TunProfile(t::SingBox(), false), 20000, kDevice, prefix, endpoint));
  EXPECT_FALSE(
      CompileManagedSingBoxTun(TunProfile(t::MihomoHysteria2()), 20000, kDevice, prefix, endpoint));
}

TEST(ManagedTun, DeviceAddressEndpointAndPortRules) {
  const Profile sing = SingBoxTun();
  const Profile mihomo = TunProfile(t::MihomoHysteria2());
  const netaddr::Prefix good = Pfx("198.18.97.1/30");
  const netaddr::Address public_ip = Ip("203.0.113.5");
  // Runs the same arguments through both compilers and fails if they disagree, so one expectation
  // on the result covers the two of them.
  auto both = [&](int64_t port, std::string_view device, const netaddr::Prefix& prefix,
                  const netaddr::Address& endpoint) {
    const bool a = CompileManagedSingBoxTun(sing, port, device, prefix, endpoint).has_value();
    const bool b = CompileManagedMihomoTun(mihomo, port, device, prefix, endpoint).has_value();
    EXPECT_EQ(a, b);
    return a;
  };
  EXPECT_TRUE(both(20000, kDevice, good, public_ip));
  EXPECT_TRUE(both(20000, kDevice, good, Ip("10.1.2.3")));  // private ranges are allowed here
  // A device name is VNL and ten digits. The list tries one character too many, one too few, a
  // letter in the last place, another prefix, lower case and an empty name.
  for (const char* device :
       {"VNL0123456789A", "VNL012345678", "VNL012345678A", "ABC0123456789", "vnl0123456789", ""}) {
    EXPECT_FALSE(both(20000, device, good, public_ip)) << device;
  }
  // The address must be the first host of an IPv4 /30. These are a wrong length, the second host,
  // the network address and an IPv6 prefix.
  for (const char* prefix : {"198.18.97.1/31", "198.18.97.2/30", "198.18.97.0/30", "fd00::1/126"}) {
    EXPECT_FALSE(both(20000, kDevice, Pfx(prefix), public_ip)) << prefix;
  }
  EXPECT_TRUE(both(20000, kDevice, Pfx("0.0.0.5/30"), public_ip));
  for (const char* endpoint :
       {"127.0.0.1", "0.0.0.0", "255.255.255.255", "169.254.1.1", "224.0.0.1", "198.18.97.2",
        "198.18.97.3", "::ffff:203.0.113.5", "2001:db8::1"}) {
    EXPECT_FALSE(both(20000, kDevice, good, Ip(endpoint))) << endpoint;
  }
  // Port 0 is an error here, whereas CompileRuntime takes it to mean no inbound.
  EXPECT_FALSE(both(0, kDevice, good, public_ip));
  EXPECT_FALSE(both(65536, kDevice, good, public_ip));
}

TEST(ManagedTun, MihomoOwnsNeitherRoutesNorDns) {
  ordered_json doc = t::MihomoHysteria2();
  doc["tun"] = {
      {"enabled", true}, {"autoRoute", true}, {"strictRoute", true}, {"dns", {"1.1.1.1"}}};
  Result<engine::Config> c = CompileManagedMihomoTun(*Parse(doc.dump()), 20000, kDevice,
                                                     Pfx("198.18.97.1/30"), Ip("203.0.113.5"));
  ASSERT_TRUE(c.has_value());
  const json out = json::parse(c->Payload);
  EXPECT_EQ(out["proxies"][0]["server"], "203.0.113.5");
  EXPECT_EQ(out["ipv6"], false);
  // The DNS server listed in the profile is dropped. The tunnel prefix appears as the fake-ip
  // range although DNS itself is off.
  EXPECT_EQ(out["dns"], json::parse(R"({"enable":false,"fake-ip-range":"198.18.97.1/30"})"));
  EXPECT_EQ(out["tun"]["dns-hijack"], json::array());
  EXPECT_EQ(out["tun"]["auto-route"], false);
  EXPECT_EQ(out["tun"]["strict-route"], false);
  EXPECT_EQ(out["port"], 20000);
}

TEST(ManagedTun, RevalidatesProfilesBuiltInCode) {
  Profile p = SingBoxTun();
  p.Server.Port = 0;  // never passed the parser
  // Changing a parsed profile bypasses the parser's checks, so the compiler has to repeat them and
  // report the same error text.
  EXPECT_EQ(CompileManagedSingBoxTun(p, 20000, kDevice, Pfx("198.18.97.1/30"), Ip("203.0.113.5"))
                .error()
                .Text(),
            "invalid_profile");
}

TEST(ManagedNimbar, UpstreamUsesTheEndpointAndRefusesPrivateAddresses) {
  const Profile p = TunProfile(t::Nimbar());
  Result<engine::Config> c = CompileManagedNimbarUpstream(p, 1080, Ip("203.0.113.9"));
  ASSERT_TRUE(c.has_value());
  const json doc = json::parse(c->Payload);
  // Only the host is replaced; port 7443 still comes from the profile.
  EXPECT_EQ(doc["server"], "203.0.113.9:7443");
  EXPECT_EQ(doc["socksPort"], 1080);
  // Private ranges are refused for this upstream, while the TUN compilers above accept 10.1.2.3.
  for (const char* endpoint : {"10.1.2.3", "172.16.0.1", "192.168.1.1", "127.0.0.1", "0.0.0.0"}) {
    EXPECT_EQ(CompileManagedNimbarUpstream(p, 1080, Ip(endpoint)).error().Text(), "invalid_profile")
        << endpoint;
  }
  EXPECT_FALSE(CompileManagedNimbarUpstream(p, 0, Ip("203.0.113.9")).has_value());
  EXPECT_FALSE(CompileManagedNimbarUpstream(TunProfile(t::SingBox()), 1080, Ip("203.0.113.9")));
}

TEST(ManagedNimbar, Bridge) {
  const netaddr::Prefix prefix = Pfx("198.18.97.1/30");
  Result<engine::Config> plain = CompileNimbarTunBridge(1080, kDevice, prefix);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Engine, "sing-box");
  const json doc = json::parse(plain->Payload);
  // The bridge's only outbound is the loopback SOCKS port, which is how traffic from the TUN
  // reaches the Nimbar core.
  EXPECT_EQ(doc["outbounds"], json::parse(R"([{"type":"socks","tag":"nimbar",
      "server":"127.0.0.1","server_port":1080,"version":"5"}])"));
  EXPECT_EQ(doc["route"], json::parse(R"({"final":"nimbar"})"));
  EXPECT_EQ(doc["inbounds"].size(), 1u);

  // The SOCKS and health ports must differ. Health passwords of 15 and 257 characters are refused,
  // and one of exactly 16 is accepted below.
  EXPECT_FALSE(CompileNimbarManagedBridge(1080, 1080, "health-password-16", kDevice, prefix));
  EXPECT_FALSE(CompileNimbarManagedBridge(1080, 1081, std::string(15, 'h'), kDevice, prefix));
  EXPECT_FALSE(CompileNimbarManagedBridge(1080, 1081, std::string(257, 'h'), kDevice, prefix));
  EXPECT_FALSE(CompileNimbarManagedBridge(1080, 1081, "health-password-16", "VNL1", prefix));
  EXPECT_FALSE(CompileNimbarTunBridge(0, kDevice, prefix));
  Result<engine::Config> full =
      CompileNimbarManagedBridge(1080, 1081, std::string(16, 'h'), kDevice, prefix);
  ASSERT_TRUE(full.has_value());
  // The health inbound sits at index 1 here, while in a managed sing-box configuration it comes
  // first.
  EXPECT_EQ(json::parse(full->Payload)["inbounds"][1]["listen_port"], 1081);
}

}  // namespace
}  // namespace vantora::profile
