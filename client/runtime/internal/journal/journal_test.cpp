/*
 * Drives Journal<TestRecord> through create, load, replace, remove and delete on real files, with
 * a small codec in place of a real journal's. Most tests make the same two checks after a step:
 * the error that came back, and what the folder now holds. The second shows that a refused write
 * leaves the old bytes alone and that no temporary file stays behind. Options() gives each test
 * the same base, and a test changes only the option it is about.
 */
#include "client/runtime/internal/journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/recovery_id.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"

namespace vantora::journal {
namespace {

using fs::TestTempDir;

// A small record in the manner of the real journals.
struct TestRecord {
  int64_t schema = 0;
  std::string id;
  std::string state;
  bool operator==(const TestRecord&) const = default;
};

// Builds the three functions a journal needs: encode and decode turn a record into text and back,
// and validate judges the values. Decode accepts any string as a state, so a wrong one is caught
// by validate alone.
JournalCodec<TestRecord> TestCodec() {
  JournalCodec<TestRecord> codec;
  codec.encode = [](const TestRecord& r) -> Result<std::string> {
    // The ordered type keeps the members in the order they are set, which lets the tests compare
    // the file with a_json_ byte for byte.
    nlohmann::ordered_json j;
    j["schema"] = r.schema;
    j["id"] = r.id;
    j["state"] = r.state;
    return j.dump();
  };
  codec.decode = [](std::string_view doc) -> Result<TestRecord> {
    auto value = json::ParseStrict(doc);
    if (!value) return Error::Context(kRecoveryInvalid, value.error());
    TestRecord r;
    // Folded keys let "SCHEMA" and "Id" bind to the same fields as the lower-case names.
    json::Binder b(*value, {.fold_keys = true});
    b.Required("schema", &r.schema).Required("id", &r.id).Required("state", &r.state);
    // The binder holds its first error until Finish, so `r` must not be used before this check.
    // Wrapping keeps the error recognisable as ErrRecoveryInvalid while its text still names the
    // member.
    if (Status s = b.Finish(); !s)
      return Error::Wrap("", ErrRecoveryInvalid, ": " + s.error().Text());
    return r;
  };
  codec.validate = [](const TestRecord& r) -> Status {
    if (r.schema != 1 || !validRecoveryID(r.id) ||
        (r.state != "active" && r.state != "recovery_required")) {
      return ErrRecoveryInvalid;
    }
    return OkStatus();
  };
  return codec;
}

constexpr std::string_view kPrefix = ".vantora-recovery-";

class JournalTest : public ::testing::Test {
 protected:
  JournalOptions Options() const {
    JournalOptions o;
    o.path = dir_ / "network.recovery.json";
    o.max_bytes = 256;
    o.create_prefix = std::string(kPrefix);
    o.replace_error_prefix = "replace recovery journal: ";
    return o;
  }
  std::string JournalBytes() const { return TestTempDir::Read(dir_ / "network.recovery.json"); }
  // a_ and b_ differ only in the id, so a test that expects one and finds the other fails on that
  // field alone.
  const TestRecord a_{1, "tx-a", "active"};
  const TestRecord b_{1, "tx-b", "active"};
  // What encode gives for a_, 41 bytes long; the size tests below count on that length.
  const std::string a_json_ = R"({"schema":1,"id":"tx-a","state":"active"})";
  TestTempDir dir_;
};

// Runs twice because the second create can be stopped at two places: by the link step when the
// name is taken, or earlier by reading the journal first. Both must give the same error and leave
// the first record in place.
TEST_F(JournalTest, CreateOnceTwiceGivesPendingAndKeepsTheFirstFile) {
  for (bool reads_first : {false, true}) {
    SCOPED_TRACE(reads_first);
    JournalOptions o = Options();
    o.create_reads_first = reads_first;
    Journal<TestRecord> journal(o, TestCodec());
    ASSERT_TRUE(journal.CreateOnce(a_));
    EXPECT_EQ(JournalBytes(), a_json_);
    Status second = journal.CreateOnce(b_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "recovery_pending");
    EXPECT_EQ(JournalBytes(), a_json_);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.recovery.json"});
    struct stat st;
    ASSERT_EQ(::stat(o.path.c_str(), &st), 0);
    // The hard link gives the file two names for a moment; a count of 1 shows that the temporary
    // name is gone.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Clears the name so that the second pass starts without a journal.
    ASSERT_TRUE(journal.Delete());
  }
}

// With this option the caller sees the system's own code in place of ErrRecoveryPending, but the
// first record is kept all the same.
TEST_F(JournalTest, CreateOnceLinkErrorUnchangedWhenAsked) {
  JournalOptions o = Options();
  o.link_error_unchanged = true;
  Journal<TestRecord> journal(o, TestCodec());
  ASSERT_TRUE(journal.CreateOnce(a_));
  Status second = journal.CreateOnce(b_);
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().Is(ErrRecoveryPending));
  EXPECT_TRUE(second.error().HasWinCode(win::kErrorAlreadyExists));
  EXPECT_EQ(JournalBytes(), a_json_);
}

TEST_F(JournalTest, CreateOnceRefusesInvalidRecordBeforeTouchingTheDisk) {
  Journal<TestRecord> journal(Options(), TestCodec());
  // The space makes the id invalid. The empty folder below shows that the record was refused
  // before a temporary file was left.
  Status s = journal.CreateOnce({1, "bad id", "active"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrRecoveryInvalid));
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(JournalTest, CreateOnceMakesTheFolderOnlyWhenAsked) {
  JournalOptions o = Options();
  o.path = dir_ / "ProgramData/Vantora/network.recovery.json";
  {
    Journal<TestRecord> journal(o, TestCodec());
    Status s = journal.CreateOnce(a_);
    ASSERT_FALSE(s);
    // Without the option the folder is not made, so writing the temporary file fails with a
    // not-found error.
    EXPECT_TRUE(fs::IsNotFound(s.error()));
  }
  o.create_makes_folder = true;
  Journal<TestRecord> journal(o, TestCodec());
  ASSERT_TRUE(journal.CreateOnce(a_));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "ProgramData/Vantora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(journal.Load().value(), a_);
}

// Reading first cannot settle the race, since several threads may all find no journal. The hard
// link settles it: it succeeds for one thread, and the other five get ErrRecoveryPending.
TEST_F(JournalTest, CreateOnceRacingWritersOneWins) {
  JournalOptions o = Options();
  o.create_reads_first = true;
  std::atomic<int> created{0}, pending{0};
  {
    // The threads join when this block ends, so the counters are final before they are compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        // A journal object per thread, as two processes would have.
        Journal<TestRecord> journal(o, TestCodec());
        Status s = journal.CreateOnce({1, "tx-" + std::to_string(i), "active"});
        if (s) ++created;
        if (!s && s.error().Is(ErrRecoveryPending)) ++pending;
      });
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(pending, 5);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.recovery.json"});
}

TEST_F(JournalTest, LoadAbsentValidAndCaseInsensitive) {
  Journal<TestRecord> journal(Options(), TestCodec());
  auto absent = journal.Load();
  // No journal is a success with an empty value, so callers must test both the result and the
  // value.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  TestTempDir::Write(journal.path(), R"( {"SCHEMA":1,"Id":"tx-a","state":"active"} )");
  EXPECT_EQ(journal.Load().value(), a_);
}

TEST_F(JournalTest, LoadRefusalsLeaveTheFile) {
  Journal<TestRecord> journal(Options(), TestCodec());
  // The rows fail at different stages. The first four stop at the raw document: empty, 341 bytes
  // against a limit of 256, equal keys after folding, and two values in a row. The next three are
  // well-formed JSON that does not fit the record's members, and the last decodes but has a state
  // that validate refuses.
  struct Case {
    std::string doc;
    std::string text;  // exact error text; empty: only Is(ErrRecoveryInvalid)
  } cases[] = {
      {"", "recovery_record_invalid: invalid journal size"},
      {a_json_ + std::string(300, ' '), "recovery_record_invalid: invalid journal size"},
      {R"({"schema":1,"Schema":1,"id":"tx-a","state":"active"})",
       "recovery_record_invalid: invalid journal size"},
      {a_json_ + a_json_, "recovery_record_invalid: invalid journal size"},
      {R"({"schema":1,"id":"tx-a","state":"active","extra":1})", ""},
      {R"({"schema":"1","id":"tx-a","state":"active"})", ""},
      {R"({"schema":99999999999999999999999,"id":"tx-a","state":"active"})", ""},
      {R"({"schema":1,"id":"tx-a","state":"done"})", "recovery_record_invalid"},
  };
  for (const auto& c : cases) {
    TestTempDir::Write(journal.path(), c.doc);
    auto loaded = journal.Load();
    ASSERT_FALSE(loaded) << c.doc;
    EXPECT_TRUE(loaded.error().Is(ErrRecoveryInvalid)) << loaded.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(loaded.error().Text(), c.text) << c.doc;
    }
    // Load must not repair or remove a file it refuses; the bytes stay as evidence for whoever
    // handles the failure.
    EXPECT_EQ(JournalBytes(), c.doc);
  }
}

TEST_F(JournalTest, ReplaceAgainstTheExpectedRecord) {
  Journal<TestRecord> journal(Options(), TestCodec());
  ASSERT_TRUE(journal.CreateOnce(a_));
  const TestRecord required{1, "tx-a", "recovery_required"};
  // Expect(b_) makes the check fail because the file holds a_, so the new record is not written.
  Status stale = journal.Replace(Context::Background(), required, Journal<TestRecord>::Expect(b_));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "recovery_checkpoint_stale");
  EXPECT_EQ(JournalBytes(), a_json_);

  ASSERT_TRUE(journal.Replace(Context::Background(), required, Journal<TestRecord>::Expect(a_)));
  EXPECT_EQ(journal.Load().value(), required);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.recovery.json"});
}

// A replacement never creates a journal. The default rule reports the missing file as such, while
// kStale reports it as a record that has changed under the caller.
TEST_F(JournalTest, ReplaceOfAMissingJournal) {
  Journal<TestRecord> journal(Options(), TestCodec());
  auto any = [](const TestRecord&) { return OkStatus(); };
  Status not_found = journal.Replace(Context::Background(), a_, any);
  ASSERT_FALSE(not_found);
  EXPECT_TRUE(not_found.error().HasWinCode(win::kErrorFileNotFound));
  Status stale = journal.Replace(Context::Background(), a_, any, WhenAbsent::kStale);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrRecoveryStale));
  EXPECT_TRUE(dir_.Names().empty());
}

// Shows the gap between the comparison and the rename. With replace_rechecks the check runs again
// on a fresh read, sees "tx-z" and stops; without it the replacement goes through over the other
// writer's record.
TEST_F(JournalTest, ReplaceRechecksAfterTheTemporaryFileWhenAsked) {
  for (bool recheck : {false, true}) {
    SCOPED_TRACE(recheck);
    JournalOptions o = Options();
    o.replace_rechecks = recheck;
    Journal<TestRecord> journal(o, TestCodec());
    // Removes what the previous pass left. On the first pass there is no file, and Delete still
    // succeeds.
    ASSERT_TRUE(journal.Delete());
    ASSERT_TRUE(journal.CreateOnce(a_));
    const TestRecord next{1, "tx-a", "recovery_required"};
    int calls = 0;
    // Another process rewrites the journal right after the first comparison.
    auto check = [&](const TestRecord& current) -> Status {
      // `current` was loaded before this write, so the first call still compares a_ and passes;
      // only a second call can see "tx-z".
      if (calls++ == 0) TestTempDir::Write(o.path, R"({"schema":1,"id":"tx-z","state":"active"})");
      return current == a_ ? OkStatus() : Status(ErrRecoveryStale);
    };
    Status s = journal.Replace(Context::Background(), next, check);
    if (recheck) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(ErrRecoveryStale));
      EXPECT_EQ(journal.Load().value()->id, "tx-z");
    } else {
      EXPECT_TRUE(s);
    }
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.recovery.json"});
  }
}

TEST_F(JournalTest, FailedReplacementKeepsTheJournalAndRemovesTheTemporary) {
  Journal<TestRecord> journal(Options(), TestCodec());
  ASSERT_TRUE(journal.CreateOnce(a_));
  // Only the rename is swapped for a failing one; the other operations stay real, so a temporary
  // file is truly written and must be cleaned up.
  fs::FileOps ops = fs::Ops();
  ops.rename_replace = [](const fs::Path&, const fs::Path&) -> Status {
    return Error::Win(win::kErrorWriteProtect, "The media is write protected.");
  };
  fs::ScopedFileOpsOverride override(ops);
  Status s = journal.Replace(Context::Background(), {1, "tx-a", "recovery_required"},
                             Journal<TestRecord>::Expect(a_));
  ASSERT_FALSE(s);
  // rfind from position 0 gives 0 only when the text starts with this string, so more text may
  // follow it.
  EXPECT_EQ(s.error().Text().rfind("replace recovery journal: The media is write protected. "
                                   "(source delete-access: <nil>; target delete-access: <nil>)",
                                   0),
            0u)
      << s.error().Text();
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorWriteProtect));
  EXPECT_EQ(JournalBytes(), a_json_);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.recovery.json"});
}

TEST_F(JournalTest, RecordThatWouldNotReadBackIsNeverWritten) {
  JournalOptions o = Options();
  // The encoded record has 41 bytes. Writing it would leave a journal that Load refuses under the
  // same limit.
  o.max_bytes = 20;
  Journal<TestRecord> journal(o, TestCodec());
  Status s = journal.CreateOnce(a_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "recovery_record_invalid: record too large");
  EXPECT_TRUE(dir_.Names().empty());
}

// A missing journal has three outcomes, chosen by the caller: kDone counts it as removed,
// kNotFound gives the file error and kStale gives ErrRecoveryStale.
TEST_F(JournalTest, RemoveChecksTheRecordAndTheAbsentRule) {
  Journal<TestRecord> journal(Options(), TestCodec());
  EXPECT_TRUE(journal.Remove(Journal<TestRecord>::Expect(a_), WhenAbsent::kDone));
  Status missing = journal.Remove(Journal<TestRecord>::Expect(a_), WhenAbsent::kNotFound);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasWinCode(win::kErrorFileNotFound));
  EXPECT_TRUE(journal.Remove(Journal<TestRecord>::Expect(a_), WhenAbsent::kStale)
                  .error()
                  .Is(ErrRecoveryStale));

  ASSERT_TRUE(journal.CreateOnce(a_));
  Status other =
      journal.Remove(Journal<TestRecord>::Expect(b_, ErrRecoveryIDMismatch), WhenAbsent::kDone);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "recovery_record_id_mismatch");
  EXPECT_EQ(JournalBytes(), a_json_);
  ASSERT_TRUE(journal.Remove(Journal<TestRecord>::Expect(a_), WhenAbsent::kNotFound));
  EXPECT_TRUE(dir_.Names().empty());
}

// An unreadable journal may still describe unfinished work, so it must not be overwritten or
// removed, even when the caller's check accepts any record.
TEST_F(JournalTest, AnInvalidFileBlocksEveryWrite) {
  Journal<TestRecord> journal(Options(), TestCodec());
  TestTempDir::Write(journal.path(), "{");
  auto any = [](const TestRecord&) { return OkStatus(); };
  JournalOptions o = Options();
  // Reading first lets CreateOnce report the damaged content; the link step would know only that
  // the name is taken.
  o.create_reads_first = true;
  Journal<TestRecord> reading(o, TestCodec());
  EXPECT_TRUE(reading.CreateOnce(a_).error().Is(ErrRecoveryInvalid));
  EXPECT_TRUE(journal.Replace(Context::Background(), a_, any).error().Is(ErrRecoveryInvalid));
  EXPECT_TRUE(journal.Remove(any, WhenAbsent::kDone).error().Is(ErrRecoveryInvalid));
  EXPECT_EQ(JournalBytes(), "{");
}

}  // namespace
}  // namespace vantora::journal
