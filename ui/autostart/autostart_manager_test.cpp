/*
 * Tests the autostart manager against a registry kept under a temporary machine root. Each test
 * seeds values under the current user's hive, drives a manager through the store, then reads the
 * registry back directly through the platform calls, so a mistake in the store's own reads can't
 * hide a bad write. A second manager on the same store stands for a later start of the client: it
 * shares nothing with the first but the registry. The last test makes single registry calls fail
 * to check what the manager then reports.
 */
#include "ui/autostart/autostart_manager.h"

#include <gtest/gtest.h>

#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::ui::autostart {
namespace {

using platform::Hive;
using platform::RegValue;

constexpr char kExe[] = "C:\\Program Files\\Vantora\\vantora_client.exe";
// The same path as kExe, so the two must change together. The quotes matter because the path has a
// space: unquoted, Windows could take "C:\Program" as the program to run.
constexpr char kCommand[] = "\"C:\\Program Files\\Vantora\\vantora_client.exe\" --minimized";

class AutostartTest : public ::testing::Test {
 protected:
  // The ASSERTs in this helper return from Put alone; a calling test records the failure and runs
  // on.
  void Put(std::string_view key, std::string_view name, const RegValue& value) {
    auto created = platform::CreateKey(Hive::kCurrentUser, key);
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_TRUE(platform::SetValue(created->key, name, value));
  }
  // A missing key and a missing value both come back as nullopt, so callers can't tell them apart.
  std::optional<RegValue> Get(std::string_view key, std::string_view name) {
    auto opened = platform::OpenKey(Hive::kCurrentUser, key);
    if (!opened) return std::nullopt;
    auto value = platform::QueryValue(*opened, name);
    if (!value) return std::nullopt;
    return *value;
  }
  std::optional<std::string> RunValue() {
    auto value = Get(kRunKey, kRunValueName);
    if (!value) return std::nullopt;
    EXPECT_EQ(value->type, platform::kRegSz);
    return *value->AsString();
  }
  std::optional<uint32_t> Marker() {
    auto value = Get(kClientKey, kConfiguredValueName);
    if (!value) return std::nullopt;
    EXPECT_EQ(value->type, platform::kRegDword);
    return *value->AsDword();
  }

  // GoogleTest builds a new fixture for every test, so this root is built anew each time and tests
  // don't depend on their order.
  platform::machine_test::TempMachineRoot root_;
  Win32RegistryStore store_;
};

TEST_F(AutostartTest, EnableOnAnEmptyHiveWritesTheQuotedCommandAndTheMarker) {
  WindowsAutostartManager manager(&store_, kExe);
  EXPECT_FALSE(manager.isConfigured());
  EXPECT_FALSE(manager.isEnabled());
  ASSERT_TRUE(manager.enable());
  EXPECT_EQ(RunValue(), kCommand);
  EXPECT_EQ(Marker(), 1u);
  EXPECT_TRUE(manager.isEnabled());
  EXPECT_TRUE(manager.isConfigured());

  WindowsAutostartManager later(&store_, kExe);
  EXPECT_TRUE(later.isEnabled());
  EXPECT_TRUE(later.isConfigured());
}

// Disabling deletes the Run value but leaves the marker at 1, which is how a later start tells
// "the user said no" from "never asked".
TEST_F(AutostartTest, DisableRemovesTheRunValueAndKeepsTheDecision) {
  WindowsAutostartManager manager(&store_, kExe);
  ASSERT_TRUE(manager.enable());
  ASSERT_TRUE(manager.setEnabled(false));
  EXPECT_EQ(RunValue(), std::nullopt);
  EXPECT_EQ(Marker(), 1u);
  EXPECT_FALSE(manager.isEnabled());

  WindowsAutostartManager later(&store_, kExe);
  EXPECT_TRUE(later.isConfigured());
  EXPECT_FALSE(later.isEnabled());
}

// What a start finds: the Run value against the user's switch in the Windows start-up list.
TEST_F(AutostartTest, EnabledReadsTheRunValueAndTheWindowsSwitch) {
  // In both optionals nullopt means the value doesn't exist, while an empty string or vector means
  // it exists with no content. The table has rows for both.
  struct Case {
    const char* name;
    std::optional<std::string> run;
    std::optional<std::vector<uint8_t>> approved;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"no run value", std::nullopt, std::nullopt, false},
      {"empty run value", "", std::nullopt, false},
      {"run value alone", kCommand, std::nullopt, true},
      {"switched on in Windows", kCommand, std::vector<uint8_t>{2, 0, 0, 0}, true},
      {"switched off in Windows", kCommand, std::vector<uint8_t>{3, 0, 0, 0, 1, 2}, false},
      {"empty switch", kCommand, std::vector<uint8_t>{}, true},
      {"other install path", "\"D:\\Old\\vantora_client.exe\" --minimized", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share the fixture's root, so values left by the row before are deleted first.
    // Creating the keys beforehand gives the deletes something to open even on the first row.
    auto run_key = platform::CreateKey(Hive::kCurrentUser, kRunKey);
    ASSERT_TRUE(run_key);
    IgnoreError(platform::DeleteValue(run_key->key, kRunValueName));  // may be absent
    auto approved_key = platform::CreateKey(Hive::kCurrentUser, kStartupApprovedKey);
    ASSERT_TRUE(approved_key);
    IgnoreError(platform::DeleteValue(approved_key->key, kRunValueName));  // may be absent
    if (c.run) Put(kRunKey, kRunValueName, RegValue::Sz(*c.run));
    if (c.approved) Put(kStartupApprovedKey, kRunValueName, RegValue::Binary(*c.approved));
    // Built only once the row's values are in place, since the state found at start is what is
    // being tested.
    WindowsAutostartManager manager(&store_, kExe);
    EXPECT_EQ(manager.isEnabled(), c.enabled);
  }
}

TEST_F(AutostartTest, EnableReplacesAnotherInstallPath) {
  Put(kRunKey, kRunValueName, RegValue::Sz("\"D:\\Old\\vantora_client.exe\" --minimized"));
  WindowsAutostartManager manager(&store_, kExe);
  ASSERT_TRUE(manager.enable());
  EXPECT_EQ(RunValue(), kCommand);
}

// The user's switch in Windows wins: the Run value is rewritten, the switch left alone, and
// the client is not told it will start.
TEST_F(AutostartTest, EnableUnderTheWindowsSwitchOffIsNotReportedAsEnabled) {
  const std::vector<uint8_t> off = {3, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9};
  Put(kStartupApprovedKey, kRunValueName, RegValue::Binary(off));
  WindowsAutostartManager manager(&store_, kExe);
  Status enabled = manager.enable();
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().Is(kAutostartOffInWindows)) << enabled.error().Text();
  EXPECT_FALSE(manager.isEnabled());
  EXPECT_TRUE(manager.isConfigured());
  EXPECT_EQ(RunValue(), kCommand);
  // Compares all twelve bytes, so rewriting the tail would fail the test even if the leading 3
  // stayed.
  EXPECT_EQ(Get(kStartupApprovedKey, kRunValueName)->data, off);

  WindowsAutostartManager later(&store_, kExe);
  EXPECT_FALSE(later.isEnabled());
}

// A write the registry refuses is found by reading back, and the cache keeps what is there.
TEST_F(AutostartTest, RefusedWritesAreReportedNotCached) {
  // The rule hits call number nth of op. Enabling writes the Run value first and the marker
  // second, so nth 2 is the marker; disabling deletes the Run value, and its first set_value is
  // already the marker.
  struct Case {
    const char* name;
    const char* op;
    uint64_t nth;
    bool enable;
  };
  const std::vector<Case> cases = {
      {"run value refused", "registry.set_value", 1, true},
      {"marker refused on enable", "registry.set_value", 2, true},
      {"removal refused", "registry.delete_value", 1, false},
      {"marker refused on disable", "registry.set_value", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::machine_test::TempMachineRoot root;
    if (!c.enable) Put(kRunKey, kRunValueName, RegValue::Sz(kCommand));
    // Added after the seeding Put, whose own SetValue would otherwise be the first call and use up
    // the failure meant for the manager.
    ASSERT_TRUE(platform::AddFaultRule(platform::FailRule(c.op, 5, c.nth)));
    WindowsAutostartManager manager(&store_, kExe);
    Status switched = manager.setEnabled(c.enable);
    ASSERT_FALSE(switched);
    EXPECT_TRUE(switched.error().Is(kAutostartWriteFailed)) << switched.error().Text();
    // The new manager knows only the registry. The test doesn't fix which state a half-done switch
    // ends in, only that the first manager's answers agree with what a new one finds.
    WindowsAutostartManager fresh(&store_, kExe);
    EXPECT_EQ(manager.isEnabled(), fresh.isEnabled());
    EXPECT_EQ(manager.isConfigured(), fresh.isConfigured());
  }
}

}  // namespace
}  // namespace vantora::ui::autostart
