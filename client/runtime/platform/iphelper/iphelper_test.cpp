/*
 * Exercises the IP helper calls against network tables seeded into a temporary machine root. The
 * shared fixture seeds three adapters, three addresses and a default route; each fixture test then
 * reads or changes these tables, or seeds its own, and compares rows and Windows error codes.
 * Route lifetimes run on a manual clock, so expiry happens only when a test advances it. Fault
 * rules make a chosen call fail, stall, or find the tables changed just before it reads. The
 * identity overlay is also tested directly, with plain rows and no machine root.
 */
#include "client/runtime/platform/iphelper/iphelper.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/iphelper/identity_overlay.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::platform {
namespace {

using net_test::InterfaceSpec;
using net_test::NetSeed;
using net_test::RouteSpec;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kEthGuid[] = "6a0f5e5c-1b2d-4c3e-8f40-51a2b3c4d5e6";
constexpr char kLongAlias[] = "Ethernet adapter with a long name";

// Adapter 7 has all its identity fields recorded, adapter 12 has only a name and type, so its GUID
// and alias must be derived, and adapter 20 is known but absent. Expected sizes and orders in the
// tests count on this seed, so a row added here changes many of them.
class IpHelperTest : public ::testing::Test {
 protected:
  // The two metrics on adapter 7 differ so that a mix-up of the families shows. Adapter 12 gets
  // only an IPv4 address, which leaves it without an IPv6 entry. ASSERT_TRUE stops a test whose
  // seed failed before it compares anything.
  void SetUp() override {
    ASSERT_TRUE(NetSeed()
                    .Interface({.index = 7,
                                .name = "eth0",
                                .guid = kEthGuid,
                                .alias = kLongAlias,
                                .description = "Intel(R) Ethernet",
                                .metric4 = 25,
                                .metric6 = 35})
                    .Interface({.index = 12, .name = "vantora0", .type = kIfTypePropVirtual})
                    .Interface({.index = 20,
                                .name = "wg0",
                                .guid = "0b9c8d7e-0000-4000-8000-00000000beef",
                                .presence = "absent"})
                    .Address(7, "192.168.1.10/24")
                    .Address(7, "fe80::1%7/64")
                    .Address(12, "198.18.97.1/30")
                    .Route({.destination = "0.0.0.0/0", .index = 7, .next_hop = "192.168.1.1"})
                    .Apply(ctx_));
  }

  // Builds a row that names its interface by index and leaves the LUID for the call to resolve. An
  // empty hop becomes the unspecified address of the prefix's own family, since a next hop of
  // another family is refused. Prefix and hop must parse, because the results are dereferenced at
  // once.
  static ForwardRow Route(std::string_view prefix, uint32_t index, std::string_view hop = {}) {
    ForwardRow row = InitializeForwardRow();
    row.interface_index = index;
    row.destination = *IpPrefixRow::From(*netaddr::Prefix::Parse(prefix));
    row.next_hop = hop.empty() ? SockAddrInet::Unspecified(row.destination.prefix.family)
                               : *SockAddrInet::From(*netaddr::Address::Parse(hop));
    row.metric = 1;
    return row;
  }

  // Returns the destinations in table order, both families together. Each use is one forward table
  // call, so it counts towards fault rules that wait for the nth call. GoogleTest allows ASSERT
  // macros only in functions returning void, so a failed read is recorded with EXPECT and gives an
  // empty list.
  std::vector<std::string> Destinations() {
    std::vector<std::string> out;
    Result<std::vector<ForwardRow>> table = ForwardTable(ctx_, IpFamily::kUnspecified);
    EXPECT_TRUE(table) << table.error().Text();
    if (table) {
      for (const ForwardRow& row : *table) out.push_back(row.destination.ToString());
    }
    return out;
  }

  // Members are built in this order: the machine root exists before a call can touch a table, and
  // the clock exists before the context that is made from it. Destruction runs the other way
  // round.
  machine_test::TempMachineRoot root_;
  ManualClock clock_;
  Context ctx_ = Context::Background(clock_);
};

// Checks the three kinds of row side by side: recorded identity, derived identity and absent
// adapter. Absent rows stay in the table, so the count is 3 and not 2.
TEST_F(IpHelperTest, InterfaceTableAppliesTheOverlayAndKeepsAbsentRows) {
  Result<std::vector<InterfaceRow>> rows = Interfaces(ctx_);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);

  const InterfaceRow& eth = (*rows)[0];
  EXPECT_EQ(eth.index, 7u);
  EXPECT_EQ(eth.guid, kEthGuid);
  EXPECT_EQ(eth.alias, kLongAlias);  // longer than any link name
  EXPECT_EQ(eth.description, "Intel(R) Ethernet");
  EXPECT_EQ(eth.if_type, kIfTypeEthernet);
  EXPECT_EQ(eth.oper_status, kIfOperUp);
  EXPECT_EQ(eth.presence, InterfacePresence::kPresent);
  // The seed gives no LUID, so it is derived from the interface type and index.
  EXPECT_EQ(eth.luid, DerivedInterfaceLuid(kIfTypeEthernet, 7));

  const InterfaceRow& tun = (*rows)[1];
  EXPECT_EQ(tun.index, 12u);
  // The type sits in the top 16 bits and the index starts at bit 24, so type 53 with index 12
  // gives 53 << 48 combined with 12 << 24. Writing the shifts out here pins the layout without
  // relying on the helper that derives it.
  EXPECT_EQ(tun.luid, (NetLuid{53} << 48) | (NetLuid{12} << 24));
  EXPECT_EQ(tun.guid, DerivedInterfaceGuid(0, 12));
  EXPECT_EQ(tun.guid.size(), 36u);
  // The eight digits, a dash, four digits and another dash fill positions 0 to 13, so position 14
  // is the version digit. The length of 36 above means that the text has no braces.
  EXPECT_EQ(tun.guid[14], '5');  // a name-based GUID
  EXPECT_EQ(tun.alias, "vantora0");

  const InterfaceRow& gone = (*rows)[2];
  EXPECT_EQ(gone.index, 20u);
  EXPECT_EQ(gone.presence, InterfacePresence::kAbsent);
  EXPECT_EQ(gone.oper_status, kIfOperNotPresent);

  // The derived identity is the same on every read.
  Result<std::vector<InterfaceRow>> again = Interfaces(ctx_);
  ASSERT_TRUE(again);
  // Whole rows are compared, so a derived field that varied between reads would fail here.
  EXPECT_EQ(*again, *rows);
}

// Index and LUID must lead to the same row, and an unknown value of either gives
// kErrorFileNotFound. The per-family entry adds the metric of the family asked for.
TEST_F(IpHelperTest, InterfaceLookupsAndPerFamilyEntries) {
  Result<InterfaceRow> by_index = InterfaceByIndex(ctx_, 7);
  ASSERT_TRUE(by_index);
  Result<InterfaceRow> by_luid = InterfaceByLuid(ctx_, by_index->luid);
  ASSERT_TRUE(by_luid);
  EXPECT_EQ(*by_luid, *by_index);
  EXPECT_TRUE(InterfaceByIndex(ctx_, 99).error().HasWinCode(win::kErrorFileNotFound));
  EXPECT_TRUE(InterfaceByLuid(ctx_, 1).error().HasWinCode(win::kErrorFileNotFound));

  Result<IpInterfaceRow> v4 = IpInterface(ctx_, by_index->luid, IpFamily::kIpv4);
  Result<IpInterfaceRow> v6 = IpInterface(ctx_, by_index->luid, IpFamily::kIpv6);
  ASSERT_TRUE(v4 && v6);
  EXPECT_EQ(v4->metric, 25u);
  EXPECT_EQ(v6->metric, 35u);
  EXPECT_EQ(v4->index, 7u);

  const NetLuid tun = InterfaceByIndex(ctx_, 12)->luid;
  const NetLuid gone = InterfaceByIndex(ctx_, 20)->luid;
  // The codes tell the cases apart: a known adapter without an entry in that family gives
  // kErrorNotFound, a LUID that matches no adapter gives kErrorFileNotFound, and an unspecified
  // family is refused as a parameter because a single entry needs one family.
  struct Case {
    NetLuid luid;
    IpFamily family;
    uint32_t code;
  } cases[] = {{tun, IpFamily::kIpv6, win::kErrorNotFound},  // IPv6 not enabled there
               {gone, IpFamily::kIpv4, win::kErrorNotFound},
               {12345, IpFamily::kIpv4, win::kErrorFileNotFound},
               {tun, IpFamily::kUnspecified, win::kErrorInvalidParameter}};
  for (const Case& c : cases) {
    Result<IpInterfaceRow> entry = IpInterface(ctx_, c.luid, c.family);
    ASSERT_FALSE(entry);
    EXPECT_TRUE(entry.error().HasWinCode(c.code)) << entry.error().Text() << " want " << c.code;
  }
}

// One read gives every entry the lookups give one by one, IPv4 first, in interface table order.
TEST_F(IpHelperTest, InterfaceEntryTableHoldsWhatEachLookupGives) {
  const NetLuid eth = InterfaceByIndex(ctx_, 7)->luid;
  const NetLuid tun = InterfaceByIndex(ctx_, 12)->luid;
  struct Case {
    IpFamily family;
    // Order is part of the expectation. For the unspecified family all IPv4 entries come first, so
    // adapter 7 appears first and last with adapter 12 between them.
    std::vector<std::pair<NetLuid, IpFamily>> entries;  // the absent interface 20 has none
  } cases[] = {
      {IpFamily::kIpv4, {{eth, IpFamily::kIpv4}, {tun, IpFamily::kIpv4}}},
      {IpFamily::kIpv6, {{eth, IpFamily::kIpv6}}},
      {IpFamily::kUnspecified,
       {{eth, IpFamily::kIpv4}, {tun, IpFamily::kIpv4}, {eth, IpFamily::kIpv6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.family));
    Result<std::vector<IpInterfaceRow>> table = IpInterfaceTable(ctx_, c.family);
    ASSERT_TRUE(table) << table.error().Text();
    std::vector<std::pair<NetLuid, IpFamily>> entries;
    for (const IpInterfaceRow& entry : *table) entries.emplace_back(entry.luid, entry.family);
    EXPECT_EQ(entries, c.entries);
    // The same entries are gathered through single lookups and compared in full, so the two ways
    // of reading cannot drift apart in fields that the LUID and family pairs leave out.
    Result<std::vector<IpInterfaceRow>> one_by_one = net_test::EntriesOneByOne(ctx_, c.family);
    ASSERT_TRUE(one_by_one) << one_by_one.error().Text();
    EXPECT_EQ(*table, *one_by_one);
  }
  // The table call accepts kUnspecified as both families, unlike the single lookup, but a value
  // outside the known families is still refused.
  EXPECT_TRUE(IpInterfaceTable(ctx_, static_cast<IpFamily>(7))
                  .error()
                  .HasWinCode(win::kErrorInvalidParameter));
  // The table read has an operation name of its own, so a rule on it makes this one call fail with
  // the code given.
  ASSERT_TRUE(AddFaultRule(FailRule(std::string(kOpIpInterfaceTable), win::kErrorAccessDenied)));
  EXPECT_TRUE(IpInterfaceTable(ctx_, IpFamily::kIpv4).error().HasWinCode(win::kErrorAccessDenied));
}

// The seed holds two IPv4 addresses and one IPv6 address, and an unspecified family returns both
// kinds together.
TEST_F(IpHelperTest, UnicastAddressesByFamilyAndDeletion) {
  Result<std::vector<UnicastAddressRow>> v4 = UnicastAddresses(ctx_, IpFamily::kIpv4);
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->size(), 2u);
  EXPECT_EQ((*v4)[1].address.ToAddress()->ToString(), "198.18.97.1");
  EXPECT_EQ((*v4)[1].on_link_prefix_length, 30);
  EXPECT_EQ((*v4)[1].luid, InterfaceByIndex(ctx_, 12)->luid);

  Result<std::vector<UnicastAddressRow>> v6 = UnicastAddresses(ctx_, IpFamily::kIpv6);
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 1u);
  // The scope comes from the %7 in the seeded fe80::1%7/64.
  EXPECT_EQ((*v6)[0].address.scope_id, 7u);

  ASSERT_TRUE(DeleteUnicast(ctx_, (*v4)[1]));
  // Three seeded addresses less the deleted one leave two. Deleting the same row again gives
  // kErrorNotFound, because its adapter is still there and only the address is missing.
  EXPECT_EQ(UnicastAddresses(ctx_, IpFamily::kUnspecified)->size(), 2u);
  EXPECT_TRUE(DeleteUnicast(ctx_, (*v4)[1]).error().HasWinCode(win::kErrorNotFound));
  // With the LUID set to 0 the row is identified by its index alone. Index 99 matches no adapter,
  // which gives kErrorFileNotFound in place of the missing address code.
  UnicastAddressRow stray = (*v4)[0];
  stray.luid = 0;
  stray.index = 99;
  EXPECT_TRUE(DeleteUnicast(ctx_, stray).error().HasWinCode(win::kErrorFileNotFound));
}

// Follows one route through its life and checks the code at each step. A missing route gives
// kErrorNotFound, while a missing adapter gives kErrorFileNotFound, and callers can tell the two
// apart.
TEST_F(IpHelperTest, RouteCreateGetDeleteWithTheirCodes) {
  const ForwardRow half = Route("0.0.0.0/1", 12);
  ASSERT_TRUE(CreateRoute(ctx_, half));
  EXPECT_EQ(Destinations(), (std::vector<std::string>{"0.0.0.0/0", "0.0.0.0/1"}));

  // Named by index, stored and found by LUID.
  Result<ForwardRow> got = GetRoute(ctx_, half);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->interface_luid, InterfaceByIndex(ctx_, 12)->luid);
  EXPECT_EQ(got->interface_index, 12u);
  EXPECT_EQ(got->metric, 1u);
  // Protocol and lifetime were not set by the helper, so these values come from the initialised
  // row and must survive the store.
  EXPECT_EQ(got->protocol, kRouteProtocolNetMgmt);
  EXPECT_EQ(got->valid_lifetime, kInfiniteLifetime);
  // The same route must be found when only the LUID names the interface and the index is 0.
  ForwardRow by_luid = half;
  by_luid.interface_index = 0;
  by_luid.interface_luid = got->interface_luid;
  EXPECT_TRUE(GetRoute(ctx_, by_luid));

  EXPECT_TRUE(CreateRoute(ctx_, half).error().HasWinCode(win::kErrorObjectAlreadyExists));
  // Another next hop or interface is another route.
  EXPECT_TRUE(CreateRoute(ctx_, Route("0.0.0.0/1", 7, "192.168.1.1")));

  ASSERT_TRUE(DeleteRoute(ctx_, half));
  EXPECT_TRUE(DeleteRoute(ctx_, half).error().HasWinCode(win::kErrorNotFound));
  EXPECT_TRUE(GetRoute(ctx_, half).error().HasWinCode(win::kErrorNotFound));
  // Setting changes an existing route and does not create one, so a route just deleted is reported
  // as missing.
  EXPECT_TRUE(SetRoute(ctx_, half).error().HasWinCode(win::kErrorNotFound));

  // Index 99 belongs to no adapter, so all four calls fail while resolving the interface, before
  // the route itself matters.
  for (uint32_t index : {99u}) {
    const ForwardRow stray = Route("10.0.0.0/8", index);
    EXPECT_TRUE(CreateRoute(ctx_, stray).error().HasWinCode(win::kErrorFileNotFound));
    EXPECT_TRUE(DeleteRoute(ctx_, stray).error().HasWinCode(win::kErrorFileNotFound));
    EXPECT_TRUE(GetRoute(ctx_, stray).error().HasWinCode(win::kErrorFileNotFound));
    EXPECT_TRUE(SetRoute(ctx_, stray).error().HasWinCode(win::kErrorFileNotFound));
  }
  // An adapter that is gone takes no routes.
  EXPECT_TRUE(CreateRoute(ctx_, Route("10.0.0.0/8", 20)).error().HasWinCode(win::kErrorNotFound));
}

// Each case starts from a row that would be accepted and spoils one thing, so the refusal can be
// traced to that thing. The table is read afterwards to show that no refused row was stored.
TEST_F(IpHelperTest, MalformedRoutesAreInvalidParameters) {
  struct Case {
    const char* what;
    std::function<void(ForwardRow&)> spoil;
  } cases[] = {
      {"no family", [](ForwardRow& r) { r.destination.prefix.family = IpFamily::kUnspecified; }},
      {"length 33", [](ForwardRow& r) { r.destination.prefix_length = 33; }},
      {"next hop of another family",
       [](ForwardRow& r) { r.next_hop = SockAddrInet::Unspecified(IpFamily::kIpv6); }},
      {"no interface", [](ForwardRow& r) { r.interface_index = 0; }},
      {"lifetime 0", [](ForwardRow& r) { r.valid_lifetime = r.preferred_lifetime = 0; }},
      {"lifetime 3601", [](ForwardRow& r) { r.valid_lifetime = r.preferred_lifetime = 3601; }},
      {"preferred above valid",
       [](ForwardRow& r) {
         r.valid_lifetime = 30;
         r.preferred_lifetime = 31;
       }},
      {"host bits set", [](ForwardRow& r) { r.destination.prefix_length = 7; }},
  };
  for (const Case& c : cases) {
    ForwardRow row = Route("10.1.0.0/16", 7);
    c.spoil(row);
    Status s = CreateRoute(ctx_, row);
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(s.error().HasWinCode(win::kErrorInvalidParameter))
        << c.what << ": " << s.error().Text();
  }
  EXPECT_EQ(Destinations(), std::vector<std::string>{"0.0.0.0/0"});

  // A renewal is held to the same lifetime rule.
  ForwardRow renewal = Route("0.0.0.0/0", 7, "192.168.1.1");
  renewal.valid_lifetime = renewal.preferred_lifetime = 3601;
  EXPECT_TRUE(SetRoute(ctx_, renewal).error().HasWinCode(win::kErrorInvalidParameter));
  // The refused renewal must leave the stored route untouched, so the default route still has its
  // infinite lifetime.
  EXPECT_EQ(GetRoute(ctx_, renewal)->valid_lifetime, kInfiniteLifetime);
}

// Lifetimes are counted in seconds from the last create or set. Reads report what is left, not
// what was stored.
TEST_F(IpHelperTest, LeasedRouteExpiresOnTheClockUnlessRenewed) {
  ForwardRow row = Route("128.0.0.0/1", 12);
  row.valid_lifetime = row.preferred_lifetime = 30;
  ASSERT_TRUE(CreateRoute(ctx_, row));

  // 20 of the 30 seconds have passed, so the read reports 10.
  clock_.Advance(20s);
  Result<ForwardRow> got = GetRoute(ctx_, row);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->valid_lifetime, 10u);
  EXPECT_FALSE(got->immortal);

  ASSERT_TRUE(SetRoute(ctx_, row));  // renewed: 30 s from now
  // The renewal began a new 30 seconds at time 20. At time 45, 25 of them are used and 5 remain,
  // although the first lease would have ended at time 30.
  clock_.Advance(25s);
  EXPECT_EQ(GetRoute(ctx_, row)->valid_lifetime, 5u);

  // At time 50 the renewed lease has exactly 0 seconds left, which already counts as expired. Get,
  // the table and set must all agree that the route is gone.
  clock_.Advance(5s);
  EXPECT_TRUE(GetRoute(ctx_, row).error().HasWinCode(win::kErrorNotFound));
  EXPECT_EQ(Destinations(), std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_TRUE(SetRoute(ctx_, row).error().HasWinCode(win::kErrorNotFound));
  // The expired route no longer blocks a new one with its key.
  EXPECT_TRUE(CreateRoute(ctx_, row));

  ForwardRow forever = Route("10.9.0.0/16", 12);
  forever.valid_lifetime = forever.preferred_lifetime = 30;
  // An immortal route ignores its finite lifetime, so it is still found an hour later although 30
  // seconds were given.
  forever.immortal = true;
  ASSERT_TRUE(CreateRoute(ctx_, forever));
  clock_.Advance(3600s);
  EXPECT_TRUE(GetRoute(ctx_, forever));
}

TEST_F(IpHelperTest, NthCallFailsWithTheRuleCode) {
  // The arguments after the operation are the code and the number of the call to fail. Code 5 is
  // the Windows access denied error, and 2 leaves the first and third creates alone.
  ASSERT_TRUE(AddFaultRule(FailRule(std::string(kOpRouteCreate), 5, 2)));
  EXPECT_TRUE(CreateRoute(ctx_, Route("10.1.0.0/16", 7)));
  Status second = CreateRoute(ctx_, Route("10.2.0.0/16", 7));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().HasWinCode(win::kErrorAccessDenied));
  EXPECT_TRUE(CreateRoute(ctx_, Route("10.3.0.0/16", 7)));
  EXPECT_EQ(Destinations(), (std::vector<std::string>{"0.0.0.0/0", "10.1.0.0/16", "10.3.0.0/16"}));

  // Without a call number the rule hits the next call only, and the read after it succeeds.
  ASSERT_TRUE(AddFaultRule(FailRule(std::string(kOpInterfaces), win::kErrorNotFound)));
  EXPECT_TRUE(Interfaces(ctx_).error().HasWinCode(win::kErrorNotFound));
  EXPECT_TRUE(Interfaces(ctx_));
}

// Mutating rules apply a patch to the tables at a chosen call, which places another party's change
// at an exact point without a second thread.
TEST_F(IpHelperTest, TableChangesBetweenTwoReads) {
  // Another party deletes the default route just before the second read, and makes a leased
  // route immortal before the renewal reads it.
  ASSERT_TRUE(AddFaultRule(MutateRule(
      std::string(kOpForwardTable), 2,
      R"({"delete_route": {"destination": "0.0.0.0/0", "index": 7, "nextHop": "192.168.1.1"}})")));
  // The first read counts as call 1 and still sees the default route. The patch is applied ahead
  // of call 2, so that read finds an empty table.
  EXPECT_EQ(Destinations(), std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_TRUE(Destinations().empty());

  ForwardRow leased = Route("0.0.0.0/1", 12);
  leased.valid_lifetime = leased.preferred_lifetime = 30;
  ASSERT_TRUE(CreateRoute(ctx_, leased));
  ASSERT_TRUE(AddFaultRule(
      MutateRule(std::string(kOpRouteGet), 1,
                 R"({"set_route": {"destination": "0.0.0.0/1", "index": 12, "metric": 1,
                        "immortal": true}})")));
  Result<ForwardRow> got = GetRoute(ctx_, leased);
  ASSERT_TRUE(got) << got.error().Text();
  // The caller created a lease of 30 seconds but must be told what the table holds now, including
  // the infinite lifetime that goes with an immortal route.
  EXPECT_TRUE(got->immortal);
  EXPECT_EQ(got->valid_lifetime, kInfiniteLifetime);
}

// An index is only a current label and the LUID and GUID are the identity. Code that keeps an
// index across calls can end up with no adapter, as the last check shows.
TEST_F(IpHelperTest, ReassignedIndexGoesToAnotherAdapter) {
  const InterfaceRow before = *InterfaceByIndex(ctx_, 12);
  ASSERT_TRUE(CreateRoute(ctx_, Route("0.0.0.0/1", 12)));
  ASSERT_TRUE(ApplyNetPatch(R"({"reindex_interface": {"index": 12, "to": 41}})"));

  const InterfaceRow moved = *InterfaceByIndex(ctx_, 41);
  // Adapter 12 had no recorded GUID and its identity was derived from index 12. It must stay that
  // way after the move and not be derived again from 41.
  EXPECT_EQ(moved.guid, before.guid);  // the identity moves with the adapter
  EXPECT_EQ(moved.luid, before.luid);
  EXPECT_TRUE(InterfaceByIndex(ctx_, 12).error().HasWinCode(win::kErrorFileNotFound));
  // Its route followed it: found by LUID, with the new index.
  ForwardRow by_luid = Route("0.0.0.0/1", 0);
  by_luid.interface_luid = before.luid;
  Result<ForwardRow> route = GetRoute(ctx_, by_luid);
  ASSERT_TRUE(route) << route.error().Text();
  EXPECT_EQ(route->interface_index, 41u);
  // A route named by the old index now finds no adapter at all.
  EXPECT_TRUE(GetRoute(ctx_, Route("0.0.0.0/1", 12)).error().HasWinCode(win::kErrorFileNotFound));
}

// With retain set the adapter's row stays, marked absent and with its old GUID, while its routes
// and addresses go. One IPv4 address is left, the one on adapter 7.
TEST_F(IpHelperTest, RemovedAdapterLeavesAnAbsentRowAndTakesItsRoutes) {
  ASSERT_TRUE(CreateRoute(ctx_, Route("0.0.0.0/1", 12)));
  const InterfaceRow tun = *InterfaceByIndex(ctx_, 12);
  ASSERT_TRUE(ApplyNetPatch(R"({"remove_interface": {"index": 12, "retain": true}})"));
  Result<InterfaceRow> gone = InterfaceByIndex(ctx_, 12);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->presence, InterfacePresence::kAbsent);
  EXPECT_EQ(gone->guid, tun.guid);
  EXPECT_EQ(Destinations(), std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(UnicastAddresses(ctx_, IpFamily::kIpv4)->size(), 1u);
}

// An update writes its tables one after another. A reader sees it whole or not at all: an
// adapter that comes and goes with its address never shows the address without the adapter, and
// once a reader has seen the adapter gone, the next read finds its address gone too.
TEST_F(IpHelperTest, ReadersSeeAnUpdateWholeOrNotAtAll) {
  const json without = json::parse(R"({"interfaces": [{"index": 7, "name": "eth0"}],
                                        "addresses": []})");
  const json with = json::parse(R"({"interfaces": [{"index": 7, "name": "eth0"},
                                                   {"index": 30, "name": "tun30"}],
                                    "addresses": [{"index": 30, "address": "198.18.97.1/30"}]})");
  std::atomic<bool> done{false};
  // The writer swaps the two seeds 60 times while this thread reads. Each seed changes interfaces
  // and addresses together, so a reader between the two table writes could see them disagree.
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) {
      EXPECT_TRUE(SeedNet(ctx_, with));
      EXPECT_TRUE(SeedNet(ctx_, without));
    }
    done = true;
  });
  int reads = 0;
  int torn = 0;
  while (!done) {
    ++reads;
    Result<std::vector<UnicastAddressRow>> addresses = UnicastAddresses(ctx_, IpFamily::kIpv4);
    ASSERT_TRUE(addresses) << addresses.error().Text();
    for (const UnicastAddressRow& row : *addresses) {
      // LUID 0 on an address marks an index that matched no adapter, which is what a half written
      // update would look like.
      if (row.index == 30 && row.luid == 0) ++torn;
    }
    // The adapter is read before the addresses on purpose. If it is present the round proves
    // nothing more, so the loop moves on.
    Result<InterfaceRow> adapter = InterfaceByIndex(ctx_, 30);
    if (adapter) continue;
    // The adapter was gone: the writer may have brought it back since, but never its address
    // alone.
    Result<std::vector<UnicastAddressRow>> after = UnicastAddresses(ctx_, IpFamily::kIpv4);
    ASSERT_TRUE(after) << after.error().Text();
    for (const UnicastAddressRow& row : *after) {
      if (row.index == 30 && row.luid == 0) ++torn;
    }
  }
  // The counters are touched only by this thread, so just the done flag needs to be atomic.
  // Joining first also keeps the writer from using the context after the test ends.
  writer.join();
  EXPECT_EQ(torn, 0) << "in " << reads << " reads";
}

// Settings are written per address family under the interface's registry key, and the adapter view
// must then report the same servers.
TEST_F(IpHelperTest, InterfaceDnsSettingsLandInTheRegistry) {
  const std::string braced = "{6A0F5E5C-1B2D-4C3E-8F40-51A2B3C4D5E6}";
  // The GUID is given in braces and upper case here and bare in lower case below, and both must
  // reach the same adapter. Without the IPv6 flag the servers go to the IPv4 key.
  ASSERT_TRUE(SetInterfaceDnsSettings(
      ctx_, braced, {.flags = kDnsSettingNameServer, .name_server = "10.0.0.1,10.0.0.2"}));
  ASSERT_TRUE(SetInterfaceDnsSettings(
      ctx_, kEthGuid,
      {.flags = kDnsSettingIpv6 | kDnsSettingNameServer | kDnsSettingProfileNameServer,
       .name_server = "fd00::1",
       .profile_name_server = ""}));

  // Reads one value from the given stack's key and passes the first error on, so a missing value
  // can be checked by its code as well as a present one by its text.
  auto value = [](const std::string& stack, const char* name) -> Result<std::string> {
    Result<RegKey> key =
        OpenKey(Hive::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\" + stack +
                                         "\\Parameters\\Interfaces\\{" + kEthGuid + "}");
    if (!key) return key.error();
    Result<RegValue> v = QueryValue(*key, name);
    if (!v) return v.error();
    return v->AsString();
  };
  EXPECT_EQ(*value("Tcpip", "NameServer"), "10.0.0.1,10.0.0.2");
  EXPECT_EQ(*value("Tcpip6", "NameServer"), "fd00::1");
  // A flagged but empty string is written as an empty value. Under Tcpip the flag was never given,
  // so that value does not exist at all.
  EXPECT_EQ(*value("Tcpip6", "ProfileNameServer"), "");
  EXPECT_TRUE(value("Tcpip", "ProfileNameServer").error().HasWinCode(win::kErrorFileNotFound));

  // A well formed GUID of no adapter gives kErrorFileNotFound, unlike the text further down that
  // is no GUID and is refused as a parameter.
  EXPECT_TRUE(SetInterfaceDnsSettings(ctx_, "11111111-2222-4333-8444-555555555555",
                                      {.flags = kDnsSettingNameServer})
                  .error()
                  .HasWinCode(win::kErrorFileNotFound));
  // One entry has a version that is not accepted and the other a flag that is not accepted. Either
  // is refused for an adapter that does exist.
  for (const DnsInterfaceSettings& bad :
       {DnsInterfaceSettings{.version = 2, .flags = kDnsSettingNameServer},
        DnsInterfaceSettings{.flags = 0x4}}) {
    EXPECT_TRUE(SetInterfaceDnsSettings(ctx_, kEthGuid, bad)
                    .error()
                    .HasWinCode(win::kErrorInvalidParameter));
  }
  EXPECT_TRUE(SetInterfaceDnsSettings(ctx_, "not-a-guid", {.flags = kDnsSettingNameServer})
                  .error()
                  .HasWinCode(win::kErrorInvalidParameter));

  // The adapter view carries the servers of both stacks, and only the present adapters.
  Result<std::vector<AdapterAddresses>> adapters = AdaptersAddresses(ctx_, false);
  ASSERT_TRUE(adapters) << adapters.error().Text();
  ASSERT_EQ(adapters->size(), 2u);
  const AdapterAddresses& eth = (*adapters)[0];
  EXPECT_EQ(eth.adapter_name, braced);
  EXPECT_EQ(eth.friendly_name, kLongAlias);
  EXPECT_EQ(eth.unicast.size(), 2u);
  // Two servers from the IPv4 key come first and one from the IPv6 key follows, which makes three.
  ASSERT_EQ(eth.dns_servers.size(), 3u);
  EXPECT_EQ(eth.dns_servers[0].ToString(), "10.0.0.1");
  EXPECT_EQ(eth.dns_servers[2].ToString(), "fd00::1");
  EXPECT_TRUE((*adapters)[1].dns_servers.empty());
  Result<std::vector<AdapterAddresses>> all = AdaptersAddresses(ctx_, true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Passing true adds the absent adapter 20 at the end, reported as not present.
  EXPECT_EQ((*all)[2].oper_status, kIfOperNotPresent);

  // A call that reports success and changes nothing.
  ASSERT_TRUE(AddFaultRule(FailRule(std::string(kOpSetInterfaceDns), 0)));
  ASSERT_TRUE(SetInterfaceDnsSettings(ctx_, kEthGuid,
                                      {.flags = kDnsSettingNameServer, .name_server = "9.9.9.9"}));
  // Code 0 makes the call return success without doing its work, so the registry still holds the
  // earlier servers.
  EXPECT_EQ(*value("Tcpip", "NameServer"), "10.0.0.1,10.0.0.2");
}

// A watch remembers the table generation it last reported. Wait compares that with the current one
// before it blocks, which is why an earlier change is still noticed.
TEST_F(IpHelperTest, WatchWakesOnTheNextRouteChange) {
  Result<NetChangeWatch> watch = NetChangeWatch::Open(NetTable::kRoutes);
  ASSERT_TRUE(watch) << watch.error().Text();
  // A change made before the wait starts is not missed.
  ASSERT_TRUE(CreateRoute(ctx_, Route("10.1.0.0/16", 7)));
  ASSERT_TRUE(watch->Wait(ctx_));

  std::future<Status> waiter = std::async(std::launch::async, [&] { return watch->Wait(ctx_); });
  // The delete may run before or after the waiter blocks. Both orders end the wait, since the
  // generation differs from the one last reported.
  ASSERT_TRUE(DeleteRoute(ctx_, Route("10.1.0.0/16", 7)));
  EXPECT_TRUE(waiter.get());

  // An interface change is no route change: a bounded wait ends with its deadline.
  ASSERT_TRUE(SeedNet(ctx_, json::parse(R"({"interfaces": [{"index": 3, "name": "eth3"}]})")));
  // This context is not tied to the manual clock, so the 200 ms pass by themselves. Seeding an
  // adapter may wake the waiter, but the routes generation is unchanged and it goes back to
  // waiting.
  ScopedContext bounded = WithTimeout(Context::Background(), 200ms);
  Status s = watch->Wait(bounded.ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kContextDeadlineExceeded));
}

// No one writes to the tables when a lease ends, so the waiting call itself has to set a timer,
// remove the route and report the change.
TEST_F(IpHelperTest, WatchSeesARouteExpireOnTheClock) {
  ForwardRow row = Route("0.0.0.0/1", 12);
  row.valid_lifetime = row.preferred_lifetime = 30;
  ASSERT_TRUE(CreateRoute(ctx_, row));
  Result<NetChangeWatch> watch = NetChangeWatch::Open(NetTable::kRoutes);
  ASSERT_TRUE(watch);

  std::future<Status> waiter = std::async(std::launch::async, [&] { return watch->Wait(ctx_); });
  // Waits until the watch has armed its timer, so that the clock moves only once the waiter has
  // worked out the remaining 30 seconds.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(29s);
  // After 29 of 30 seconds the wait must still be pending. The zero timeout only polls the future
  // and does not block.
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1s);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(Destinations(), std::vector<std::string>{"0.0.0.0/0"});
}

// Uses the interfaces table, whose generation must move when an adapter turns absent even though
// its row is retained.
TEST_F(IpHelperTest, InterfaceWatchWakesWhenAnAdapterLeaves) {
  Result<NetChangeWatch> watch = NetChangeWatch::Open(NetTable::kInterfaces);
  ASSERT_TRUE(watch);
  std::future<Status> waiter = std::async(std::launch::async, [&] { return watch->Wait(ctx_); });
  ASSERT_TRUE(ApplyNetPatch(R"({"remove_interface": {"index": 12, "retain": true}})"));
  EXPECT_TRUE(waiter.get());
}

// A dump must be complete enough to rebuild the tables: it is seeded under a second temporary root
// and dumped again, and the two must be equal.
TEST_F(IpHelperTest, DumpSeedsTheSameMachine) {
  ForwardRow leased = Route("0.0.0.0/1", 12);
  leased.valid_lifetime = leased.preferred_lifetime = 30;
  ASSERT_TRUE(CreateRoute(ctx_, leased));
  Result<json> dump = DumpNet(ctx_);
  ASSERT_TRUE(dump);

  machine_test::TempMachineRoot other;
  ASSERT_TRUE(SeedNet(ctx_, *dump));
  Result<json> again = DumpNet(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dump);
  // The lease is the second route, after the default one. It still shows 30 because the clock has
  // not moved since it was created.
  EXPECT_EQ((*again)["routes"][1]["validLifetime"], 30);
}

// A tunnel's engine holds its adapter open; once the engine is gone (killed, say) the adapter
// reads as down, as the driver sets a closed session's adapter down, and stays so.
TEST_F(IpHelperTest, AnAdapterHeldByAProcessThatIsGoneReadsAsDown) {
  const ProcessStamp alive = SelfStamp();
  ProcessStamp gone = alive;
  gone.start_ticks += 1;  // this pid under another start time: a process that has ended
  Result<json> dump = DumpNet(ctx_);
  ASSERT_TRUE(dump);
  // The new list starts from the dumped adapters, so adapter 7, which has no owner, remains as the
  // control case.
  json interfaces = (*dump)["interfaces"];
  interfaces.push_back(
      {{"index", 40}, {"type", 53}, {"operStatus", 1}, {"owner", OwnerJson(alive)}});
  interfaces.push_back(
      {{"index", 41}, {"type", 53}, {"operStatus", 1}, {"owner", OwnerJson(gone)}});
  ASSERT_TRUE(SeedNet(ctx_, {{"interfaces", interfaces}}));

  // Records a failed lookup and returns 0, so the comparison after it fails too without reading an
  // empty result.
  auto status = [&](uint32_t index) {
    Result<InterfaceRow> row = InterfaceByIndex(ctx_, index);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->oper_status : 0;
  };
  // Both adapters were seeded with the same status and differ only in their owner, so the down
  // state of 41 comes from its holder having ended.
  EXPECT_EQ(status(40), kIfOperUp);
  EXPECT_EQ(status(41), kIfOperDown);
  EXPECT_EQ(status(7), kIfOperUp);

  // A dump names the holder, so seeding it elsewhere keeps the same machine.
  Result<json> held = DumpNet(ctx_);
  ASSERT_TRUE(held);
  machine_test::TempMachineRoot other;
  ASSERT_TRUE(SeedNet(ctx_, *held));
  EXPECT_EQ(status(40), kIfOperUp);
  EXPECT_EQ(status(41), kIfOperDown);
  EXPECT_EQ(DumpNet(ctx_).value_or(json()), *held);

  // A holder that is not a process stamp is a malformed seed.
  interfaces.push_back({{"index", 42}, {"owner", "me"}});
  EXPECT_FALSE(SeedNet(ctx_, {{"interfaces", interfaces}}));
}

// An empty adapter list is reported as an error and not as an empty success, even when absent
// adapters are asked for.
TEST_F(IpHelperTest, NoAdapterIsNoData) {
  ASSERT_TRUE(SeedNet(ctx_, json::parse(R"({"interfaces": []})")));
  EXPECT_TRUE(AdaptersAddresses(ctx_, true).error().HasWinCode(win::kErrorNoData));
}

// Valid JSON with a field of the wrong type and text that is no JSON at all both give
// kErrorInvalidData. The files are written directly because the seeding call is not meant to be
// involved.
TEST_F(IpHelperTest, UnreadableTablesAreInvalidData) {
  ASSERT_TRUE(
      WriteMachineFile(MachinePath("net/routes.json"), "{\"routes\": [{\"index\": \"x\"}]}"));
  EXPECT_TRUE(ForwardTable(ctx_, IpFamily::kIpv4).error().HasWinCode(win::kErrorInvalidData));
  ASSERT_TRUE(WriteMachineFile(MachinePath("net/interfaces.json"), "{not json"));
  EXPECT_TRUE(Interfaces(ctx_).error().HasWinCode(win::kErrorInvalidData));
}

// CreateRoute refuses such rows, but reads pass on what the table holds: an unknown family, a
// prefix length of 40 on an IPv4 route, and a GUID that keeps its braces and upper case.
TEST_F(IpHelperTest, SeededOddRowsReachCallersAsTheTableHoldsThem) {
  ASSERT_TRUE(SeedNet(ctx_, json::parse(R"({
      "interfaces": [{"index": 7, "name": "eth0", "guid": "{6A0F5E5C-1B2D-4C3E-8F40-51A2B3C4D5E6}"}],
      "routes": [{"destination": "10.0.0.0/8", "index": 7, "family": 99},
                 {"destination": "10.0.0.0/8", "index": 7, "prefixLength": 40}]})")));
  EXPECT_EQ(InterfaceByIndex(ctx_, 7)->guid, "{6A0F5E5C-1B2D-4C3E-8F40-51A2B3C4D5E6}");
  Result<std::vector<ForwardRow>> table = ForwardTable(ctx_, IpFamily::kUnspecified);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 2u);
  // The rows come back in a different order from the seed, with the IPv4 row ahead of the one with
  // family 99.
  EXPECT_EQ(static_cast<int>((*table)[1].destination.prefix.family), 99);
  EXPECT_EQ((*table)[0].destination.prefix_length, 40);
}

}  // namespace
}  // namespace vantora::platform

namespace vantora::platform {
namespace {

// The delay is an hour and the manual clock never moves, so the call can return only because its
// context is already cancelled.
TEST_F(IpHelperTest, DelayedCallEndsWithItsContext) {
  ASSERT_TRUE(AddFaultRule(DelayRule(std::string(kOpForwardTable), std::chrono::hours(1))));
  ScopedContext scope = WithCancel(ctx_);
  scope.cancel.Cancel();
  Result<std::vector<ForwardRow>> table = ForwardTable(scope.ctx, IpFamily::kIpv4);
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().Is(kContextCanceled)) << table.error().Text();
}

// A record belongs to a link by index and name together. Index 12 matches its record by number but
// not by name, so nothing from that record may be applied.
TEST(IdentityOverlayTest, RecordsApplyOnlyToTheLinkTheyWereMadeFor) {
  const std::vector<LinkRow> links = {{12, "tun7", kIfTypePropVirtual, true},
                                      {3, "eth0", kIfTypeEthernet, false}};
  const std::vector<OverlayRow> records = {
      {.index = 12, .link = "vantora0", .guid = "aaaaaaaa-0000-4000-8000-000000000001"},
      {.index = 3, .link = "eth0", .alias = "Ethernet", .presence_unknown = true},
      {.index = 30,
       .link = "wg0",
       .guid = "aaaaaaaa-0000-4000-8000-000000000002",
       .retained = true},
      {.index = 31, .link = "wg1", .guid = "aaaaaaaa-0000-4000-8000-000000000003"}};
  // The links are given as 12 then 3 and the result is ordered by index. The first argument goes
  // into derived GUIDs, so the same index under 8 and 9 gives different ones.
  const std::vector<InterfaceRow> rows = MergeInterfaceRows(9, links, records);
  ASSERT_EQ(rows.size(), 3u);  // the record of a gone adapter that is not retained is dropped

  EXPECT_EQ(rows[0].index, 3u);
  EXPECT_EQ(rows[0].alias, "Ethernet");
  EXPECT_EQ(rows[0].oper_status, kIfOperDown);
  EXPECT_EQ(rows[0].presence, InterfacePresence::kUnknown);

  // Index 12 went to another link: the old adapter's GUID does not follow the index.
  EXPECT_EQ(rows[1].index, 12u);
  EXPECT_EQ(rows[1].guid, DerivedInterfaceGuid(9, 12));
  EXPECT_NE(DerivedInterfaceGuid(9, 12), DerivedInterfaceGuid(8, 12));
  EXPECT_EQ(rows[1].alias, "tun7");

  EXPECT_EQ(rows[2].index, 30u);
  EXPECT_EQ(rows[2].guid, "aaaaaaaa-0000-4000-8000-000000000002");
  // Record 30 has no link, but it is retained and so becomes an absent row with its recorded GUID.
  EXPECT_EQ(rows[2].presence, InterfacePresence::kAbsent);
  EXPECT_EQ(rows[2].oper_status, kIfOperNotPresent);
}

}  // namespace
}  // namespace vantora::platform
