/*
 * Runs the preflight against a seeded machine and checks the report, its JSON text and the status
 * derived from it. Each test seeds adapters and addresses first, then reads them through the same
 * platform calls the preflight makes, with fault rules standing in for failed listings. Most cases
 * pass the elevation flag in directly; the last one takes it from the real process and from a
 * child with fewer rights.
 */
#include "client/runtime/networkhost/inventory/preflight.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/networkhost/inventory/seed_test_support.h"
#include "client/runtime/networkhost/inventory/test_support.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::networkhost::inventory {
namespace {

using nlohmann::json;
using testing::Address;
using testing::kGuidA;
using testing::kGuidB;
using testing::Nic;

class PreflightTest : public ::testing::Test {
 protected:
  // An uplink with the given local address and a second adapter with `other` (when set).
  void SeedAddresses(const std::string& address, const std::string& other = "") {
    // Index 7 and 30 must match the adapters seeded below, since each address row refers to its
    // interface by index.
    json addresses = json::array({Address(7, address)});
    if (!other.empty()) addresses.push_back(Address(30, other));
    testing::SeedMachine(json::array({Nic(7, kGuidA, {{"ipv6", {{"metric", 25}}}}),
                                      Nic(30, kGuidB, {{"type", 53}})}),
                         addresses, json::array(), json::array());
  }
  std::string Document(const Report& report) { return *ReportJSON(report).Dump(); }

  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
};

TEST_F(PreflightTest, LabRangeAgainstLocalAddresses) {
  struct Case {
    std::string address;
    bool conflict;
  };
  const Case cases[] = {
      {"198.18.97.2/30", true},  {"198.18.0.5/15", true},   {"198.18.97.3/32", true},
      {"10.0.0.5/8", false},     {"198.18.97.4/30", false}, {"198.18.96.255/24", false},
      {"2001:db8::5/64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The uplink's address is outside the lab range, so the second address alone decides the
    // result. Seeding again must replace the previous case's addresses, or a conflict would carry
    // over into the cases that expect none.
    SeedAddresses("192.168.1.10/24", c.address);
    Report report = PreflightFor(ctx_, /*elevated=*/true);
    EXPECT_EQ(report.Ready, !c.conflict);
    EXPECT_EQ(report.Blockers,
              c.conflict ? std::vector<std::string>{std::string(kBlockerLabAddressConflict)}
                         : std::vector<std::string>{});
    ASSERT_EQ(report.LabCheck.has_value(), c.conflict);
    if (c.conflict) {
      EXPECT_EQ(report.LabCheck->Code(), kLabAddressConflict);
      EXPECT_FALSE(report.LabCheck->Is(kLabInventoryFailed));
    }
  }
}

TEST_F(PreflightTest, Documents) {
  SeedAddresses("192.168.1.10/24");
  // The comparison is on exact text, so it also fixes the order of the fields and the empty array
  // for no blockers.
  EXPECT_EQ(Document(PreflightFor(ctx_, true)),
            R"({"schema":1,"platform":"windows","elevated":true,"ready":true,"blockers":[]})");
  EXPECT_EQ(Document(PreflightFor(ctx_, false)),
            R"({"schema":1,"platform":"windows","elevated":false,"ready":false,)"
            R"("blockers":["administrator_required"]})");
  // The lab's own configured address counts as a conflict when it is already on an adapter. With
  // both problems present, the order of the blockers is part of the expected text.
  SeedAddresses("192.168.1.10/24", "198.18.97.1/30");
  EXPECT_EQ(Document(PreflightFor(ctx_, false)),
            R"({"schema":1,"platform":"windows","elevated":false,"ready":false,)"
            R"("blockers":["administrator_required","lab_address_conflict_or_inventory_failed"]})");
}

// The blocker is the same as for a conflict; the check's error tells the two apart and names
// the listing that failed with its own error.
TEST_F(PreflightTest, AnInventoryFailureIsABlockerThatSaysWhichReadFailed) {
  struct Case {
    std::string_view op;
    std::string_view listing;
  };
  const Case cases[] = {{platform::kOpInterfaces, "listing interfaces"},
                        {platform::kOpUnicastAddresses, "listing addresses"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // A conflicting address is seeded on purpose: the failed read must be reported as such, not
    // hidden behind the conflict that a successful read would have found.
    SeedAddresses("192.168.1.10/24", "198.18.97.2/30");
    // A rule left from the interfaces case could fail that listing first, and the addresses case
    // would then see the wrong name in the text.
    ASSERT_TRUE(platform::ClearFaultRules().has_value());
    ASSERT_TRUE(
        platform::AddFaultRule(platform::FailRule(std::string(c.op), win::kErrorAccessDenied))
            .has_value());
    Report report = PreflightFor(ctx_, true);
    EXPECT_EQ(report.Blockers, std::vector<std::string>{std::string(kBlockerLabAddressConflict)});
    ASSERT_TRUE(report.LabCheck.has_value());
    EXPECT_EQ(report.LabCheck->Code(), kLabInventoryFailed);
    EXPECT_FALSE(report.LabCheck->Is(kLabAddressConflict));
    // The Windows code is found through the cause, which shows that wrapping the error did not
    // lose it.
    EXPECT_TRUE(report.LabCheck->HasWinCode(win::kErrorAccessDenied));
    EXPECT_NE(report.LabCheck->Text().find(c.listing), std::string::npos)
        << report.LabCheck->Text();
  }
}

TEST_F(PreflightTest, ReadyStatusCarriesTheBlockersAndTheLabChecksError) {
  SeedAddresses("192.168.1.10/24");
  EXPECT_TRUE(ReadyStatus(PreflightFor(ctx_, true)).has_value());

  // The lab range is free here, so the text ends after the blocker, with no error in parentheses.
  Status refused = ReadyStatus(PreflightFor(ctx_, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "preflight blockers: administrator_required");

  SeedAddresses("192.168.1.10/24", "198.18.97.2/30");
  Status conflict = ReadyStatus(PreflightFor(ctx_, true));
  ASSERT_FALSE(conflict.has_value());
  // The match comes from the cause in the chain, as the outer error has a code of its own.
  EXPECT_TRUE(conflict.error().Is(kLabAddressConflict));
  EXPECT_EQ(conflict.error().Text(),
            "preflight blockers: lab_address_conflict_or_inventory_failed "
            "(lab range overlaps local address 198.18.97.2/30)");
}

// The rights are this process's own: root here, and a plain account in a child that dropped to
// it, which reads the same machine.
TEST_F(PreflightTest, ElevationIsThisProcesssOwn) {
  VANTORA_REQUIRE_ROOT();
  SeedAddresses("192.168.1.10/24");
  Report as_root = Preflight();
  EXPECT_TRUE(as_root.Elevated);
  EXPECT_TRUE(as_root.Ready);

  auto other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  // The child hands back its verdict as an exit status, 0 when everything held, and the parent
  // makes the assertion.
  int status = platform::testing::RunAs(*other, [] {
    Report report = Preflight();
    // Requiring exactly one blocker also shows that the plain account could read the seeded
    // tables, because a failed listing would have added the lab blocker.
    const bool expected = !report.Elevated && !report.Ready &&
                          report.Blockers == std::vector<std::string>{"administrator_required"};
    return expected ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vantora::networkhost::inventory
