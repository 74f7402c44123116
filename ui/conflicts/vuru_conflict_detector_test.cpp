// Which adapters are competitors, the record and message they give, and the detection against
// the stand-in netsh of a test machine.
#include "ui/conflicts/vuru_conflict_detector.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <QVariantList>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/systools/systools.h"
#include "ui/conflicts/native_adapter_source.h"
#include "ui/testing/qt_wait.h"
#include "ui/testing/vuru_test_support.h"

namespace vantora::ui::conflicts {
namespace {

using vuru::testing::Q;

// Makes the asynchronous detection usable in a plain expression. The outer optional says whether
// the callback has come, the inner one whether a conflict was found. If the wait runs out, the
// expectation fails and the caller receives "no conflict".
std::optional<VuruConflictResult> Detect(const VuruConflictDetector& detector) {
  std::optional<std::optional<VuruConflictResult>> result;
  detector.detectConflict([&](std::optional<VuruConflictResult> r) { result = std::move(r); });
  EXPECT_TRUE(ui::testing::WaitUntil([&] { return result.has_value(); }));
  return result.value_or(std::nullopt);
}

// Answers from the event loop, as AdapterSource requires, and not inside the call. The list is
// captured by value, so the source can be used more than once.
AdapterSource Fixed(QList<NetworkAdapterInfo> adapters) {
  return [adapters](AdapterListCallback done) {
    QTimer::singleShot(0, [adapters, done] { done(adapters); });
  };
}

// Covers the rules of ConflictingApplication and, above all, their order.
TEST(ConflictDetectorTest, ApplicationOfEachAdapter) {
  struct Case {
    const char* name;
    const char* description;
    std::optional<const char*> app;
  };
  // "tun0" and the plain Wintun adapter name no application and fall back to Happ. For "tun1" the
  // name shows the tunnel and the description supplies Tailscale. The rows without an application
  // include near misses such as "tunnel" and excluded adapters whose other text would match, such
  // as Teredo described as "tun0".
  const Case cases[] = {
      {"wg0", "wg0", "WireGuard"},
      {"WireGuard", "", "WireGuard"},
      {"Ethernet 3", "WireGuard Tunnel", "WireGuard"},
      {"happ-tun", "", "Happ"},
      {"Local Area Connection", "sing-tun Adapter", "Happ"},
      {"tun0", "tun0", "Happ"},
      {"my-tun", "", "Happ"},
      {"Clash TUN", "", "Clash"},
      {"tun1", "Tailscale Tunnel", "Tailscale"},
      {"tun", "OpenVPN Wintun", "OpenVPN"},
      {"nekoray-tun", "", "NekoRay"},
      {"Ethernet 2", "Wintun Userspace Tunnel", "Happ"},
      {"tunnel", "", std::nullopt},
      {"tuna", "", std::nullopt},
      {"Ethernet", "Intel(R) Ethernet", std::nullopt},
      {"VANTORA-TUN", "", std::nullopt},
      {"wg0", "Vantora WireGuard", std::nullopt},
      {"Teredo Tunneling", "tun0", std::nullopt},
      {"isatap.{123}", "", std::nullopt},
      {"6TO4 Adapter", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The connected flag has no influence on this function; true is only a filler.
    std::optional<QString> app = ConflictingApplication({Q(c.name), Q(c.description), true});
    EXPECT_EQ(app, c.app ? std::optional<QString>(Q(*c.app)) : std::nullopt) << c.name;
  }
}

// The four entries are passed in turn: wg0 is a competitor but disconnected, Ethernet is connected
// but no competitor, Clash satisfies both, and wg1 is never reached.
TEST(ConflictDetectorTest, FirstConnectedCompetitorWins) {
  VuruConflictDetector detector(Fixed({{Q("wg0"), Q("wg0"), false},
                                       {Q("Ethernet"), Q("Ethernet"), true},
                                       {Q(" Clash-TUN "), Q(""), true},
                                       {Q("wg1"), Q("wg1"), true}}));
  std::optional<VuruConflictResult> found = Detect(detector);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->conflicting_app, Q("Clash"));
  // The surrounding spaces must survive, since the result carries the name as listed.
  EXPECT_EQ(found->adapter_name, Q(" Clash-TUN "));
  // Compares the whole map, so an extra or missing detail fails as well.
  EXPECT_EQ(found->details, (QVariantMap{{Q("source"), Q("adapter")},
                                         {Q("adapterName"), Q(" Clash-TUN ")},
                                         {Q("description"), Q("")}}));
  // With only a disconnected competitor, or with no adapters at all, the callback still has to
  // come and carry no conflict.
  EXPECT_FALSE(Detect(VuruConflictDetector(Fixed({{Q("wg0"), Q("wg0"), false}}))));
  EXPECT_FALSE(Detect(VuruConflictDetector(Fixed({}))));
}

// Checks which names appear in the message, then how details and fixed fields combine in the
// record.
TEST(ConflictDetectorTest, MessageAndRecord) {
  // The first three rows share the general text for different reasons: no name, the word
  // "wireguard", and "vpn" inside "OpenVPN". Only Clash is named.
  const std::pair<const char*, const char*> messages[] = {
      {"", "Другая программа мешает подключению. Vantora может закрыть её и подключиться"},
      {"WireGuard", "Другая программа мешает подключению. Vantora может закрыть её и подключиться"},
      {"OpenVPN", "Другая программа мешает подключению. Vantora может закрыть её и подключиться"},
      {"Clash", "Программа Clash мешает подключению. Vantora может закрыть её и подключиться"},
  };
  for (const auto& [app, text] : messages) {
    EXPECT_EQ((VuruConflictResult{Q(app), Q("x"), {}}).message(), Q(text)) << app;
  }

  // The details supply a "providerKey" but no "sublayerKey", so one record shows both the override
  // and the fallback.
  VuruConflictResult result{Q("Happ"), Q("tun0"),
                            QVariantMap{{Q("source"), Q("adapter")},
                                        {Q("adapterName"), Q("tun0")},
                                        {Q("description"), Q("Wintun Userspace Tunnel")},
                                        {Q("providerKey"), Q("{p}")}}};
  const QVariantMap record = result.toWfpConflict();
  EXPECT_EQ(record.value(Q("kind")), Q("wfp_priority_conflict"));
  EXPECT_EQ(record.value(Q("ownWeight")).toInt(), 65513);
  EXPECT_EQ(record.value(Q("userMessage")), result.message());
  EXPECT_EQ(record.value(Q("conflictingApp")), Q("Happ"));
  EXPECT_EQ(record.value(Q("description")), Q("Wintun Userspace Tunnel"));
  // value() also gives a null QVariant for an absent key, so the presence of the key needs its own
  // check.
  EXPECT_TRUE(record.contains(Q("sublayerName")));
  EXPECT_TRUE(record.value(Q("sublayerName")).isNull());
  const QVariantList higher = record.value(Q("higherSublayers")).toList();
  // Fatal on failure, because the next expectation reads element 0.
  ASSERT_EQ(higher.size(), 1);
  EXPECT_EQ(higher[0].toMap(), (QVariantMap{{Q("name"), Q("tun0")},
                                            {Q("providerName"), Q("Happ")},
                                            {Q("weight"), 65535},
                                            {Q("sublayerKey"), Q("{sing-tun-sublayer}")},
                                            {Q("providerKey"), Q("{p}")}}));
}

// The default source runs the machine's netsh: a Russian listing in code page 866.
class NativeDetectionTest : public ::testing::Test {
 protected:
  // The detector starts real child processes here, so the tools must be in place before a test
  // body runs. `root_` is a member and therefore already constructed at this point.
  void SetUp() override { ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM)); }
  // Describes two interfaces, where only `wg_status` differs between tests. wg0 gets no
  // description, so the detection has to recognise it by its name. A failed ASSERT leaves only
  // this helper, not the calling test.
  void Seed(uint32_t wg_status) {
    ASSERT_TRUE(platform::net_test::NetSeed()
                    .Interface({.index = 7, .alias = "Ethernet", .description = "Intel(R) PRO"})
                    .Interface({.index = 12, .alias = "wg0", .type = 53, .oper_status = wg_status})
                    .Apply(Context::Background()));
  }
  // The real tools' waits, made generous: a loaded test machine may start a tool slowly.
  static VuruConflictDetector Native() {
    return VuruConflictDetector(NativeAdapterSource(
        {.netsh = std::chrono::seconds(30), .route = std::chrono::seconds(30)}));
  }
  platform::machine_test::TempMachineRoot root_;
};

// Status 1 has to come through netsh's text as connected; the "wg" prefix of the name then gives
// WireGuard.
TEST_F(NativeDetectionTest, ConnectedWg0IsWireGuard) {
  Seed(1);
  std::optional<VuruConflictResult> found = Detect(Native());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->conflicting_app, Q("WireGuard"));
  EXPECT_EQ(found->adapter_name, Q("wg0"));
}

// The same machine with status 2: the adapter must be read as not connected and give no conflict.
TEST_F(NativeDetectionTest, DisconnectedWg0IsNoConflict) {
  Seed(2);
  EXPECT_FALSE(Detect(Native()));
}

// An error exit from netsh must not end the listing, as its text is ignored and route print still
// runs.
TEST_F(NativeDetectionTest, RoutePrintSpeaksWhenNetshFails) {
  ASSERT_TRUE(platform::net_test::NetSeed()
                  .Interface({.index = 7, .alias = "Ethernet", .description = "Intel(R) PRO"})
                  .Interface({.index = 12,
                              .alias = "Local Area Connection 3",
                              .description = "Wintun Userspace Tunnel",
                              .type = 53})
                  .Apply(Context::Background()));
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule("tool.netsh", 1)));
  std::optional<VuruConflictResult> found = Detect(Native());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->conflicting_app, Q("Happ"));
  // The driver description, not the alias "Local Area Connection 3", shows that the entry came
  // from route print. It names no known application, hence Happ above.
  EXPECT_EQ(found->adapter_name, Q("Wintun Userspace Tunnel"));
  EXPECT_EQ(found->details.value(Q("description")), Q("Wintun Userspace Tunnel"));
}

// Separates a time-out from an error exit: when netsh does not finish, the source goes straight to
// the platform listing.
TEST_F(NativeDetectionTest, NetshThatHangsGivesThePlatformListingWithoutRoutePrint) {
  Seed(1);
  ASSERT_TRUE(platform::AddFaultRule(platform::DelayRule("tool.netsh", std::chrono::hours(1))));
  // The real 2 s wait for netsh: the tool never answers, so the wait always runs out.
  std::optional<VuruConflictResult> found = Detect(VuruConflictDetector());
  // The expected result is computed from the same platform listing, so the test does not depend on
  // which interfaces the machine running it has.
  std::optional<VuruConflictResult> expected =
      Detect(VuruConflictDetector(Fixed(PlatformInterfaceAdapters())));
  EXPECT_EQ(found.has_value(), expected.has_value());
  // Differing presence has already failed above; the names can be compared only when both results
  // exist.
  if (found && expected) {
    EXPECT_EQ(found->adapter_name, expected->adapter_name);
  }
  std::vector<std::string> tools;
  // Unreadable launch records become an empty list, which fails the comparison below instead of
  // passing unnoticed.
  for (const platform::LaunchRecord& record :
       platform::ReadLaunchRecords().value_or(std::vector<platform::LaunchRecord>{})) {
    tools.push_back(record.tool);
  }
  // A single launch proves that route print was not started after the time-out.
  EXPECT_EQ(tools, std::vector<std::string>{"netsh"});
}

}  // namespace
}  // namespace vantora::ui::conflicts
