/*
 * Runs the retirement against a simulated machine seeded with an Ethernet adapter and a leftover
 * engine adapter, through the native backend. Changes that happen between two reads are produced
 * by fault rules that reseed the interfaces before a chosen call, or by a backend wrapper that
 * starts an engine copy at the second snapshot. Most tests check both the error code and the route
 * count, since a refusal must also leave the machine as it was. The release order after a process
 * exit is tested with plain recording functions and no machine.
 */
#include "client/runtime/vuru/adapter/retirement.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "client/runtime/vuru/adapter/firewall.h"
#include "client/runtime/vuru/adapter/native_adapters.h"
#include "testing/vuru/adapter_test_support.h"

namespace vantora::vuru {
namespace {

using platform::InterfaceRow;
using platform::net_test::NetSeed;
using testing::EngineAdapter;
using testing::Ethernet;
using testing::kEngineAlias;
using testing::kEngineIndex;
using testing::kEthernetIndex;
using testing::RunningCopy;
using testing::SetInterfaceValue;

class RetirementTest : public testing::EngineMachineTest {
 protected:
  // A failed assertion in here leaves only this helper, not the test that called it, so later
  // failures in that test may stem from the seeding.
  void SeedLeftovers(uint32_t engine_status = platform::kIfOperDown) {
    ASSERT_TRUE(testing::SeedEngineLeftovers(ctx_, engine_status));
  }
  vuruAdapterNetwork Left() { return testing::EngineAdapterLeft(ctx_, EngineImage()); }
  // Counts the routes of both address families on every adapter. With the leftovers seeded that is
  // 2: one of the engine's and the Ethernet default route.
  size_t Routes() { return platform::ForwardTable(ctx_, platform::IpFamily::kUnspecified)->size(); }
  // Builds a new native backend for each call, so nothing is carried from one retirement to the
  // next except the machine's own state.
  Status Retire(bool clear, std::string_view name = kEngineAlias) {
    vuruNativeAdapters native(EngineImage());
    return vuruRetireAdaptersWith(ctx_, name, clear, native);
  }
  // A patch that seeds the engine adapter anew, as the fault shim applies it before a call.
  static std::string ReseedEngine(const platform::net_test::InterfaceSpec& spec) {
    return nlohmann::json{{"seed", NetSeed().Interface(Ethernet()).Interface(spec).NetJson()}}
        .dump();
  }
};

// With no candidates both passes have nothing to check and the sizes match at 0, so the result is
// success. The empty name widens the search to every engine adapter and must still not pick up the
// Ethernet one.
TEST_F(RetirementTest, NoEngineAdapterIsRetiredAlready) {
  ASSERT_TRUE(NetSeed().Interface(Ethernet()).Apply(ctx_));
  EXPECT_TRUE(Retire(/*clear=*/false));
  EXPECT_TRUE(Retire(/*clear=*/true, ""));
}

TEST_F(RetirementTest, LeftoversFailTheProofAndAreClearedOnRequest) {
  SeedLeftovers();
  EXPECT_TRUE(Retire(/*clear=*/false).error().Is("vuru_adapter_network_remains"));
  // The same counts as seeded show that the failed proof changed nothing.
  EXPECT_EQ(Left(), (vuruAdapterNetwork{.routes = 1, .addresses = 2, .dns = 2}));

  ASSERT_TRUE(Retire(/*clear=*/true));
  EXPECT_TRUE(Left().Clean());
  EXPECT_EQ(Routes(), 1u);  // the Ethernet default route stays
  // The engine adapter was just found clean, so the one address left belongs to the other adapter.
  EXPECT_EQ(platform::UnicastAddresses(ctx_, platform::IpFamily::kUnspecified)->size(), 1u);
  EXPECT_TRUE(Retire(/*clear=*/false));
}

TEST_F(RetirementTest, AnAdapterThatIsUpIsNotTouched) {
  SeedLeftovers(platform::kIfOperUp);
  EXPECT_TRUE(Retire(/*clear=*/true).error().Is("vuru_adapter_not_down"));
  // Both routes are still there, so the status check came before the clearing.
  EXPECT_EQ(Routes(), 2u);
}

TEST_F(RetirementTest, ANameServerTheClearingCannotReachRemains) {
  SeedLeftovers();
  // Clearing leaves this registry value in place, and the network read that follows it still
  // counts a name server, so the run fails although the clearing itself reported no error.
  ASSERT_TRUE(SetInterfaceValue("Tcpip", vuruAdapterGuid(kEngineAlias), "DhcpNameServer",
                                platform::RegValue::Sz("10.0.0.1")));
  EXPECT_TRUE(Retire(/*clear=*/true).error().Is("vuru_adapter_network_remains"));
}

TEST_F(RetirementTest, AnAdapterThatCameBackUpBeforeTheChangeIsRefused) {
  SeedLeftovers();
  // The snapshot sees the adapter down and with leftovers, which leads to the clearing branch. The
  // reseed then applies at the first single-interface read, the one made just before the change,
  // and that read finds the adapter up.
  ASSERT_TRUE(platform::AddFaultRule(
      platform::MutateRule(std::string(platform::kOpInterfaceEntry), 1,
                           ReseedEngine(EngineAdapter(platform::kIfOperUp)))));
  EXPECT_TRUE(Retire(/*clear=*/true).error().Is("vuru_adapter_changed"));
  EXPECT_EQ(Routes(), 2u);
}

TEST_F(RetirementTest, TheRecheckBeforeEachChangeSeesAnotherAdapter) {
  SeedLeftovers();
  const InterfaceRow row = *platform::InterfaceByIndex(ctx_, kEngineIndex);
  vuruNativeAdapters native(EngineImage());
  // The unchanged adapter has to pass first; otherwise the refusals below would prove nothing
  // about the differences they seed.
  ASSERT_TRUE(vuruRecheckAdapter(ctx_, native, row));

  struct Case {
    const char* what;
    platform::net_test::InterfaceSpec now;
  } cases[] = {
      {"up again", EngineAdapter(platform::kIfOperUp)},
      {"renamed", EngineAdapter(platform::kIfOperDown, "VantoraVuru-x")},
      {"another GUID",
       {.index = kEngineIndex,
        .guid = "6b29fc40-ca47-1067-b31d-00dd010662da",
        .alias = std::string(kEngineAlias),
        .oper_status = platform::kIfOperDown}},
  };
  for (const Case& c : cases) {
    platform::net_test::InterfaceSpec now = c.now;
    // Keeping the LUID lets the lookup still find an adapter, so the refusal must come from
    // comparing the status, alias or GUID and not from a failed read.
    now.luid = row.luid;
    ASSERT_TRUE(NetSeed().Interface(Ethernet()).Interface(now).Apply(ctx_));
    EXPECT_TRUE(vuruRecheckAdapter(ctx_, native, row).error().Is("vuru_adapter_changed")) << c.what;
  }
  // Clearing goes no further than the first re-check.
  EXPECT_TRUE(native.ClearNetwork(ctx_, row).error().Is("vuru_adapter_changed"));
}

TEST_F(RetirementTest, AnAdapterWhoseLuidChangesBetweenTheReadsIsChanged) {
  SeedLeftovers();
  // The adapter must be clean before the read-only run, or that run would stop at the leftovers in
  // its first pass and never reach the second snapshot.
  ASSERT_TRUE(Retire(/*clear=*/true));
  platform::net_test::InterfaceSpec moved = EngineAdapter();
  moved.luid = 0x35000000777000;
  // The rule applies at the second read of the interface table, which is the second pass. There is
  // still one adapter and it is down and clean, so neither the size nor the status gives the
  // change away; the differing LUID does.
  ASSERT_TRUE(platform::AddFaultRule(
      platform::MutateRule(std::string(platform::kOpInterfaces), 2, ReseedEngine(moved))));
  EXPECT_TRUE(Retire(/*clear=*/false).error().Is("vuru_adapter_changed"));
}

// The native backend, with the engine starting up just as the second snapshot is read.
class EngineStartsLate final : public vuruRetirementBackend {
 public:
  // Holds a reference only, so the native backend must outlive this object.
  EngineStartsLate(vuruNativeAdapters& native) : native_(native) {}
  Status ClearNetwork(const Context& ctx, const InterfaceRow& row) override {
    return native_.ClearNetwork(ctx, row);
  }
  Result<InterfaceRow> Current(const Context& ctx, platform::NetLuid luid) override {
    return native_.Current(ctx, luid);
  }
  Result<vuruAdapterNetwork> Network(const Context& ctx, const InterfaceRow& row) override {
    return native_.Network(ctx, row);
  }
  Status ProcessesAbsent(const Context& ctx) override { return native_.ProcessesAbsent(ctx); }
  Result<std::vector<InterfaceRow>> Snapshot(const Context& ctx) override {
    // The retirement takes one snapshot per pass, so the count reaches 2 at the start of the
    // second pass, after the opening process check has already succeeded.
    if (++snapshots_ == 2) engine_ = std::make_unique<RunningCopy>(native_.EngineImage());
    return native_.Snapshot(ctx);
  }

 private:
  vuruNativeAdapters& native_;
  int snapshots_ = 0;
  // Keeps the copy running until the backend is destroyed, so it is still alive at the closing
  // process check.
  std::unique_ptr<RunningCopy> engine_;
};

TEST_F(RetirementTest, AnEngineThatStartsBetweenTheReadsFailsTheFinalCheck) {
  SeedLeftovers();
  vuruNativeAdapters native(EngineImage());
  EngineStartsLate backend(native);
  EXPECT_TRUE(vuruRetireAdaptersWith(ctx_, kEngineAlias, /*clear=*/true, backend)
                  .error()
                  .Is("vuru_xray_still_running"));
}

TEST_F(RetirementTest, AnEngineStillRunningStopsTheRetirementBeforeAnyChange) {
  SeedLeftovers();
  // Lives to the end of the test and so covers the whole retirement call.
  RunningCopy engine(EngineImage());
  EXPECT_TRUE(Retire(/*clear=*/true).error().Is("vuru_xray_still_running"));
  EXPECT_EQ(Routes(), 2u);
}

TEST_F(RetirementTest, RoutesAlreadyGoneCountAsDeleted) {
  SeedLeftovers();
  const InterfaceRow row = *platform::InterfaceByIndex(ctx_, kEngineIndex);
  // Both routes belong to the engine adapter and Ethernet has none here, so Routes() counts just
  // the ones to be deleted.
  ASSERT_TRUE(NetSeed()
                  .Interface(Ethernet())
                  .Interface(EngineAdapter())
                  .Route({.destination = "0.0.0.0/1", .index = kEngineIndex})
                  .Route({.destination = "128.0.0.0/1", .index = kEngineIndex})
                  .Apply(ctx_));
  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpRouteDelete), win::kErrorInvalidParameter)));
  // One of the two deletions reports error 87, which is taken as a route already gone, and the
  // pass goes on to the other: 2 routes become 1.
  ASSERT_TRUE(vuruDeleteRoutes(ctx_, row.luid));
  EXPECT_EQ(Routes(), 1u);  // the route whose deletion "failed" with 87 is left for the next pass

  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpRouteDelete), win::kErrorAccessDenied)));
  // Any other code is a real failure: access denied is returned to the caller and the remaining
  // route stays.
  EXPECT_TRUE(vuruDeleteRoutes(ctx_, row.luid).error().HasWinCode(win::kErrorAccessDenied));
  EXPECT_EQ(Routes(), 1u);
}

TEST(VuruRetireAfterProcessExitTest, OverlayFirstAndOnlyTheRetirementDecides) {
  std::vector<std::string> calls;
  // Makes a step that records its name before returning a fixed result. The list is captured by
  // reference, so it shows the real order of the calls.
  auto step = [&](std::string name, Status result) {
    return [&calls, name, result](const Context&) {
      calls.push_back(name);
      return result;
    };
  };
  const Context ctx = Context::Background();
  EXPECT_TRUE(vuruRetireAfterProcessExit(ctx, step("overlay", Error("overlay_failed")),
                                         step("retire", OkStatus())));
  EXPECT_EQ(calls, (std::vector<std::string>{"overlay", "retire"}));

  Status both = vuruRetireAfterProcessExit(ctx, step("overlay", Error("overlay_failed")),
                                           step("retire", Error("vuru_cleanup_unconfirmed")));
  ASSERT_FALSE(both);
  // The overlay's failure stands first because its step ran first, and the joined error still
  // answers to both codes.
  EXPECT_EQ(both.error().Text(), "overlay_failed\nvuru_cleanup_unconfirmed");
  EXPECT_TRUE(both.error().Is("overlay_failed"));
  EXPECT_TRUE(both.error().Is("vuru_cleanup_unconfirmed"));

  Status retire_only = vuruRetireAfterProcessExit(
      ctx, step("overlay", OkStatus()), step("retire", Error("vuru_cleanup_unconfirmed")));
  // With a successful overlay step nothing is joined, so the text is the retirement's alone.
  EXPECT_EQ(retire_only.error().Text(), "vuru_cleanup_unconfirmed");
}

TEST_F(RetirementTest, TheEnginesOwnAbsenceCheckRunsLast) {
  SeedLeftovers();
  int checks = 0;
  VuruEngineResources engine{.owner_name = std::string(kEngineAlias),
                             .binary = EngineImage(),
                             .owns_marker = true,
                             .verify_absent = [&](const Context&) -> Status {
                               ++checks;
                               // Run from inside the check, this shows that the clearing was
                               // finished before the check was called. It has to be an EXPECT,
                               // since a fatal assertion cannot be used in a function that returns
                               // a value.
                               EXPECT_TRUE(Left().Clean());
                               return Error("vuru_routes_remain");
                             }};
  // The adapters were retired without trouble, so the error can only be the one the check
  // returned; it must reach the caller unchanged.
  EXPECT_TRUE(vuruCleanEngineResources(ctx_, engine).error().Is("vuru_routes_remain"));
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace vantora::vuru
