// The closure receipt and proxy recovery stores on real folders: write-once records, strict
// readers, refused plants (links, FIFOs, folders, other accounts' folders), capacities, the
// books of earlier runs closed at start, and the horizon past which old runs are dropped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "client/runtime/host/proxy_closure_store.h"
#include "client/runtime/host/proxy_recovery_store.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/status_text.h"
#include "testing/trackedhost/tracked_test_support.h"

namespace vantora::host {
namespace {

namespace stdfs = std::filesystem;

using testing::Id;
using testing::WriteFile;
using vantora::testing::CodeOf;

// Sets only the identifiers. Schema, scope and cleanupVerified keep their defaults, so the receipt
// is valid whenever the three identifiers are.
ProxyClosureReceipt Receipt(const std::string& epoch, const std::string& key,
                            const std::string& op) {
  ProxyClosureReceipt r;
  r.hostEpoch = epoch;
  r.requestKey = key;
  r.operationId = op;
  return r;
}

// The defaults supply schema and scope. A store takes the admission only if `epoch` is the run it
// was initialized for.
ProxyAdmission Admission(const std::string& epoch, const std::string& key,
                         const std::string& op) {
  ProxyAdmission a;
  a.hostEpoch = epoch;
  a.requestKey = key;
  a.operationId = op;
  return a;
}

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string ReadFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A data folder with both record folders, as an administrator would make them.
class RecordsTest : public ::testing::Test {
 protected:
  RecordsTest() {
    data_ = testing::MakeRecordDataFolder(root_.path());
    // The descriptor stays open for the whole test, because the Folder values from data() carry it
    // to the stores.
    fd_ = ::open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~RecordsTest() override { ::close(fd_); }

  fs::Folder data() const { return {fd_, data_}; }
  stdfs::path closures() const { return data_ / "proxy-closures"; }
  stdfs::path recovery() const { return data_ / "proxy-recovery"; }

  // Each call opens another store over the same folder, which lets a test play a later process
  // that finds what an earlier one left.
  std::shared_ptr<ProxyClosureStore> Closures() { return ProxyClosureStore::Open(data()).value(); }

  // Without `retired`, each earlier run is reported as ended. The containment callback captures
  // the fixture, so the store must not outlive the test.
  std::shared_ptr<ProxyRecoveryStore> Recovery(std::shared_ptr<ProxyClosureStore> closures,
                                               EpochRetiredFn retired = nullptr) {
    if (!retired) retired = [](const Context&, std::string_view) { return OkStatus(); };
    return ProxyRecoveryStore::Open(
               data(),
               [this](std::string_view epoch) {
                 // Noting the epoch lets a test see whether Initialize got as far as containing
                 // the run.
                 contained_.insert(std::string(epoch));
                 return OkStatus();
               },
               std::move(retired), std::move(closures))
        .value();
  }

  platform::testing::ScopedMachineRoot root_;
  stdfs::path data_;
  int fd_ = -1;
  std::set<std::string> contained_;
  Context ctx_ = Context::Background();
};

// Covers the write-once rule: the same receipt may be recorded again, while a different one for
// the same run and key may not.
TEST_F(RecordsTest, ReceiptIsWrittenOnceAndReadBack) {
  auto store = Closures();
  const ProxyClosureReceipt r = Receipt(Id('a'), Id('b'), Id('c'));
  ASSERT_TRUE(store->Record(ctx_, r));
  ASSERT_TRUE(store->Record(ctx_, r));
  const stdfs::path file = closures() / (Id('a') + "-" + Id('b') + ".receipt");
  // The comparison is byte for byte, so it pins the key order and the absence of spaces as well as
  // the values.
  EXPECT_EQ(ReadFile(file),
            R"({"schema":1,"scope":"proxy_closure_receipt","hostEpoch":")" + Id('a') +
                R"(","requestKey":")" + Id('b') + R"(","operationId":")" + Id('c') +
                R"(","cleanupVerified":true})");
  // One entry means that the repeat added no file and that no temporary file was left behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(closures()), {}), 1);
  EXPECT_EQ(store->Lookup(ctx_, Id('a'), Id('b')).value(), r);
  EXPECT_EQ(CodeOf(store->Lookup(ctx_, Id('a'), Id('d'))), "closure_receipt_not_found");

  // Only the operation id differs. The lookup after it shows that the refused receipt did not
  // replace the first.
  EXPECT_EQ(CodeOf(store->Record(ctx_, Receipt(Id('a'), Id('b'), Id('d')))),
            "closure_receipt_conflict");
  EXPECT_EQ(store->Lookup(ctx_, Id('a'), Id('b')).value(), r);
}

TEST_F(RecordsTest, InvalidReceiptsAreRefusedUnwritten) {
  auto store = Closures();
  // Each of the five receipts breaks one rule of valid(): an unverified clean-up, a wrong schema,
  // or an upper-case identifier in one of the three places.
  ProxyClosureReceipt unverified = Receipt(Id('a'), Id('b'), Id('c'));
  unverified.cleanupVerified = false;
  ProxyClosureReceipt schema2 = Receipt(Id('a'), Id('b'), Id('c'));
  schema2.schema = 2;
  for (const ProxyClosureReceipt& r :
       {unverified, schema2, Receipt(Id('A'), Id('b'), Id('c')), Receipt(Id('a'), Id('B'), Id('c')),
        Receipt(Id('a'), Id('b'), Id('C'))}) {
    EXPECT_EQ(CodeOf(store->Record(ctx_, r)), "operation_receipt_unconfirmed");
  }
  // An empty folder shows that not even a temporary file was left by the refusals.
  EXPECT_TRUE(stdfs::is_empty(closures()));
  // An identifier that is too short or in the wrong case gives a different code from a well-formed
  // pair with no file, which is closure_receipt_not_found.
  EXPECT_EQ(CodeOf(store->Lookup(ctx_, Id('a').substr(1), Id('b'))), "closure_store_untrusted");
  EXPECT_EQ(CodeOf(store->Lookup(ctx_, Id('A'), Id('b'))), "closure_store_untrusted");
}

TEST_F(RecordsTest, DamagedReceiptFilesReadAsInvalid) {
  auto store = Closures();
  const std::string e = Id('1'), k = Id('2'), o = Id('3');
  // The text stops after a comma, so each case below supplies its own last member and the rest
  // stays correct.
  const std::string head = R"({"schema":1,"scope":"proxy_closure_receipt","hostEpoch":")" + e +
                           R"(","requestKey":")" + k + R"(","operationId":")" + o + R"(",)";
  const std::string good = head + R"("cleanupVerified":true})";
  std::string padded = good;
  // The spaces go in before the closing brace, where JSON allows them. The text remains a correct
  // receipt of 2049 bytes, so size is the only reason to refuse it.
  padded.insert(padded.size() - 1, std::string(2049 - good.size(), ' '));
  ASSERT_EQ(padded.size(), 2049u);
  std::string at_cap = good;
  // The same padding to exactly 2048 bytes must still be read, which pins the cap from both sides.
  at_cap.insert(at_cap.size() - 1, std::string(2048 - good.size(), ' '));
  // In order: an extra key, a repeated key, a key in the wrong case, text after the object, a
  // string in place of a boolean, a false clean-up and a size over the cap. The false clean-up
  // decodes and is refused only by valid().
  const std::vector<std::string> damaged = {
      head + R"("cleanupVerified":true,"extra":1})",
      head + R"("cleanupVerified":true,"cleanupVerified":true})",
      head + R"("CleanupVerified":true})",
      good + "x",
      head + R"("cleanupVerified":"true"})",
      head + R"("cleanupVerified":false})",
      padded,
  };
  const stdfs::path file = closures() / (e + "-" + k + ".receipt");
  for (const std::string& text : damaged) {
    // The file changes under an open store, so the loop also relies on lookups reading the disk
    // again and not a remembered answer.
    WriteFile(file, text);
    EXPECT_EQ(CodeOf(store->Lookup(ctx_, e, k)), "closure_receipt_invalid") << text;
    // A damaged file at the name stays the answer for good.
    EXPECT_EQ(CodeOf(store->Record(ctx_, Receipt(e, k, o))), "closure_receipt_invalid");
  }
  // The same store, after all those refusals, accepts the name once its file is correct.
  WriteFile(file, at_cap);
  EXPECT_TRUE(store->Lookup(ctx_, e, k));
  // A well-formed receipt under another run's name.
  WriteFile(closures() / (Id('9') + "-" + k + ".receipt"), good);
  // The text is valid by itself, but its hostEpoch is Id('1') while the file name says Id('9'), so
  // the contents must be compared with the name.
  EXPECT_EQ(CodeOf(store->Lookup(ctx_, Id('9'), k)), "closure_receipt_invalid");
}

// Puts a folder, a symbolic link, a FIFO and a hard link at receipt names and expects the same
// refusal for reading and for recording.
TEST_F(RecordsTest, PlantsAtAReceiptNameAreUntrusted) {
  auto store = Closures();
  const std::string e = Id('1');
  // The key is Id('4'), which none of the planted names carry. Had a store read this text through
  // a link, the mismatch would give closure_receipt_invalid, so the untrusted code shows that the
  // kind of file decided.
  const ProxyClosureReceipt good = Receipt(e, Id('4'), Id('3'));
  WriteFile(root_.path() / "elsewhere", EncodeRecord(good).value());
  stdfs::create_directory(closures() / (e + "-" + Id('5') + ".receipt"));
  stdfs::create_symlink(root_.path() / "elsewhere", closures() / (e + "-" + Id('6') + ".receipt"));
  // The FIFO has no writer, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((closures() / (e + "-" + Id('7') + ".receipt")).c_str(), 0600), 0);
  // The hard link leads to a regular file, so type alone does not give it away: its link count is
  // now 2, and Read accepts only 1.
  ASSERT_EQ(::link((root_.path() / "elsewhere").c_str(),
                   (closures() / (e + "-" + Id('8') + ".receipt")).c_str()),
            0);
  for (char key : {'5', '6', '7', '8'}) {
    EXPECT_EQ(CodeOf(store->Lookup(ctx_, e, Id(key))), "closure_store_untrusted") << key;
    // Recording must not treat the name as free or as an existing receipt.
    EXPECT_EQ(CodeOf(store->Record(ctx_, Receipt(e, Id(key), Id('3')))), "closure_store_untrusted");
  }
}

// Opens the closure store over one bad folder after another, then the recovery store over a folder
// with a foreign owner. Changing owners normally needs root, so the test depends on the account it
// runs under.
TEST_F(RecordsTest, StoreFoldersMustBeTheSystemsOwn) {
  const stdfs::path closures_folder = closures();
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  // The plants capture by reference and run inside this test only. An ASSERT that fails in one
  // leaves just that lambda, and the loop goes on.
  const std::vector<Case> cases = {
      {"missing", [&] { stdfs::remove(closures_folder); }},
      {"link",
       [&] {
         stdfs::remove(closures_folder);
         // The link's target is a real folder made by the test itself, so the link is what has to
         // be refused.
         stdfs::create_directory(root_.path() / "real");
         stdfs::create_directory_symlink(root_.path() / "real", closures_folder);
       }},
      {"file", [&] {
         stdfs::remove(closures_folder);
         WriteFile(closures_folder, "");
       }},
      {"other owner", [&] { ASSERT_EQ(::chown(closures_folder.c_str(), 65534, 65534), 0); }},
      {"writable by all", [&] { ::chmod(closures_folder.c_str(), 0777); }},
      {"fifo",
       [&] {
         stdfs::remove(closures_folder);
         ASSERT_EQ(::mkfifo(closures_folder.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from a good folder. remove_all takes away a link and not its target, so
    // "real" is removed separately.
    stdfs::remove_all(closures_folder);
    stdfs::remove_all(root_.path() / "real");
    // The mode is set on its own after this, so the starting rights do not depend on the process's
    // umask.
    stdfs::create_directory(closures_folder);
    ::chmod(closures_folder.c_str(), 0700);
    c.plant();
    EXPECT_EQ(CodeOf(ProxyClosureStore::Open(data())), "closure_store_untrusted") << c.name;
  }
  // The recovery folder, the same way.
  ASSERT_EQ(::chown(recovery().c_str(), 65534, 65534), 0);
  // The last case left a FIFO here. Closures() below needs a proper folder, or value() would fail
  // before the recovery folder is looked at.
  stdfs::remove_all(closures_folder);
  stdfs::create_directory(closures_folder);
  EXPECT_EQ(CodeOf(ProxyRecoveryStore::Open(
                data(), [](std::string_view) { return OkStatus(); },
                [](const Context&, std::string_view) { return OkStatus(); }, Closures())),
            "proxy_recovery_store_untrusted");
}

// Fills the closure folder to its limit of 512 entries and shows what counts towards it.
TEST_F(RecordsTest, ReceiptCapacityCountsEveryEntryButNotKnownReceipts) {
  auto store = Closures();
  const ProxyClosureReceipt first = Receipt(Id('1'), Id('2'), Id('3'));
  ASSERT_TRUE(store->Record(ctx_, first));
  // These are not receipts, yet they use up room: one receipt and 510 leftovers make 511.
  for (int i = 0; i < 510; ++i) WriteFile(closures() / (".closure-" + std::to_string(i)), "");
  // 511 entries: one more fits.
  ASSERT_TRUE(store->Record(ctx_, Receipt(Id('1'), Id('4'), Id('3'))));
  // The folder now holds 512 entries, so a receipt for a new key is refused.
  EXPECT_EQ(CodeOf(store->Record(ctx_, Receipt(Id('1'), Id('5'), Id('3')))),
            "closure_store_capacity");
  // A receipt already on file needs no new entry, so a full folder does not turn it away.
  EXPECT_TRUE(store->Record(ctx_, first));
}

// Ends the context once before the move and once just after it. The caller gets the same code both
// times, but only the second leaves a receipt.
TEST_F(RecordsTest, ReceiptWhoseContextEndsAroundTheMove) {
  auto store = Closures();
  ScopedContext before = WithCancel(Context::Background());
  ScopedContext after = WithCancel(Context::Background());
  // The hooks read these pointers by reference and do nothing extra while they are null, so the
  // test can arm one at a time.
  const ScopedContext* cancel_before = nullptr;
  const ScopedContext* cancel_after = nullptr;
  fs::FileOps ops = fs::Ops();
  // The real functions are copied out before the hooks replace them, so that the hooks can pass
  // the call on.
  auto publish = ops.publish_noreplace_at;
  auto write = ops.write;
  ops.write = [&](int fd, std::span<const uint8_t> bytes, const stdfs::path& p) {
    // The context ends while the temporary file is being written, so the check that Publish makes
    // before the move finds it ended.
    if (cancel_before != nullptr) cancel_before->cancel.Cancel();
    return write(fd, bytes, p);
  };
  ops.publish_noreplace_at = [&](const fs::Folder& dir, const stdfs::path& from,
                                 const stdfs::path& to) {
    Status s = publish(dir, from, to);
    // By now the real move is over and the receipt is in place; only the answer to the caller can
    // still change.
    if (cancel_after != nullptr) cancel_after->cancel.Cancel();
    return s;
  };
  // Declared after everything the hooks refer to, so it is destroyed before them.
  fs::ScopedFileOpsOverride override_ops(ops);

  cancel_before = &before;
  EXPECT_EQ(CodeOf(store->Record(before.ctx, Receipt(Id('1'), Id('2'), Id('3')))),
            "operation_receipt_unconfirmed");
  // The temporary file is gone too, not just the receipt.
  EXPECT_TRUE(stdfs::is_empty(closures()));
  cancel_before = nullptr;

  cancel_after = &after;
  // Here "unconfirmed" comes back although the receipt was published, so a caller may not read it
  // as "not written".
  EXPECT_EQ(CodeOf(store->Record(after.ctx, Receipt(Id('1'), Id('2'), Id('3')))),
            "operation_receipt_unconfirmed");
  cancel_after = nullptr;
  // Published all the same, and a later record of it succeeds.
  EXPECT_TRUE(store->Lookup(ctx_, Id('1'), Id('2')));
  EXPECT_TRUE(store->Record(ctx_, Receipt(Id('1'), Id('2'), Id('3'))));
}

TEST_F(RecordsTest, GuardedReceiptCallsTurnFaultsIntoCodes) {
  // nullptr becomes an empty std::function, which would throw if it were called unguarded.
  EXPECT_EQ(CodeOf(callClosureRecorder(ctx_, Receipt(Id('1'), Id('2'), Id('3')), nullptr)),
            "operation_receipt_unconfirmed");
  EXPECT_EQ(CodeOf(callClosureRecorder(ctx_, Receipt(Id('1'), Id('2'), Id('3')),
                                       [](const Context&, const ProxyClosureReceipt&) -> Status {
                                         // The exception must end inside the guarded call and come
                                         // out as a code.
                                         throw std::runtime_error("boom");
                                       })),
            "operation_receipt_unconfirmed");
  EXPECT_EQ(CodeOf(callClosureLookup(ctx_, Id('1'), Id('2'), nullptr)),
            "closure_lookup_unconfirmed");
  // The lookup guard has its own code, so both kinds of fault are tried again for it.
  EXPECT_EQ(CodeOf(callClosureLookup(ctx_, Id('1'), Id('2'),
                                     [](const Context&, const std::string&, const std::string&)
                                         -> Result<std::shared_ptr<const ProxyClosureReceipt>> {
                                       throw std::runtime_error("boom");
                                     })),
            "closure_lookup_unconfirmed");
}

// Initialize writes the run's certificate and asks for its containment, and a store accepts it
// only once.
TEST_F(RecordsTest, InitializeOnceCertifiesAndContainsTheRun) {
  auto store = Recovery(Closures());
  ASSERT_TRUE(store->Initialize(ctx_, Id('a')));
  EXPECT_EQ(contained_, std::set<std::string>{Id('a')});
  // Compared byte for byte, which fixes the certificate's form on disk.
  EXPECT_EQ(ReadFile(recovery() / (Id('a') + ".epoch")),
            R"({"schema":1,"scope":"proxy_epoch_certificate","hostEpoch":")" + Id('a') +
                R"(","containment":"windows_named_job_v1"})");
  // A second call fails for the same run as well as for another one.
  EXPECT_EQ(CodeOf(store->Initialize(ctx_, Id('a'))), "proxy_recovery_unconfirmed");
  EXPECT_EQ(CodeOf(store->Initialize(ctx_, Id('b'))), "proxy_recovery_unconfirmed");
  // A new store over a folder that already holds this run's certificate.
  EXPECT_EQ(CodeOf(Recovery(Closures())->Initialize(ctx_, Id('a'))), "proxy_record_invalid");
}

// Admissions need an initialized store and must belong to its run; within that run they are
// write-once by key.
TEST_F(RecordsTest, AdmissionsAreWriteOnceForTheOwnRunOnly) {
  auto store = Recovery(Closures());
  // No run has been set yet, so there is nothing the admission could belong to.
  EXPECT_EQ(CodeOf(store->RecordAdmission(ctx_, Admission(Id('a'), Id('1'), Id('2')))),
            "proxy_admission_unconfirmed");
  ASSERT_TRUE(store->Initialize(ctx_, Id('a')));
  ASSERT_TRUE(store->RecordAdmission(ctx_, Admission(Id('a'), Id('1'), Id('2'))));
  // An identical admission is accepted again, and the count below stays at two: the certificate
  // and one admission.
  ASSERT_TRUE(store->RecordAdmission(ctx_, Admission(Id('a'), Id('1'), Id('2'))));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(recovery()), {}), 2);
  // Same run and key with another operation id, so this is a conflict and not a repeat.
  EXPECT_EQ(CodeOf(store->RecordAdmission(ctx_, Admission(Id('a'), Id('1'), Id('3')))),
            "proxy_admission_conflict");
  EXPECT_EQ(CodeOf(store->RecordAdmission(ctx_, Admission(Id('b'), Id('1'), Id('2')))),
            "proxy_admission_unconfirmed");
  // The store gives no proof about its own run, even for an admission that is on file.
  EXPECT_EQ(CodeOf(store->Lookup(ctx_, Id('a'), Id('1'))), "proxy_recovery_unconfirmed");
}

// Follows two unfinished operations through three runs: admitted in the first, given receipts by
// the second and still provable in the third.
TEST_F(RecordsTest, TheNextRunClosesTheBooksOfEarlierRuns) {
  {
    // The block ends the first store with two admissions and no receipts, as a host that stopped
    // midway would leave them.
    auto first = Recovery(Closures());
    ASSERT_TRUE(first->Initialize(ctx_, Id('a')));
    ASSERT_TRUE(first->RecordAdmission(ctx_, Admission(Id('a'), Id('1'), Id('2'))));
    ASSERT_TRUE(first->RecordAdmission(ctx_, Admission(Id('a'), Id('3'), Id('4'))));
  }
  auto receipts = Closures();
  auto second = Recovery(receipts);
  ASSERT_TRUE(second->Initialize(ctx_, Id('b')));
  // These receipts were never recorded by the first run. The second one's Initialize made them
  // from the admissions, with the same operation ids.
  EXPECT_EQ(receipts->Lookup(ctx_, Id('a'), Id('1')).value().operationId, Id('2'));
  EXPECT_EQ(receipts->Lookup(ctx_, Id('a'), Id('3')).value().operationId, Id('4'));

  ProxyRecoveryProof closed = second->Lookup(ctx_, Id('a'), Id('1')).value();
  EXPECT_EQ(EncodeRecord(closed).value(),
            R"({"schema":1,"scope":"proxy_recovery_proof","hostEpoch":")" + Id('a') +
                R"(","requestKey":")" + Id('1') + R"(","operationId":")" + Id('2') +
                R"(","outcome":"closed","retirementVerified":true})");
  // An ended run with no admission for this key proves that the operation was not accepted, and
  // the operation id is empty as valid() requires.
  ProxyRecoveryProof never = second->Lookup(ctx_, Id('a'), Id('5')).value();
  EXPECT_EQ(never.outcome, "not_accepted");
  EXPECT_EQ(never.operationId, "");
  EXPECT_EQ(CodeOf(second->Lookup(ctx_, Id('b'), Id('1'))), "proxy_recovery_unconfirmed");

  // An admission whose receipt went missing is not provable.
  stdfs::remove(closures() / (Id('a') + "-" + Id('3') + ".receipt"));
  // The admission still exists, so "not_accepted" would be false, and without the receipt "closed"
  // is not shown either.
  EXPECT_EQ(CodeOf(second->Lookup(ctx_, Id('a'), Id('3'))), "proxy_recovery_unconfirmed");

  // A third run records the same receipts again without error.
  auto third = Recovery(Closures());
  // Key 1 still has its receipt and key 3 has lost its own, so this run has to accept one and
  // write the other again.
  ASSERT_TRUE(third->Initialize(ctx_, Id('c')));
  EXPECT_EQ(third->Lookup(ctx_, Id('a'), Id('3')).value().operationId, Id('4'));
}

// Initialize must understand each entry in the recovery folder. One that it cannot account for
// stops the start, except a leftover temporary file with a proper name and size.
TEST_F(RecordsTest, StrayOrDamagedEntriesStopInitialize) {
  const std::string admission_a = EncodeRecord(Admission(Id('a'), Id('1'), Id('2'))).value();
  const std::string cert_a =
      R"({"schema":1,"scope":"proxy_epoch_certificate","hostEpoch":")" + Id('a') +
      R"(","containment":"windows_named_job_v1"})";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string code;
  };
  // Each failing case is wrong in one way: a strange name, contents that disagree with the name,
  // an extra key, an admission without its run's certificate, letters where digits belong, or 2049
  // bytes. The padded certificate loses its brace, gains 2049 minus its length in spaces and gets
  // the brace back, so only its size is wrong.
  const std::vector<Case> cases = {
      {"stray", {{"notes.txt", ""}}, "proxy_record_invalid"},
      {"name mismatch",
       {{Id('a') + ".epoch", cert_a}, {Id('a') + "-" + Id('9') + ".admission", admission_a}},
       "proxy_record_invalid"},
      {"extra key",
       {{Id('a') + ".epoch", cert_a},
        {Id('a') + "-" + Id('1') + ".admission",
         admission_a.substr(0, admission_a.size() - 1) + R"(,"x":1})"}},
       "proxy_record_invalid"},
      {"no certificate", {{Id('a') + "-" + Id('1') + ".admission", admission_a}},
       "proxy_record_invalid"},
      {"leftover letters", {{".proxy-abc", ""}}, "proxy_record_invalid"},
      {"leftover too big", {{".proxy-12", std::string(2049, 'x')}}, "proxy_record_invalid"},
      {"record of 2049 bytes",
       {{Id('a') + ".epoch", cert_a.substr(0, cert_a.size() - 1) +
                                 std::string(2049 - cert_a.size(), ' ') + "}"}},
       "proxy_record_invalid"},
      // Last: the tolerated leftover stays for the check below.
      {"leftover digits", {{".proxy-12345", "partial"}}, ""},
  };
  for (const Case& c : cases) {
    // The folder is emptied so that no file from the case before can cause the result.
    stdfs::remove_all(recovery());
    stdfs::create_directory(recovery());
    for (const auto& [name, text] : c.files) WriteFile(recovery() / name, text);
    // A fresh store is needed each time, because a store can be initialized only once.
    EXPECT_EQ(CodeOf(Recovery(Closures())->Initialize(ctx_, Id('b'))), c.code) << c.name;
  }
  // The tolerated leftover stays.
  EXPECT_TRUE(stdfs::exists(recovery() / ".proxy-12345"));
}

TEST_F(RecordsTest, AnEarlierRunStillAliveStopsInitialize) {
  // The store is gone at the end of this statement, but the certificate of run Id('a') stays on
  // disk for the next one to find.
  ASSERT_TRUE(Recovery(Closures())->Initialize(ctx_, Id('a')));
  auto refusing = Recovery(Closures(), [](const Context&, std::string_view) -> Status {
    return Error("proxy_retirement_unconfirmed");
  });
  // The callback's own code reaches the caller unchanged.
  EXPECT_EQ(CodeOf(refusing->Initialize(ctx_, Id('b'))), "proxy_retirement_unconfirmed");
  // The new run was not contained, so the earlier runs are settled before that step.
  EXPECT_TRUE(contained_.count(Id('b')) == 0);
}

// Fills the recovery folder to its limit of 4096 entries, which leftovers, certificates and
// admissions share.
TEST_F(RecordsTest, RecoveryCapacity) {
  // The names end in digits and the files are empty, so Initialize tolerates them and they only
  // take up room.
  for (int i = 0; i < 4094; ++i) WriteFile(recovery() / (".proxy-" + std::to_string(i)), "");
  // 4094 entries, and the certificate makes 4095.
  auto store = Recovery(Closures());
  ASSERT_TRUE(store->Initialize(ctx_, Id('a')));
  // The certificate made 4095 entries, and this admission takes the last place.
  ASSERT_TRUE(store->RecordAdmission(ctx_, Admission(Id('a'), Id('1'), Id('2'))));
  // A full folder gives the general admission code, while a new run that cannot start gives the
  // capacity code below.
  EXPECT_EQ(CodeOf(store->RecordAdmission(ctx_, Admission(Id('a'), Id('3'), Id('2')))),
            "proxy_admission_unconfirmed");
  EXPECT_EQ(CodeOf(Recovery(Closures())->Initialize(ctx_, Id('b'))), "proxy_recovery_capacity");
}

// Starts more runs than the store remembers and shows that the oldest go completely while the
// sixteen newest earlier ones can still be proved.
TEST_F(RecordsTest, RunsPastTheHorizonAreDroppedAndNeverReadAsNotAccepted) {
  // Eighteen runs, each admitting one operation; the stores stay bounded.
  std::vector<std::string> epochs;
  for (int i = 0; i < 18; ++i) {
    char hex[33];
    // Thirty-two lower-case hex digits and the terminator fill the buffer. The runs count from 1,
    // so the last of them ends in 12, which is 18 in hex.
    std::snprintf(hex, sizeof hex, "%032x", i + 1);
    epochs.emplace_back(hex);
    auto store = Recovery(Closures());
    ASSERT_TRUE(store->Initialize(ctx_, epochs.back())) << i;
    ASSERT_TRUE(store->RecordAdmission(ctx_, Admission(epochs.back(), Id('1'), Id('2'))));
    // Certificates age in the order the runs started.
    const stdfs::path cert = recovery() / (epochs.back() + ".epoch");
    // The times are one second apart, so age follows the order of the runs even if several
    // certificates were written within one clock tick. The second element is the modification
    // time.
    struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cert.c_str(), times, 0), 0);
  }
  auto store = Recovery(Closures());
  // Eighteen earlier runs are known by now and sixteen are kept, so those at index 0 and 1 fall
  // away.
  ASSERT_TRUE(store->Initialize(ctx_, Id('f')));
  // The newest sixteen earlier runs answer; the two oldest are gone, with their receipts.
  for (size_t i = 0; i < epochs.size(); ++i) {
    Result<ProxyRecoveryProof> proof = store->Lookup(ctx_, epochs[i], Id('1'));
    if (i < 2) {
      // With the admissions gone, finding none proves nothing, so the answer must be "unconfirmed"
      // and not "not_accepted".
      EXPECT_EQ(CodeOf(proof), "proxy_recovery_unconfirmed") << i;
      EXPECT_FALSE(stdfs::exists(recovery() / (epochs[i] + ".epoch")));
      // The receipts lie in the other folder and have to be removed with the run, or that folder
      // would keep growing.
      EXPECT_FALSE(stdfs::exists(closures() / (epochs[i] + "-" + Id('1') + ".receipt")));
    } else {
      ASSERT_TRUE(proof) << i;
      EXPECT_EQ(proof->outcome, "closed");
    }
  }
  // Sixteen runs with a certificate and an admission each make 32, and the current run's
  // certificate makes 33.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(recovery()), {}), 16 * 2 + 1);
}

}  // namespace
}  // namespace vantora::host
