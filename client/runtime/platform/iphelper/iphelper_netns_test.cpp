// The IP helper port on the kernel's tables of a test network name space.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/netaddr/prefix.h"
#include "client/runtime/platform/iphelper/identity_overlay.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/netlink_linux.h"
#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/support/root.h"

namespace vantora::platform {
namespace {

using net_test::TestNamespace;

// Each test sets what the port calls return beside what `ip` reports in the same name space, or
// changes the tables with `ip` and looks at what the port then sees. SetUp makes the name space
// and looks up its two links, TunnelRoute builds rows for the tunnel, and PortRoutes and
// KernelRoutes bring both views of the main table into one text form so that they compare as sets.
// ctx_ runs on clock_, so route lifetimes pass only when a test calls Advance.
class NetnsIpHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the name space is made, since making one takes privileges that an ordinary
    // user lacks.
    VANTORA_REQUIRE_ROOT();
    space_ = std::make_unique<TestNamespace>();
    // The indexes are looked up by name because the kernel hands them out when the links are made.
    uplink_ = space_->Index(TestNamespace::kUplink);
    tunnel_ = space_->Index(TestNamespace::kTunnel);
  }
  // Drops the name space while root_, clock_ and ctx_ are still alive. reset() does nothing if
  // SetUp never got as far as making one.
  void TearDown() override { space_.reset(); }

  // Builds an on-link route out of the tunnel: the next hop is left unspecified, so there is no
  // gateway. The prefix must be valid, as it is dereferenced right after an EXPECT, which does not
  // stop the function.
  ForwardRow TunnelRoute(const std::string& prefix, uint32_t metric = 1) {
    ForwardRow row = InitializeForwardRow();
    row.interface_index = tunnel_;
    Result<netaddr::Prefix> parsed = netaddr::Prefix::Parse(prefix);
    EXPECT_TRUE(parsed) << prefix;
    row.destination = *IpPrefixRow::From(*parsed);
    // The family comes from the parsed destination, so an IPv6 prefix gets an IPv6 next hop
    // without a further argument.
    row.next_hop = SockAddrInet::Unspecified(row.destination.prefix.family);
    row.metric = metric;
    return row;
  }

  // "<destination> <interface index> <next hop> <metric>" for every row of the main table.
  std::set<std::string> PortRoutes() {
    Result<std::vector<ForwardRow>> table = ForwardTable(ctx_, IpFamily::kIpv4);
    EXPECT_TRUE(table) << table.error().Text();
    std::set<std::string> out;
    // EXPECT_TRUE lets the function go on after a failed read, so value_or turns the failure into
    // an empty table here instead of reading a missing value.
    for (const ForwardRow& row : table.value_or(std::vector<ForwardRow>{})) {
      // KernelRoutes asks for the main table alone, so this row would make the two sets differ.
      if (row.destination.prefix.bytes[0] == 127) continue;  // the local table's row
      Result<netaddr::Address> hop = row.next_hop.ToAddress();
      out.insert(row.destination.ToString() + " " + std::to_string(row.interface_index) + " " +
                 (row.next_hop.IsUnspecified() ? "-" : hop->ToString()) + " " +
                 std::to_string(row.metric));
    }
    return out;
  }
  // The same from `ip -o route show` of the name space.
  std::set<std::string> KernelRoutes() {
    std::set<std::string> out;
    std::istringstream lines(space_->Ip("-4 route show table main"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      // The defaults stand for what `ip` leaves out: no `via` for an on-link route and no `metric`
      // for metric 0.
      std::string destination, word, device, via = "-", metric = "0";
      words >> destination;
      if (destination == "default") destination = "0.0.0.0/0";
      if (destination.find('/') == std::string::npos) destination += "/32";
      // Reads word by word, so that words with no meaning here, such as `proto static` or `scope
      // link`, are passed over, and the three known keys each take the word after them.
      while (words >> word) {
        if (word == "dev") words >> device;
        if (word == "via") words >> via;
        if (word == "metric") words >> metric;
      }
      // `ip` names the device while the port gives its index, so the name is turned into an index
      // before the two are compared.
      out.insert(destination + " " + std::to_string(space_->Index(device)) + " " + via + " " +
                 metric);
    }
    return out;
  }

  machine_test::TempMachineRoot root_;
  ManualClock clock_;
  Context ctx_ = Context::Background(clock_);
  std::unique_ptr<TestNamespace> space_;
  uint32_t uplink_ = 0;
  uint32_t tunnel_ = 0;
};

// The identities are computed, not stored: the GUID from the name space and the index, the LUID
// from the interface type and the index. Repeated reads must therefore agree.
TEST_F(NetnsIpHelperTest, InterfacesAreTheNamespaceLinksWithStableDerivedIdentities) {
  Result<uint64_t> space = netns::CurrentNamespaceId();
  ASSERT_TRUE(space);
  Result<std::vector<InterfaceRow>> rows = Interfaces(ctx_);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 4u);  // lo, the uplink and its peer, the tunnel
  // The test counts on lo being the first row; in a new name space lo has index 1.
  const InterfaceRow& lo = (*rows)[0];
  EXPECT_EQ(lo.alias, "lo");
  EXPECT_EQ(lo.if_type, kIfTypeLoopback);
  for (const InterfaceRow& row : *rows) {
    EXPECT_EQ(row.guid, DerivedInterfaceGuid(*space, row.index)) << row.alias;
    EXPECT_EQ(row.luid, DerivedInterfaceLuid(row.if_type, row.index)) << row.alias;
    EXPECT_EQ(row.oper_status, kIfOperUp) << row.alias;
    EXPECT_EQ(row.presence, InterfacePresence::kPresent);
  }
  Result<std::vector<InterfaceRow>> again = Interfaces(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *rows);

  Result<InterfaceRow> tunnel = InterfaceByIndex(ctx_, tunnel_);
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  EXPECT_EQ(tunnel->alias, TestNamespace::kTunnel);
  EXPECT_EQ(tunnel->if_type, kIfTypePropVirtual);
  Result<InterfaceRow> uplink = InterfaceByIndex(ctx_, uplink_);
  ASSERT_TRUE(uplink);
  EXPECT_EQ(uplink->if_type, kIfTypeEthernet);
  // A LUID taken from one row must lead back to that same row, whichever key the caller holds.
  Result<InterfaceRow> by_luid = InterfaceByLuid(ctx_, tunnel->luid);
  ASSERT_TRUE(by_luid);
  EXPECT_EQ(*by_luid, *tunnel);
  // An unknown interface is "file not found", unlike a missing route, which the route tests expect
  // as "not found".
  EXPECT_TRUE(InterfaceByIndex(ctx_, 999).error().HasWinCode(win::kErrorFileNotFound));

  // Taking the link down changes its status only. The GUID must stay, as settings are addressed by
  // it.
  space_->Ip(std::string("link set ") + TestNamespace::kTunnel + " down");
  Result<InterfaceRow> down = InterfaceByIndex(ctx_, tunnel_);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->oper_status, kIfOperDown);
  EXPECT_EQ(down->guid, tunnel->guid);
}

// One read gives every entry the lookups give one by one: each link has both families.
TEST_F(NetnsIpHelperTest, InterfaceEntryTableHoldsWhatEachLookupGives) {
  Result<std::vector<IpInterfaceRow>> table = IpInterfaceTable(ctx_, IpFamily::kUnspecified);
  ASSERT_TRUE(table) << table.error().Text();
  EXPECT_EQ(table->size(), 8u);  // lo, the uplink and its peer, the tunnel; two families each
  Result<std::vector<IpInterfaceRow>> one_by_one =
      net_test::EntriesOneByOne(ctx_, IpFamily::kUnspecified);
  ASSERT_TRUE(one_by_one) << one_by_one.error().Text();
  EXPECT_EQ(*table, *one_by_one);
  Result<std::vector<IpInterfaceRow>> v6 = IpInterfaceTable(ctx_, IpFamily::kIpv6);
  ASSERT_TRUE(v6);
  // The table lists the four IPv4 rows first and the four IPv6 rows after them, so the IPv6 half
  // starts at offset 4. Another link in the test name space would change both this offset and the
  // 8 above.
  EXPECT_EQ(*v6, std::vector<IpInterfaceRow>(table->begin() + 4, table->end()));
}

// Setting a link up is not enough for kIfOperUp. A tun device made by `ip` stays without carrier
// until some process opens it, and the port must report that as down.
TEST_F(NetnsIpHelperTest, TunLinkIsAVirtualAdapterWithoutCarrier) {
  space_->Ip("tuntap add vtap9 mode tun");
  space_->Ip("link set vtap9 up");
  Result<InterfaceRow> tun = InterfaceByIndex(ctx_, space_->Index("vtap9"));
  ASSERT_TRUE(tun) << tun.error().Text();
  EXPECT_EQ(tun->if_type, kIfTypePropVirtual);
  EXPECT_EQ(tun->oper_status, kIfOperDown);  // no process holds it: no carrier
}

TEST_F(NetnsIpHelperTest, ForwardTableAgreesWithTheKernel) {
  // Two tunnel routes with different metrics join the uplink's default route, so the comparison
  // covers rows with and without a gateway and with metrics 0, 1 and 7.
  ASSERT_TRUE(CreateRoute(ctx_, TunnelRoute("0.0.0.0/1")));
  ASSERT_TRUE(CreateRoute(ctx_, TunnelRoute("203.0.113.0/24", 7)));
  const std::set<std::string> port = PortRoutes();
  EXPECT_EQ(port, KernelRoutes());
  // Names one row outright, as two empty sets would also compare equal.
  EXPECT_TRUE(port.contains("0.0.0.0/0 " + std::to_string(uplink_) + " 192.0.2.1 0"));

  Result<std::vector<ForwardRow>> table = ForwardTable(ctx_, IpFamily::kIpv4);
  ASSERT_TRUE(table);
  // Checked on the raw table because PortRoutes leaves this row out.
  const bool loopback = std::any_of(table->begin(), table->end(), [](const ForwardRow& row) {
    return row.destination.ToString() == "127.0.0.0/8";
  });
  EXPECT_TRUE(loopback) << "the local table's 127.0.0.0/8 on lo";
}

// Takes one route through create, get, set and delete, and after each change asks `ip` whether the
// kernel's table really followed.
TEST_F(NetnsIpHelperTest, RouteCallsChangeTheKernelTableWithWindowsCodes) {
  ForwardRow row = TunnelRoute("0.0.0.0/1");
  ASSERT_TRUE(CreateRoute(ctx_, row));
  EXPECT_NE(space_->Ip("route show 0.0.0.0/1").find("dev vtun0"), std::string::npos);
  // Creating the same route twice is refused; changing an existing one is the work of SetRoute.
  EXPECT_TRUE(CreateRoute(ctx_, row).error().HasWinCode(win::kErrorObjectAlreadyExists));

  Result<InterfaceRow> tunnel = InterfaceByIndex(ctx_, tunnel_);
  ASSERT_TRUE(tunnel);
  Result<ForwardRow> got = GetRoute(ctx_, row);
  ASSERT_TRUE(got) << got.error().Text();
  // The row named its interface by index alone, so the LUID read back has been filled in by the
  // port.
  EXPECT_EQ(got->interface_luid, tunnel->luid);
  EXPECT_EQ(got->interface_index, tunnel_);
  EXPECT_TRUE(got->next_hop.IsUnspecified());
  EXPECT_EQ(got->metric, 1u);
  EXPECT_EQ(got->protocol, kRouteProtocolNetMgmt);

  // Named by LUID alone, as the mutator names routes.
  ForwardRow by_luid = row;
  // With the index at 0, the LUID alone has to find the interface. The metric also differs from
  // the stored 1, so the route must be found without it.
  by_luid.interface_index = 0;
  by_luid.interface_luid = tunnel->luid;
  by_luid.metric = 9;
  ASSERT_TRUE(SetRoute(ctx_, by_luid));
  EXPECT_NE(space_->Ip("route show 0.0.0.0/1").find("metric 9"), std::string::npos);
  // Linux can hold routes to one prefix side by side when their metrics differ, so the old one
  // must be gone, not just joined by the new. The space after the 1 keeps the search from matching
  // a metric such as 12.
  EXPECT_EQ(space_->Ip("route show 0.0.0.0/1").find("metric 1 "), std::string::npos);
  Result<ForwardRow> changed = GetRoute(ctx_, by_luid);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->metric, 9u);

  ASSERT_TRUE(DeleteRoute(ctx_, by_luid));
  EXPECT_EQ(space_->Ip("route show 0.0.0.0/1"), "");
  EXPECT_TRUE(DeleteRoute(ctx_, by_luid).error().HasWinCode(win::kErrorNotFound));
  EXPECT_TRUE(GetRoute(ctx_, by_luid).error().HasWinCode(win::kErrorNotFound));
  // SetRoute changes only a route that exists; it does not create a missing one.
  EXPECT_TRUE(SetRoute(ctx_, by_luid).error().HasWinCode(win::kErrorNotFound));

  ForwardRow nowhere = row;
  nowhere.interface_index = 999;
  EXPECT_TRUE(CreateRoute(ctx_, nowhere).error().HasWinCode(win::kErrorFileNotFound));
  EXPECT_EQ(space_->Ip("route show 0.0.0.0/1"), "");
}

// The removal with `ip` goes past the port, so the port has to go by the kernel's table and not by
// anything it remembers of its own create.
TEST_F(NetnsIpHelperTest, RouteDeletedByAnotherPartyIsGone) {
  ForwardRow row = TunnelRoute("203.0.113.0/24");
  ASSERT_TRUE(CreateRoute(ctx_, row));
  space_->Ip("route del 203.0.113.0/24 dev vtun0");
  EXPECT_TRUE(GetRoute(ctx_, row).error().HasWinCode(win::kErrorNotFound));
  EXPECT_TRUE(DeleteRoute(ctx_, row).error().HasWinCode(win::kErrorNotFound));
  // A route added again starts afresh, without the old one's lifetime.
  ASSERT_TRUE(CreateRoute(ctx_, row));
  Result<ForwardRow> again = GetRoute(ctx_, row);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->valid_lifetime, kInfiniteLifetime);
}

// The mortal route is created at 0 s with 60 s to live and has 30 left at 30 s. Renewed there, it
// would end at 90 s, so at 75 s it has 15 left and at 90 s it is gone.
TEST_F(NetnsIpHelperTest, LifetimesRunOnTheCallersClock) {
  ForwardRow mortal = TunnelRoute("203.0.113.0/24");
  mortal.valid_lifetime = 60;
  mortal.preferred_lifetime = 60;
  ForwardRow immortal = TunnelRoute("198.18.0.0/15");
  immortal.valid_lifetime = 60;
  immortal.preferred_lifetime = 60;
  // The same 60 s are set here, but the flag must keep the route past them, as the last checks
  // show at 90 s.
  immortal.immortal = true;
  ASSERT_TRUE(CreateRoute(ctx_, mortal));
  ASSERT_TRUE(CreateRoute(ctx_, immortal));

  clock_.Advance(std::chrono::seconds(30));
  Result<ForwardRow> half = GetRoute(ctx_, mortal);
  ASSERT_TRUE(half) << half.error().Text();
  EXPECT_EQ(half->valid_lifetime, 30u);
  ASSERT_TRUE(SetRoute(ctx_, mortal));  // renewed: 60 s from now
  clock_.Advance(std::chrono::seconds(45));
  Result<ForwardRow> renewed = GetRoute(ctx_, mortal);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_EQ(renewed->valid_lifetime, 15u);

  clock_.Advance(std::chrono::seconds(15));
  // The port is called before `ip` is asked: the kernel knows nothing of clock_ and would not drop
  // the route by itself.
  EXPECT_TRUE(GetRoute(ctx_, mortal).error().HasWinCode(win::kErrorNotFound));
  EXPECT_EQ(space_->Ip("route show 203.0.113.0/24"), "") << "expired routes leave the kernel";
  Result<ForwardRow> stays = GetRoute(ctx_, immortal);
  ASSERT_TRUE(stays) << stays.error().Text();
  EXPECT_TRUE(stays->immortal);
  EXPECT_NE(space_->Ip("route show 198.18.0.0/15"), "");
}

TEST_F(NetnsIpHelperTest, FaultRulesApplyAsOnTheEmulatedTables) {
  // The 2 makes the rule strike the second route creation, so the first one below still succeeds.
  ASSERT_TRUE(AddFaultRule(FailRule(std::string(kOpRouteCreate), win::kErrorAccessDenied, 2)));
  ASSERT_TRUE(CreateRoute(ctx_, TunnelRoute("0.0.0.0/1")));
  Status second = CreateRoute(ctx_, TunnelRoute("128.0.0.0/1"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().HasWinCode(win::kErrorAccessDenied));
  EXPECT_EQ(space_->Ip("route show 128.0.0.0/1"), "") << "a failed call changes nothing";
}

TEST_F(NetnsIpHelperTest, UnicastAddressesAreTheKernelsAndCanBeDeleted) {
  Result<std::vector<UnicastAddressRow>> rows = UnicastAddresses(ctx_, IpFamily::kIpv4);
  ASSERT_TRUE(rows) << rows.error().Text();
  const auto tunnel_address = std::find_if(rows->begin(), rows->end(),
                                           [&](const auto& row) { return row.index == tunnel_; });
  // Has to stop the test on failure, since the lines below dereference the iterator.
  ASSERT_NE(tunnel_address, rows->end());
  EXPECT_EQ(tunnel_address->address.ToAddress()->ToString(), "198.51.100.2");
  EXPECT_EQ(tunnel_address->on_link_prefix_length, 24);
  Result<InterfaceRow> tunnel = InterfaceByIndex(ctx_, tunnel_);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel_address->luid, tunnel->luid);

  // The row just read serves as the key for the deletion. Deleting it again must report that it is
  // gone.
  ASSERT_TRUE(DeleteUnicast(ctx_, *tunnel_address));
  EXPECT_EQ(space_->Ip("-4 addr show dev vtun0").find("198.51.100.2"), std::string::npos);
  EXPECT_TRUE(DeleteUnicast(ctx_, *tunnel_address).error().HasWinCode(win::kErrorNotFound));
}

TEST_F(NetnsIpHelperTest, RouteWatchWakesForKernelChangesAndExpiry) {
  using namespace std::chrono_literals;
  Result<NetChangeWatch> watch = NetChangeWatch::Open(NetTable::kRoutes);
  ASSERT_TRUE(watch) << watch.error().Text();
  // A change made before the wait starts is not missed.
  ForwardRow row = TunnelRoute("203.0.113.0/24");
  row.valid_lifetime = row.preferred_lifetime = 30;
  ASSERT_TRUE(CreateRoute(ctx_, row));
  // Takes up the change made by the create, so that the next wait is left with the expiry to wake
  // it.
  ASSERT_TRUE(watch->Wait(ctx_));

  // The waiting thread is started from this one, so it is in the test's name space too.
  std::future<Status> expiry = std::async(std::launch::async, [&] { return watch->Wait(ctx_); });
  // Waits until the other thread has set its timer on clock_. Advancing earlier would let the
  // check at 29 s pass without showing that a running wait holds out.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // 29 of the 30 seconds leave the wait pending; the one second after it ends the lifetime and
  // must wake it.
  clock_.Advance(29s);
  EXPECT_EQ(expiry.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1s);
  EXPECT_TRUE(expiry.get());
  EXPECT_EQ(space_->Ip("route show 203.0.113.0/24"), "") << "the route ran out";

  // Another party's change wakes it; an address change does not.
  ASSERT_TRUE(CreateRoute(ctx_, TunnelRoute("0.0.0.0/1")));
  ASSERT_TRUE(watch->Wait(ctx_));
  std::future<Status> removal = std::async(std::launch::async, [&] { return watch->Wait(ctx_); });
  space_->Ip("route del 0.0.0.0/1 dev vtun0");
  EXPECT_TRUE(removal.get());
  // noprefixroute asks the kernel not to add a prefix route with the address, as that would be a
  // route change of its own.
  space_->Ip("addr add 198.51.100.3/32 dev vtun0 noprefixroute");
  // Uses a new background context because 200 ms on clock_ would pass only through Advance.
  ScopedContext bounded = WithTimeout(Context::Background(), 200ms);
  Status quiet = watch->Wait(bounded.ctx);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().Is(kContextDeadlineExceeded));
}

TEST_F(NetnsIpHelperTest, ARouteRecordOutlivingItsRouteIsForgotten) {
  ForwardRow row = TunnelRoute("203.0.113.0/24");
  row.valid_lifetime = row.preferred_lifetime = 30;
  ASSERT_TRUE(CreateRoute(ctx_, row));
  // Removing the route with `ip` leaves the port's lifetime record behind. At 31 s its 30 s are
  // over, and reading the table must clear it away.
  space_->Ip("route del 203.0.113.0/24 dev vtun0");
  clock_.Advance(std::chrono::seconds(31));
  ASSERT_TRUE(ForwardTable(ctx_, IpFamily::kUnspecified));
  // Reads the stored records directly, since the port's route calls would not show a record whose
  // route is gone.
  Result<nlohmann::json> records = ReadTable(MachinePath("net/netns-routes.json"));
  ASSERT_TRUE(records);
  EXPECT_TRUE((*records)["routes"].empty()) << records->dump();
}

TEST_F(NetnsIpHelperTest, AdaptersAndDnsSettingsUseTheNamespaceLinks) {
  Result<std::vector<AdapterAddresses>> adapters = AdaptersAddresses(ctx_, false);
  ASSERT_TRUE(adapters) << adapters.error().Text();
  Result<InterfaceRow> tunnel = InterfaceByIndex(ctx_, tunnel_);
  ASSERT_TRUE(tunnel);
  const auto adapter = std::find_if(adapters->begin(), adapters->end(),
                                    [&](const AdapterAddresses& a) { return a.index == tunnel_; });
  ASSERT_NE(adapter, adapters->end());
  EXPECT_EQ(adapter->luid, tunnel->luid);
  const bool has_v4 = std::any_of(
      adapter->unicast.begin(), adapter->unicast.end(),
      [](const auto& row) { return row.address.ToAddress()->ToString() == "198.51.100.2"; });
  EXPECT_TRUE(has_v4);

  DnsInterfaceSettings settings;
  // The flag says which field of the settings is to be applied, here the name server.
  settings.flags = kDnsSettingNameServer;
  settings.name_server = "198.51.100.53";
  ASSERT_TRUE(SetInterfaceDnsSettings(ctx_, tunnel->guid, settings));
  Result<std::vector<AdapterAddresses>> again = AdaptersAddresses(ctx_, false);
  ASSERT_TRUE(again);
  for (const AdapterAddresses& a : *again) {
    if (a.index != tunnel_) continue;
    ASSERT_EQ(a.dns_servers.size(), 1u);
    EXPECT_EQ(a.dns_servers[0].ToString(), "198.51.100.53");
  }
  // A well-formed GUID that belongs to no link is refused with the same code as an unknown index.
  EXPECT_TRUE(SetInterfaceDnsSettings(ctx_, "{00000000-0000-5000-8000-000000000000}", settings)
                  .error()
                  .HasWinCode(win::kErrorFileNotFound));
}

TEST(NetlinkTest, DatagramsFromAnotherProcessAreNotReadAsTheKernels) {
  VANTORA_REQUIRE_ROOT();  // root may send to another netlink socket; the receiver must not care
  // Non-blocking, so that an empty queue gives EAGAIN at the end instead of hanging the test.
  const int receiver = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  const int sender = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Both binds use port id 0, which lets the kernel pick a free one for each. getsockname must
  // come after them, as it overwrites address with the receiver's port, which is then the target
  // of sendto.
  ASSERT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // A forged "end of dump" to the receiver's port (delivered when sendto returns).
  nlmsghdr forged{};
  forged.nlmsg_len = sizeof(forged);
  forged.nlmsg_type = NLMSG_DONE;
  ASSERT_EQ(::sendto(sender, &forged, sizeof(forged), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof(address)),
            static_cast<ssize_t>(sizeof(forged)));
  char buffer[256];
  // The forged message is a bare header, so accepting it would return its size. -EAGAIN shows that
  // it was dropped for its sender: the kernel's own messages come from port id 0, and this socket
  // has another.
  EXPECT_EQ(netns::ReceiveFromKernel(receiver, buffer, sizeof(buffer)), -EAGAIN);
  ::close(sender);
  ::close(receiver);
}

TEST(NetnsFixtureTest, StaleNamespacesOfDeadProcessesAreSwept) {
  VANTORA_REQUIRE_ROOT();
  // A pid far above any live one here stands for a test process that crashed; the second part
  // keeps the name this run's own, as another suite may run the same test at once.
  const std::string stale =
      std::string(net_test::kNetnsPrefix) + "999999999-" + std::to_string(::getpid());
  net_test::Shell("ip netns add " + stale);
  // The sweep has to read the owner's pid from the name and find no such process. Linux pids stay
  // far below 999999999.
  net_test::SweepStaleNamespaces();
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + stale));
}

}  // namespace
}  // namespace vantora::platform
