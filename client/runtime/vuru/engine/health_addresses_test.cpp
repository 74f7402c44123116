/*
 * Checks the address cache on a manual clock: which hosts it accepts, when an entry expires and
 * what the secondary host falls back to. Time moves only through Advance, so the sixty-second
 * limit is tested to the second without waiting.
 */
#include "client/runtime/vuru/engine/health_addresses.h"

#include <gtest/gtest.h>

#include "client/runtime/vuru/prepare/gate.h"

namespace vantora::vuru {
namespace {

using std::chrono::seconds;

const std::string kPrimary(kVuruPrimaryProbeHost);
const std::string kSecondary(kVuruSecondaryProbeHost);

TEST(VuruHealthAddressesTest, OnlyTheTwoProbeHostsAreStored) {
  ManualClock clock;
  VuruHealthAddresses cache(clock);
  cache.put("example.org", "192.0.2.1");
  EXPECT_EQ(cache.get("example.org"), std::nullopt);
  // A refused store must not leave its address under another host either.
  EXPECT_EQ(cache.get(kPrimary), std::nullopt);
  cache.put(kPrimary, "192.0.2.2");
  EXPECT_EQ(cache.get(kPrimary), "192.0.2.2");
  EXPECT_EQ(cache.get("example.org"), std::nullopt);
}

TEST(VuruHealthAddressesTest, EntriesExpireSixtySecondsAfterTheirStore) {
  ManualClock clock;
  VuruHealthAddresses cache(clock);
  cache.put(kPrimary, "192.0.2.2");
  clock.Advance(seconds(30));
  cache.put(kSecondary, "192.0.2.3");
  // The clock now stands at 59 s: the primary entry is 59 s old, the secondary one 29 s.
  clock.Advance(seconds(29));
  EXPECT_EQ(cache.get(kPrimary), "192.0.2.2");
  clock.Advance(seconds(1));
  // At 60 s the primary entry ends while the secondary, 30 s old, stays: expiry is counted per
  // entry.
  EXPECT_EQ(cache.get(kPrimary), std::nullopt);
  EXPECT_EQ(cache.get(kSecondary), "192.0.2.3");
  // A fresh store starts the sixty seconds again.
  cache.put(kPrimary, "192.0.2.4");
  clock.Advance(seconds(59));
  EXPECT_EQ(cache.get(kPrimary), "192.0.2.4");
}

TEST(VuruHealthAddressesTest, SecondaryFallsBackToItsBuiltInAddress) {
  ManualClock clock;
  VuruHealthAddresses cache(clock);
  EXPECT_EQ(cache.get(kSecondary), std::string(kVuruSecondaryProbeAddress));
  cache.put(kSecondary, "192.0.2.3");
  EXPECT_EQ(cache.get(kSecondary), "192.0.2.3");
  clock.Advance(seconds(60));
  // The expired entry is passed over and the built-in address answers again, not nothing.
  EXPECT_EQ(cache.get(kSecondary), std::string(kVuruSecondaryProbeAddress));
}

}  // namespace
}  // namespace vantora::vuru
