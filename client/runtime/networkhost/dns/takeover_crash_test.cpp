// A takeover process killed with SIGKILL at each step of writing a DNS journal and changing the
// setting, then recovery as the guard runs it: the set either completes and clears, or blocks
// with the blocker of an unconfirmed change and keeps the journal byte for byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/dns/machine_test_support.h"
#include "client/runtime/networkhost/dns/recovery.h"
#include "client/runtime/networkhost/dns/system_mutator.h"
#include "client/runtime/networkhost/dns/test_support.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::dns {
namespace {

using testing::Config;
using testing::IPv4Record;
using testing::NameServer;
using testing::SetNameServer;

// Where the takeover process stops to be killed.
enum class Step {
  kBeforeBegin,         // nothing written yet
  kIntentTempWritten,   // the intent's temporary file is complete, not yet linked
  kIntent,              // the intent journal exists, the setting untouched
  kSettingChanged,      // the desired servers are live, the journal still says intent
  kAppliedTempWritten,  // the applied record's temporary file is complete, not yet in place
  kApplied,             // the journal says applied
};

struct CrashCase {
  const char* name;
  Step step;
  std::string blocker;  // empty: recovery ends clear
  bool restored = false;
};

DNSRecoveryRecord Takeover(std::string_view family) {
  return {2,
          std::string(IPv4Record().ID),
          {Config(family, kOriginAutomatic),
           Config(family, kOriginStatic, {family == kFamilyIPv6 ? "fd00::53" : "198.18.0.53"})},
          std::string(kStageIntent)};
}

// Tells the parent where it stands and waits to be killed.
[[noreturn]] void StopHere(int report_fd) {
  (void)!write(report_fd, "S", 1);
  for (;;) pause();
}

// The child: one takeover of `family`, stopping at `step`. Exit codes name what failed when it
// never got there.
[[noreturn]] void RunTakeover(Step step, std::string_view family,
                              const std::filesystem::path& journal_path, int report_fd) {
  const std::string journal_name = journal_path.filename().string();
  fs::FileOps ops = fs::Ops();
  if (step == Step::kIntentTempWritten) {
    ops.link_create_once = [&](const fs::Path& from, const fs::Path& to) -> Status {
      if (to.filename() == journal_name) StopHere(report_fd);
      return fs::PosixFileOps().link_create_once(from, to);
    };
  }
  if (step == Step::kAppliedTempWritten) {
    ops.rename_replace = [&](const fs::Path& from, const fs::Path& to) -> Status {
      if (to.filename() == journal_name) StopHere(report_fd);
      return fs::PosixFileOps().rename_replace(from, to);
    };
  }
  fs::ScopedFileOpsOverride override_ops(ops);
  const Context ctx = Context::Background();
  auto journal = NewDNSRecoveryJournal(journal_path);
  if (!journal) _exit(10);
  SystemDNSMutator mutator;
  const DNSRecoveryRecord intent = Takeover(family);

  if (step == Step::kBeforeBegin) StopHere(report_fd);
  if (!(*journal)->Begin(intent)) _exit(11);
  if (step == Step::kIntent) StopHere(report_fd);
  if (!mutator.CompareAndSetDNS(ctx, intent.Plan.Before, intent.Plan.Desired)) _exit(12);
  if (step == Step::kSettingChanged) StopHere(report_fd);
  if (!(*journal)->MarkApplied(ctx, intent)) _exit(13);
  if (step == Step::kApplied) StopHere(report_fd);
  _exit(14);
}

std::optional<std::string> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TakeoverCrashTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    testing::SeedInterfaces();
    SetNameServer(kFamilyIPv4, "");
    SetNameServer(kFamilyIPv6, "");
  }

  // Forks the takeover, waits until it stands at `step` and kills it.
  void KillAt(Step step, const std::filesystem::path& journal_path) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report[0]);
      RunTakeover(step, GetParam(), journal_path, report[1]);
    }
    close(report[1]);
    pollfd ready{report[0], POLLIN, 0};
    // Generous: the child only writes a few small files.
    const bool stopped = poll(&ready, 1, 60000) == 1;
    char byte = 0;
    const bool reported = stopped && read(report[0], &byte, 1) == 1;
    close(report[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(reported) << "the takeover never reached its step; exit status " << status;
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  platform::machine_test::TempMachineRoot root_;
  Context ctx_ = Context::Background();
};

TEST_P(TakeoverCrashTest, RecoveryAfterAKillAtEachStepClearsOrKeepsEveryJournal) {
  const std::string_view family = GetParam();
  const std::vector<CrashCase> cases = {
      {"before the journal", Step::kBeforeBegin, ""},
      {"intent written, not linked", Step::kIntentTempWritten, ""},
      {"intent journaled", Step::kIntent, ""},
      {"servers changed, intent journaled", Step::kSettingChanged, "apply_unconfirmed"},
      {"applied written, not in place", Step::kAppliedTempWritten, "apply_unconfirmed"},
      {"applied journaled", Step::kApplied, "", true},
  };
  auto mutator = std::make_shared<SystemDNSMutator>();
  const DNSRecoveryScope scope{std::string(IPv4Record().ID), std::string(testing::kTunnelID),
                               testing::kTunnelIndex};
  for (size_t i = 0; i < cases.size(); ++i) {
    const CrashCase& c = cases[i];
    SCOPED_TRACE(c.name);
    SetNameServer(family, "");
    // A folder per row, so no row sees another's leftovers.
    const std::filesystem::path data = root_.path() / ("data" + std::to_string(i));
    auto v4 = *NewDNSRecoveryJournal(data / kIPv4JournalName);
    auto v6 = *NewDNSRecoveryJournal(data / kIPv6JournalName);
    const std::vector<DNSRecoveryTarget> targets = {{std::string(kFamilyIPv4), v4, mutator},
                                                    {std::string(kFamilyIPv6), v6, mutator}};
    const auto& journal = family == kFamilyIPv6 ? v6 : v4;
    KillAt(c.step, journal->Path());
    if (HasFatalFailure()) return;

    const std::optional<std::string> live_before = NameServer(family);
    const std::optional<std::string> bytes_before = FileBytes(journal->Path());
    auto out = RecoverDNSSet(ctx_, scope, targets, /*allowRestore=*/true, HeldLifecycleAcquire());
    EXPECT_EQ(out.report.Blocker, c.blocker);
    if (c.blocker.empty()) {
      EXPECT_FALSE(out.error) << out.error->Text();
      EXPECT_EQ(out.report.State, kStateClear);
      EXPECT_EQ(out.report.Completed, 2);
      EXPECT_FALSE(std::filesystem::exists(journal->Path()));
      EXPECT_EQ(NameServer(family), "");
      ASSERT_EQ(out.report.Families.size(), 2u);
      const DNSRecoveryReport& mine = out.report.Families[family == kFamilyIPv6 ? 1 : 0];
      EXPECT_EQ(mine.Restored, c.restored);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->Is(ErrDNSApplyUncertain)) << out.error->Text();
      // Nothing is lost: the journal is as the killed process left it, and so is the setting.
      ASSERT_TRUE(bytes_before.has_value());
      EXPECT_EQ(FileBytes(journal->Path()), bytes_before);
      EXPECT_EQ(NameServer(family), live_before);
      EXPECT_EQ(*(*journal->Load()), Takeover(family));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, TakeoverCrashTest, ::testing::Values(kFamilyIPv4, kFamilyIPv6),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vantora::networkhost::dns
