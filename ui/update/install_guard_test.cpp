/*
 * Drives the guard with a manual clock, so that expiry is checked without waiting.
 */
#include "ui/update/install_guard.h"

#include <gtest/gtest.h>

namespace vantora::ui::update {
namespace {

using namespace std::chrono_literals;

class InstallGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { UpdateInstallGuard::setClockForTesting(&clock_); }
  // Going back to the system clock also drops the mark, so the guard keeps no pointer to the
  // destroyed `clock_` and no mark reaches the next test.
  void TearDown() override { UpdateInstallGuard::setClockForTesting(nullptr); }
  ManualClock clock_;
};

TEST_F(InstallGuardTest, AMarkHoldsForFifteenMinutes) {
  EXPECT_FALSE(UpdateInstallGuard::isActive());
  UpdateInstallGuard::begin();
  clock_.Advance(14min);
  EXPECT_TRUE(UpdateInstallGuard::isActive());
  // 14 + 2 = 16 minutes, past the limit of 15.
  clock_.Advance(2min);
  EXPECT_FALSE(UpdateInstallGuard::isActive());
  // The aged mark was cleared by the read: a new begin starts a new lifetime.
  UpdateInstallGuard::begin();
  EXPECT_TRUE(UpdateInstallGuard::isActive());
}

TEST_F(InstallGuardTest, EndClearsAndIsHarmlessWithoutAMark) {
  // No mark exists yet: SetUp cleared any earlier one.
  UpdateInstallGuard::end();
  EXPECT_FALSE(UpdateInstallGuard::isActive());
  UpdateInstallGuard::begin();
  EXPECT_TRUE(UpdateInstallGuard::isActive());
  UpdateInstallGuard::end();
  EXPECT_FALSE(UpdateInstallGuard::isActive());
}

}  // namespace
}  // namespace vantora::ui::update
