// The sealed configuration's profile rule and the start and health wrappers that prove the sealed
// file unchanged around the managed tunnel's operations.
#include "client/runtime/protected/prepared_tun_bindings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/test_profiles.h"

namespace vantora::protecteddeploy {
namespace {

// The session every bound call is given. The start stub compares what it receives with it, which
// shows that the wrapper passes the identifier through.
constexpr char kBindingSession[] = "0123456789abcdef0123456789abcdef";

// The sealed configuration the cases are measured against. Its endpoint, port and health URL are
// repeated by hand in OwnDocument, so a change here needs the same change there or the admitted
// cases start to fail.
protectedtun::Configuration Own() {
  protectedtun::Configuration c;
  c.schema = 1;
  c.scope = "protected_tun_configuration";
  c.mode = "prepared_only";
  c.engine = "mihomo";
  c.transport = "hysteria2";
  c.endpoint_ipv4 = "93.184.216.34";
  c.endpoint_port = 8443;
  c.health_url = "https://health.example.com/generate_204";
  c.health_bootstrap_ipv4 = "1.1.1.1";
  c.dns_url = "https://doh.example.com/dns-query";
  c.dns_bootstrap_ipv4 = "8.8.8.8";
  c.dns_probe_name = "probe.example.com";
  c.dns_probe_answers_ipv4 = {"9.9.9.9"};
  return c;
}

// Overwrites the server, health URL and TUN section of the shared Hysteria2 profile with the
// values from Own. Each case then edits this matching document, so a refusal can be traced to that
// one edit.
nlohmann::ordered_json OwnDocument() {
  nlohmann::ordered_json doc = profile::testing::MihomoHysteria2();
  doc["server"] = {{"host", "93.184.216.34"}, {"port", 8443}};
  doc["healthUrl"] = "https://health.example.com/generate_204";
  doc["tun"] = {{"enabled", true}};
  return doc;
}

// The profile travels as its serialized text. tun_enabled is set whatever the document says, so
// the differing port in the "another profile" case is visible only inside the encoding.
engine::EngineProfile View(const nlohmann::ordered_json& doc) {
  engine::EngineProfile view;
  view.tun_enabled = true;
  view.encoding = doc.dump();
  return view;
}

// A tunnel that is only ever compared.
class HeldTunnel : public engine::ManagedTunnel {
 public:
  Status CheckRecoveryOwnership(const Context&) override { return OkStatus(); }
  Status Close(const Context&) override { return OkStatus(); }
  bool Done() const override { return false; }
  std::optional<Error> Err() const override { return std::nullopt; }
  Status ProbeProxy(const Context&) override { return OkStatus(); }
  bool ProxyHealthy() const override { return true; }
  bool Stopping() const override { return false; }
};

// Runs each edited document through the profile reader and then the admission rule. The edits are
// as small as port 8444 for 8443 or a trailing "?" on the health URL, because near matches must be
// refused too.
TEST(PreparedTunBindings, OnlyTheConfigurationsOwnProfileIsAdmitted) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json&)> change;
    // False is satisfied by a refusal from either the profile reader or the admission rule.
    bool admitted;
  } cases[] = {
      {"its own profile", [](auto&) {}, true},
      {"all_proxy routing without lists",
       [](auto& d) {
         d["routing"] = {{"mode", "all_proxy"}};
       },
       true},
      {"the TUN section disabled", [](auto& d) { d["tun"]["enabled"] = false; }, false},
      {"no TUN section", [](auto& d) { d.erase("tun"); }, false},
      {"automatic routing", [](auto& d) { d["tun"]["autoRoute"] = true; }, false},
      {"strict routing", [](auto& d) { d["tun"]["strictRoute"] = true; }, false},
      {"TUN DNS servers", [](auto& d) { d["tun"]["dns"] = {"1.1.1.1"}; }, false},
      {"another routing mode",
       [](auto& d) {
         d["routing"] = {{"mode", "proxy_whitelist"}};
       },
       false},
      {"routing domains",
       [](auto& d) {
         d["routing"] = {{"mode", "all_proxy"}, {"domains", {"example.com"}}};
       },
       false},
      {"routing ranges",
       [](auto& d) {
         d["routing"] = {{"mode", "all_proxy"}, {"cidrs", {"10.0.0.0/8"}}};
       },
       false},
      {"another port", [](auto& d) { d["server"]["port"] = 8444; }, false},
      {"another server", [](auto& d) { d["server"]["host"] = "93.184.216.35"; }, false},
      {"another health URL",
       [](auto& d) { d["healthUrl"] = "https://health.example.com/generate_204?"; }, false},
      {"another engine",
       [](auto& d) {
         // Copies the server, health URL and TUN section over from the matching document, so that
         // what differs is the engine's part and not one of the values the other cases test.
         nlohmann::ordered_json s = profile::testing::SingBox();
         s["server"] = d["server"];
         s["healthUrl"] = d["healthUrl"];
         s["tun"] = d["tun"];
         d = s;
       },
       false},
  };
  for (const Case& c : cases) {
    // A fresh document for each case, because change edits it in place.
    nlohmann::ordered_json doc = OwnDocument();
    c.change(doc);
    Result<profile::Profile> parsed = profile::Parse(doc.dump());
    // With no parsed profile there is nothing to pass on, so the case ends here. An admitted case
    // that lands in this branch fails.
    if (!parsed) {
      EXPECT_FALSE(c.admitted) << c.name << ": the profile reader refused it already";
      continue;
    }
    Status admitted = AdmitProtectedTunProfile(Own(), *parsed);
    EXPECT_EQ(static_cast<bool>(admitted), c.admitted) << c.name;
    // One error text covers every refusal, whichever field caused it.
    if (!admitted) {
      EXPECT_EQ(admitted.error().Text(), "protected_tun_configuration_invalid");
    }
  }
  // An invalid configuration admits nothing.
  protectedtun::Configuration invalid = Own();
  // The profile passed below is the matching one, so the refusal can come only from the
  // configuration's mode.
  invalid.mode = "active";
  EXPECT_FALSE(AdmitProtectedTunProfile(invalid, *profile::Parse(OwnDocument().dump())));
}

// Binds a counting start stub and a scripted unchanged check, then compares the number of starts,
// the returned tunnel and the error text for each case.
TEST(PreparedTunBindings, TheStartRunsOnlyBetweenTwoProofs) {
  struct Case {
    std::string name;
    nlohmann::ordered_json doc;
    // Read with at(), which throws once the check is asked more often than the case lists answers.
    // The single false therefore leaves no answer for a second question.
    std::vector<bool> proofs;  // answers of the unchanged check, in turn
    int starts;
    bool tunnel;
    std::string text;  // empty: the start's own result
  } cases[] = {
      {"proven before and after", OwnDocument(), {true, true}, 1, true, ""},
      {"not proven before",
       OwnDocument(),
       {false},
       0,
       false,
       "protected_tun_configuration_unconfirmed"},
      {"not proven after: the tunnel comes back for closing",
       OwnDocument(),
       {true, false},
       1,
       true,
       "protected_tun_configuration_unconfirmed"},
      {"another profile",
       [] {
         // Port 9000 against the sealed 8443. Both proofs would pass in this case, so the refusal
         // has to come from comparing the profile, before any start.
         nlohmann::ordered_json d = OwnDocument();
         d["server"]["port"] = 9000;
         return d;
       }(),
       {true, true},
       0,
       false,
       "protected_tun_configuration_unconfirmed"},
  };
  auto tunnel = std::make_shared<HeldTunnel>();
  for (const Case& c : cases) {
    int starts = 0;
    size_t asked = 0;
    ManagedStartOperation bound = BindPreparedTunProfile(
        [&](const Context&, const engine::EngineProfile&, const std::string& id) {
          ++starts;
          EXPECT_EQ(id, kBindingSession);
          return engine::TunnelStart{tunnel, OkStatus()};
        },
        [&](const Context&) -> Status {
          // Each question uses up one answer, so {true, false} means proven before the start and
          // not proven after it.
          const bool ok = c.proofs.at(asked++);
          return ok ? OkStatus() : Status(Error("protected_tun_configuration_unconfirmed"));
        },
        Own());
    engine::TunnelStart started = bound(Context::Background(), View(c.doc), kBindingSession);
    EXPECT_EQ(starts, c.starts) << c.name;
    // Checked apart from the error, since a failed second proof returns both: an error and the
    // running tunnel, which the caller still has to close.
    EXPECT_EQ(started.tunnel != nullptr, c.tunnel) << c.name;
    if (c.text.empty()) {
      // The error field is a Status, so it is true when the start succeeded.
      EXPECT_TRUE(started.error) << c.name;
    } else {
      ASSERT_FALSE(started.error) << c.name;
      EXPECT_EQ(started.error.error().Text(), c.text) << c.name;
    }
  }
}

// Both stubs capture proofs and asked by reference. Replacing the list and resetting the position
// scripts the next call without binding again.
TEST(PreparedTunBindings, TheHealthCheckRunsOnlyBetweenTwoProofs) {
  int checks = 0;
  std::vector<bool> proofs;
  size_t asked = 0;
  auto health = [&](const Context&, const std::string&) -> Status {
    ++checks;
    return Error("tun_degraded");
  };
  auto unchanged = [&](const Context&) -> Status {
    return proofs.at(asked++) ? OkStatus() : Status(Error("changed"));
  };
  ManagedHealthOperation bound = BindPreparedTunHealth(health, unchanged);
  proofs = {false};
  // The stub's own "changed" text does not reach the caller; the wrapper reports its fixed text
  // instead.
  EXPECT_EQ(bound(Context::Background(), kBindingSession).error().Text(),
            "protected_tun_configuration_unconfirmed");
  EXPECT_EQ(checks, 0);
  // The check's own error passes unchanged.
  proofs = {true};
  // Only one answer is listed, so a second question after the failed check would make at() throw.
  asked = 0;
  EXPECT_EQ(bound(Context::Background(), kBindingSession).error().Text(), "tun_degraded");
  ManagedHealthOperation passing = BindPreparedTunHealth(
      [](const Context&, const std::string&) { return OkStatus(); }, unchanged);
  // The check itself passes here, and the failed second proof still turns the result into an
  // error.
  proofs = {true, false};
  asked = 0;
  EXPECT_EQ(passing(Context::Background(), kBindingSession).error().Text(),
            "protected_tun_configuration_unconfirmed");
  proofs = {true, true};
  asked = 0;
  EXPECT_TRUE(passing(Context::Background(), kBindingSession));
}

}  // namespace
}  // namespace vantora::protecteddeploy
