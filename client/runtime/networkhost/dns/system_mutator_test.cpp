/*
 * Exercises the mutator end to end against a temporary machine root, with adapters and registry
 * values seeded through the test support helpers. Each test puts the tunnel's DNS values in place,
 * calls ReadDNS, CompareAndSetDNS or readConfiguredDNS, then checks the returned setting or error
 * and, after writes, the registry text itself. Fault rules tied to the nth call of a platform
 * operation change the machine in the middle of a call, which is how the races become repeatable.
 * Those counts depend on how many lookups and value queries one read makes, so changing the read
 * sequence means revisiting them.
 */
#include "client/runtime/networkhost/dns/system_mutator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/machine_test_support.h"
#include "client/runtime/networkhost/dns/test_support.h"
#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::dns {
namespace {

using nlohmann::json;
using testing::Config;
using testing::NameServer;
using testing::SetNameServer;
using testing::SetTunnelValue;

// Canonical in form but different from the tunnel's id, so a refusal in the index test comes from
// the comparison and not from the id's format.
constexpr std::string_view kOtherID = "0f8fad5b-d9cb-469f-a165-70867728950e";

class SystemDNSMutatorTest : public ::testing::Test {
 protected:
  // Seeds adapters only. The tunnel has no registry key until a test writes a value, and the
  // missing-key test depends on that.
  void SetUp() override { testing::SeedInterfaces(); }

  // Being a member, the root exists before SetUp seeds into it, and each test gets a new one, so
  // no registry value carries over between tests.
  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
  SystemDNSMutator mutator_;
};

struct ReadCase {
  const char* name;
  std::optional<std::string> name_server;  // unset: no NameServer value
  DNSConfiguration want;
};

TEST_F(SystemDNSMutatorTest, ServerListsReadAsTheInterfaceUsesThem) {
  // The address takes 7 bytes and the padding 2041, which makes exactly 2048, the largest length
  // still read.
  const std::string padded = "8.8.8.8" + std::string(kMaxDNSRegistryValueBytes - 7, ' ');
  const std::vector<ReadCase> cases = {
      {"comma and trailing blanks", "8.8.8.8, 1.1.1.1\t\n",
       Config(kFamilyIPv4, kOriginStatic, {"8.8.8.8", "1.1.1.1"})},
      {"every separator mixed", " 8.8.8.8,,\r\n1.1.1.1 \t,",
       Config(kFamilyIPv4, kOriginStatic, {"8.8.8.8", "1.1.1.1"})},
      {"order kept", "1.1.1.1 8.8.8.8", Config(kFamilyIPv4, kOriginStatic, {"1.1.1.1", "8.8.8.8"})},
      {"exactly the limit", padded, Config(kFamilyIPv4, kOriginStatic, {"8.8.8.8"})},
      {"empty", "", Config(kFamilyIPv4, kOriginAutomatic)},
      {"white space only", " \t\r\n", Config(kFamilyIPv4, kOriginAutomatic)},
      {"absent", std::nullopt, Config(kFamilyIPv4, kOriginAutomatic)},
  };
  // The rows share one machine, so each one has to set or remove NameServer itself instead of
  // relying on what the previous row left.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the key in existence whatever the row does to NameServer. Without a key, the "absent"
    // row would meet ErrDNSNativeUnavailable instead of an automatic setting.
    SetTunnelValue(kFamilyIPv4, "Placeholder", {{"type", "REG_SZ"}, {"data", "x"}});
    if (c.name_server) {
      SetNameServer(kFamilyIPv4, *c.name_server);
    } else {
      // The preceding rows left a NameServer behind, so absence has to be made by deleting the
      // value.
      ASSERT_TRUE(platform::ApplyRegistryPatch(
          json({{"delete_value",
                 {{"key", testing::TunnelKey(kFamilyIPv4)}, {"name", "NameServer"}}}})
              .dump()));
    }
    // The selector says automatic in every row, so a static result and its servers can only have
    // come from the registry.
    Result<DNSConfiguration> direct = readConfiguredDNS(Config(kFamilyIPv4, kOriginAutomatic));
    ASSERT_TRUE(direct.has_value()) << direct.error().Text();
    EXPECT_EQ(*direct, c.want);
    // The same setting must also survive the index checks and the second read that ReadDNS adds.
    Result<DNSConfiguration> read = mutator_.ReadDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic));
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(*read, c.want);
  }
}

struct RefusedCase {
  const char* name;
  // Written value by value into an empty key, so a row can leave NameServer out altogether.
  json values;  // name → registry value of the tunnel's IPv4 key
  const Error& want;
};

TEST_F(SystemDNSMutatorTest, SettingsItCannotOwnOrReadAreRefused) {
  auto sz = [](std::string text) { return json{{"type", "REG_SZ"}, {"data", text}}; };
  std::string nine;
  for (int i = 1; i <= 9; ++i) nine += "10.0.0." + std::to_string(i) + ",";
  // The first row is 7 + 2042 = 2049 bytes. The last row holds nothing but blanks, which a profile
  // list may contain, so it shows that the length limit applies before the blank test. The two
  // error values separate a setting that is malformed from one that a profile list overrides.
  const std::vector<RefusedCase> cases = {
      {"one byte over the limit",
       {{"NameServer", sz("8.8.8.8" + std::string(kMaxDNSRegistryValueBytes - 6, ' '))}},
       ErrDNSSnapshotInvalid},
      {"a field that is not an address",
       {{"NameServer", sz("8.8.8.8,dns.example")}},
       ErrDNSSnapshotInvalid},
      {"nine servers", {{"NameServer", sz(nine)}}, ErrDNSSnapshotInvalid},
      {"an IPv6 server for IPv4", {{"NameServer", sz("2001:db8::53")}}, ErrDNSSnapshotInvalid},
      {"a repeated server", {{"NameServer", sz("8.8.8.8 8.8.8.8")}}, ErrDNSSnapshotInvalid},
      {"not a string",
       {{"NameServer", {{"type", "REG_DWORD"}, {"data", 8u}}}},
       ErrDNSSnapshotInvalid},
      {"a profile server list",
       {{"NameServer", sz("8.8.8.8")}, {"ProfileNameServer", sz(" 9.9.9.9 ")}},
       ErrDNSNativeUnavailable},
      {"an over-long profile list",
       {{"ProfileNameServer", sz(std::string(kMaxDNSRegistryValueBytes + 1, ' '))}},
       ErrDNSSnapshotInvalid},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole key stops a ProfileNameServer from one row deciding the result of the
    // next.
    testing::RemoveTunnelKey(kFamilyIPv4);
    for (const auto& [name, value] : c.values.items()) SetTunnelValue(kFamilyIPv4, name, value);
    Result<DNSConfiguration> read = mutator_.ReadDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic));
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().Is(c.want)) << read.error().Text();
  }
}

TEST_F(SystemDNSMutatorTest, BlankProfileListIsAllowedAndEachFamilyHasItsOwnKey) {
  // Two things are accepted here: REG_EXPAND_SZ counts as text, and a list of blanks counts as no
  // profile list.
  SetTunnelValue(kFamilyIPv4, "ProfileNameServer", {{"type", "REG_EXPAND_SZ"}, {"data", "  "}});
  SetNameServer(kFamilyIPv4, "8.8.8.8");
  SetNameServer(kFamilyIPv6, "2001:4860:4860::8888 2606:4700:4700::1111");
  auto v4 = mutator_.ReadDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic));
  ASSERT_TRUE(v4.has_value()) << v4.error().Text();
  EXPECT_EQ(*v4, Config(kFamilyIPv4, kOriginStatic, {"8.8.8.8"}));
  auto v6 = mutator_.ReadDNS(ctx_, Config(kFamilyIPv6, kOriginAutomatic));
  ASSERT_TRUE(v6.has_value()) << v6.error().Text();
  // Both families are set at once with different servers, so reading the wrong key would show up
  // as the other family's list.
  EXPECT_EQ(*v6,
            Config(kFamilyIPv6, kOriginStatic, {"2001:4860:4860::8888", "2606:4700:4700::1111"}));
}

TEST_F(SystemDNSMutatorTest, AMissingKeyIsNotAnAutomaticSetting) {
  // If a missing key read as automatic, a compare-and-set that expects automatic would match an
  // interface without any stored setting.
  auto read = mutator_.ReadDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(ErrDNSNativeUnavailable)) << read.error().Text();
}

TEST_F(SystemDNSMutatorTest, TheIndexMustStillNameTheInterface) {
  SetNameServer(kFamilyIPv4, "8.8.8.8");
  // Another adapter holds the index now.
  DNSConfiguration moved = Config(kFamilyIPv4, kOriginAutomatic);
  // The id stays the tunnel's while the index is the uplink's, so the lookup succeeds and the id
  // comparison is what fails.
  moved.InterfaceIndex = testing::kUplinkIndex;
  auto read = mutator_.ReadDNS(ctx_, moved);
  EXPECT_TRUE(read.error().Is(ErrDNSOwnershipConflict)) << read.error().Text();
  // No interface has the index.
  moved.InterfaceIndex = 99;
  // Here the lookup itself fails, and the inventory's own error must come through instead of being
  // turned into a conflict.
  read = mutator_.ReadDNS(ctx_, moved);
  EXPECT_TRUE(read.error().Is(inventory::ErrInterfaceIdentityUnavailable)) << read.error().Text();
  // Between the two reads of one ReadDNS the table changes under it.
  json taken = json::array({inventory::testing::Nic(testing::kUplinkIndex, testing::kUplinkID),
                            inventory::testing::Nic(testing::kTunnelIndex, kOtherID)});
  struct Case {
    const char* name;
    json patch;
    const Error& want;
  };
  // In the first row the tunnel moves to index 40, so its old index finds nothing and the lookup
  // error results. In the second the index still resolves, but to the other id, so the result is a
  // conflict.
  const std::vector<Case> cases = {
      {"the adapter comes back under another index",
       {{"reindex_interface", {{"index", testing::kTunnelIndex}, {"to", 40}}}},
       inventory::ErrInterfaceIdentityUnavailable},
      {"another adapter takes the index",
       {{"seed", {{"interfaces", taken}}}},
       ErrDNSOwnershipConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row changed the adapter table and left a rule behind. Both are reset so that
    // the count to the second lookup starts from a known state.
    testing::SeedInterfaces();
    ASSERT_TRUE(platform::ClearFaultRules());
    // ReadDNS looks up the index before each of its two reads. Changing the table at the second
    // lookup lets the first read pass and makes the second confirmation fail.
    ASSERT_TRUE(platform::AddFaultRule(
        platform::MutateRule(std::string(platform::kOpInterfaces), 2, c.patch.dump())));
    read = mutator_.ReadDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic));
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().Is(c.want)) << read.error().Text();
  }
}
TEST_F(SystemDNSMutatorTest, ASettingThatMovesBetweenTheTwoReadsIsAConflict) {
  SetNameServer(kFamilyIPv4, "8.8.8.8");
  // The third value read is the second read's ProfileNameServer: NameServer changes just before.
  platform::FaultRule rule = platform::MutateRule("registry.query_value", 3,
                                                  json({{"set_value",
                                                         {{"key", testing::TunnelKey(kFamilyIPv4)},
                                                          {"name", "NameServer"},
                                                          {"type", "REG_SZ"},
                                                          {"data", "9.9.9.9"}}}})
                                                      .dump());
  ASSERT_TRUE(platform::AddFaultRule(rule));
  auto read = mutator_.ReadDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(ErrDNSOwnershipConflict)) << read.error().Text();
}

TEST_F(SystemDNSMutatorTest, CompareAndSetWritesOnlyFromTheExpectedSetting) {
  SetNameServer(kFamilyIPv4, "");
  const DNSConfiguration before = Config(kFamilyIPv4, kOriginAutomatic);
  const DNSConfiguration desired = Config(kFamilyIPv4, kOriginStatic, {"198.18.0.53", "1.1.1.1"});
  ASSERT_TRUE(mutator_.CompareAndSetDNS(ctx_, before, desired));
  // Servers are joined by a bare comma in the order given, which the read side splits again into
  // the same list.
  EXPECT_EQ(NameServer(kFamilyIPv4), "198.18.0.53,1.1.1.1");

  // The live setting is no longer `before`: nothing is written.
  Status again =
      mutator_.CompareAndSetDNS(ctx_, before, Config(kFamilyIPv4, kOriginStatic, {"9.9.9.9"}));
  EXPECT_TRUE(again.error().Is(ErrDNSOwnershipConflict)) << again.error().Text();
  EXPECT_EQ(NameServer(kFamilyIPv4), "198.18.0.53,1.1.1.1");

  // Back to automatic writes the empty text.
  ASSERT_TRUE(mutator_.CompareAndSetDNS(ctx_, desired, before));
  EXPECT_EQ(NameServer(kFamilyIPv4), "");
}

TEST_F(SystemDNSMutatorTest, IPv6ServersAreWrittenInCanonicalFormToTheIPv6Key) {
  SetNameServer(kFamilyIPv6, "");
  SetNameServer(kFamilyIPv4, "8.8.8.8");
  ASSERT_TRUE(mutator_.CompareAndSetDNS(
      ctx_, Config(kFamilyIPv6, kOriginAutomatic),
      Config(kFamilyIPv6, kOriginStatic, {"2001:DB8:0:0::53", "fd00::1"})));
  // The text is compared exactly: upper case and spelled-out zero groups such as 2001:DB8:0:0::53
  // become 2001:db8::53, and the caller's order is kept.
  EXPECT_EQ(NameServer(kFamilyIPv6), "2001:db8::53,fd00::1");
  // The IPv4 list is there to show that a write for one family leaves the other one's key alone.
  EXPECT_EQ(NameServer(kFamilyIPv4), "8.8.8.8");
}

TEST_F(SystemDNSMutatorTest, NothingIsCalledWhenExpectedIsAlreadyDesired) {
  SetNameServer(kFamilyIPv4, "198.18.0.53");
  // Any call of the system would fail.
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule(std::string(platform::kOpSetInterfaceDns),
                                                        win::kErrorAccessDenied, 1, 0)));
  const DNSConfiguration desired = Config(kFamilyIPv4, kOriginStatic, {"198.18.0.53"});
  EXPECT_TRUE(mutator_.CompareAndSetDNS(ctx_, desired, desired));
  // This call proves that the rule is active: a desired setting that differs reaches the system
  // and gets its access error. The success just above therefore came without any call.
  Status different =
      mutator_.CompareAndSetDNS(ctx_, desired, Config(kFamilyIPv4, kOriginAutomatic));
  EXPECT_TRUE(different.error().HasWinCode(win::kErrorAccessDenied)) << different.error().Text();
  EXPECT_EQ(NameServer(kFamilyIPv4), "198.18.0.53");
}

TEST_F(SystemDNSMutatorTest, AWriteThatDoesNotReadBackIsUncertain) {
  SetNameServer(kFamilyIPv4, "");
  // The call reports success without writing anything.
  ASSERT_TRUE(
      platform::AddFaultRule(platform::FailRule(std::string(platform::kOpSetInterfaceDns), 0)));
  // The registry still reads as automatic afterwards, so the read-back differs from the desired
  // setting. The error is not a conflict, because the write had already been issued by then.
  Status set = mutator_.CompareAndSetDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic),
                                         Config(kFamilyIPv4, kOriginStatic, {"198.18.0.53"}));
  EXPECT_TRUE(set.error().Is(ErrDNSApplyUncertain)) << set.error().Text();
}

TEST_F(SystemDNSMutatorTest, RefusesMalformedOrMismatchedConfigurationsBeforeReading) {
  // No registry key exists yet, so any read would end in ErrDNSNativeUnavailable. Getting other
  // errors from the next three calls shows that the checks run first.
  DNSConfiguration upper = Config(kFamilyIPv4, kOriginAutomatic);
  // Upper case is refused here although the comparison with the adapter's id ignores case: a
  // configuration must carry the canonical lower-case form.
  upper.InterfaceID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  EXPECT_TRUE(mutator_.ReadDNS(ctx_, upper).error().Is(ErrDNSSnapshotInvalid));
  EXPECT_TRUE(mutator_.CompareAndSetDNS(ctx_, upper, Config(kFamilyIPv4, kOriginAutomatic))
                  .error()
                  .Is(ErrDNSSnapshotInvalid));
  // Both configurations are valid on their own; they differ in family, so they do not describe the
  // same setting and the pair is a conflict.
  EXPECT_TRUE(mutator_
                  .CompareAndSetDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic),
                                    Config(kFamilyIPv6, kOriginStatic, {"fd00::1"}))
                  .error()
                  .Is(ErrDNSOwnershipConflict));
  // A profile list makes writing fail as reading does.
  SetTunnelValue(kFamilyIPv4, "ProfileNameServer", {{"type", "REG_SZ"}, {"data", "9.9.9.9"}});
  EXPECT_TRUE(mutator_
                  .CompareAndSetDNS(ctx_, Config(kFamilyIPv4, kOriginAutomatic),
                                    Config(kFamilyIPv4, kOriginStatic, {"198.18.0.53"}))
                  .error()
                  .Is(ErrDNSNativeUnavailable));
}

TEST_F(SystemDNSMutatorTest, OnlyACanonicalInterfaceIdReachesTheRegistry) {
  SetNameServer(kFamilyIPv4, "8.8.8.8");
  DNSConfiguration escaping = Config(kFamilyIPv4, kOriginAutomatic);
  // Placed between the braces of the key path, this text would close the first brace, step up one
  // level and open another key. It must be refused as an id before a path is used.
  escaping.InterfaceID =
      std::string(testing::kTunnelID) + "}\\..\\{" + std::string(testing::kTunnelID);
  // Calls the single read directly, so the refusal cannot come from a check made by ReadDNS.
  auto read = readConfiguredDNS(escaping);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(ErrDNSSnapshotInvalid)) << read.error().Text();
}

// Two writers from the same expected setting: the one that comes second sees the first one's
// servers and changes nothing, whichever of them wins. The delayed system call holds the first
// writer between its last compare and its read-back for long enough that a second writer
// without the lock would pass its own compare too.
TEST_F(SystemDNSMutatorTest, CompareAndSetsOfOneProcessTakeTurns) {
  SetNameServer(kFamilyIPv4, "");
  ASSERT_TRUE(platform::AddFaultRule(platform::DelayRule(std::string(platform::kOpSetInterfaceDns),
                                                         std::chrono::milliseconds(300))));
  const DNSConfiguration before = Config(kFamilyIPv4, kOriginAutomatic);
  const std::vector<DNSConfiguration> desired = {
      Config(kFamilyIPv4, kOriginStatic, {"198.18.0.53"}),
      Config(kFamilyIPv4, kOriginStatic, {"198.18.0.54"})};
  // Sized before the threads start, so each writer stores into its own element and the vector
  // never reallocates under them.
  std::vector<Status> results(2);
  {
    // The inner scope joins both threads when the vector is destroyed, so the results are complete
    // before they are examined.
    std::vector<std::jthread> writers;
    for (size_t i = 0; i < 2; ++i) {
      writers.emplace_back([&, i] {
        // Each thread has its own mutator, so the writers can only exclude each other through a
        // lock shared by the whole process, not one held per object.
        SystemDNSMutator own;
        results[i] = own.CompareAndSetDNS(ctx_, before, desired[i]);
      });
    }
  }
  // Either thread may win. If the first failed, the second is taken as the winner, and the next
  // two assertions catch the cases where both failed or both succeeded.
  const size_t winner = results[0].has_value() ? 0 : 1;
  ASSERT_TRUE(results[winner].has_value()) << results[winner].error().Text();
  ASSERT_FALSE(results[1 - winner].has_value());
  EXPECT_TRUE(results[1 - winner].error().Is(ErrDNSOwnershipConflict));
  EXPECT_EQ(NameServer(kFamilyIPv4), desired[winner].Servers[0].ToString());
}

TEST_F(SystemDNSMutatorTest, AnEndedContextEndsTheRead) {
  // A readable setting is in place, so the cancelled context is the only reason for the read to
  // fail.
  SetNameServer(kFamilyIPv4, "8.8.8.8");
  ScopedContext scoped = WithCancel(ctx_);
  scoped.cancel.Cancel();
  auto read = mutator_.ReadDNS(scoped.ctx, Config(kFamilyIPv4, kOriginAutomatic));
  EXPECT_FALSE(read.has_value());
}

}  // namespace
}  // namespace vantora::networkhost::dns
