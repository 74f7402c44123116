/*
 * Runs both waits against changing conditions and checks when they end and with which error. The
 * wait by name reads a simulated machine that SeedAdapter describes anew, from the observer or
 * from a second thread while the wait is polling. The wait by GUID takes its rows from a snapshot
 * function, so those tests script each look directly. The contexts with a long timeout are a guard
 * against hanging, while the short ones are meant to run out.
 */
#include "client/runtime/networkhost/managed/interface_wait.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/networkhost/inventory/test_support.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::managed {
namespace {

using inventory::InterfaceSnapshot;
using inventory::testing::Address;
using inventory::testing::kGuidA;
using inventory::testing::kGuidB;
using inventory::testing::Nic;
using inventory::testing::SeedMachine;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kDevice = "VNL0123456789";

// An uplink, and the tunnel adapter `kDevice` with `address` when it is not empty, its
// operational status `oper` (up by default).
void SeedAdapter(std::string_view address, uint32_t oper = platform::kIfOperUp) {
  json interfaces = json::array({Nic(7, kGuidA, {{"alias", "Ethernet"}})});
  json addresses = json::array({Address(7, "192.168.1.10/24")});
  // Without an address neither the adapter nor its address row is listed, so a look by name finds
  // nothing. Each call describes the whole machine, which is how a later call with "" removes the
  // adapter.
  if (!address.empty()) {
    interfaces.push_back(
        Nic(30, kGuidB, {{"alias", kDevice}, {"type", 53}, {"operStatus", oper}}));
    addresses.push_back(Address(30, address));
  }
  SeedMachine(interfaces, addresses, json::array(), json::array());
}

class InterfaceWaitTest : public ::testing::Test {
 protected:
  platform::machine_test::TempMachineRoot root_;
};

TEST_F(InterfaceWaitTest, PresenceNeedsTheExactManagedAddress) {
  SeedAdapter("198.18.97.1/30");
  std::vector<std::string> seen;
  bool found = false;
  // No deadline is needed, as the first look already finds the adapter up with the address. The
  // observer runs before the verdict, so it sees the successful look too.
  ASSERT_TRUE(waitInterface(Context::Background(), kDevice, true,
                            [&](bool f, const std::vector<std::string>& addresses) {
                              found = f;
                              seen = addresses;
                            })
                  .has_value());
  EXPECT_TRUE(found);
  EXPECT_EQ(seen, std::vector<std::string>{"198.18.97.1/30"});

  // The address under another prefix length is not the tunnel's: the wait runs until its end.
  SeedAdapter("198.18.97.1/24");
  // Room for a few looks at 100 ms each. The text compared includes the prefix length, so "/24"
  // never equals the managed "/30" and only the deadline ends the wait.
  ScopedContext bounded = WithTimeout(Context::Background(), 300ms);
  Status waited = waitInterface(bounded.ctx, kDevice, true, [&](bool f, const auto& addresses) {
    found = f;
    seen = addresses;
  });
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Code(), kInterfaceWaitExpired);
  // The adapter was found at each look, so it is the address and not the name that kept the wait
  // going.
  EXPECT_TRUE(found);
  EXPECT_EQ(seen, std::vector<std::string>{"198.18.97.1/24"});
}

// An engine that gives its adapter the address before it brings the link up: the adapter is
// found with the address but is not ready until it is up (a route through a link that is down
// is refused). The observer brings it up once it has seen it down, so the wait must look again.
TEST_F(InterfaceWaitTest, PresenceWaitsForTheAdapterToBeUp) {
  SeedAdapter("198.18.97.1/30", platform::kIfOperDown);
  int looks = 0;
  // Success is expected after about one 100 ms pause; the 60 s only bound a wait that never
  // becomes ready.
  ScopedContext bounded = WithTimeout(Context::Background(), 60s);
  const Status waited =
      waitInterface(bounded.ctx, kDevice, true, [&](bool found, const auto& addresses) {
        ++looks;
        if (looks == 1) {
          EXPECT_TRUE(found);
          EXPECT_EQ(addresses, std::vector<std::string>{"198.18.97.1/30"});
          // This look's result is already fixed when the observer runs, so the change can be
          // noticed at the next look at the earliest.
          SeedAdapter("198.18.97.1/30", platform::kIfOperUp);
        }
      });
  ASSERT_TRUE(waited.has_value()) << waited.error().Text();
  EXPECT_EQ(looks, 2);  // down with the address at the first look, ready at the second
}

TEST_F(InterfaceWaitTest, AbsenceEndsOnceTheNameIsGone) {
  SeedAdapter("198.18.97.1/30");
  // The adapter goes after 150 ms, so looks at about 0 and 100 ms still find it and the one near
  // 200 ms should not. The jthread joins when the test body ends, before the fixture's root is
  // destroyed, so its seeding cannot outlive the root.
  std::jthread remover([] {
    std::this_thread::sleep_for(150ms);
    SeedAdapter("");
  });
  ScopedContext bounded = WithTimeout(Context::Background(), 60s);
  EXPECT_TRUE(waitInterface(bounded.ctx, kDevice, false).has_value());
}

// A wait that ends with its context says how: a caller's cancellation and a deadline stay
// apart under the wait's own code.
TEST_F(InterfaceWaitTest, AnEndedWaitKeepsItsContextsReason) {
  // The name never appears, so a wait for its presence can end only through its context.
  SeedAdapter("");
  ScopedContext cancelled = WithCancel(Context::Background());
  // Declared after the context it captures by reference, so it is joined before that context is
  // destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cancelled.cancel.Cancel();
  });
  Status by_caller = waitInterface(cancelled.ctx, kDevice, true);
  ASSERT_FALSE(by_caller.has_value());
  // One error answers to both codes: the wait's own code is on the outside and the context's error
  // is its cause.
  EXPECT_TRUE(by_caller.error().Is(kInterfaceWaitExpired));
  EXPECT_TRUE(by_caller.error().Is(kContextCanceled));
  EXPECT_FALSE(by_caller.error().Is(kContextDeadlineExceeded));

  ScopedContext deadline = WithTimeout(Context::Background(), 150ms);
  Status by_deadline = waitInterface(deadline.ctx, kDevice, true);
  ASSERT_FALSE(by_deadline.has_value());
  EXPECT_TRUE(by_deadline.error().Is(kInterfaceWaitExpired));
  EXPECT_TRUE(by_deadline.error().Is(kContextDeadlineExceeded));
}

// The defaults describe a live interface: status 1 is up. The cases below pass 2 for down and 6
// for not present, which count as gone only together with the "absent" device state.
InterfaceSnapshot Row(int64_t index, std::string_view id, uint32_t oper = 1,
                      std::string_view pnp = "present") {
  return {.Index = index,
          .ID = std::string(id),
          .Alias = "a" + std::to_string(index),
          .OperStatus = oper,
          .PnPState = std::string(pnp)};
}

// Each case must be settled by its first snapshot. The context has no deadline, so a case that
// wrongly kept waiting would hang instead of passing.
TEST_F(InterfaceWaitTest, IdentityGoneDecidesFromEachSnapshot) {
  struct Case {
    const char* name;
    std::string guid;
    // Holding a Result lets a case supply a failing snapshot as well as rows.
    Result<std::vector<InterfaceSnapshot>> rows;
    std::optional<std::string_view> error;  // nothing: gone at once
  };
  // A bad row refuses the whole snapshot even if it does not carry the GUID asked for, as with
  // index 0, because absence cannot be concluded from an unreliable list. GUIDs are compared as
  // they stand, without normalizing, so the upper-case one is refused rather than reported as
  // gone.
  const Case cases[] = {
      {"not carried", std::string(kGuidB), std::vector{Row(7, kGuidA)}, std::nullopt},
      {"retained down and absent", std::string(kGuidB),
       std::vector{Row(7, kGuidA), Row(30, kGuidB, 2, "absent")}, std::nullopt},
      {"retained not present and absent", std::string(kGuidB),
       std::vector{Row(7, kGuidA), Row(30, kGuidB, 6, "absent")}, std::nullopt},
      {"GUID listed twice", std::string(kGuidB), std::vector{Row(7, kGuidB), Row(30, kGuidB)},
       inventory::kInterfaceIdentityUnavailable},
      {"index listed twice", std::string(kGuidB), std::vector{Row(7, kGuidA), Row(7, kGuidB)},
       inventory::kInterfaceIdentityUnavailable},
      {"invalid row GUID", std::string(kGuidB), std::vector{Row(7, "{" + std::string(kGuidA))},
       inventory::kInterfaceIdentityUnavailable},
      {"index 0", std::string(kGuidB), std::vector{Row(0, kGuidA)},
       inventory::kInterfaceIdentityUnavailable},
      {"empty snapshot", std::string(kGuidB), std::vector<InterfaceSnapshot>{},
       inventory::kInterfaceIdentityUnavailable},
      {"upper-case GUID asked", "0F8FAD5B-D9CB-469F-A165-70867728950E",
       std::vector{Row(7, kGuidA)}, inventory::kInterfaceIdentityUnavailable},
      {"snapshot fails", std::string(kGuidB), Error("snapshot_broke"), "snapshot_broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Status result = waitAdapterIdentityGone(
        Context::Background(), c.guid,
        [&](const Context&) -> Result<std::vector<InterfaceSnapshot>> {
          ++calls;
          return c.rows;
        });
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error().Text();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Code(), *c.error);
    }
    // The count is 0 for the invalid GUID, which is refused before any snapshot is taken, and 1
    // for the others.
    EXPECT_LE(calls, 1);
  }
}

TEST_F(InterfaceWaitTest, IdentityStillPresentWaitsUntilGoneOrTheEnd) {
  std::atomic<int> calls{0};
  auto snapshot = [&](const Context&) -> Result<std::vector<InterfaceSnapshot>> {
    // Present for the first three looks, then gone.
    if (++calls <= 3) return std::vector{Row(7, kGuidA), Row(30, kGuidB)};
    return std::vector{Row(7, kGuidA)};
  };
  EXPECT_TRUE(waitAdapterIdentityGone(Context::Background(), kGuidB, snapshot).has_value());
  EXPECT_EQ(calls, 4);

  // Looks fall at about 0, 100 and 200 ms, and the deadline cuts the pause after the third.
  ScopedContext bounded = WithTimeout(Context::Background(), 250ms);
  Status stuck = waitAdapterIdentityGone(
      bounded.ctx, kGuidB, [](const Context&) -> Result<std::vector<InterfaceSnapshot>> {
        return std::vector{Row(30, kGuidB)};
      });
  ASSERT_FALSE(stuck.has_value());
  // This wait returns the context's error itself, unlike waitInterface, which puts
  // interface_wait_expired around it.
  EXPECT_EQ(stuck.error().Text(), kContextDeadlineExceeded);
}

}  // namespace
}  // namespace vantora::networkhost::managed
