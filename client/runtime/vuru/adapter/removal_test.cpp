/*
 * Runs the adapter removal end to end on an emulated machine: adapters that leave in time, stay
 * until the restart, are already going, give way to a foreign one or cannot be removed. A test
 * seeds interfaces, routes and devices, may add a fault rule that fails a call or changes the
 * table midway, and then runs the cleanup or the uninstall. That work uses a context on the shared
 * test clock, so elapsed time can be checked exactly and a 90-second wait need not take real time.
 * The outcome is read back from the tables as well as from the returned error.
 */
#include "client/runtime/vuru/adapter/removal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/devices/net_devices.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/vuru/adapter/native_adapters.h"
#include "testing/vuru/adapter_test_support.h"
#include "testing/support/due_time_clock.h"

namespace vantora::vuru {
namespace {

using namespace std::chrono_literals;
using platform::net_test::InterfaceSpec;
using platform::net_test::NetSeed;
using testing::EngineAdapter;
using testing::Ethernet;
using testing::kEngineAlias;
using testing::kEngineIndex;
using testing::kEthernetIndex;

// The alias and index differ from the first engine adapter's, so both can stand in one table as
// separate adapters that pass the identity test.
constexpr std::string_view kSecondAlias = "VantoraVuru-2";
constexpr uint32_t kSecondIndex = 21;

class AdapterRemovalTest : public testing::EngineMachineTest {
 protected:
  // The engine adapter (down) that leaves `leave_after_ms` after its device is uninstalled, or
  // only at the restart when that is not given.
  static InterfaceSpec Leaving(std::optional<int64_t> leave_after_ms,
                               std::string_view alias = kEngineAlias,
                               uint32_t index = kEngineIndex) {
    InterfaceSpec spec = EngineAdapter(platform::kIfOperDown, alias, index);
    spec.leave_after_ms = leave_after_ms;
    // This tests whether a value is given, not whether it is zero: Leaving(0) goes at once, and
    // only std::nullopt stays until the restart.
    spec.leaves_at_restart = !leave_after_ms;
    return spec;
  }

  // Runs `work` with a context on the test clock, moving the clock on to each poll of the
  // removal's wait once the wait has begun it.
  template <typename T>
  T OnClock(std::function<T(const Context&)> work) {
    // The wait takes its timeout and its sleeps from this context. With a context on another
    // clock, the elapsed times checked below would mean nothing.
    const Context ctx = Context::Background(clock_);
    // The step is the removal's own poll interval, so the clock stops at each moment when the
    // table is due to be read.
    return clock_.RunPolling<T>(kVuruAdapterRemovalPoll, [&] { return work(ctx); });
  }
  Status Cleanup(std::string_view name = "", bool remove = true) {
    return OnClock<Status>([&](const Context& ctx) {
      vuruNativeAdapters native(EngineImage());
      return vuruCleanupAdaptersWith(ctx, name, remove, native);
    });
  }
  Result<bool> Uninstall() {
    return OnClock<Result<bool>>([&](const Context& ctx) {
      vuruNativeAdapters native(EngineImage());
      return vuruUninstallAdaptersWith(ctx, native);
    });
  }
  bool Listed(uint32_t index) { return platform::InterfaceByIndex(ctx_, index).has_value(); }
  // Passing false lists devices that are not present too, so a device that is only hidden still
  // counts as left behind.
  size_t Devices() { return platform::NetDevices(ctx_, false)->size(); }
  // The unspecified family covers IPv4 and IPv6 routes together.
  size_t Routes() { return platform::ForwardTable(ctx_, platform::IpFamily::kUnspecified)->size(); }

  vantora::testing::DueTimeClock clock_;
};

TEST_F(AdapterRemovalTest, NoEngineAdapterRemovesNothingAndWaitsForNothing) {
  ASSERT_TRUE(NetSeed().Interface(Ethernet()).Apply(ctx_));
  // An unmoved clock shows that the cleanup never entered the wait's sleep.
  const SteadyTime start = clock_.Steady();
  EXPECT_TRUE(Cleanup());
  EXPECT_EQ(clock_.Steady(), start);
  EXPECT_TRUE(Listed(kEthernetIndex));
  EXPECT_EQ(Devices(), 1u);
}

TEST_F(AdapterRemovalTest, AdapterThatLeavesAfterItsRemovalIsConfirmedGone) {
  ASSERT_TRUE(NetSeed()
                  .Interface(Ethernet())
                  .Interface(Leaving(300))
                  .Route({.destination = "0.0.0.0/0", .index = kEthernetIndex,
                          .next_hop = "192.168.1.1"})
                  .Route({.destination = "10.0.0.0/8", .index = kEngineIndex})
                  .Apply(ctx_));
  // The table is read at 0, 100 and 200 ms with the adapter still listed, and at 300 ms without
  // it. Of the two seeded routes, only the Ethernet one may remain.
  const SteadyTime start = clock_.Steady();
  EXPECT_TRUE(Cleanup());
  // Its route went first, then the device; the wait saw it leave at the third poll.
  EXPECT_EQ(clock_.Steady() - start, 300ms);
  EXPECT_FALSE(Listed(kEngineIndex));
  EXPECT_EQ(Routes(), 1u);
  EXPECT_TRUE(Listed(kEthernetIndex));
  EXPECT_EQ(Devices(), 1u);
}

// The engine's adapters as a loaded machine gives them: the interface table, as it was read,
// comes back `delay` of real time later (the wait's clock stands still meanwhile).
class SlowlyListedAdapters : public vuruAdapterBackend {
 public:
  // Only the snapshot is slowed, as it is the call that the wait repeats; the other calls pass
  // straight to the native backend.
  SlowlyListedAdapters(std::filesystem::path engine_image, std::chrono::milliseconds delay)
      : native_(std::move(engine_image)), delay_(delay) {}
  Result<platform::InterfaceRow> Current(const Context& ctx, platform::NetLuid luid) override {
    return native_.Current(ctx, luid);
  }
  Status DeleteRoutes(const Context& ctx, platform::NetLuid luid) override {
    return native_.DeleteRoutes(ctx, luid);
  }
  Status Remove(const Context& ctx, std::string_view interface_guid) override {
    return native_.Remove(ctx, interface_guid);
  }
  Result<std::vector<platform::InterfaceRow>> Snapshot(const Context& ctx) override {
    Result<std::vector<platform::InterfaceRow>> rows = native_.Snapshot(ctx);
    // The sleep follows the read, so the caller gets rows that are already old, as on a busy
    // machine.
    std::this_thread::sleep_for(delay_);
    return rows;
  }

 private:
  vuruNativeAdapters native_;
  std::chrono::milliseconds delay_;
};

// However long each look at the table takes, the wait sees the adapter leave at its third poll,
// on the poll that is due when it leaves.
TEST_F(AdapterRemovalTest, AdapterThatLeavesIsConfirmedGoneAtItsPollOnASlowMachine) {
  ASSERT_TRUE(NetSeed().Interface(Ethernet()).Interface(Leaving(300)).Apply(ctx_));
  const SteadyTime start = clock_.Steady();
  EXPECT_TRUE(OnClock<Status>([&](const Context& ctx) {
    // A delay of 200 ms is twice the poll interval. If real time leaked into the wait, the adapter
    // would not be seen to leave at exactly 300 ms.
    SlowlyListedAdapters slow(EngineImage(), 200ms);
    return vuruCleanupAdaptersWith(ctx, "", true, slow);
  }));
  EXPECT_EQ(clock_.Steady() - start, 300ms);
  EXPECT_FALSE(Listed(kEngineIndex));
}

TEST_F(AdapterRemovalTest, AdapterStillListedAfterTheWaitIsPendingEvenBesideOneThatLeft) {
  // One adapter stays until the restart and the other leaves at once, so the pending result has to
  // survive beside a success.
  ASSERT_TRUE(NetSeed()
                  .Interface(Ethernet())
                  .Interface(Leaving(std::nullopt))
                  .Interface(Leaving(0, kSecondAlias, kSecondIndex))
                  .Apply(ctx_));
  const SteadyTime start = clock_.Steady();
  Status removed = Cleanup();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Is(errVuruAdapterRemovalPending()));
  // Exactly one full wait passes: the adapter that left added no time, and the pending one did not
  // keep it from being removed.
  EXPECT_EQ(clock_.Steady() - start, kVuruAdapterRemovalWait);
  EXPECT_TRUE(Listed(kEngineIndex));
  EXPECT_FALSE(Listed(kSecondIndex));
}

TEST_F(AdapterRemovalTest, AdapterAlreadyGoingAwayIsOnlyWaitedFor) {
  // This adapter would leave at once if its device were uninstalled, so finding it still listed at
  // the end proves that the removal never reached the device.
  ASSERT_TRUE(NetSeed()
                  .Interface(Ethernet())
                  .Interface(Leaving(0))
                  .Route({.destination = "10.0.0.0/8", .index = kEngineIndex})
                  .Apply(ctx_));
  // Only the read by LUID fails. The snapshot still lists the adapter, so the cleanup takes it as
  // going away, skips routes and device, and waits until the limit.
  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpInterfaceEntry), win::kErrorNotFound)));
  Status removed = Cleanup();
  EXPECT_TRUE(removed.error().Is(kVuruAdapterRemovalPending));
  // Neither its route nor its device was touched.
  EXPECT_EQ(Routes(), 1u);
  EXPECT_EQ(Devices(), 2u);
  EXPECT_TRUE(Listed(kEngineIndex));
}

TEST_F(AdapterRemovalTest, ForeignAdapterTakingTheLuidDuringTheWaitStopsTheRemoval) {
  ASSERT_TRUE(NetSeed().Interface(Ethernet()).Interface(Leaving(300)).Apply(ctx_));
  // The LUID is read before the cleanup starts, while the engine adapter is still there to give it
  // to the foreign one.
  const uint64_t luid = platform::InterfaceByIndex(ctx_, kEngineIndex)->luid;
  // Just before the device is uninstalled, another adapter comes up under the engine's LUID.
  const nlohmann::json foreign =
      NetSeed()
          .Interface(Ethernet())
          .Interface({.index = 30, .alias = "Other VPN", .type = 53, .luid = luid, .device = false})
          .NetJson();
  // The seed takes effect in the middle of the removal, after the preflight and the second
  // identity check have passed. Only the wait can notice the change.
  ASSERT_TRUE(platform::AddFaultRule(platform::MutateRule(
      std::string(platform::kOpDevicesUninstall), 1, nlohmann::json{{"seed", foreign}}.dump())));
  // The foreign row shares the LUID but not the alias, so the wait must neither take it for the
  // engine adapter nor report the adapter as absent.
  EXPECT_TRUE(Cleanup().error().Is("vuru_adapter_ownership_ambiguous"));
  EXPECT_TRUE(Listed(30));
}

TEST_F(AdapterRemovalTest, AdapterLeftInPlaceWhenRemovingIsOff) {
  ASSERT_TRUE(NetSeed().Interface(Ethernet()).Interface(Leaving(0)).Apply(ctx_));
  // The adapter is set to leave at once when uninstalled, so its presence afterwards shows that
  // nothing was removed.
  EXPECT_TRUE(Cleanup("", /*remove=*/false).error().Is("vuru_adapter_remains"));
  EXPECT_TRUE(Listed(kEngineIndex));
  EXPECT_EQ(Devices(), 2u);
}

TEST_F(AdapterRemovalTest, DeviceNotPresentIsRemovedThroughTheClassInstallerWhenUninstallFails) {
  // The adapter's device is known only to the full list, by its driver key.
  InterfaceSpec engine = Leaving(0);
  // Without a device of its own, the adapter can be matched only through the one added below. That
  // one's instance id has no GUID and it is not present, so the first pass finds nothing and the
  // second matches by driver key.
  engine.device = false;
  ASSERT_TRUE(NetSeed()
                  .Interface(Ethernet())
                  .Interface(engine)
                  .Device("SWD\\GHOST\\0001", vuruDeviceGuidText(vuruAdapterGuid(kEngineAlias)),
                          /*present=*/false)
                  .Apply(ctx_));
  // Access denied is not delete pending, so the removal falls back to the class installer.
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule(
      std::string(platform::kOpDevicesUninstall), win::kErrorAccessDenied)));
  EXPECT_TRUE(Cleanup());
  // The one device left is the Ethernet adapter's.
  EXPECT_EQ(Devices(), 1u);
  EXPECT_FALSE(Listed(kEngineIndex));
}

TEST_F(AdapterRemovalTest, ClassInstallerFailureIsTheRemovalsResult) {
  ASSERT_TRUE(NetSeed().Interface(Ethernet()).Interface(Leaving(0)).Apply(ctx_));
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule(
      std::string(platform::kOpDevicesUninstall), win::kErrorAccessDenied)));
  // Both ways now fail with different codes, which shows whose error is returned: the class
  // installer's, not the earlier access denied.
  ASSERT_TRUE(platform::AddFaultRule(platform::FailRule(
      std::string(platform::kOpDevicesClassRemove), win::kErrorGenFailure)));
  EXPECT_TRUE(Cleanup().error().HasWinCode(win::kErrorGenFailure));
  EXPECT_TRUE(Listed(kEngineIndex));
}

TEST_F(AdapterRemovalTest, UninstallRemovesOnlyAdaptersProvenDownAndClean) {
  ASSERT_TRUE(NetSeed()
                  .Interface(Ethernet())
                  .Interface(Leaving(0))
                  .Route({.destination = "10.0.0.0/8", .index = kEngineIndex})
                  .Apply(ctx_));
  // The cleanup alone would have deleted this route and gone on. The uninstall's first retirement
  // check refuses before the cleanup starts, so the adapter and its device stay.
  EXPECT_TRUE(Uninstall().error().Is("vuru_adapter_network_remains"));
  EXPECT_TRUE(Listed(kEngineIndex));
  EXPECT_EQ(Devices(), 2u);

  // With the route gone, the adapter leaves after 200 ms, well inside the wait, so the result is a
  // success whose value is false: no restart needed.
  ASSERT_TRUE(NetSeed().Interface(Ethernet()).Interface(Leaving(200)).Apply(ctx_));
  Result<bool> pending = Uninstall();
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_FALSE(*pending);
  EXPECT_FALSE(Listed(kEngineIndex));
}

TEST_F(AdapterRemovalTest, UninstallReportsARemovalThatWaitsForTheRestart) {
  // The adapter stays listed for the whole wait, but it is down and carries nothing, so the check
  // after the removal passes and the pending state comes back as true, not as an error.
  ASSERT_TRUE(NetSeed().Interface(Ethernet()).Interface(Leaving(std::nullopt)).Apply(ctx_));
  Result<bool> pending = Uninstall();
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_TRUE(*pending);
  EXPECT_TRUE(Listed(kEngineIndex));
  // A second uninstall finds the removal pending already and reports it the same way.
  pending = Uninstall();
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_TRUE(*pending);
}

}  // namespace
}  // namespace vantora::vuru
