/*
 * Checks the native adapter backend against an emulated machine: which interface rows become
 * retirement candidates, how routes, addresses and name servers left on an adapter are counted,
 * and how a running engine process is noticed. The tests seed the interface table, write
 * per-interface registry values or start copies of a program, then ask vuruNativeAdapters or the
 * free functions beneath it. Seeding comes before the read, because a read answers from the
 * machine as it stands at that moment. Refusals are matched by error code, not by their text.
 */
#include "client/runtime/vuru/adapter/native_adapters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/vuru/adapter_test_support.h"

namespace vantora::vuru {
namespace {

using platform::AdapterAddresses;
using platform::InterfaceRow;
using platform::net_test::NetSeed;
using testing::EngineAdapter;
using testing::Ethernet;
using testing::kEngineAlias;
using testing::kEngineIndex;
using testing::kEthernetIndex;
using testing::RunningCopy;
using testing::SetInterfaceValue;

class NativeAdaptersTest : public testing::EngineMachineTest {
 protected:
  // Reads the row back from the emulated table, so the backend is given the LUID and GUID the seed
  // produced. EXPECT does not stop the test on a failed read; the empty row lets the caller run on
  // to its own failure.
  InterfaceRow Row(uint32_t index) {
    Result<InterfaceRow> row = platform::InterfaceByIndex(ctx_, index);
    EXPECT_TRUE(row) << row.error().Text();
    return row.value_or(InterfaceRow{});
  }
  // Processes the emulated machine lists without a program behind them.
  void ListProcesses(const nlohmann::json& rows) {
    // ASSERT returns only from this helper, which must therefore stay void; the calling test goes
    // on after a failure here.
    ASSERT_TRUE(platform::WriteTable(root_.path() / "processes.json", rows));
  }
};

TEST_F(NativeAdaptersTest, SnapshotGivesTheEngineAdaptersAsCandidates) {
  // One engine adapter is down and the other is up, so the candidate list is shown not to depend
  // on the operational state.
  ASSERT_TRUE(NetSeed()
                  .Interface(Ethernet())
                  .Interface(EngineAdapter())
                  .Interface(EngineAdapter(platform::kIfOperUp, "VantoraVuru-old", 21))
                  .Apply(ctx_));
  vuruNativeAdapters native(EngineImage());
  auto rows = native.Snapshot(ctx_);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);

  // An empty name asks for every engine adapter. Of the three rows the Ethernet one drops out,
  // which leaves two.
  auto all = vuruRetirementCandidates(*rows, "");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].alias, kEngineAlias);
  EXPECT_EQ((*all)[1].alias, "VantoraVuru-old");

  // A second read by LUID must give the same row field for field, because the removal compares a
  // fresh read with its older snapshot before it deletes anything.
  Result<InterfaceRow> current = native.Current(ctx_, (*all)[0].luid);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, (*all)[0]);
  // No seeded row has this LUID. The not-found code matters to the removal, which takes it as an
  // adapter that is already leaving.
  EXPECT_TRUE(native.Current(ctx_, 0x7777).error().HasWinCode(win::kErrorFileNotFound));
}

TEST_F(NativeAdaptersTest, NetworkCountsRoutesAddressesAndDnsLeftOnTheAdapter) {
  // The Ethernet address and default route are there to show that counting is per adapter: three
  // routes are seeded, but only the two on the engine's index may be counted.
  ASSERT_TRUE(
      NetSeed()
          .Interface(Ethernet())
          .Interface(EngineAdapter())
          .Address(kEthernetIndex, "192.168.1.10/24")
          .Address(kEngineIndex, "10.0.0.2/24")
          .Route({.destination = "0.0.0.0/0", .index = kEthernetIndex, .next_hop = "192.168.1.1"})
          .Route({.destination = "0.0.0.0/1", .index = kEngineIndex})
          .Route({.destination = "128.0.0.0/1", .index = kEngineIndex})
          .Apply(ctx_));
  const std::string guid = vuruAdapterGuid(kEngineAlias);
  ASSERT_TRUE(SetInterfaceValue("Tcpip", guid, "NameServer", platform::RegValue::Sz("1.1.1.1")));
  ASSERT_TRUE(SetInterfaceValue("Tcpip6", guid, "ProfileNameServer", platform::RegValue::Sz("  ")));

  vuruNativeAdapters native(EngineImage());
  Result<vuruAdapterNetwork> left = native.Network(ctx_, Row(kEngineIndex));
  ASSERT_TRUE(left) << left.error().Text();
  // The address counts once in the unicast table and once in the adapter list, the name server
  // once configured and once in effect; blanks count nothing.
  EXPECT_EQ(*left, (vuruAdapterNetwork{.routes = 2, .addresses = 2, .dns = 2}));

  // The new seed has no routes or addresses, and the name server is blanked by its own registry
  // write. Both are needed before the same adapter reads as clean.
  ASSERT_TRUE(NetSeed().Interface(Ethernet()).Interface(EngineAdapter()).Apply(ctx_));
  ASSERT_TRUE(SetInterfaceValue("Tcpip", guid, "NameServer", platform::RegValue::Sz("")));
  left = native.Network(ctx_, Row(kEngineIndex));
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_TRUE(left->Clean());
}

TEST_F(NativeAdaptersTest, NetworkOfAnAdapterThatIsUpIsRefused) {
  // Nothing is seeded on the adapter besides its state, so the refusal comes from its being up and
  // not from anything counted on it.
  ASSERT_TRUE(NetSeed().Interface(EngineAdapter(platform::kIfOperUp)).Apply(ctx_));
  vuruNativeAdapters native(EngineImage());
  EXPECT_TRUE(native.Network(ctx_, Row(kEngineIndex)).error().Is("vuru_adapter_not_down"));
}

TEST_F(NativeAdaptersTest, ConfiguredDnsCountsEveryNonBlankValueOfBothStacks) {
  const std::string guid = vuruAdapterGuid(kEngineAlias);
  // The fallback of -1 keeps a failed read apart from a true count of zero.
  EXPECT_EQ(vuruConfiguredDNS(guid).value_or(-1), 0);  // no keys at all
  ASSERT_TRUE(SetInterfaceValue("Tcpip", guid, "NameServer", platform::RegValue::Sz("1.1.1.1")));
  ASSERT_TRUE(
      SetInterfaceValue("Tcpip", guid, "DhcpNameServer", platform::RegValue::Sz("8.8.8.8")));
  ASSERT_TRUE(
      SetInterfaceValue("Tcpip6", guid, "ProfileNameServer", platform::RegValue::Sz("::1")));
  ASSERT_TRUE(SetInterfaceValue("Tcpip6", guid, "NameServer", platform::RegValue::Sz(" \t ")));
  EXPECT_EQ(vuruConfiguredDNS("{" + guid + "}").value_or(-1), 3);

  // The three good values are still set, so this shows that one value of the wrong type fails the
  // whole count instead of giving 3.
  ASSERT_TRUE(SetInterfaceValue("Tcpip6", guid, "DhcpNameServer", platform::RegValue::Dword(1)));
  Result<int64_t> typed = vuruConfiguredDNS(guid);
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().HasWinCode(1630));  // a value of another type is not passed over
}

TEST_F(NativeAdaptersTest, EffectiveNetworkNeedsOneAgreeingDownEntry) {
  // The row and the adapter list are built by hand, so each field that ties them together can be
  // changed alone.
  InterfaceRow row;
  row.alias = std::string(kEngineAlias);
  row.guid = vuruAdapterGuid(kEngineAlias);
  row.luid = 0x3500000a000000;
  AdapterAddresses engine;
  // Braces and upper case make the adapter name differ from the row's GUID as text; the match has
  // to compare normalized forms.
  engine.adapter_name = "{" + strings::AsciiUpper(row.guid) + "}";
  engine.friendly_name = row.alias;
  engine.luid = row.luid;
  engine.oper_status = platform::kIfOperDown;
  engine.unicast.push_back({});
  engine.dns_servers.push_back(*netaddr::Address::Parse("1.1.1.1"));
  AdapterAddresses other;
  other.adapter_name = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  other.friendly_name = "Ethernet";
  other.luid = 0x6000001000000;
  other.oper_status = platform::kIfOperUp;

  // The unrelated entry comes first and is up, yet it neither stops the read nor adds to the
  // counts. Routes stay 0, while the single address and name server give 1 each.
  Result<vuruAdapterNetwork> counted = vuruReadEffectiveAdapterNetwork({other, engine}, row);
  ASSERT_TRUE(counted) << counted.error().Text();
  EXPECT_EQ(*counted, (vuruAdapterNetwork{.routes = 0, .addresses = 1, .dns = 1}));

  // Each case spoils one field of the agreeing entry. The entry still shares its other identifiers
  // with the row, so it cannot be skipped as foreign: a disagreement in identity is ambiguous, and
  // a wrong state has its own code.
  struct Case {
    const char* what;
    std::function<void(AdapterAddresses&)> change;
    const char* code;
  } cases[] = {
      {"another LUID", [](AdapterAddresses& a) { a.luid += 1; },
       "vuru_adapter_ownership_ambiguous"},
      {"another name", [](AdapterAddresses& a) { a.friendly_name = "VantoraVuru-x"; },
       "vuru_adapter_ownership_ambiguous"},
      {"unparsable GUID", [](AdapterAddresses& a) { a.adapter_name = "tun0"; },
       "vuru_adapter_ownership_ambiguous"},
      {"up", [](AdapterAddresses& a) { a.oper_status = platform::kIfOperUp; },
       "vuru_adapter_not_down"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy, so that changes do not add up from one case to the
    // next.
    AdapterAddresses changed = engine;
    c.change(changed);
    EXPECT_TRUE(vuruReadEffectiveAdapterNetwork({other, changed}, row).error().Is(c.code))
        << c.what;
  }
  // Two entries that both concern the adapter.
  EXPECT_TRUE(vuruReadEffectiveAdapterNetwork({engine, engine}, row)
                  .error()
                  .Is("vuru_adapter_ownership_ambiguous"));
}

TEST_F(NativeAdaptersTest, NoAdapterAtAllCountsNothing) {
  // With an empty table, an adapter that is not listed gives zero counts and not an error, so one
  // that has already left does not block retirement.
  ASSERT_TRUE(NetSeed().Apply(ctx_));
  InterfaceRow row;
  row.alias = std::string(kEngineAlias);
  row.guid = vuruAdapterGuid(kEngineAlias);
  Result<vuruAdapterNetwork> none = vuruEffectiveNetwork(ctx_, row);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Clean());
}

TEST_F(NativeAdaptersTest, TheInstallationsOwnEngineRunning) {
  vuruNativeAdapters native(EngineImage());
  EXPECT_TRUE(native.ProcessesAbsent(ctx_));  // nothing runs from it yet
  // The copy is a local of the test, so it lasts through both checks below.
  RunningCopy engine(EngineImage());
  EXPECT_TRUE(native.ProcessesAbsent(ctx_).error().Is("vuru_xray_still_running"));
  // The same file named by an uncleaned path in another case is still the engine.
  vuruNativeAdapters spelled(dir_ / "INSTALL" / "bin" / ".." / "Engines" / "XRAY");
  EXPECT_TRUE(spelled.ProcessesAbsent(ctx_).error().Is("vuru_xray_still_running"));
}

TEST_F(NativeAdaptersTest, AnXrayOfAnotherFolderIsPassedOver) {
  // The running program has the engine's file name but a readable path in another folder. The
  // engine image exists too, with nothing running from it, so the path alone decides.
  RunningCopy other(dir_ / "elsewhere" / "xray");
  std::filesystem::create_directories(EngineImage().parent_path());
  std::filesystem::copy_file("/bin/sleep", EngineImage());
  vuruNativeAdapters native(EngineImage());
  EXPECT_TRUE(native.ProcessesAbsent(ctx_));
}

TEST_F(NativeAdaptersTest, AnUnreadableXrayCountsWhileTheEngineImageIsInUse) {
  // A pid beyond the kernel's limit: listed, but its path cannot be read.
  ListProcesses({{{"pid", 4194305}, {"name", "XRAY.EXE"}}});
  std::filesystem::create_directories(EngineImage().parent_path());
  std::filesystem::copy_file("/bin/sleep", EngineImage());
  vuruNativeAdapters native(EngineImage());
  EXPECT_TRUE(native.ProcessesAbsent(ctx_));  // the image is idle: another installation's

  // The engine image runs under another name (a hard link): it is in use.
  std::filesystem::create_hard_link(EngineImage(), dir_ / "runner");
  RunningCopy runner(dir_ / "runner");
  // In these checks the fallback is the opposite of the expected answer, so a failed read cannot
  // pass as success.
  EXPECT_TRUE(vuruImageInUse(EngineImage()).value_or(false));
  EXPECT_TRUE(native.ProcessesAbsent(ctx_).error().Is("vuru_xray_still_running"));
}

TEST_F(NativeAdaptersTest, ImageInUse) {
  // A missing file, and below it a missing folder, count as not in use and are not errors.
  EXPECT_FALSE(vuruImageInUse(dir_ / "missing").value_or(true));
  EXPECT_FALSE(vuruImageInUse(dir_ / "no" / "such" / "folder").value_or(true));
  RunningCopy running(dir_ / "tool");
  EXPECT_TRUE(vuruImageInUse(dir_ / "tool").value_or(false));
  std::filesystem::copy_file(dir_ / "tool", dir_ / "copy");
  EXPECT_FALSE(vuruImageInUse(dir_ / "copy").value_or(true));  // same bytes, another file
}

}  // namespace
}  // namespace vantora::vuru
