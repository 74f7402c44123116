#include "client/runtime/vuru/conflict/conflict.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/scm/service_table.h"
#include "testing/vuru/adapter_test_support.h"
#include "testing/support/due_time_clock.h"
#include "testing/support/private_processes.h"

namespace vantora::vuru {
namespace {

using platform::net_test::NetSeed;
using vuru::testing::RunningCopy;

TEST(VuruConflictAppTest, NamesPickTheirRowAndEverythingElseIsTheDefault) {
  struct Case {
    std::string_view name;
    std::string_view key;
  } cases[] = {{"  WireGuard  ", "wireguard"},
               {"CLASH", "clash"},
               {"happ", "happ"},
               {"openvpn", "happ"},
               {"", "happ"},
               {"\twire guard", "happ"}};
  for (const Case& c : cases) EXPECT_EQ(vuruConflictApp(c.name).key, c.key) << c.name;
  const VuruConflictApp& happ = vuruConflictApp("happ");
  EXPECT_EQ(happ.services, (std::vector<std::string_view>{"HappService"}));
  EXPECT_EQ(happ.processes,
            (std::vector<std::string_view>{"happd.exe", "sing-box.exe", "happ.exe"}));
  EXPECT_EQ(happ.adapter_fragments, (std::vector<std::string_view>{"happ-tun", "sing-tun"}));
  EXPECT_TRUE(vuruConflictApp("clash").adapter_fragments.empty());
}

// A manual clock for code that polls: time moves only while the code under test sleeps, and then
// straight to the end of the shortest pending wait, so the virtual time a call takes is the sum of
// its waits and nothing else.
class PollClock : public vantora::testing::DueTimeClock {
 public:
  // Until `done` fires: once a wait has begun since the last step and the earliest pending timer
  // is due within `reach` (a sleep, not a longer budget), moves time on to it. `before_step` runs
  // while the code under test sleeps, just before each step.
  void Pump(const DoneSignal& done, Duration reach, const std::function<void()>& before_step) {
    uint64_t seen = 0;
    while (!done.Fired()) {
      if (!WaitForStartedAbove(seen, std::chrono::milliseconds(20))) continue;
      seen = Started();
      const std::optional<SteadyTime> earliest = EarliestDue();
      const SteadyTime now = Steady();
      if (!earliest || *earliest > now + reach) continue;
      if (before_step) before_step();
      Advance(*earliest - now);
    }
  }
};

class ConflictTest : public ::testing::Test {
 protected:
  // Runs the call on a thread of its own while the clock follows its waits; the virtual time the
  // call took comes back in `elapsed`.
  Status OnClock(const std::function<Status(const Context&)>& call, Duration* elapsed = nullptr,
                 const std::function<void()>& before_step = nullptr) {
    const SteadyTime start = clock_.Steady();
    DoneSignal done;
    Status result = OkStatus();
    std::jthread worker([&] {
      result = call(Context::Background(clock_));
      done.Fire();
    });
    clock_.Pump(done, kConflictAdapterPoll, before_step);
    worker.join();
    if (elapsed != nullptr) *elapsed = clock_.Steady() - start;
    return result;
  }
  Status Resolve(std::string_view name, Duration* elapsed = nullptr) {
    return OnClock(
        [&](const Context& ctx) { return resolveVuruConflictWindows(ctx, name, install_); },
        elapsed);
  }
  void Service(std::string_view name, nlohmann::json row) {
    row["name"] = name;
    ASSERT_TRUE(platform::WriteTable(root_.path() / "scm" / (std::string(name) + ".json"), row));
  }
  uint32_t ServiceState(std::string_view name) {
    return platform::QueryService(name).value().status.state;
  }

  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  std::filesystem::path install_ = dir_ / "install";
  PollClock clock_;
};

TEST_F(ConflictTest, ServicesAreStoppedInOrderEachWithinItsBudget) {
  ASSERT_TRUE(NetSeed().Interface({.index = 7, .alias = "Ethernet"}).Apply(Context::Background()));
  // The first ignores the request and holds the call for its whole budget; the second stops.
  Service("clash_service", {{"state", 4}, {"accepts", 1}, {"onStop", "ignore"}});
  Service("clash-verge-service", {{"state", 4}, {"accepts", 1}});
  const SteadyTime start = clock_.Steady();
  // While the first one's budget runs, the second is not touched.
  bool second_touched_early = false;
  Duration elapsed{};
  ASSERT_TRUE(OnClock(
      [&](const Context& ctx) { return resolveVuruConflictWindows(ctx, "Clash", install_); },
      &elapsed,
      [&] {
        if (clock_.Steady() - start < kConflictServiceStopBudget &&
            ServiceState("clash-verge-service") != platform::kServiceRunning) {
          second_touched_early = true;
        }
      }));
  EXPECT_FALSE(second_touched_early);
  EXPECT_EQ(ServiceState("clash_service"), platform::kServiceRunning);
  EXPECT_EQ(ServiceState("clash-verge-service"), platform::kServiceStopped);
  EXPECT_GE(elapsed, kConflictServiceStopBudget);
  EXPECT_LT(elapsed, kConflictServiceStopBudget + std::chrono::seconds(1));
}

TEST_F(ConflictTest, StopWindowsService) {
  EXPECT_TRUE(OnClock([](const Context& ctx) { return stopWindowsService(ctx, "NoSuchService"); }));
  Service("Stopped", {{"state", 1}});
  EXPECT_TRUE(OnClock([](const Context& ctx) { return stopWindowsService(ctx, "Stopped"); }));
  Service("Running", {{"state", 4}, {"accepts", 1}});
  EXPECT_TRUE(OnClock([](const Context& ctx) { return stopWindowsService(ctx, "running"); }));
  EXPECT_EQ(ServiceState("Running"), platform::kServiceStopped);
  Service("Stubborn", {{"state", 4}, {"accepts", 1}, {"onStop", "ignore"}});
  Status ended = OnClock([](const Context& ctx) {
    ScopedContext bounded = WithTimeout(ctx, std::chrono::seconds(2));
    return stopWindowsService(bounded.ctx, "Stubborn");
  });
  EXPECT_TRUE(ended.error().Is(DeadlineExceededError()));
}

TEST_F(ConflictTest, ProcessesThatStayAreEndedAfterTheirWaitButNeverTheProducts) {
  ASSERT_TRUE(NetSeed().Interface({.index = 7, .alias = "Ethernet"}).Apply(Context::Background()));
  RunningCopy happd(dir_ / "apps" / "happd");
  // Named like the application, but one of this installation's executables.
  RunningCopy own(install_ / "engines" / "sing-box");
  Duration elapsed{};
  ASSERT_TRUE(Resolve("happ", &elapsed));
  EXPECT_GE(elapsed, kConflictProcessWait);
  EXPECT_LT(elapsed, kConflictProcessWait + std::chrono::seconds(1));
  EXPECT_TRUE(happd.Killed());
  EXPECT_TRUE(own.Running());
}

TEST_F(ConflictTest, OnlyTheListedImagesAreEnded) {
  RunningCopy unrelated(dir_ / "apps" / "happd-helper");
  RunningCopy target(dir_ / "apps" / "HAPP");
  terminateTargetProcesses({"happ.exe"}, install_);
  EXPECT_TRUE(target.Killed());
  EXPECT_TRUE(unrelated.Running());
  EXPECT_FALSE(anyTargetProcessRunning({"happ.exe"}));
  // Without the installation's folder nothing is ended.
  RunningCopy again(dir_ / "apps2" / "happ");
  terminateTargetProcesses({"happ.exe"}, {});
  EXPECT_TRUE(again.Running());
}

TEST_F(ConflictTest, AnAdapterThatStaysListedFailsTheCallAfterItsWait) {
  ASSERT_TRUE(NetSeed()
                  .Interface({.index = 7, .alias = "Ethernet"})
                  .Interface({.index = 9, .alias = "office", .description = "WireGuard Tunnel"})
                  .Apply(Context::Background()));
  Duration elapsed{};
  EXPECT_TRUE(Resolve("wireguard", &elapsed).error().Is(kConflictingAdapterStillPresent));
  EXPECT_GE(elapsed, kConflictAdapterWait);
  EXPECT_LT(elapsed, kConflictAdapterWait + std::chrono::seconds(1));
}

TEST_F(ConflictTest, AnAdapterThatGoesAwayEndsTheWait) {
  ASSERT_TRUE(NetSeed()
                  .Interface({.index = 7, .alias = "Ethernet"})
                  .Interface({.index = 9, .alias = "happ-tun"})
                  .Apply(Context::Background()));
  ASSERT_TRUE(platform::AddFaultRule(
      platform::MutateRule(std::string(platform::kOpInterfaces), 3,
                           R"({"remove_interface": {"index": 9, "retain": false}})")));
  Duration elapsed{};
  ASSERT_TRUE(Resolve("happ", &elapsed));
  EXPECT_LT(elapsed, kConflictAdapterWait);
}

TEST_F(ConflictTest, AnUnreadableInterfaceTableWaitsAndThenCountsAsNoAdapter) {
  ASSERT_TRUE(platform::AddFaultRule(
      platform::FailRule(std::string(platform::kOpInterfaces), win::kErrorAccessDenied, 1, 0)));
  Duration elapsed{};
  ASSERT_TRUE(Resolve("happ", &elapsed));
  EXPECT_GE(elapsed, kConflictAdapterWait);
  Result<bool> present = anyTargetAdapterPresent(Context::Background(), {"happ-tun"});
  EXPECT_TRUE(present.error().HasWinCode(win::kErrorAccessDenied));
  EXPECT_FALSE(anyTargetAdapterPresent(Context::Background(), {}).value_or(true));
}

}  // namespace
}  // namespace vantora::vuru

// Resolving a conflict ends the conflicting application's processes by name across the machine,
// and the engine doubles of other tests carry some of those names: this program runs among its
// own processes only.
int main(int argc, char** argv) {
  vantora::testing::RunInPrivateProcessSpace(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
