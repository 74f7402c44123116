// The network ownership bundle of the protected service's managed tunnel on a private ProgramData
// and an emulated machine: the build's refusals and what it completes in the relay
// configuration, which starter a session start takes with which ports, the endpoint rule under
// the crash guard (nothing looked up), and the audit and recovery over the bundle's journals.
#include "client/runtime/protected/service_dns_ownership.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/runtime/managedtun/test_support.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/dns/test_support.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/managed/tunnel_session.h"
#include "client/runtime/networkhost/ownership/network_lifecycle.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/test_profiles.h"
#include "testing/protected/private_program_data.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

namespace fsys = std::filesystem;
namespace crashguard = networkhost::crashguard;
namespace ownership = networkhost::ownership;

// One fixed session id of 32 lowercase hex digits. The start tests compare it with the `SessionID`
// in the stop binding, so they show that the id reaches the starter unchanged.
constexpr char kSession[] = "0123456789abcdef0123456789abcdef";

// A filter the caller made itself, which native filtering refuses.
class CallerFilter : public networkhost::egress::ManagedTrafficFilter {
 public:
  // The three calls succeed, so the refusal the build gives for this filter comes from its being
  // set at all, not from a call on it that failed.
  Status Close(const Context&) override { return OkStatus(); }
  Status Start(const Context&, const networkhost::filter::EgressScope&) override {
    return OkStatus();
  }
  Status Verify(const Context&, const networkhost::filter::EgressScope&) override {
    return OkStatus();
  }
};

// What a start handed to its starter.
struct Handed {
  // One of the four labels `Recording()` uses: "nimbar relay", "relay", "nimbar stop" or "stop".
  std::string starter;
  // In the order of the starter's own port parameters (socks, health, dns, less those it does not
  // take), so comparing the whole list also catches two ports swapped.
  std::vector<int64_t> ports;
  std::string endpoint;
  std::string session;
};

// Public: the rows of the tables change it.
class ServiceDNSOwnershipTest : public ::testing::Test {
 public:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    managedtun::testing::SeedUplink();
  }

  fsys::path Data() const { return program_data_.data(); }
  fsys::path RouteJournal() const { return Data() / "network.recovery.json"; }

  // Takes the lease on the first call and returns the same object afterwards, even once it has
  // been closed. A test that closes it cannot get a held one again, so closing comes after
  // everything that needs the lease.
  std::shared_ptr<ownership::NetworkOwnerLease> Lease() {
    if (!lease_) {
      Result<ownership::NetworkOwnerFunctions> api = ownership::nativeNetworkOwnerFunctions();
      EXPECT_TRUE(api);
      ownership::NetworkOwnerAcquisition got = ownership::acquireNetworkOwnerWith(
          Context::Background(), Data() / ownership::kNetworkOwnerLockName, *api);
      // `EXPECT` and not `ASSERT`, because the fatal gtest macros return from the function without
      // a value and so work only where the return type is void.
      EXPECT_TRUE(got.ok());
      lease_ = got.lease;
    }
    return lease_;
  }

  // Native filtering under the crash guard, as the service controller asks for it.
  std::shared_ptr<managedtun::ManagedDNSRelayConfiguration> Protected() {
    // A new object on every call, because the build writes into the relay it is given; one used
    // twice would carry the paths of the first build into the second. The lease inside it is
    // shared all the same.
    auto relay = std::make_shared<managedtun::ManagedDNSRelayConfiguration>();
    relay->Enabled = true;
    relay->URL = "https://doh.example.com/dns-query";
    relay->Bootstrap = *netaddr::Address::Parse("203.0.113.53");
    relay->Probe = {"probe.example.com", {*netaddr::Address::Parse("192.0.2.10")}};
    // The tests that expect a build to succeed with a relay but without native filtering set this
    // back to 0 along with it.
    relay->PolicyMode = 1;
    relay->NativeFiltering = true;
    relay->PersistentProtection = true;
    relay->HealthBootstrap = *netaddr::Address::Parse("203.0.113.80");
    relay->NetworkOwner = Lease();
    return relay;
  }

  // Starters that record what they were handed and give back `session` with `error`.
  ServiceDNSStarters Recording() {
    // Copied into the four starters but tied to the fixture through `this`, so a bundle built with
    // them must not start anything after the test has ended.
    auto record = [this](std::string name, std::vector<int64_t> ports,
                         const netaddr::Address& endpoint,
                         const managedtun::ManagedDNSStopBinding& binding) {
      handed_.push_back(
          {std::move(name), std::move(ports), endpoint.ToString(), binding.SessionID});
      // Read when the starter runs, not when it is made, so a test may set the answer after the
      // bundle has been built.
      return managedtun::ManagedStart{answer_session_, answer_error_};
    };
    ServiceDNSStarters s;
    // The starters have different parameter lists, and each lambda reduces its own to one shape.
    // The ports in braces must stay in parameter order, since the tests compare them with the
    // order of reservation.
    s.NimbarRelay = [record](const Context&, const profile::Profile&, const netaddr::Address& e,
                             int64_t socks, int64_t health, int64_t dns, const fsys::path&,
                             const fsys::path&, const fsys::path&,
                             const managedtun::ManagedDNSStopBinding& b,
                             const managedtun::ManagedDNSRelayConfiguration&) {
      return record("nimbar relay", {socks, health, dns}, e, b);
    };
    // No socks port here: the two Nimbar starters take one, the other two do not. That is the
    // difference between three ports and two with a relay, and between two and one without.
    s.SingleRelay = [record](const Context&, const profile::Profile&, const netaddr::Address& e,
                             int64_t health, int64_t dns, const fsys::path&, const fsys::path&,
                             const fsys::path&, const managedtun::ManagedDNSStopBinding& b,
                             const managedtun::ManagedDNSRelayConfiguration&) {
      return record("relay", {health, dns}, e, b);
    };
    s.NimbarStop = [record](const Context&, const profile::Profile&, const netaddr::Address& e,
                            int64_t socks, int64_t health, const fsys::path&, const fsys::path&,
                            const fsys::path&, const managedtun::ManagedDNSStopBinding& b,
                            const managedtun::ManagedStartOptions&) {
      return record("nimbar stop", {socks, health}, e, b);
    };
    s.SingleStop = [record](const Context&, const profile::Profile&, const netaddr::Address& e,
                            int64_t port, const fsys::path&, const fsys::path&, const fsys::path&,
                            const managedtun::ManagedDNSStopBinding& b,
                            const managedtun::ManagedStartOptions&) {
      return record("stop", {port}, e, b);
    };
    // Ports no one else hands out, counted up from 41001 over the test's life, so each start's
    // are known and differ from every earlier start's.
    s.ReservePorts = [this](int count) -> Result<std::vector<int>> {
      // Noted per call, so a start that reserved its ports one by one would show as {1, 1, 1}
      // rather than {3}.
      reserved_.push_back(count);
      std::vector<int> ports;
      for (int i = 0; i < count; ++i) ports.push_back(next_port_++);
      return ports;
    };
    s.Lookup = [this](const Context&,
                      std::string_view host) -> Result<std::vector<netaddr::Address>> {
      // Noting the host is what lets a test prove that nothing was looked up. The fixed answer
      // ending in .77 differs from the literals the tests use as servers, so the endpoint handed
      // over shows whether it came from here.
      lookups_.emplace_back(host);
      return std::vector<netaddr::Address>{*netaddr::Address::Parse("198.51.100.77")};
    };
    return s;
  }

  Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> Build(
      std::shared_ptr<managedtun::ManagedDNSRelayConfiguration> relay) {
    // The relay is shared with the caller, who can look afterwards at what the build filled in.
    // Tests that need another journal path or other starters call the function directly.
    return PrepareServiceDNSExperiment(true, Data() / "engines", Data() / "engine-work",
                                       RouteJournal(), std::move(relay), Recording());
  }

  // The engine view of a TUN profile of `engine` whose server is `host`.
  static engine::EngineProfile View(std::string_view engine, std::string host, bool tun = true) {
    // A name other than the first three falls through to the Mihomo document, so a new engine
    // needs its own branch here or it would be tested with the wrong profile.
    nlohmann::ordered_json doc = engine == "sing-box" ? profile::testing::SingBox()
                                 : engine == "nimbar" ? profile::testing::Nimbar()
                                 : engine == "xray"   ? profile::testing::XrayHysteria2()
                                                      : profile::testing::MihomoHysteria2();
    doc["server"] = {{"host", std::move(host)}, {"port", 8443}};
    doc["healthUrl"] = "https://health.example.com/generate_204";
    // The flag goes into the document here and into `tun_enabled` below with the same value, so
    // the view and its encoded profile never disagree about the tunnel.
    doc["tun"] = {{"enabled", tun}};
    engine::EngineProfile view;
    view.engine = std::string(engine);
    view.tun_enabled = tun;
    view.encoding = doc.dump();
    return view;
  }

  // Members are destroyed in reverse order of declaration: the fixture's hold on the lease goes
  // before the private data folder with its lock file, and that folder before the machine root.
  // Keep this order when adding members.
  platform::machine_test::TempMachineRoot root_;
  testing::PrivateProgramData program_data_{fsys::perms(0755)};
  std::shared_ptr<ownership::NetworkOwnerLease> lease_;
  std::vector<Handed> handed_;
  std::vector<std::string> lookups_;
  // The count of each port reservation, and the next port the reserver hands out.
  std::vector<int> reserved_;
  // gtest makes a new fixture for every test, so the count begins at 41001 in each. In the starter
  // table the first row gets 41001 to 41003, the second 41004 and 41005, and the last 41011.
  int next_port_ = 41001;
  // Null beside a successful `answer_error_` is the default answer: a starter that gives back
  // nothing at all.
  std::shared_ptr<networkhost::managed::TunnelSession> answer_session_;
  Status answer_error_ = OkStatus();
};

// Each row starts from the full protected configuration and changes just enough to reach one
// refusal, so the checks that come earlier must still pass. A row that broke two rules would
// report the earlier one.
TEST_F(ServiceDNSOwnershipTest, TheBuildRefusesWithItsWords) {
  struct Case {
    std::string name;
    // Changes the relay (made by Protected()); none when it returns false.
    std::function<bool(ServiceDNSOwnershipTest&, managedtun::ManagedDNSRelayConfiguration&)> change;
    fsys::path route_journal;  // empty: the expected one
    bool enabled = true;
    std::string text;  // empty: built
  } cases[] = {
      {"not enabled",
       [](auto&, auto&) { return true; },
       {},
       false,
       "dns_ownership_experiment_not_admitted"},
      {"a route journal in another folder", [](auto&, auto&) { return true; },
       fsys::temp_directory_path() / "network.recovery.json", true, "dns_ownership_paths_invalid"},
      {"a route journal of another name", [](auto&, auto&) { return true; },
       "network.recovery.json", true, "dns_ownership_paths_invalid"},
      {"a caller's filter beside native filtering",
       [](auto&, auto& r) {
         // `NativeFiltering` stays on from `Protected()`; the refusal is for having both.
         r.Filtering = std::make_shared<CallerFilter>();
         return true;
       },
       {},
       true,
       "filter_ownership_paths_invalid"},
      {"another filter journal path",
       [](auto& t, auto& r) {
         // The folder is the right one and only the file name differs from
         // `network.filter.recovery.json`, so being inside the data folder is not enough.
         r.FilterJournalPath = t.Data() / "network.egress.json";
         return true;
       },
       {},
       true,
       "filter_ownership_paths_invalid"},
      {"no owner lease",
       [](auto&, auto& r) {
         // `PersistentProtection` is still set, which is what makes the lease necessary.
         r.NetworkOwner = nullptr;
         return true;
       },
       {},
       true,
       "network_owner_lease_required"},
      {"persistent protection without native filtering",
       [](auto&, auto& r) {
         // The lease is still held, so the lease check, which comes first, passes and the build
         // gets as far as this one.
         r.NativeFiltering = false;
         return true;
       },
       {},
       true,
       "persistent_filtering_required"},
      {"a crash guard journal elsewhere",
       [](auto& t, auto& r) {
         // Inside the data folder but under another name than `network.crash-guard.json`, so again
         // the name decides.
         auto j = crashguard::CrashGuardJournal::Open(t.Data() / "guard.json");
         r.CrashGuardJournal = std::move(*j);
         return true;
       },
       {},
       true,
       "crash_guard_path_invalid"},
      {"a crash guard journal without persistent protection",
       [](auto& t, auto& r) {
         // The journal has the expected path here, so the path check passes and the missing
         // persistent protection is what refuses it.
         auto j = crashguard::CrashGuardJournal::Open(t.Data() / "network.crash-guard.json");
         r.CrashGuardJournal = std::move(*j);
         r.PersistentProtection = false;
         return true;
       },
       {},
       true,
       "crash_guard_not_admitted"},
      {"no relay", [](auto&, auto&) { return false; }, {}, true, ""},
      {"a relay without persistent protection",
       [](auto&, auto& r) {
         // The three are switched off together: keeping persistent protection without native
         // filtering would be refused, as a row above shows.
         r.PersistentProtection = false;
         r.NativeFiltering = false;
         r.PolicyMode = 0;
         return true;
       },
       {},
       true,
       ""},
      {"the route journal in other letter case", [](auto&, auto&) { return true; }, {}, true, ""},
  };
  for (Case& c : cases) {
    std::shared_ptr<managedtun::ManagedDNSRelayConfiguration> relay = Protected();
    if (!c.change(*this, *relay)) relay = nullptr;
    // An empty path stands for the expected journal. The row that passes a bare
    // `network.recovery.json` has the right file name but no folder, and is refused as well.
    fsys::path journal = c.route_journal.empty() ? RouteJournal() : c.route_journal;
    // The row is found by its name, so the text here and in the table must stay the same;
    // otherwise the row would build with the usual spelling and still pass.
    if (c.name == "the route journal in other letter case") {
      journal = Data() / "NETWORK.Recovery.JSON";
    }
    Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> built = PrepareServiceDNSExperiment(
        c.enabled, Data() / "engines", Data() / "engine-work", journal, relay, Recording());
    if (c.text.empty()) {
      ASSERT_TRUE(built) << c.name << ": " << built.error().Text();
      EXPECT_TRUE((*built)->Configuration.Enabled) << c.name;
      EXPECT_TRUE((*built)->Configuration.Ownership) << c.name;
    } else {
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error().Text(), c.text) << c.name;
    }
  }

  // A lease that was closed is not a held one.
  std::shared_ptr<managedtun::ManagedDNSRelayConfiguration> relay = Protected();
  // `Protected()` put this same object into `relay`, so the build now sees a lease that is there
  // but not held. It comes after the table because the rows share the lease.
  ASSERT_TRUE(Lease()->Close());
  EXPECT_EQ(Build(relay).error().Text(), "network_owner_lease_required");
}

TEST_F(ServiceDNSOwnershipTest, UnderPersistentProtectionTheRelayIsCompletedAndTheGuardMade) {
  std::shared_ptr<managedtun::ManagedDNSRelayConfiguration> relay = Protected();
  Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> built = Build(relay);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_TRUE((*built)->Guard);
  EXPECT_EQ((*built)->Owner, Lease());
  // `Protected()` sets neither this path nor the crash guard journal, so both values read here
  // were put into the caller's object by the build.
  EXPECT_EQ(relay->FilterJournalPath, Data() / "network.filter.recovery.json");
  ASSERT_TRUE(relay->CrashGuardJournal);
  EXPECT_EQ(relay->CrashGuardJournal->Path(), Data() / "network.crash-guard.json");
  // The gate watches the filter journal too.
  const std::vector<fsys::path> watched = (*built)->Gate->WatchedPaths();
  // Compared as sets, so the order in which the gate lists its paths does not matter. The crash
  // guard journal is not among the five.
  EXPECT_EQ(std::set<fsys::path>(watched.begin(), watched.end()),
            (std::set<fsys::path>{RouteJournal(), Data() / "network.recovery.json.adapter.json",
                                  Data() / "network.dns.ipv4.recovery.json",
                                  Data() / "network.dns.ipv6.recovery.json",
                                  Data() / "network.filter.recovery.json"}));

  // Without persistent protection there is neither guard nor owner, and no filter journal
  // unless native filtering is asked for.
  Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> plain = Build(nullptr);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->Guard);
  EXPECT_FALSE((*plain)->Owner);
  // The five paths above less the filter journal.
  EXPECT_EQ((*plain)->Gate->WatchedPaths().size(), 4u);
}

TEST_F(ServiceDNSOwnershipTest, AStartTakesTheStarterOfItsEngineWithItsPortsInOrder) {
  struct Case {
    std::string engine;
    bool relay;
    std::string starter;
    size_t ports;
  } cases[] = {
      {"nimbar", true, "nimbar relay", 3}, {"mihomo", true, "relay", 2},
      {"sing-box", true, "relay", 2},      {"nimbar", false, "nimbar stop", 2},
      {"mihomo", false, "stop", 1},        {"sing-box", false, "stop", 1},
  };
  // The bundle is built anew for each row, because whether a relay is given is settled at the
  // build and not at the start.
  for (const Case& c : cases) {
    std::shared_ptr<managedtun::ManagedDNSRelayConfiguration> relay;
    if (c.relay) {
      relay = Protected();
      relay->PersistentProtection = false;
      relay->NativeFiltering = false;
      relay->PolicyMode = 0;
    }
    Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> built = Build(relay);
    ASSERT_TRUE(built) << built.error().Text();
    // The fixture's records last for the whole test, so they are emptied before each start; the
    // checks below expect exactly one entry.
    handed_.clear();
    lookups_.clear();
    reserved_.clear();
    // Taken before the start, since the reserver moves `next_port_` on. For the second row it is
    // 41004, and the starter must be handed {41004, 41005}.
    const int first = next_port_;
    engine::TunnelStart started = (*built)->Configuration.Start(
        Context::Background(), View(c.engine, "vpn.example.com"), kSession);
    ASSERT_EQ(handed_.size(), 1u) << c.engine;
    EXPECT_EQ(handed_[0].starter, c.starter) << c.engine;
    // One reservation of all the start's ports, handed on in the order they were reserved.
    EXPECT_EQ(reserved_, std::vector<int>{int(c.ports)}) << c.engine;
    std::vector<int64_t> in_order;
    for (int i = 0; i < int(c.ports); ++i) in_order.push_back(first + i);
    EXPECT_EQ(handed_[0].ports, in_order) << c.engine;
    // Without the crash guard a name is looked up.
    EXPECT_EQ(lookups_, std::vector<std::string>{"vpn.example.com"}) << c.engine;
    EXPECT_EQ(handed_[0].endpoint, "198.51.100.77") << c.engine;
    EXPECT_EQ(handed_[0].session, kSession) << c.engine;
    // The starter gave back neither session nor error.
    EXPECT_FALSE(started.tunnel);
    // A `Status` is true when it is a success, so false means there is an error to read. The
    // assertion is fatal because the next line reads it.
    ASSERT_FALSE(started.error);
    // The recorder answered with a null session and a success, so this error is made by the start
    // itself: a caller is never left with neither a tunnel nor a reason.
    EXPECT_EQ(started.error.error().Text(), "tun_start_missing_session") << c.engine;
  }
}

TEST_F(ServiceDNSOwnershipTest, AStartRefusesWhatItCannotRun) {
  Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> built = Build(nullptr);
  ASSERT_TRUE(built);
  const auto& start = (*built)->Configuration.Start;
  // The server is a usable literal, so the tunnel being switched off in the profile is the one
  // thing to refuse.
  engine::TunnelStart off =
      start(Context::Background(), View("mihomo", "198.51.100.20", false), kSession);
  EXPECT_EQ(off.error.error().Text(), "tun_profile_required");
  // Another engine: the profile library already refuses a TUN profile of it, before any port.
  engine::TunnelStart xray = start(Context::Background(), View("xray", "198.51.100.20"), kSession);
  EXPECT_EQ(xray.error.error().Text(), "invalid_profile");
  // Covers both starts above: they were refused before a port was reserved, a starter run or a
  // name looked up.
  EXPECT_TRUE(reserved_.empty());
  EXPECT_TRUE(handed_.empty());
  EXPECT_TRUE(lookups_.empty());
  // A private literal is no endpoint.
  engine::TunnelStart priv = start(Context::Background(), View("mihomo", "10.1.2.3"), kSession);
  EXPECT_EQ(priv.error.error().Text(), "managed_endpoint_unavailable");
  EXPECT_TRUE(handed_.empty());
}

// Ports that cannot be had stop the start before any starter runs: the reserver's own error, and
// fewer ports than asked for (which no starter could be handed).
TEST_F(ServiceDNSOwnershipTest, AStartWithoutItsPortsRunsNoStarter) {
  struct Case {
    const char* what;
    Result<std::vector<int>> answer;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"refused", Error("managed_proxy_port_unavailable: no port"),
            "managed_proxy_port_unavailable: no port"},
           {"too few", std::vector<int>{}, "managed_proxy_port_unavailable"},
       }) {
    ServiceDNSStarters starters = Recording();
    // Holds the row by reference, which is sound because the bundle and its starters end with this
    // turn of the loop, before the row does.
    starters.ReservePorts = [&c](int) { return c.answer; };
    Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> built =
        PrepareServiceDNSExperiment(true, Data() / "engines", Data() / "engine-work",
                                    RouteJournal(), nullptr, std::move(starters));
    ASSERT_TRUE(built) << c.what;
    engine::TunnelStart started = (*built)->Configuration.Start(
        Context::Background(), View("mihomo", "198.51.100.20"), kSession);
    EXPECT_FALSE(started.tunnel) << c.what;
    ASSERT_FALSE(started.error) << c.what;
    // The reserver's own error comes through word for word, detail included. A mihomo start
    // without a relay needs one port, so the empty list is one short and gives the bare code.
    EXPECT_EQ(started.error.error().Text(), c.text) << c.what;
    EXPECT_TRUE(handed_.empty()) << c.what;
  }
}

TEST_F(ServiceDNSOwnershipTest, AStartGivesBackASessionThatCameWithAnError) {
  Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> built = Build(nullptr);
  ASSERT_TRUE(built);
  const auto& start = (*built)->Configuration.Start;

  // A session that came back with an error comes back with it, for the caller to close.
  answer_error_ = Error("managed_startup_engine: failed");
  // The session carries an error text of its own, different from the starter's, so the check on
  // the text below shows that the starter's error is the one passed on.
  answer_session_ =
      networkhost::managed::failedStartupTunnel(Error("managed_startup_engine_start: failed"), {});
  engine::TunnelStart both =
      start(Context::Background(), View("mihomo", "198.51.100.20"), kSession);
  // The same object, not merely some session: dropping it because of the error would leave the
  // caller nothing to close.
  EXPECT_EQ(both.tunnel, answer_session_);
  EXPECT_EQ(both.error.error().Text(), "managed_startup_engine: failed");
}

TEST_F(ServiceDNSOwnershipTest, UnderTheCrashGuardOnlyAGlobalIPv4LiteralIsAnEndpoint) {
  Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> built = Build(Protected());
  ASSERT_TRUE(built) << built.error().Text();
  const auto& start = (*built)->Configuration.Start;
  // No guard armed yet: its proof fails first.
  engine::TunnelStart unarmed =
      start(Context::Background(), View("mihomo", "198.51.100.20"), kSession);
  ASSERT_FALSE(unarmed.error);
  // The address is the one the last row below starts with, so the refusal here comes from the
  // guard not being armed and not from the endpoint.
  EXPECT_TRUE(handed_.empty());
  ASSERT_TRUE((*built)->Guard->Arm(Context::Background(), crashguard::testing::GoodRecord()));

  struct Case {
    std::string host;
    std::string text;  // empty: started
  } cases[] = {
      {"vpn.example.com", "persistent_endpoint_literal_required"},
      {"2001:db8::20", "persistent_endpoint_literal_required"},
      {"::ffff:198.51.100.20", "persistent_endpoint_literal_required"},
      {"127.0.0.1", "persistent_endpoint_literal_required"},
      {"198.51.100.20", ""},
  };
  // The rows fail for different reasons: a name, an IPv6 literal, an IPv4-mapped IPv6 literal and
  // a loopback address. The mapped one contains the very address the last row accepts, so the
  // written form counts as well as the address.
  for (const Case& c : cases) {
    handed_.clear();
    engine::TunnelStart started = start(Context::Background(), View("mihomo", c.host), kSession);
    if (c.text.empty()) {
      ASSERT_EQ(handed_.size(), 1u) << c.host;
      // Mihomo with the relay from `Protected()`, hence the relay starter that is not Nimbar's.
      EXPECT_EQ(handed_[0].starter, "relay");
      EXPECT_EQ(handed_[0].endpoint, c.host);
    } else {
      EXPECT_EQ(started.error.error().Text(), c.text) << c.host;
      EXPECT_TRUE(handed_.empty()) << c.host;
    }
  }
  // Checked over all the starts above, so the row with a server name was refused outright and not
  // looked up first.
  EXPECT_TRUE(lookups_.empty());
  // Undoes the `Arm` above, so the test does not end with the guard still armed.
  ASSERT_TRUE((*built)->Guard->Release(Context::Background(), crashguard::kReleaseConfirmation));
}

TEST_F(ServiceDNSOwnershipTest, TheAuditAndTheRecoveryWorkOnTheBundlesJournals) {
  Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> built = Build(Protected());
  ASSERT_TRUE(built) << built.error().Text();
  ServiceDNSOwnershipExperiment& bundle = **built;
  const Context ctx = Context::Background();
  // The starting point for the rest of the test: lease held, no session, no journal. Each failure
  // below changes one of these three, and after the first two the audit must pass again before the
  // next change.
  ASSERT_TRUE(bundle.AuditRetired(ctx));
  networkhost::coordinator::OwnedNetworkRecoveryResult clear = bundle.Recover(ctx, false);
  EXPECT_TRUE(clear.status) << clear.status.error().Text();
  // Nothing to recover counts as a success with its own state, even when restoring DNS is not
  // allowed.
  EXPECT_EQ(clear.report.State, "clear");

  // A registered session keeps the audit out.
  ASSERT_TRUE(bundle.Configuration.Ownership->ReserveSession(ctx, kSession));
  EXPECT_EQ(bundle.AuditRetired(ctx).error().Text(), "network_lifecycle_session_active");
  // Must name the session that was reserved; it takes away the registration that kept the audit
  // out.
  ASSERT_TRUE(bundle.Configuration.Ownership->ConfirmStopped(ctx, kSession));
  ASSERT_TRUE(bundle.AuditRetired(ctx));

  // A pending DNS journal fails it.
  std::ofstream(Data() / "network.dns.ipv4.recovery.json")
      << networkhost::dns::testing::kIPv4RecordDocument;
  // The stream above is a temporary, destroyed at the end of its statement, so the journal is
  // written out and closed before this audit looks for it.
  EXPECT_EQ(bundle.AuditRetired(ctx).error().Text(), "recovery_required");
  // Removed by hand rather than through `Recover`, so the next audit depends on the file being
  // gone and on nothing a recovery did.
  fsys::remove(Data() / "network.dns.ipv4.recovery.json");
  ASSERT_TRUE(bundle.AuditRetired(ctx));

  // So does a lease no longer held.
  ASSERT_TRUE(Lease()->Close());
  // The bundle holds the lease object itself, so closing it is seen at the next audit, although
  // the lease was held when the bundle was built.
  EXPECT_EQ(bundle.AuditRetired(ctx).error().Text(), "network_owner_lease_required");
  // Without persistent protection there is no owner to audit under.
  Result<std::shared_ptr<ServiceDNSOwnershipExperiment>> plain = Build(nullptr);
  ASSERT_TRUE(plain);
  // `Owner` is null in this bundle, and the audit reports that with the same code as a closed
  // lease instead of passing for want of anything to check.
  EXPECT_EQ((*plain)->AuditRetired(ctx).error().Text(), "network_owner_lease_required");
}

}  // namespace
}  // namespace vantora::protecteddeploy
