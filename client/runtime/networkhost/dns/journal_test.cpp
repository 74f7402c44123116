/*
 * Runs the journal against real files in a temporary folder and checks the error of each call
 * together with what is left on disk. The usual path is Begin, MarkApplied and ClearRestored;
 * around it stand broken files, planted names, rival writers and a failing rename. After a refusal
 * the tests compare the file's bytes with those from before, since a journal that is refused must
 * also stay unchanged. Listing the folder shows whether a temporary file was left behind.
 */
#include "client/runtime/networkhost/dns/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/dns/test_support.h"

namespace vantora::networkhost::dns {
namespace {

using fs::TestTempDir;
using testing::Config;
using testing::IPv4Record;
using testing::kIPv4RecordDocument;

// Gives each test its own temporary tree and a handle on the IPv4 journal inside it. SetUp only
// builds the paths and does not make the folder, so tests can tell whether Begin made it or left
// the disk alone.
class DNSRecoveryJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "ProgramData" / "Vantora";
    path_ = folder_ / kIPv4JournalName;
    journal_ = NewDNSRecoveryJournal(path_).value();
  }
  std::string Bytes() const { return TestTempDir::Read(path_); }
  // Writes straight to the journal's path without going through the journal, so a test can put
  // there what Begin would refuse.
  void Plant(std::string_view bytes) {
    std::filesystem::create_directories(folder_);
    TestTempDir::Write(path_, bytes);
  }
  // Lists whatever the folder holds, temporary files included. The folder must exist, or the
  // iterator throws.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  // The expected listing when a call has cleaned up after itself: the journal's name and nothing
  // more.
  const std::vector<std::string> only_journal_{std::string(kIPv4JournalName)};

  TestTempDir dir_;
  std::filesystem::path folder_, path_;
  std::shared_ptr<DNSRecoveryJournal> journal_;
};

TEST_F(DNSRecoveryJournalTest, BeginWritesTheRecordOnceInAFolderItMakes) {
  ASSERT_TRUE(journal_->Begin(IPv4Record()));
  EXPECT_EQ(Bytes(), kIPv4RecordDocument);
  struct stat st;
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The journal is created by linking a finished file to its name. A count of 1 shows that the
  // temporary name is gone; 2 would mean that it still points to the same file.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(Names(), only_journal_);
  EXPECT_EQ(journal_->Load().value(), IPv4Record());

  // A second begin, through this handle or another one on the same file, leaves the first
  // record exactly as it was.
  const auto digest = crypto::Sha256(Bytes());
  auto other = NewDNSRecoveryJournal(path_).value();
  for (auto* handle : {journal_.get(), other.get()}) {
    // This record is valid but differs from the one on disk, so an overwrite would show up in the
    // digest below.
    Status again = handle->Begin(IPv4Record(1, ""));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "recovery_pending");
  }
  EXPECT_EQ(crypto::Sha256(Bytes()), digest);
  EXPECT_EQ(Names(), only_journal_);
}

TEST_F(DNSRecoveryJournalTest, BeginRefusesWhatMayNotBeCreatedBeforeTouchingTheDisk) {
  DNSRecoveryRecord invalid = IPv4Record();
  // A static setting needs servers, so Desired fails its own check and the error has the
  // configuration's code.
  invalid.Plan.Desired.Servers.clear();
  const std::vector<std::pair<DNSRecoveryRecord, std::string>> cases = {
      {IPv4Record(2, kStageApplied), "recovery_record_invalid"},
      {IPv4Record(2, ""), "recovery_record_invalid"},
      {invalid, "dns_snapshot_invalid"},
  };
  for (const auto& [record, text] : cases) {
    Status s = journal_->Begin(record);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), text);
  }
  // The folder is made during creation, so its absence shows that all three records were refused
  // before that step.
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

TEST_F(DNSRecoveryJournalTest, ConcurrentBeginsOfManyHandlesLeaveOneRecord) {
  constexpr int kWriters = 8;
  std::vector<std::shared_ptr<DNSRecoveryJournal>> handles;
  // One handle for each writer, so that the single winner does not depend on the threads sharing
  // one object.
  for (int i = 0; i < kWriters; ++i) handles.push_back(NewDNSRecoveryJournal(path_).value());
  std::atomic<int> won = 0, pending = 0;
  {
    // The threads join when this vector goes out of scope, so both counters are final by the time
    // they are read below.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      writers.emplace_back([&, i] {
        DNSRecoveryRecord record = IPv4Record();
        // Separate ids make the eight records differ, so the writers do not all try to store the
        // same bytes.
        record.ID = "tx-writer-" + std::to_string(i);
        Status s = handles[i]->Begin(record);
        if (s) {
          ++won;
        } else if (s.error().Is(journal::ErrRecoveryPending)) {
          ++pending;
        }
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
  // Seven of the eight must fail with the pending error. A writer that failed in another way would
  // be in neither counter, and the sum would fall short.
  EXPECT_EQ(pending.load(), kWriters - 1);
  auto record = journal_->Load();
  // The record has to decode as well as exist, which a half-written file would not.
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ(Names(), only_journal_);
}

struct LoadCase {
  std::string name;
  std::string doc;
  std::string text;
};

TEST_F(DNSRecoveryJournalTest, LoadRefusesBrokenFilesAsUndecided) {
  const std::string size_error = "recovery_record_invalid: invalid journal size";
  std::string padded(kIPv4RecordDocument);
  // Spaces before the closing brace bring the document to 16385 bytes, one over the limit, while
  // it stays valid JSON.
  padded.insert(padded.size() - 1, std::string(kMaxDNSRecoveryBytes + 1 - padded.size(), ' '));
  std::string ambiguous(kIPv4RecordDocument);
  // Position 1 is just after the opening brace, so the object gets an "ID" member ahead of its own
  // "id".
  ambiguous.insert(1, R"("ID":"tx-other",)");
  std::string stageless(kIPv4RecordDocument);
  // The 17 characters are the comma, the 7 of "stage" with its quotes, the colon and the 8 of
  // "intent" with its quotes. The three braces checked next close the desired configuration, the
  // plan and the document.
  stageless.erase(stageless.find(R"(,"stage")"), 17);
  ASSERT_TRUE(stageless.ends_with("}}}"));
  const std::vector<LoadCase> cases = {
      {"0 bytes", "", size_error},
      {"16385 bytes", padded, size_error},
      {"id and ID", ambiguous, "recovery_record_invalid"},
      {"schema 2 without a stage", stageless, "recovery_record_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plant(c.doc);
    auto loaded = journal_->Load();
    ASSERT_FALSE(loaded.has_value());
    if (c.text == size_error) {
      EXPECT_EQ(loaded.error().Text(), c.text);
    } else {
      EXPECT_TRUE(loaded.error().Is(c.text)) << loaded.error().Text();
    }
    // Nothing that could not be read may be replaced or removed either.
    EXPECT_FALSE(journal_->MarkApplied(Context::Background(), IPv4Record()).has_value());
    // The live setting passed in is the old one, which by itself would allow removal, so the
    // refusal has to come from the unreadable file.
    EXPECT_FALSE(journal_->ClearRestored(IPv4Record(), IPv4Record().Plan.Before));
    EXPECT_EQ(Bytes(), c.doc);
  }
}

TEST_F(DNSRecoveryJournalTest, MissingFileOrFolderIsAbsent) {
  // The folder does not exist yet at this first load; it is made below, and the second load finds
  // it without a journal.
  auto loaded = journal_->Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_FALSE(loaded->has_value());
  std::filesystem::create_directories(folder_);
  loaded = journal_->Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(DNSRecoveryJournalTest, PlantedLinkOrPipeIsNeitherFollowedNorAbsent) {
  // Another account that can write the folder plants the journal's name: a link to a record it
  // controls, or a pipe that would hang a reader. Neither may pass for a journal or for none.
  const std::filesystem::path elsewhere = dir_ / "elsewhere.json";
  // The target holds a valid record, so a reader that followed the link would succeed and the test
  // would notice.
  TestTempDir::Write(elsewhere, kIPv4RecordDocument);
  std::filesystem::create_directories(folder_);
  std::filesystem::create_symlink(elsewhere, path_);
  auto loaded = journal_->Load();
  EXPECT_FALSE(loaded.has_value());
  Status begun = journal_->Begin(IPv4Record());
  ASSERT_FALSE(begun);
  // The link occupies the name, and that is enough to count as an existing journal, whatever it
  // points to.
  EXPECT_EQ(begun.error().Text(), "recovery_pending");
  EXPECT_FALSE(journal_->ClearRestored(IPv4Record(), IPv4Record().Plan.Before));
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  // Neither the link nor its target may change: a write or a removal through the link would have
  // reached a file outside the folder.
  EXPECT_EQ(TestTempDir::Read(elsewhere), kIPv4RecordDocument);

  std::filesystem::remove(path_);
  // A plain blocking open of a pipe for reading waits until a writer appears, and there is none
  // here. Load must return an error and not hang.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  loaded = journal_->Load();
  EXPECT_FALSE(loaded.has_value());
}

TEST_F(DNSRecoveryJournalTest, MarkAppliedMovesToSchema2Applied) {
  // Both forms that Begin accepts have to end in the same applied record, schema 1 without a stage
  // as well as schema 2 with "intent".
  for (int64_t schema : {1, 2}) {
    SCOPED_TRACE(schema);
    const DNSRecoveryRecord begun = IPv4Record(schema, schema == 1 ? "" : kStageIntent);
    ASSERT_TRUE(journal_->Begin(begun));
    auto next = journal_->MarkApplied(Context::Background(), begun);
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    EXPECT_EQ(*next, IPv4Record(2, kStageApplied));
    std::string applied(kIPv4RecordDocument);
    // The 16 characters are "stage" with its quotes (7), the colon and "intent" with its quotes
    // (8); the rest of the document must stay as it was.
    applied.replace(applied.find(R"("stage":"intent")"), 16, R"("stage":"applied")");
    EXPECT_EQ(Bytes(), applied);
    EXPECT_EQ(Names(), only_journal_);
    // An applied record is final: it is never advanced again.
    auto again = journal_->MarkApplied(Context::Background(), *next);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), "recovery_record_invalid");
    // Also makes room for the next round, as Begin refuses to run while a journal exists.
    ASSERT_TRUE(journal_->ClearRestored(*next, begun.Plan.Before));
  }
}

TEST_F(DNSRecoveryJournalTest, MarkAppliedRefusesAJournalThatIsNotTheExpectedOne) {
  // No journal has been created yet: a missing file is stale here, although Load reports it as
  // plain absence.
  auto stale = journal_->MarkApplied(Context::Background(), IPv4Record());
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Text(), "recovery_checkpoint_stale");

  DNSRecoveryRecord other = IPv4Record();
  // The id alone differs, which is enough for the file not to equal the expected record.
  other.ID = "tx-another-session";
  ASSERT_TRUE(journal_->Begin(other));
  const std::string before = Bytes();
  stale = journal_->MarkApplied(Context::Background(), IPv4Record());
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Text(), "recovery_checkpoint_stale");
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(Names(), only_journal_);
}

TEST_F(DNSRecoveryJournalTest, MarkAppliedChecksAgainAfterWritingItsFile) {
  ASSERT_TRUE(journal_->Begin(IPv4Record()));
  DNSRecoveryRecord other = IPv4Record();
  other.ID = "tx-another-session";
  const std::string others = encodeDNSRecoveryRecord(other).value();
  // Another writer replaces the journal while this one finishes its checkpoint file.
  fs::FileOps ops = fs::Ops();
  // The original function is copied out first; a lambda that called ops.close would end up calling
  // itself.
  auto close = ops.close;
  ops.close = [&](int fd, const fs::Path& p) -> Status {
    Status s = close(fd, p);
    // The prefix picks out the checkpoint file, so the rival record is written just after that
    // file is closed. The first comparison has passed by then, and only the second one can catch
    // the change.
    if (p.filename().string().starts_with(".vantora-dns-checkpoint-")) {
      TestTempDir::Write(path_, others);
    }
    return s;
  };
  {
    fs::ScopedFileOpsOverride override(ops);
    auto stale = journal_->MarkApplied(Context::Background(), IPv4Record());
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().Text(), "recovery_checkpoint_stale");
  }
  // The other writer's record survives, and the listing below shows that the unused checkpoint
  // file was removed.
  EXPECT_EQ(Bytes(), others);
  EXPECT_EQ(Names(), only_journal_);
}

TEST_F(DNSRecoveryJournalTest, FailedReplacementKeepsTheIntent) {
  ASSERT_TRUE(journal_->Begin(IPv4Record()));
  fs::FileOps ops = fs::Ops();
  // Fails at the last step, when the checkpoint file is finished and only has to take the
  // journal's name.
  ops.rename_replace = [](const fs::Path&, const fs::Path&) -> Status {
    return Error::Win(win::kErrorWriteProtect, "The media is write protected.");
  };
  {
    fs::ScopedFileOpsOverride override(ops);
    auto failed = journal_->MarkApplied(Context::Background(), IPv4Record());
    ASSERT_FALSE(failed.has_value());
    // The system's code must still be found in the error after details have been added to its
    // text.
    EXPECT_TRUE(failed.error().HasWinCode(win::kErrorWriteProtect));
    EXPECT_NE(failed.error().Text().find("(source delete-access: "), std::string::npos);
  }
  EXPECT_EQ(Bytes(), kIPv4RecordDocument);
  EXPECT_EQ(Names(), only_journal_);
}

// Sets the record on disk and the live setting separately, so that each of the two conditions for
// removal can fail while the other holds.
struct ClearCase {
  std::string name;
  DNSRecoveryRecord on_disk;
  DNSConfiguration live;
  std::string error;  // empty: removed
};

TEST_F(DNSRecoveryJournalTest, ClearRestoredRemovesOnlyAfterTheOldSettingIsBack) {
  const DNSRecoveryRecord expected = IPv4Record();
  DNSRecoveryRecord other = expected;
  other.ID = "tx-another-session";
  const std::vector<ClearCase> cases = {
      {"live still ours", expected, expected.Plan.Desired, "recovery_pending"},
      {"live somebody else's", expected, Config("ipv4", "static", {"9.9.9.9"}),
       "dns_ownership_conflict"},
      {"journal of another session", other, expected.Plan.Before, "recovery_checkpoint_stale"},
      {"before again while the journal says intent", expected, expected.Plan.Before, ""},
      {"automatic again with other servers", expected, Config("ipv4", "automatic", {"10.20.30.40"}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(journal_->Begin(c.on_disk));
    const std::string on_disk = Bytes();
    Status s = journal_->ClearRestored(expected, c.live);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_FALSE(std::filesystem::exists(path_));
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
    EXPECT_EQ(Bytes(), on_disk);
    // A refused case leaves its journal in place, and the next Begin would then report it as
    // pending.
    std::filesystem::remove(path_);
  }
  // Nothing left to clear is not proof of anything either.
  Status missing = journal_->ClearRestored(expected, expected.Plan.Before);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "recovery_checkpoint_stale");
}

TEST(NewDNSRecoveryJournalTest, Paths) {
  // The first two are relative and the third is empty. The last one cleans to "/", which is a root
  // and names no file, just like the one before it.
  for (const char* bad : {"network.dns.ipv4.recovery.json", "data/x.json", "", "/", "/.."}) {
    SCOPED_TRACE(bad);
    auto journal = NewDNSRecoveryJournal(bad);
    ASSERT_FALSE(journal.has_value());
    EXPECT_TRUE(journal.error().Is(journal::ErrRecoveryInvalid));
  }
  // Cleaning drops the "." and lets "tmp" and ".." cancel out, which leaves the path expected
  // below.
  auto journal = NewDNSRecoveryJournal("/var/lib/./Vantora/tmp/../network.dns.ipv6.recovery.json");
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ((*journal)->Path(), "/var/lib/Vantora/network.dns.ipv6.recovery.json");
}

}  // namespace
}  // namespace vantora::networkhost::dns
