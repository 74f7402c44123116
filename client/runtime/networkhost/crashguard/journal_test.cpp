/*
 * Exercises the crash guard journal against real files in a temporary directory. Tests either
 * write through the journal or plant raw text, then compare the returned error and the bytes left
 * on disk, because a refused operation must leave the file unchanged. The malformed documents are
 * run through both the file reader and the text reader. The ClearAbsent tests count audits, or
 * change the file from inside one, to pin the order of its checks.
 */
#include "client/runtime/networkhost/crashguard/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/crashguard/test_support.h"

namespace vantora::networkhost::crashguard {
namespace {

using fs::TestTempDir;
using journal::ErrRecoveryInvalid;
using journal::ErrRecoveryPending;
using journal::ErrRecoveryStale;

// The exact bytes the encoder must give for testing::GoodRecord(), with no spaces between tokens
// and no trailing newline. It serves both as the expected output and as the base from which broken
// documents are made.
constexpr std::string_view kGoodDoc =
    R"({"schema":1,"id":"tx-0123456789abcdef0123456789abcdef","policy":"persistent-baseline-v1",)"
    R"("provider":"11111111-1111-4111-8111-111111111111",)"
    R"("sublayer":"22222222-2222-4222-8222-222222222222",)"
    R"("rules":["33333333-3333-4333-8333-333333333333","44444444-4444-4444-8444-444444444444",)"
    R"("55555555-5555-4555-8555-555555555555","66666666-6666-4666-8666-666666666666"]})";

class CrashGuardJournalTest : public ::testing::Test {
 protected:
  // Opening creates no journal file, so each test starts with the file missing.
  void SetUp() override {
    auto opened = CrashGuardJournal::Open(Path());
    ASSERT_TRUE(opened) << opened.error().Text();
    journal_ = std::move(*opened);
  }
  std::filesystem::path Path() const { return dir_ / "network.crash-guard.json"; }
  std::string Bytes() const { return TestTempDir::Read(Path()); }
  // Writes past the journal, so a test can place text that WriteIntent would never produce.
  void Plant(std::string_view doc) const { TestTempDir::Write(Path(), doc); }

  // Declared before journal_, so the journal object is destroyed before the directory object.
  TestTempDir dir_;
  std::unique_ptr<CrashGuardJournal> journal_;
};

TEST(CrashGuardJournalOpenTest, RelativePathOrVolumeRootIsRefused) {
  // The first path is relative and the second is a root; the third becomes a root only once its
  // parent step is resolved, so the test has to be made on the cleaned path.
  for (const char* path : {"network.crash-guard.json", "/", "/.."}) {
    auto opened = CrashGuardJournal::Open(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_TRUE(opened.error().Is(ErrRecoveryInvalid)) << path;
  }
  auto cleaned = CrashGuardJournal::Open("/tmp/a/../network.crash-guard.json");
  ASSERT_TRUE(cleaned);
  // Path() gives the cleaned form, with "a/.." gone, not the text that was passed in.
  EXPECT_EQ((*cleaned)->Path(), "/tmp/network.crash-guard.json");
}

TEST_F(CrashGuardJournalTest, WriteIntentWritesTheCompactRecordOnceAndLeavesNoTemporaryName) {
  const CrashGuardRecord first = testing::GoodRecord();
  ASSERT_TRUE(journal_->WriteIntent(first));
  EXPECT_EQ(Bytes(), kGoodDoc);
  // Listing the whole directory also shows that the temporary file used for creation is gone.
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.crash-guard.json"});
  EXPECT_EQ(journal_->Load().value(), first);

  CrashGuardRecord second = first;
  // Only the id differs, so unchanged bytes prove that the first record survived; writing the same
  // record again could not show that.
  second.id = "tx-other";
  Status again = journal_->WriteIntent(second);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrRecoveryPending)) << again.error().Text();
  EXPECT_EQ(Bytes(), kGoodDoc);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.crash-guard.json"});
}

TEST_F(CrashGuardJournalTest, AnotherWriterSinceTheReadLosesToTheExistingFile) {
  // A second journal object stands for another process writing the same path.
  auto other = CrashGuardJournal::Open(Path()).value();
  // journal_ was opened while the file was still missing, so its refusal has to come from looking
  // at the disk at the time of the write.
  ASSERT_TRUE(other->WriteIntent(testing::GoodRecord()));
  CrashGuardRecord mine = testing::GoodRecord();
  mine.id = "tx-mine";
  Status s = journal_->WriteIntent(mine);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrRecoveryPending));
  EXPECT_EQ(Bytes(), kGoodDoc);
}

TEST_F(CrashGuardJournalTest, SizeLimitIsExactlyFourKilobytes) {
  std::string padded(kGoodDoc);
  // Trailing spaces are plain JSON whitespace, so the document stays valid and only its size
  // changes: 4096 bytes load, and one more space makes 4097, which is refused.
  padded.append(kMaxCrashGuardJournalBytes - padded.size(), ' ');
  ASSERT_EQ(padded.size(), 4096u);
  Plant(padded);
  auto loaded = journal_->Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, testing::GoodRecord());

  Plant(padded + " ");
  auto over = journal_->Load();
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrRecoveryInvalid));
}

TEST_F(CrashGuardJournalTest, MalformedDocumentsAreInvalidForEveryReader) {
  const std::string good(kGoodDoc);
  // Edits the first match in a copy of the good document. The searched text must be present:
  // otherwise find gives npos and std::string::replace throws.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string doc = good;
    doc.replace(doc.find(from), from.size(), to);
    return doc;
  };
  // The leading comma is removed with the key, so the text is still valid JSON and only the count
  // of three is wrong.
  const std::string three_rules = replace(R"(,"66666666-6666-4666-8666-666666666666")", "");
  const std::string five_rules = replace(R"("66666666-6666-4666-8666-666666666666")",
                                         R"("66666666-6666-4666-8666-666666666666",)"
                                         R"("77777777-7777-4777-8777-777777777777")");
  // Apart from the empty text and the array, each case is the good document with one change, which
  // ties the refusal to that change. The null case replaces everything from the bracket to the
  // end, so it has to supply the closing brace again. The upper-case case has the shape of a
  // proper key and fails only for its letter A.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"three rules", three_rules},
      {"five rules", five_rules},
      {"null rules", replace(good.substr(good.find("[")), "null}")},
      {"extra key", replace(R"({"schema":1,)", R"({"schema":1,"note":"x",)")},
      {"key twice in other case", replace(R"({"schema":1,)", R"({"schema":1,"SCHEMA":1,)")},
      {"second value", good + "{}"},
      {"schema 2", replace(R"("schema":1)", R"("schema":2)")},
      {"upper-case rule key",
       replace("33333333-3333-4333-8333-333333333333", "3333333A-3333-4333-8333-333333333333")},
      {"not an object", "[1]"},
  };
  for (const auto& [name, doc] : cases) {
    Plant(doc);
    auto loaded = journal_->Load();
    ASSERT_FALSE(loaded) << name;
    EXPECT_TRUE(loaded.error().Is(ErrRecoveryInvalid)) << name << ": " << loaded.error().Text();
    // This reader makes its own size and ambiguity tests instead of the journal's, so a pass
    // through Load alone would not cover it.
    auto decoded = DecodeCrashGuardDocument(doc);
    EXPECT_FALSE(decoded) << name;
  }
  // Keys differing only in letter case fill their fields.
  Plant(replace(R"("policy")", R"("Policy")"));
  // One key in another case is accepted, whereas the same key in two spellings is refused above.
  EXPECT_EQ(journal_->Load().value(), testing::GoodRecord());
}

TEST_F(CrashGuardJournalTest, WriteIntentOverAnInvalidFileFailsAndLeavesIt) {
  const std::string bad = R"({"schema":2})";
  Plant(bad);
  Status s = journal_->WriteIntent(testing::GoodRecord());
  ASSERT_FALSE(s);
  // The error is the file's own and not ErrRecoveryPending, so the present file must be read
  // before creation is refused.
  EXPECT_TRUE(s.error().Is(ErrRecoveryInvalid));
  EXPECT_EQ(Bytes(), bad);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.crash-guard.json"});
}

TEST_F(CrashGuardJournalTest, ClearRemovesWithoutReadingAndAMissingFileIsFine) {
  // No file exists yet, so this is the missing-file case.
  EXPECT_TRUE(journal_->Clear());
  // Text that cannot be decoded: a Clear that loaded the record first would fail here.
  Plant("not json");
  EXPECT_TRUE(journal_->Clear());
  EXPECT_TRUE(dir_.Names().empty());
  auto loaded = journal_->Load();
  ASSERT_TRUE(loaded);
  // A missing file is a successful load of nothing, which keeps it apart from an unreadable one.
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(CrashGuardJournalTest, ClearAbsentRunsTwoAuditsThenDeletes) {
  const CrashGuardRecord record = testing::GoodRecord();
  ASSERT_TRUE(journal_->WriteIntent(record));
  int audits = 0;
  Status s = journal_->ClearAbsent(Context::Background(), record,
                                   [&](const Context&, const CrashGuardRecord& seen) -> Status {
                                     EXPECT_EQ(seen, record);
                                     ++audits;
                                     return OkStatus();
                                   });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(audits, 2);
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(CrashGuardJournalTest, ClearAbsentKeepsTheJournalWhenAnAuditFailsOrTheRecordDiffers) {
  const CrashGuardRecord record = testing::GoodRecord();
  ASSERT_TRUE(journal_->WriteIntent(record));
  int audits = 0;
  Status second_fails = journal_->ClearAbsent(
      Context::Background(), record, [&](const Context&, const CrashGuardRecord&) -> Status {
        // The first audit passes and the second fails, so a single passing audit must not be
        // enough to delete. The audit's error has to reach the caller unchanged.
        return ++audits == 2 ? Error("traffic_filter_unconfirmed") : OkStatus();
      });
  ASSERT_FALSE(second_fails);
  EXPECT_TRUE(second_fails.error().Is(ErrTrafficFilterUnconfirmed));
  EXPECT_EQ(Bytes(), kGoodDoc);

  CrashGuardRecord other = record;
  other.id = "tx-other";
  audits = 0;
  Status stale = journal_->ClearAbsent(Context::Background(), other,
                                       [&](const Context&, const CrashGuardRecord&) -> Status {
                                         ++audits;
                                         return OkStatus();
                                       });
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrRecoveryStale));
  // The file is compared before the first audit, so a differing record stops the call with no
  // audit run.
  EXPECT_EQ(audits, 0);
  EXPECT_EQ(Bytes(), kGoodDoc);
}

TEST_F(CrashGuardJournalTest, ClearAbsentSeesAJournalReplacedDuringAnAudit) {
  const CrashGuardRecord record = testing::GoodRecord();
  ASSERT_TRUE(journal_->WriteIntent(record));
  Status s = journal_->ClearAbsent(
      Context::Background(), record, [&](const Context&, const CrashGuardRecord&) -> Status {
        // Another process retires and rewrites the guard.
        CrashGuardRecord next = record;
        next.id = "tx-next";
        // Written straight to the file, because an audit runs with the journal's mutex held and
        // must not call journal_. The first audit leaves "tx-next" behind, so the comparison that
        // opens the second pass reports the record as stale.
        TestTempDir::Write(Path(), EncodeCrashGuardRecord(next).value());
        return OkStatus();
      });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrRecoveryStale));
  // The replacing record names another guard and must survive the refused deletion.
  EXPECT_TRUE(journal_->Load().value().has_value());
}

TEST_F(CrashGuardJournalTest, ClearAbsentWithoutAnAuditOrOnACanceledContextDeletesNothing) {
  const CrashGuardRecord record = testing::GoodRecord();
  ASSERT_TRUE(journal_->WriteIntent(record));
  // nullptr converts to an empty Audit.
  Status no_audit = journal_->ClearAbsent(Context::Background(), record, nullptr);
  ASSERT_FALSE(no_audit);
  EXPECT_TRUE(no_audit.error().Is(ErrRecoveryInvalid));
  ScopedContext scoped = WithCancel(Context::Background());
  scoped.cancel.Cancel();
  // The audit would pass and the record matches, so only the canceled context can stop the
  // deletion.
  Status canceled = journal_->ClearAbsent(
      scoped.ctx, record, [](const Context&, const CrashGuardRecord&) { return OkStatus(); });
  EXPECT_FALSE(canceled);
  EXPECT_EQ(Bytes(), kGoodDoc);
}

}  // namespace
}  // namespace vantora::networkhost::crashguard
