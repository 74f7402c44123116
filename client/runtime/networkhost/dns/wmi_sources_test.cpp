/*
 * Feeds canned management-service tables to SnapshotWindowsDNSSources and checks the inventory
 * that comes back. The small JSON builders nest: Prop makes a property, Adapter and Rule make
 * objects of them, Nrpt wraps rules as a method's output, and Machine joins both halves into one
 * table. Snapshot seeds that table and any faults into a temporary machine root, then runs the
 * read. The tests rest on the two halves being independent: a failure in one leaves its counts at
 * -1 while the other is still filled.
 */
#include "client/runtime/networkhost/dns/wmi_sources.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wmi/emulated_table.h"

namespace vantora::networkhost::dns {
namespace {

namespace wmi = platform::wmi;
using nlohmann::json;

// The CIM type and the VARIANT type are given separately because both enter the row encoding, and
// because some cases need a pair or a value that the reader refuses.
json Prop(std::string name, int cim, int vt, json value) {
  return {{"name", std::move(name)}, {"cim", cim}, {"vt", vt}, {"value", std::move(value)}};
}

// The order of the four properties matters to the tests below, which reach into them by position:
// 0 is SettingID, 2 is IPEnabled and 3 is TcpipNetbiosOptions.
json Adapter(std::string id, int index, int netbios) {
  return {{"properties",
           {Prop("SettingID", wmi::kCimString, wmi::kVtBstr, id),
            Prop("InterfaceIndex", wmi::kCimUint32, wmi::kVtI4, index),
            Prop("IPEnabled", wmi::kCimBoolean, wmi::kVtBool, true),
            Prop("TcpipNetbiosOptions", wmi::kCimUint32, wmi::kVtI4, netbios)}}};
}

// The name_case parameter changes only the spelling of the property's name, so a test can show
// that NAMESPACE and Namespace give the same row.
json Rule(std::string ns, std::string name_case = "Namespace") {
  return {{"properties",
           {Prop(name_case, wmi::kCimString, wmi::kVtBstr, ns),
            Prop("NameServers", wmi::kCimFlagArray | wmi::kCimString, wmi::kVtArray | wmi::kVtBstr,
                 json::array({"10.0.0.1"}))}}};
}

// A null `rules` becomes a VT_NULL cmdletOutput, while an array, even an empty one, becomes an
// array of objects. The status defaults to a ReturnValue of 0 held as VT_I4; the failure cases
// replace it.
json Nrpt(json rules, json status = Prop("ReturnValue", wmi::kCimUint32, wmi::kVtI4, 0)) {
  json output = rules.is_null() ? Prop("cmdletOutput", wmi::kCimFlagArray | wmi::kCimObject,
                                       wmi::kVtNull, nullptr)
                                : Prop("cmdletOutput", wmi::kCimFlagArray | wmi::kCimObject,
                                       wmi::kVtArray | wmi::kVtUnknown, rules);
  return {{"output", {{"properties", {status, output}}}}};
}

json Machine(json nrpt, json adapters) {
  json t = {{"adapters", {{"rows", adapters}}}};
  // A null nrpt leaves the key out of the table, but json::object() is not null and is stored as
  // an empty entry. Tests that care only about adapters pass json(), and their NRPT half is still
  // expected to read.
  if (!nrpt.is_null()) t["nrpt"] = nrpt;
  return t;
}

// `error` converts to true when the read succeeded, so ASSERT_TRUE(r.error) means success. The
// inventory is kept beside it because a failed read can still have filled one half.
struct Read {
  Status error;
  WindowsDNSSourceInventory inv;
};

// The machine root has to exist before the table and the faults are put in, and it lives until the
// function returns. The read runs inside that lifetime and its result is returned by value, so a
// test can hold several snapshots and compare them.
Read Snapshot(const json& table, const std::vector<platform::FaultRule>& faults = {}) {
  platform::machine_test::TempMachineRoot root;
  EXPECT_TRUE(wmi::SeedEmulatedTable(table));
  for (const platform::FaultRule& rule : faults) EXPECT_TRUE(platform::AddFaultRule(rule));
  Read r;
  r.error = SnapshotWindowsDNSSources(Context::Background(), r.inv);
  return r;
}

// Adapter {A} has NetBIOS option 2 and {B} has 0. Only the 2 counts as disabled, which gives 2
// adapters and 1 disabled.
const json kTwoAdapters = json::array({Adapter("{A}", 4, 2), Adapter("{B}", 7, 0)});

TEST(DNSSourcesTest, NoRulesReadTheSameWhetherNullOrNoOutput) {
  Read with_null = Snapshot(Machine(Nrpt(nullptr), kTwoAdapters));
  Read no_output = Snapshot(Machine(json::object(), kTwoAdapters));
  ASSERT_TRUE(with_null.error) << with_null.error.error().Text();
  ASSERT_TRUE(no_output.error);
  EXPECT_EQ(with_null.inv.NRPTOverrides, 0);
  EXPECT_EQ(with_null.inv.NRPTContent, no_output.inv.NRPTContent);
  // Zero rules still have a digest of their own, since the hash covers the domain text and a row
  // count of 0. It must differ from the all-zero default, which stands for a half that was not
  // read.
  EXPECT_NE(with_null.inv.NRPTContent, DNSDigest{});
  EXPECT_EQ(with_null.inv.IPAdapters, 2);
  EXPECT_EQ(with_null.inv.NetBIOSDisabled, 1);
  EXPECT_TRUE(with_null.inv.NRPTFailureStage.empty());
}

TEST(DNSSourcesTest, TheDigestDoesNotDependOnOrderOrNameCase) {
  Read a = Snapshot(Machine(Nrpt(json::array({Rule(".a"), Rule(".b")})), kTwoAdapters));
  Read b = Snapshot(Machine(Nrpt(json::array({Rule(".b"), Rule(".a", "NAMESPACE")})),
                            json::array({Adapter("{B}", 7, 0), Adapter("{A}", 4, 2)})));
  Read c = Snapshot(Machine(Nrpt(json::array({Rule(".B"), Rule(".a")})), kTwoAdapters));
  ASSERT_TRUE(a.error);
  ASSERT_TRUE(b.error);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(a.inv.NRPTOverrides, 2);
  // Compares the whole inventory, so counts, flags and both digests must agree although rules,
  // adapters and one property name were given differently.
  EXPECT_EQ(a.inv, b.inv);
  EXPECT_NE(a.inv.NRPTContent, c.inv.NRPTContent);  // a value's case counts
  // Properties in another order.
  json swapped = Adapter("{A}", 4, 2);
  // Exchanges SettingID with TcpipNetbiosOptions. Rows are maps keyed by name, so the order in
  // which properties arrive must not reach the digest.
  std::swap(swapped["properties"][0], swapped["properties"][3]);
  Read d = Snapshot(Machine(json(), json::array({Adapter("{B}", 7, 0), swapped})));
  ASSERT_TRUE(d.error);
  // Only the adapter digest is compared here: this table has no NRPT entry, so its override count
  // and NRPT digest differ from those of `a`.
  EXPECT_EQ(d.inv.AdapterContent, a.inv.AdapterContent);
}

// Each case breaks the NRPT half at a different point, from the class lookup through the status
// and the properties to the final digest. The wrong-type case matters because a ReturnValue of 0
// is accepted only with the expected VARIANT type.
TEST(DNSSourcesTest, NRPTFailuresCarryTheirStageAndKeepTheAdapterHalf) {
  struct Case {
    std::string name;
    json nrpt;
    std::string stage;
  } cases[] = {
      {"ReturnValue 1", Nrpt(nullptr, Prop("ReturnValue", wmi::kCimUint32, wmi::kVtI4, 1)),
       "nrpt_status"},
      {"ReturnValue as VT_I2", Nrpt(nullptr, Prop("ReturnValue", wmi::kCimUint32, wmi::kVtI2, 0)),
       "nrpt_status"},
      {"the class is missing", {{"fail", "class"}}, "nrpt_class"},
      {"no method", {{"fail", "method"}}, "nrpt_method"},
      {"ExecMethod failed", {{"fail", "exec"}}, "nrpt_read"},
      {"a rule without namespace",
       Nrpt(json::array({{{"properties", {Prop("Comment", wmi::kCimString, wmi::kVtBstr, "x")}}}})),
       "nrpt_row_shape"},
      {"two identical rules", Nrpt(json::array({Rule(".a"), Rule(".a")})), "nrpt_digest"},
      {"a VT_R8 property",
       Nrpt(json::array({{{"properties",
                           {Prop("Namespace", wmi::kCimString, wmi::kVtBstr, ".a"),
                            Prop("Weight", wmi::kCimReal64, wmi::kVtR8, 1.5)}}}})),
       "wmi_property_value"},
      {"a bad property name",
       Nrpt(json::array({{{"properties",
                           {Prop("Namespace", wmi::kCimString, wmi::kVtBstr, ".a"),
                            Prop("9x", wmi::kCimString, wmi::kVtBstr, "x")}}}})),
       "wmi_property_name"},
      {"a property twice",
       Nrpt(json::array({{{"properties",
                           {Prop("Namespace", wmi::kCimString, wmi::kVtBstr, ".a"),
                            Prop("namespace", wmi::kCimString, wmi::kVtBstr, ".b")}}}})),
       "wmi_property_duplicate"},
  };
  for (const Case& c : cases) {
    Read r = Snapshot(Machine(c.nrpt, kTwoAdapters));
    // An ASSERT is needed here, as the next lines call error() on the status and that has meaning
    // only for a failure. It also ends the test at the first case that wrongly succeeds.
    ASSERT_FALSE(r.error) << c.name;
    EXPECT_TRUE(r.error.error().Is(ErrDNSPolicyUnconfirmed)) << c.name;
    EXPECT_EQ(r.error.error().Text(), "dns_policy_unconfirmed") << c.name;
    EXPECT_EQ(r.inv.NRPTFailureStage, c.stage) << c.name;
    EXPECT_FALSE(r.inv.NRPTRead) << c.name;
    EXPECT_EQ(r.inv.NRPTOverrides, -1) << c.name;
    EXPECT_TRUE(r.inv.NetBIOSRead) << c.name;
    EXPECT_EQ(r.inv.IPAdapters, 2) << c.name;
  }
}

// The service's own failures while a rule's properties are read: the enumeration's Next failing
// at a property, or a property's VARIANT that does not clear; a failure past the last property
// (clearing the end's empty VARIANT) or a rule without properties is the ExecMethod stage's.
// Each keeps the adapter half, whose properties the rules do not reach.
TEST(DNSSourcesTest, PropertyReadFailuresOfTheServiceNameTheirStage) {
  // Builds a fault tied to one property name, so it hits the chosen read instead of whichever call
  // of that operation comes first.
  auto at = [](std::string_view op, std::string match) {
    platform::FaultRule rule = platform::FailRule(std::string(op), 0x80041001u, 1, 0);
    rule.match = std::move(match);
    return rule;
  };
  const json rules = Nrpt(json::array({Rule(".a")}));
  struct Case {
    std::string name;
    json nrpt;
    std::vector<platform::FaultRule> faults;
    std::string stage;
  } cases[] = {
      {"Next fails at a property", rules, {at(wmi::kOpPropertyNext, "NameServers")},
       "wmi_property_next"},
      {"a value does not clear", rules, {at(wmi::kOpVariantClear, "NameServers")},
       "wmi_property_clear"},
      {"a bad name is named before the clear", Nrpt(json::array({{{"properties",
           {Prop("Namespace", wmi::kCimString, wmi::kVtBstr, ".a"),
            Prop("9NameServers", wmi::kCimString, wmi::kVtBstr, "x")}}}})),
       {at(wmi::kOpVariantClear, "NameServers")}, "wmi_property_name"},
      // The rule's two values clear; the third clear is the end's.
      {"the end does not clear", rules, {platform::FailRule(std::string(wmi::kOpVariantClear),
                                                            0x80041001u, 3, 1)},
       "nrpt_read"},
      {"a rule without properties", Nrpt(json::array({{{"properties", json::array()}}})), {},
       "nrpt_read"},
  };
  for (const Case& c : cases) {
    Read r = Snapshot(Machine(c.nrpt, kTwoAdapters), c.faults);
    ASSERT_FALSE(r.error) << c.name;
    EXPECT_TRUE(r.error.error().Is(ErrDNSPolicyUnconfirmed)) << c.name;
    EXPECT_EQ(r.inv.NRPTFailureStage, c.stage) << c.name;
    EXPECT_FALSE(r.inv.NRPTRead) << c.name;
    EXPECT_TRUE(r.inv.NetBIOSRead) << c.name;
  }
  // A failure reading an adapter's properties leaves the adapter half unread.
  Read adapters = Snapshot(Machine(json(), kTwoAdapters), {at(wmi::kOpPropertyNext, "SettingID")});
  ASSERT_FALSE(adapters.error);
  // With the fault on SettingID, which the rules do not have, the halves swap roles: NRPT is read
  // and the adapter counts stay at -1.
  EXPECT_TRUE(adapters.inv.NRPTRead);
  EXPECT_FALSE(adapters.inv.NetBIOSRead);
  EXPECT_EQ(adapters.inv.IPAdapters, -1);
}

// The adapter half is all or nothing. One unacceptable adapter, a duplicate identity or an empty
// list leaves the half unread, even if other rows were good.
TEST(DNSSourcesTest, AdapterListsTheReadRefuses) {
  json bool_one = Adapter("{C}", 9, 0);
  // A VARIANT_BOOL is true as -1 and false as 0, so a raw 1 is neither and must be refused, not
  // rounded to true.
  bool_one["properties"][2]["value"] = 1;
  // Written out by hand because Prop has no place for `dims`. The value is an ordinary one-element
  // array, so the dimension count is the only thing wrong with it.
  json two_dim = Adapter("{C}", 9, 0);
  two_dim["properties"].push_back({{"name", "Gateways"},
                                   {"cim", wmi::kCimFlagArray | wmi::kCimString},
                                   {"vt", wmi::kVtArray | wmi::kVtBstr},
                                   {"value", json::array({"a"})},
                                   {"dims", 2}});
  json long_array = Adapter("{C}", 9, 0);
  long_array["properties"].push_back(Prop("Gateways", wmi::kCimFlagArray | wmi::kCimUint32,
                                          wmi::kVtArray | wmi::kVtUI4,
                                          json(std::vector<int>(1025, 1))));
  json empty_value = Adapter("{C}", 9, 0);
  empty_value["properties"].push_back(Prop("Other", wmi::kCimString, wmi::kVtEmpty, nullptr));
  json late = Adapter("{C}", 9, 0);
  // Marks the adapter as arriving too late. Its case lists a good adapter first, to show that rows
  // already received are not reported as a complete list.
  late["late"] = true;
  struct Case {
    std::string name;
    json rows;
    bool ok;
  } cases[] = {
      {"no IP-enabled adapter", json::array(), false},
      {"the same InterfaceIndex twice", json::array({Adapter("{A}", 4, 0), Adapter("{B}", 4, 0)}),
       false},
      {"the same SettingID twice", json::array({Adapter("{A}", 4, 0), Adapter("{A}", 5, 0)}),
       false},
      {"InterfaceIndex 0", json::array({Adapter("{A}", 0, 0)}), false},
      {"TcpipNetbiosOptions 3", json::array({Adapter("{A}", 4, 3)}), false},
      {"a VT_BOOL holding 1", json::array({bool_one}), false},
      {"a two-dimensional array", json::array({two_dim}), false},
      {"an array of 1025 elements", json::array({long_array}), false},
      {"a VT_EMPTY value", json::array({empty_value}), false},
      {"an adapter slower than 250 ms", json::array({Adapter("{A}", 4, 0), late}), false},
      {"one adapter", json::array({Adapter("{A}", 4, 1)}), true},
  };
  for (const Case& c : cases) {
    Read r = Snapshot(Machine(json(), c.rows));
    EXPECT_EQ(static_cast<bool>(r.error), c.ok) << c.name;
    // Holds for every case, accepted or refused: the adapter list has no bearing on whether the
    // NRPT half was read.
    EXPECT_TRUE(r.inv.NRPTRead) << c.name;
    if (!c.ok) {
      EXPECT_FALSE(r.inv.NetBIOSRead) << c.name;
      EXPECT_EQ(r.inv.IPAdapters, -1) << c.name;
      EXPECT_EQ(r.inv.AdapterContent, DNSDigest{}) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantora::networkhost::dns
