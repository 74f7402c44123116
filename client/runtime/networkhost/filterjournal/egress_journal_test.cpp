/*
 * Exercises the record rules, the JSON form and the file behaviour of the egress filter journal.
 * Dynamic and Overlay build valid records that the tests edit, encode or write, and Padded and the
 * string edits derive damaged documents from them. File tests work in their own temporary
 * directory and compare raw bytes before and after a refused call, so they show that nothing was
 * touched as well as which error came back. The ClearAbsent tests pass in audits that count calls,
 * fail on demand or rewrite the file.
 */
#include "client/runtime/networkhost/filterjournal/egress_journal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"

namespace vantora::networkhost::filter {
namespace {

using fs::TestTempDir;

// Puts n in the last group as twelve lower-case hex digits, which keeps the key canonical: Key(10)
// ends in 00000000000a. Different non-negative numbers give different keys.
std::string Key(int n) { return fmt::format("33333333-3333-4333-8333-{:012x}", n); }

TrafficFilterRecoveryRecord Dynamic(size_t rules = 1) {
  TrafficFilterRecoveryRecord record;
  record.schema = 1;
  record.mode = "dynamic";
  record.scope = {"tx-0123456789abcdef", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", 12};
  record.provider = "11111111-1111-4111-8111-111111111111";
  record.sublayer = "22222222-2222-4222-8222-222222222222";
  // Numbering from 0x100 keeps these keys clear of the guard's Key(1) to Key(4) and of Key(0x900).
  // Dynamic(64) ends at Key(0x13f).
  for (size_t i = 0; i < rules; ++i) record.rules.push_back(Key(0x100 + static_cast<int>(i)));
  return record;
}

TrafficFilterRecoveryRecord Overlay() {
  TrafficFilterRecoveryRecord record = Dynamic();
  record.mode = "dynamic_overlay";
  crashguard::CrashGuardRecord guard;
  guard.schema = 1;
  guard.id = "guard-1";
  guard.policy = "persistent-baseline-v1";
  // Provider and sublayer are copied from the record because an overlay is valid only when both
  // sides name the same ones.
  guard.provider = record.provider;
  guard.sublayer = record.sublayer;
  guard.rules = {Key(1), Key(2), Key(3), Key(4)};
  record.guard = guard;
  return record;
}

// Lists files that still carry the prefix of the intent's temporary files, so an empty result
// means that writing cleaned up after itself.
std::vector<std::string> Leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(kEgressIntentTempPrefix)) names.push_back(name);
  }
  return names;
}

TEST(EgressJournalValidationTest, RecordRules) {
  struct Case {
    const char* name;
    std::function<void(TrafficFilterRecoveryRecord&)> edit;
    bool valid;
  };
  // Each edit starts from a valid one-rule record and is meant to break a single rule, so a wrong
  // result points at that rule. Limits come in pairs, such as 64 and 65 rules or index 4294967295
  // and 4294967296.
  const Case cases[] = {
      {"one rule", [](auto&) {}, true},
      {"64 rules", [](auto& r) { r = Dynamic(64); }, true},
      {"65 rules", [](auto& r) { r = Dynamic(65); }, false},
      {"no rule", [](auto& r) { r.rules.clear(); }, false},
      {"schema 2", [](auto& r) { r.schema = 2; }, false},
      {"mode static", [](auto& r) { r.mode = "static"; }, false},
      {"id of 128", [](auto& r) { r.scope.transaction_id = std::string(128, 'a'); }, true},
      {"id of 129", [](auto& r) { r.scope.transaction_id = std::string(129, 'a'); }, false},
      {"empty id", [](auto& r) { r.scope.transaction_id.clear(); }, false},
      {"id with space", [](auto& r) { r.scope.transaction_id = "tx a"; }, false},
      {"id non-ASCII", [](auto& r) { r.scope.transaction_id = "tx-\xc3\xa9"; }, false},
      {"upper-case interface",
       [](auto& r) { r.scope.interface_id = "AAAAAAAA-bbbb-cccc-dddd-eeeeeeeeeeee"; }, false},
      {"braced interface",
       [](auto& r) { r.scope.interface_id = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"; }, false},
      {"zero interface",
       [](auto& r) { r.scope.interface_id = "00000000-0000-0000-0000-000000000000"; }, false},
      {"index 0", [](auto& r) { r.scope.interface_index = 0; }, false},
      {"index max", [](auto& r) { r.scope.interface_index = 4294967295; }, true},
      {"index over", [](auto& r) { r.scope.interface_index = 4294967296; }, false},
      {"rule is provider", [](auto& r) { r.rules[0] = r.provider; }, false},
      {"rule is sublayer", [](auto& r) { r.rules[0] = r.sublayer; }, false},
      {"rule twice", [](auto& r) { r.rules.push_back(r.rules[0]); }, false},
      {"upper-case rule", [](auto& r) { r.rules[0] = "33333333-3333-4333-8333-00000000000A"; },
       false},
      {"dynamic with guard", [](auto& r) { r.guard = Overlay().guard; }, false},
      {"overlay", [](auto& r) { r = Overlay(); }, true},
      {"overlay without guard",
       [](auto& r) {
         r = Overlay();
         r.guard.reset();
       },
       false},
      {"overlay other provider",
       [](auto& r) {
         r = Overlay();
         // Key(0x900) is well formed and unused elsewhere in the record, so the mismatch with the
         // guard's provider is the only ground for refusal.
         r.provider = Key(0x900);
       },
       false},
      {"overlay other sublayer",
       [](auto& r) {
         r = Overlay();
         r.sublayer = Key(0x900);
       },
       false},
      {"overlay rule of the guard",
       [](auto& r) {
         r = Overlay();
         // Key(3) is distinct among the record's own keys and clashes only with the guard's third
         // rule, which only the overlay check compares.
         r.rules[0] = Key(3);
       },
       false},
      {"overlay guard policy",
       [](auto& r) {
         r = Overlay();
         // No rule of the filter record reads the policy, so this case shows that the guard's own
         // validation is applied.
         r.guard->policy = "persistent-baseline-v2";
       },
       false},
      {"overlay guard rules not distinct",
       [](auto& r) {
         r = Overlay();
         // The duplicate lies inside the guard, out of reach of the record's own key check, so the
         // guard's validation has to refuse it.
         r.guard->rules[3] = r.guard->rules[0];
       },
       false},
  };
  for (const Case& c : cases) {
    TrafficFilterRecoveryRecord record = Dynamic();
    c.edit(record);
    Status status = validateTrafficFilterRecord(record);
    EXPECT_EQ(static_cast<bool>(status), c.valid) << c.name;
    if (!status) {
      // Comparing the whole text also proves that the error is bare, with no detail added.
      EXPECT_EQ(status.error().Text(), "recovery_record_invalid") << c.name;
    }
  }
}

TEST(EgressJournalTest, WriteOnceAndReadBack) {
  TestTempDir dir;
  auto journal = TrafficFilterJournal::New(dir / kEgressJournalName).value();
  EXPECT_FALSE(journal->Load().value().has_value());

  // Runs once without a guard and at the rule limit, then once with a guard, so both document
  // shapes make the round trip through the file.
  for (const TrafficFilterRecoveryRecord& record : {Dynamic(64), Overlay()}) {
    ASSERT_TRUE(journal->WriteIntent(record));
    EXPECT_EQ(journal->Load().value(), record);
    // Keeps the exact bytes, so the refused second write can be shown to have changed nothing, not
    // even formatting.
    const std::string bytes = TestTempDir::Read(journal->Path());
    EXPECT_FALSE(bytes.ends_with('\n'));

    // An existing intent is never replaced.
    Status second = journal->WriteIntent(Dynamic(2));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "recovery_pending");
    EXPECT_EQ(TestTempDir::Read(journal->Path()), bytes);
    EXPECT_TRUE(Leftovers(dir.path()).empty());
    // Without this the next record in the loop would be refused as pending.
    std::filesystem::remove(journal->Path());
  }
}

TEST(EgressJournalTest, WrittenDocumentKeepsItsKeyOrder) {
  // Compares against literal text because a round trip through the decoder would not notice a
  // changed key order.
  const std::string doc = EncodeTrafficFilterRecord(Overlay()).value();
  EXPECT_EQ(
      doc, R"({"schema":1,"mode":"dynamic_overlay","scope":{"TransactionID":"tx-0123456789abcdef",)"
           R"("InterfaceID":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","InterfaceIndex":12},)"
           R"("provider":"11111111-1111-4111-8111-111111111111",)"
           R"("sublayer":"22222222-2222-4222-8222-222222222222",)"
           R"("rules":["33333333-3333-4333-8333-000000000100"],)"
           R"("guard":{"schema":1,"id":"guard-1","policy":"persistent-baseline-v1",)"
           R"("provider":"11111111-1111-4111-8111-111111111111",)"
           R"("sublayer":"22222222-2222-4222-8222-222222222222",)"
           R"("rules":["33333333-3333-4333-8333-000000000001",)"
           R"("33333333-3333-4333-8333-000000000002","33333333-3333-4333-8333-000000000003",)"
           R"("33333333-3333-4333-8333-000000000004"]}})");
}

// The record padded with spaces before its closing brace to an exact size.
std::string Padded(size_t size) {
  std::string doc = EncodeTrafficFilterRecord(Dynamic()).value();
  // `size` must not be below the length of the plain document, which is 299 bytes here, or the
  // unsigned subtraction wraps to a huge count. Padded(400) thus inserts 101 spaces, which JSON
  // allows before the closing brace.
  doc.insert(doc.size() - 1, size - doc.size(), ' ');
  return doc;
}

TEST(EgressJournalTest, DamagedFilesAreRefusedAndKept) {
  TestTempDir dir;
  auto journal = TrafficFilterJournal::New(dir / kEgressJournalName).value();

  // A document of exactly the maximum size must still load; the case one byte longer is in the
  // table below.
  TestTempDir::Write(journal->Path(), Padded(kMaxEgressRecordBytes));
  EXPECT_EQ(journal->Load().value(), Dynamic());

  std::string five_rules = EncodeTrafficFilterRecord(Overlay()).value();
  // The document ends in "]}}", so three characters from the end is just inside the guard's rules
  // array, and a fifth key is appended there.
  five_rules.insert(five_rules.size() - 3, R"(,")" + Key(5) + R"(")");
  std::string three_rules = EncodeTrafficFilterRecord(Overlay()).value();
  // The last comma followed by a quote stands before the guard's fourth key. Removing 36
  // characters plus the comma and two quotes, 39 in all, leaves three rules in valid JSON.
  three_rules.erase(three_rules.rfind(",\""), Key(4).size() + 3);
  // The cases cover size, guard rule count, missing fields, trailing data, a wrong type, an
  // unknown key and a second "mode" that differs only in case. Inserting at position 1 puts the
  // extra key right after the opening brace.
  const std::string cases[] = {
      "",
      Padded(kMaxEgressRecordBytes + 1),
      five_rules,
      three_rules,
      R"({"schema":1})",
      EncodeTrafficFilterRecord(Dynamic()).value() + "{}",
      R"({"schema":"1","mode":"dynamic"})",
      Padded(400).insert(1, R"("note":1,)"),
      Padded(400).insert(1, R"("Mode":"dynamic",)"),
  };
  for (const std::string& doc : cases) {
    TestTempDir::Write(journal->Path(), doc);
    auto loaded = journal->Load();
    // The message is cut to 160 characters because one case is 16385 bytes long.
    ASSERT_FALSE(loaded) << doc.substr(0, 160);
    EXPECT_EQ(loaded.error().Text(), "recovery_record_invalid");
    // A damaged file keeps refusing new intents and is never touched.
    Status write = journal->WriteIntent(Dynamic());
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().Text(), "recovery_record_invalid");
    EXPECT_EQ(TestTempDir::Read(journal->Path()), doc);
    // This tests the Result, not the bool inside it: Present must fail for a damaged file instead
    // of reporting that there is none.
    EXPECT_FALSE(journal->Present());
  }
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

TEST(EgressJournalTest, PathMustNameAFile) {
  // A relative path is refused even though it names a file, and "/" is refused because it is
  // absolute but names none.
  EXPECT_FALSE(TrafficFilterJournal::New("network.filter.recovery.json"));
  EXPECT_FALSE(TrafficFilterJournal::New("/"));
}

TEST(EgressJournalClearTest, RemovesOnlyAfterTwoAudits) {
  TestTempDir dir;
  auto journal = TrafficFilterJournal::New(dir / kEgressJournalName).value();
  const TrafficFilterRecoveryRecord record = Dynamic(3);
  const Context ctx = Context::Background();

  int calls = 0;
  auto ok_audit = [&calls](const Context&, const TrafficFilterRecoveryRecord&) -> Status {
    ++calls;
    return OkStatus();
  };
  // No file exists yet, and the record is checked before the audit runs, so the counter must stay
  // at zero.
  Status absent = journal->ClearAbsent(ctx, record, ok_audit);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), "recovery_checkpoint_stale");
  EXPECT_EQ(calls, 0);

  ASSERT_TRUE(journal->WriteIntent(record));
  // Dynamic(2) is valid by itself but lacks the third rule of the stored record, so it fails on
  // comparison and not on validation.
  Status changed = journal->ClearAbsent(ctx, Dynamic(2), ok_audit);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "recovery_checkpoint_stale");

  int failing_calls = 0;
  Status second_fails = journal->ClearAbsent(
      ctx, record, [&failing_calls](const Context&, const TrafficFilterRecoveryRecord&) -> Status {
        // The first call returns 1 and succeeds, the second returns 2 and fails, so one good audit
        // is shown not to be enough.
        return ++failing_calls == 2 ? Status(Error("objects remain")) : OkStatus();
      });
  ASSERT_FALSE(second_fails);
  EXPECT_EQ(second_fails.error().Text(), "objects remain");
  EXPECT_TRUE(journal->Load().value().has_value());

  auto cancelled = WithCancel(ctx);
  cancelled.cancel.Cancel();
  EXPECT_FALSE(journal->ClearAbsent(cancelled.ctx, record, ok_audit));
  EXPECT_TRUE(journal->Load().value().has_value());
  // Still zero after the missing, changed and cancelled attempts: none of them got as far as an
  // audit.
  EXPECT_EQ(calls, 0);

  ASSERT_TRUE(journal->ClearAbsent(ctx, record, ok_audit));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(std::filesystem::exists(journal->Path()));
}

TEST(EgressJournalClearTest, ARecordRewrittenBetweenAuditsIsStale) {
  TestTempDir dir;
  auto journal = TrafficFilterJournal::New(dir / kEgressJournalName).value();
  const TrafficFilterRecoveryRecord record = Dynamic(3);
  ASSERT_TRUE(journal->WriteIntent(record));
  const std::string other = EncodeTrafficFilterRecord(Dynamic(4)).value();
  Status status = journal->ClearAbsent(
      Context::Background(), record,
      [&journal, &other](const Context&, const TrafficFilterRecoveryRecord&) -> Status {
        // Writes to the file directly, past the journal. The first audit has then succeeded, but
        // the check ahead of the second finds four rules instead of three.
        TestTempDir::Write(journal->Path(), other);
        return OkStatus();
      });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "recovery_checkpoint_stale");
  // The newer record must survive, since the audits spoke for a different one.
  EXPECT_EQ(TestTempDir::Read(journal->Path()), other);
}

}  // namespace
}  // namespace vantora::networkhost::filter
