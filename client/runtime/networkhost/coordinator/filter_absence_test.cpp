/*
 * Seeds the filtering platform with objects an egress filter may leave behind and checks when the
 * absence audit passes. A table covers records with and without a crash guard, each case on a
 * fresh machine. Leftovers live in a dynamic session that has to stay open during the audit,
 * because closing it removes them. The other tests use that removal to show a passing audit after
 * a failing one, and check that bad input is refused with the right error.
 */
#include "client/runtime/networkhost/coordinator/filter_absence.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/coordinator/test_support.h"
#include "client/runtime/networkhost/crashguard/backend.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::coordinator {
namespace {

using filter::TrafficFilterRecoveryRecord;
using platform::WfpSession;
using testing::EgressKey;
using testing::Guid;
using testing::Provider;
using testing::Rule;
using testing::Sublayer;

// These keys stand for someone else's objects. They are installed in every table case, so a
// passing case shows that the audit compares keys and does not demand an empty platform.
constexpr std::string_view kForeignProvider = "12121212-1212-4212-8212-121212121212";
constexpr std::string_view kForeignSublayer = "34343434-3434-4434-8434-343434343434";

// A machine of its own with a live dynamic session holding what a test leaves behind, beside a
// foreign provider and sublayer.
struct Machine {
  // The root member is already built when this body opens the session, so the session belongs to
  // the temporary machine.
  Machine() {
    platform::WfpSessionOptions options;
    options.name = "leftovers";
    // Dynamic objects last only as long as their session, so nothing added here survives the
    // destructor.
    options.dynamic = true;
    leftovers = WfpSession::Open(options).value();
    EXPECT_TRUE(leftovers->AddProvider(Provider(std::string(kForeignProvider))));
    EXPECT_TRUE(leftovers->AddSublayer(Sublayer(std::string(kForeignSublayer))));
  }
  // The close runs before the members are destroyed, while the machine root is still in place.
  ~Machine() { EXPECT_TRUE(leftovers->Close()); }

  platform::machine_test::TempMachineRoot root;
  std::unique_ptr<WfpSession> leftovers;
};

// What a crash may leave behind, and whether the audit may call the filter gone.
TEST(FilterAbsenceTest, ProvesEveryNamedObjectGone) {
  const TrafficFilterRecoveryRecord own = testing::OwnModeRecord();
  const TrafficFilterRecoveryRecord overlay = testing::GuardModeRecord();
  const std::string foreign_provider(kForeignProvider);
  const std::string foreign_sublayer(kForeignSublayer);
  struct Case {
    // A case runs in field order: the guard is installed if asked for, then leave adds or damages
    // objects, then the audit runs on the overlay record in guard mode or the own-mode record
    // otherwise.
    const char* name;
    bool guard_mode;
    bool guard_installed;
    std::function<void(WfpSession&)> leave;
    bool passes;
  };
  const Case cases[] = {
      {"own mode, nothing left", false, false, [](WfpSession&) {}, true},
      {"own mode, someone else's rule", false, false,
       [&](WfpSession& s) {
         // Neither the key nor the provider nor the sublayer is named by the record, so the rule
         // must be ignored.
         ASSERT_TRUE(s.AddFilter(Rule(EgressKey(50), foreign_sublayer, foreign_provider)));
       },
       true},
      {"own mode, provider left", false, false,
       [&](WfpSession& s) { ASSERT_TRUE(s.AddProvider(Provider(own.provider))); }, false},
      {"own mode, sublayer left", false, false,
       [&](WfpSession& s) { ASSERT_TRUE(s.AddSublayer(Sublayer(own.sublayer))); }, false},
      {"own mode, a rule of its provider under another key", false, false,
       [&](WfpSession& s) {
         // The rule needs its provider installed first. The audit scans rules before providers, so
         // it is the rule that stops it, through its provider, although its key is not in the
         // record.
         ASSERT_TRUE(s.AddProvider(Provider(own.provider)));
         ASSERT_TRUE(s.AddFilter(Rule(EgressKey(50), foreign_sublayer, own.provider)));
       },
       false},
      {"own mode, one of its rules elsewhere", false, false,
       [&](WfpSession& s) {
         // Only the key ties this rule to the record, which must be enough even under foreign
         // objects.
         ASSERT_TRUE(s.AddFilter(Rule(own.rules[1], foreign_sublayer, foreign_provider)));
       },
       false},
      {"guard mode, guard whole and nothing left", true, true, [](WfpSession&) {}, true},
      // The guard's objects gone with the overlay's (a crash guard released, or wiped, while
      // the filter's journal stayed): nothing the record names is left.
      {"guard mode, guard gone and nothing left", true, false, [](WfpSession&) {}, true},
      {"guard mode, guard gone but one of its rules elsewhere", true, false,
       [&](WfpSession& s) {
         // With the guard gone the audit goes on as for a filter of its own, and the key scan
         // finds this rule.
         ASSERT_TRUE(s.AddFilter(Rule(overlay.rules[1], foreign_sublayer, foreign_provider)));
       },
       false},
      {"guard mode, guard gone but its provider back", true, false,
       [&](WfpSession& s) { ASSERT_TRUE(s.AddProvider(Provider(overlay.provider))); }, false},
      {"guard mode, guard only partly there", true, true,
       [&](WfpSession& s) { ASSERT_TRUE(s.DeleteFilter(Guid(overlay.guard->rules[3]))); }, false},
      {"guard mode, one of its rules elsewhere", true, true,
       [&](WfpSession& s) {
         ASSERT_TRUE(s.AddFilter(Rule(overlay.rules[0], foreign_sublayer, foreign_provider)));
       },
       false},
      {"guard mode, a foreign rule in the guard's sublayer", true, true,
       [&](WfpSession& s) {
         // Beside a complete guard the audit matches rules by key alone and would pass over this
         // one. The refusal therefore has to come from the guard inspection, which must not report
         // a guard with a foreign rule in it as complete.
         ASSERT_TRUE(s.AddFilter(Rule(EgressKey(60), overlay.sublayer, foreign_provider)));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case keeps leftovers and guards from reaching the next one.
    Machine machine;
    if (c.guard_installed) {
      // The guard goes in before leave runs, since some cases delete one of its rules or add to
      // its sublayer.
      ASSERT_TRUE(crashguard::NewNativeCrashGuardBackend()->InstallAtomic(
          Context::Background(), crashguard::testing::GoodRecord()));
    }
    c.leave(*machine.leftovers);
    Status audit =
        SnapshotDynamicTrafficFilterAbsence(Context::Background(), c.guard_mode ? overlay : own);
    EXPECT_EQ(static_cast<bool>(audit), c.passes) << (audit ? "" : audit.error().Text());
    if (!audit) {
      // Callers tell a filter that may still be there from other errors by this value, so every
      // refusal in the table must carry it.
      EXPECT_TRUE(audit.error().Is(crashguard::ErrTrafficFilterUnconfirmed))
          << audit.error().Text();
    }
  }
}

TEST(FilterAbsenceTest, ObjectsOfAClosedSessionAreGoneAndTheAuditLeavesNothingOpen) {
  Machine machine;
  const TrafficFilterRecoveryRecord own = testing::OwnModeRecord();
  {
    platform::WfpSessionOptions options;
    options.name = "egress filter";
    options.dynamic = true;
    auto session = WfpSession::Open(options).value();
    ASSERT_TRUE(session->AddProvider(Provider(own.provider)));
    ASSERT_TRUE(session->AddSublayer(Sublayer(own.sublayer, own.provider)));
    ASSERT_TRUE(session->AddFilter(Rule(own.rules[0], own.sublayer, own.provider)));
    // The objects belong to another session that is still open, so this also shows that the audit
    // sees beyond its own session.
    EXPECT_FALSE(SnapshotDynamicTrafficFilterAbsence(Context::Background(), own));
    // Closing the dynamic session is the only clean-up: the same record that was just refused must
    // pass right after it.
    ASSERT_TRUE(session->Close());
  }
  ASSERT_TRUE(SnapshotDynamicTrafficFilterAbsence(Context::Background(), own));

  // The next writer gets the engine: the audit holds no transaction (a held one would make this
  // begin fail after its wait).
  platform::WfpSessionOptions options;
  options.name = "next writer";
  auto writer = WfpSession::Open(options).value();
  Status begun = writer->BeginTransaction(/*read_only=*/false);
  ASSERT_TRUE(begun) << begun.error().Text();
  EXPECT_TRUE(writer->AbortTransaction());
}

TEST(FilterAbsenceTest, RefusesAnInvalidRecordAndAnEndedContext) {
  TrafficFilterRecoveryRecord invalid = testing::OwnModeRecord();
  // A record without rules fails validation, which comes before the context check and before any
  // session is opened.
  invalid.rules.clear();
  Status refused = auditDynamicTrafficFilterAbsent(Context::Background(), invalid);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(journal::ErrRecoveryInvalid));

  ScopedContext cancelled = WithCancel(Context::Background());
  cancelled.cancel.Cancel();
  Status ended = auditDynamicTrafficFilterAbsent(cancelled.ctx, testing::OwnModeRecord());
  ASSERT_FALSE(ended);
  // The record is valid here, so the context check is what refuses it, and its error comes back as
  // it is, without the unconfirmed wrapping.
  EXPECT_EQ(ended.error().Text(), "context canceled");
}

}  // namespace
}  // namespace vantora::networkhost::coordinator
