/*
 * Checks the crash guard baseline against a real journal file in a private data folder, with a
 * scripted firewall in place of the native one. The fixture owns the firewall's answer and its
 * call counter, so a test can change the answer between two checks of the same baseline. Records
 * are rewritten through a second journal object, which makes the baseline see each change through
 * the file.
 */
#include "client/runtime/protected/installed_parent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "testing/protected/private_program_data.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

namespace crashguard = networkhost::crashguard;

// The firewall as the baseline asks it: complete or not, counted.
struct ScriptedFirewall : crashguard::CrashGuardBackend {
  // Takes pointers because the baseline owns this object once it is built; the strings and counter
  // behind them must outlive it.
  explicit ScriptedFirewall(std::string* inventory, int* asked)
      : inventory_(inventory), asked_(asked) {}
  Result<crashguard::CrashGuardInventory> Inspect(const Context&,
                                                  const crashguard::CrashGuardRecord&) override {
    ++*asked_;
    return *inventory_;
  }
  // The baseline calls Inspect and nothing else, so installing and retiring just answer with an
  // error.
  Status InstallAtomic(const Context&, const crashguard::CrashGuardRecord&) override {
    return Error("not here");
  }
  Status RetireAtomic(const Context&, const crashguard::CrashGuardRecord&) override {
    return Error("not here");
  }
  std::string* inventory_;
  int* asked_;
};

class CrashGuardBaselineTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }
  std::filesystem::path Journal() const {
    return program_data_.data() / crashguard::kCrashGuardJournalName;
  }
  std::unique_ptr<WindowsV1CrashGuardBaseline> Baseline() {
    auto journal = crashguard::CrashGuardJournal::Open(Journal());
    EXPECT_TRUE(journal);
    return std::make_unique<WindowsV1CrashGuardBaseline>(
        program_data_.data(), std::move(*journal),
        std::make_unique<ScriptedFirewall>(&inventory_, &asked_));
  }
  void Record(const crashguard::CrashGuardRecord& record) {
    auto journal = crashguard::CrashGuardJournal::Open(Journal());
    ASSERT_TRUE(journal);
    // Cleared first so that the new record replaces the old one.
    ASSERT_TRUE((*journal)->Clear());
    ASSERT_TRUE((*journal)->WriteIntent(record));
  }

  testing::PrivateProgramData program_data_{std::filesystem::perms(0755)};
  std::string inventory_ = std::string(crashguard::kInventoryComplete);
  int asked_ = 0;
  ScopedContext live_ = WithTimeout(Context::Background(), std::chrono::seconds(60));
};

TEST_F(CrashGuardBaselineTest, TheFirstProvenRecordIsHeldForGood) {
  auto baseline = Baseline();
  EXPECT_FALSE(baseline->Check(live_.ctx));  // no guard recorded
  // With no record the check ends before the firewall is asked, and nothing is remembered, so the
  // record written next can become the first.
  EXPECT_EQ(asked_, 0);
  Record(crashguard::testing::GoodRecord());
  ASSERT_TRUE(baseline->Check(live_.ctx));
  ASSERT_TRUE(baseline->Check(live_.ctx));
  // Rewritten with another record: every later check fails, also once it is back.
  Record(crashguard::testing::OtherRecord());
  EXPECT_FALSE(baseline->Check(live_.ctx));
  Record(crashguard::testing::GoodRecord());
  // The mismatch didn't replace the remembered record, so the first one passes again.
  EXPECT_TRUE(baseline->Check(live_.ctx));
  Record(crashguard::testing::OtherRecord());
  EXPECT_EQ(baseline->Check(live_.ctx).error().Text(), "protected_parent_unconfirmed");
}

TEST_F(CrashGuardBaselineTest, AnIncompleteGuardOrAnUntrustedJournalFails) {
  Record(crashguard::testing::GoodRecord());
  auto baseline = Baseline();
  // The journal is good here, so the partial inventory alone causes the failure.
  inventory_ = std::string(crashguard::kInventoryOwnedPartial);
  EXPECT_FALSE(baseline->Check(live_.ctx));
  inventory_ = std::string(crashguard::kInventoryComplete);
  ASSERT_TRUE(baseline->Check(live_.ctx));
  // Record and firewall answer stay as they were in the check that just passed; only the file's
  // mode changes, to writable by everyone, so the path trust test is what refuses it.
  std::filesystem::permissions(Journal(), std::filesystem::perms(0666));
  EXPECT_FALSE(baseline->Check(live_.ctx));
}

}  // namespace
}  // namespace vantora::protecteddeploy
