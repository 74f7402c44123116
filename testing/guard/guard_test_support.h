// Test helpers of vantora-guard: a machine root with its own ProgramData\Vantora data folder,
// and the guard's firewall objects and journals planted or inspected there.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/networkhost/dns/journal.h"
#include "client/runtime/networkhost/dns/test_support.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/recovery/recovery_journal.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "testing/support/scoped_env.h"

namespace vantora::guardtool::testing {

namespace crashguard = networkhost::crashguard;

// A private machine root and <temp>/ProgramData/Vantora, both folders root-owned and 0755 as
// the service leaves them, with ProgramData pointing there for this process and its children.
class GuardMachine {
 public:
  GuardMachine()
      : program_data_(temp_.path() / "ProgramData"),
        data_(program_data_ / "Vantora"),
        env_("ProgramData", program_data_.string()) {
    EXPECT_EQ(::mkdir(program_data_.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(data_.c_str(), 0755), 0);
  }

  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path GuardJournalPath() const {
    return data_ / crashguard::kCrashGuardJournalName;
  }

  // The guard's six objects, installed as the host installs them.
  static void InstallGuard(const crashguard::CrashGuardRecord& record) {
    ASSERT_TRUE(
        crashguard::NewNativeCrashGuardBackend()->InstallAtomic(Context::Background(), record));
  }
  // Removes rule `index` (0 to 3) of the installed guard, as another program might.
  static void DeleteGuardRule(const crashguard::CrashGuardRecord& record, size_t index) {
    platform::WfpSessionOptions options;
    options.name = "guard rule remover";
    auto session = platform::WfpSession::Open(options);
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE((*session)->DeleteFilter(*platform::ParseWfpGuid(record.rules.at(index))));
    ASSERT_TRUE((*session)->Close());
  }
  void WriteGuardJournal(const crashguard::CrashGuardRecord& record) const {
    auto journal = crashguard::CrashGuardJournal::Open(GuardJournalPath());
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE((*journal)->WriteIntent(record));
  }
  // A route journal of a session that never ended.
  void WriteRouteJournal() const {
    auto journal = networkhost::recovery::RecoveryJournal::New(
        data_ / networkhost::recovery::kRecoveryJournalName);
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE((*journal)->Begin(networkhost::recovery::testing::ProfileRecord()));
  }

  // An IPv4 DNS journal of a takeover that was about to begin.
  void WriteIPv4DNSJournal() const {
    auto journal =
        networkhost::dns::NewDNSRecoveryJournal(data_ / networkhost::dns::kIPv4JournalName);
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE((*journal)->Begin(networkhost::dns::testing::IPv4Record()));
  }

  // The intent journal of an egress filter that a crash left behind.
  std::filesystem::path FilterJournalPath() const {
    return data_ / networkhost::filter::kEgressJournalName;
  }
  void WriteFilterJournal(const networkhost::filter::TrafficFilterRecoveryRecord& record) const {
    auto journal = networkhost::filter::TrafficFilterJournal::New(FilterJournalPath());
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE((*journal)->WriteIntent(record));
  }

  // How many of the record's six objects the firewall still holds.
  static size_t GuardObjectsLeft(const crashguard::CrashGuardRecord& record) {
    auto dump = platform::wfp_test::DumpWfp();
    EXPECT_TRUE(dump.has_value());
    if (!dump) return 0;
    size_t left = 0;
    for (const auto& provider : dump->providers) {
      left += platform::WfpGuidText(provider.key) == record.provider;
    }
    for (const auto& sublayer : dump->sublayers) {
      left += platform::WfpGuidText(sublayer.key) == record.sublayer;
    }
    for (const auto& filter : dump->filters) {
      for (const std::string& rule : record.rules)
        left += platform::WfpGuidText(filter.key) == rule;
    }
    return left;
  }

 private:
  platform::machine_test::TempMachineRoot machine_;
  fs::TestTempDir temp_;
  std::filesystem::path program_data_;
  std::filesystem::path data_;
  vantora::testing::ScopedEnv env_;
};

}  // namespace vantora::guardtool::testing
