// The managed tunnel recovery store on real folders in a private machine root: the first start on
// an empty folder, the next run closing the books of a crashed one, lookups of closed and never
// accepted requests, write-once admissions and closures, refused plants and stray entries, the
// poisoned store, and the order in which the authorities are asked.
#include "client/runtime/host/managed_tun_recovery_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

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

// Directory iteration has no fixed order, so the names are sorted to let tests compare the list as
// a whole.
std::vector<std::string> Names(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets just the epoch, key and operation; the record's other fields keep their defaults, so two
// calls with equal arguments encode to the same text, which the write-once checks rely on.
ManagedTunAdmission TunAdmission(const std::string& epoch, const std::string& key,
                                 const std::string& op) {
  ManagedTunAdmission a;
  a.hostEpoch = epoch;
  a.requestKey = key;
  a.operationId = op;
  return a;
}

ManagedTunClosure Closure(const std::string& epoch, const std::string& key,
                          const std::string& op) {
  ManagedTunClosure c;
  c.hostEpoch = epoch;
  c.requestKey = key;
  c.operationId = op;
  return c;
}

// A data folder with `managed-tun-recovery` as an administrator makes it, and authorities that
// log each call and refuse when told to.
class ManagedTunStoreTest : public ::testing::Test {
 protected:
  // The descriptor stays open for the whole test because every store opened in it is given the
  // same one; the destructor closes it once.
  ManagedTunStoreTest() {
    data_ = testing::MakeRecordDataFolder(root_.path(), {"managed-tun-recovery"});
    fd_ = ::open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~ManagedTunStoreTest() override { ::close(fd_); }

  stdfs::path folder() const { return data_ / "managed-tun-recovery"; }

  // The callbacks capture the fixture and look at `refuse_` and `throws_` when they are called, so
  // a test can change an authority's answer after the store has been opened.
  ManagedTunRecoveryAuthorities Authorities() {
    ManagedTunRecoveryAuthorities a;
    a.ContainEpoch = [this](const std::string& e) { return Note("contain " + e, "contain"); };
    a.RetireEpoch = [this](const Context&, const std::string& e) {
      return Note("retire " + e, "retire");
    };
    a.RecoverNetwork = [this](const Context&) { return Note("recover", "recover"); };
    a.AuditNetwork = [this](const Context&) { return Note("audit", "audit"); };
    a.AuditOperation = [this](const Context&, const std::string& op) {
      return Note("audit_op " + op, "audit_op");
    };
    return a;
  }
  // Each call opens a fresh store over the same folder, which is how a test plays the next host
  // run: the files carry over, the in-memory epoch and poisoning do not.
  std::shared_ptr<ManagedTunRecoveryStore> Store() {
    auto store = ManagedTunRecoveryStore::Open({fd_, data_}, Authorities());
    EXPECT_TRUE(store) << CodeOf(store);
    return store ? *store : nullptr;
  }
  // The call is logged before it can fail, so `calls_` also holds refused and throwing calls.
  // `kind` is the bare name matched against the two switches, while `call` may carry an epoch or
  // operation as well.
  Status Note(std::string call, const std::string& kind) {
    calls_.push_back(std::move(call));
    if (kind == throws_) throw std::runtime_error("authority fault");
    if (kind == refuse_) return Error("refused_by_" + kind);
    return OkStatus();
  }

  // Declared first because the constructor builds `data_` beneath it; it is also destroyed last,
  // after the destructor body has closed the descriptor.
  platform::testing::ScopedMachineRoot root_;
  stdfs::path data_;
  int fd_ = -1;
  std::vector<std::string> calls_;
  std::string refuse_;
  std::string throws_;
  Context ctx_ = Context::Background();
};

TEST_F(ManagedTunStoreTest, FirstStartOnAnEmptyFolderLeavesOnlyItsCertificate) {
  auto store = Store();
  ASSERT_TRUE(store->Initialize(ctx_, Id('a')));
  // No certificate of an earlier run exists, so nothing is retired. The network is recovered
  // before it is audited, and the new epoch is contained last.
  EXPECT_EQ(calls_, (std::vector<std::string>{"recover", "audit", "contain " + Id('a')}));
  EXPECT_EQ(Names(folder()), std::vector<std::string>{Id('a') + ".epoch"});
  std::ifstream in(folder() / (Id('a') + ".epoch"));
  // The certificate is compared byte for byte, so a change to key order, spacing or a fixed value
  // in the encoding shows up here.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            R"({"schema":1,"scope":"managed_tun_epoch","hostEpoch":")" + Id('a') +
                R"(","containment":"windows_named_job_v1","recoveryPolicy":"owned_routes_adapter_dns_filter_v1"})");
  // Once per store.
  EXPECT_EQ(CodeOf(store->Initialize(ctx_, Id('b'))), kManagedTunInitializationUnconfirmedCode);
  // The refused second call must not have left a certificate for the other epoch behind.
  EXPECT_EQ(Names(folder()).size(), 1u);
}

TEST_F(ManagedTunStoreTest, TheNextRunClosesWhatACrashedRunAdmitted) {
  {
    // The inner scope drops this store with no shutdown call, leaving one closed and one open
    // admission on disk as a crash would.
    auto first = Store();
    ASSERT_TRUE(first->Initialize(ctx_, Id('a')));
    ASSERT_TRUE(first->RecordAdmission(ctx_, TunAdmission(Id('a'), Id('1'), Id('2'))));
    ASSERT_TRUE(first->RecordAdmission(ctx_, TunAdmission(Id('a'), Id('3'), Id('4'))));
    // The first of them closed in its own run; the second was still running at the crash.
    ASSERT_TRUE(first->RecordClosure(ctx_, Closure(Id('a'), Id('1'), Id('2'))));
    // Write-once: the same admission again is fine, another operation under the key is not.
    EXPECT_TRUE(first->RecordAdmission(ctx_, TunAdmission(Id('a'), Id('1'), Id('2'))));
    // The record's name comes from epoch and key, so operation 5 lands on the file that already
    // holds operation 2. The texts differ, and the conflict is reported under the admission code.
    EXPECT_EQ(CodeOf(first->RecordAdmission(ctx_, TunAdmission(Id('a'), Id('1'), Id('5')))),
              kManagedTunAdmissionUnconfirmed);
  }
  // The log spans stores, so the first run's entries are dropped before the second run's order is
  // checked.
  calls_.clear();
  auto second = Store();
  ASSERT_TRUE(second->Initialize(ctx_, Id('b')));
  // Retirement of the old processes comes before any network work. There is no `audit_op` entry
  // although operation 4 gets closed here: at start the closure rests on the retirement and the
  // audit of the whole network.
  EXPECT_EQ(calls_, (std::vector<std::string>{"retire " + Id('a'), "recover", "audit",
                                              "contain " + Id('b')}));
  EXPECT_TRUE(stdfs::exists(folder() / (Id('a') + "-" + Id('3') + ".closure")));

  // Key 1 was closed by its own run and key 3 by the second run's start; both must give the same
  // form of proof.
  for (const auto& [key, op] : {std::pair{Id('1'), Id('2')}, std::pair{Id('3'), Id('4')}}) {
    Result<ManagedTunRecoveryProof> proof = second->Lookup(ctx_, Id('a'), key);
    ASSERT_TRUE(proof) << CodeOf(proof);
    EXPECT_EQ(EncodeRecord(*proof).value(),
              R"({"schema":1,"scope":"managed_tun_recovery_proof","hostEpoch":")" + Id('a') +
                  R"(","requestKey":")" + key + R"(","operationId":")" + op +
                  R"(","outcome":"closed","processRetired":true,"networkRetired":true,"vpnVerified":false})");
  }
  // Epoch a is certified and has no admission under key 9, so the absence itself is an answer,
  // with no operation to name.
  Result<ManagedTunRecoveryProof> never = second->Lookup(ctx_, Id('a'), Id('9'));
  ASSERT_TRUE(never);
  EXPECT_EQ(never->outcome, "not_accepted");
  EXPECT_EQ(never->operationId, "");
  // Its own epoch, an epoch never certified and malformed values are not provable.
  EXPECT_EQ(CodeOf(second->Lookup(ctx_, Id('b'), Id('1'))), kManagedTunRecoveryUnconfirmed);
  // Without a certificate a missing admission proves nothing, so this is a refusal and not
  // "not_accepted" as for key 9 above.
  EXPECT_EQ(CodeOf(second->Lookup(ctx_, Id('c'), Id('1'))), kManagedTunRecoveryUnconfirmed);
  EXPECT_EQ(CodeOf(second->Lookup(ctx_, Id('A'), Id('1'))), kManagedTunRecoveryUnconfirmed);
  // A closure without its admission is refused.
  stdfs::remove(folder() / (Id('a') + "-" + Id('3') + ".admission"));
  // The closure file for key 3 is still there, so the missing admission must not be taken for a
  // request that was never accepted.
  EXPECT_EQ(CodeOf(second->Lookup(ctx_, Id('a'), Id('3'))), kManagedTunRecoveryUnconfirmed);
  // An earlier run whose processes are not proven gone answers nothing.
  refuse_ = "retire";
  // This key gave a proof earlier in the test; the refusal now set reaches the store although it
  // is already initialized.
  EXPECT_EQ(CodeOf(second->Lookup(ctx_, Id('a'), Id('1'))), kManagedTunRecoveryUnconfirmed);
}

TEST_F(ManagedTunStoreTest, AdmissionsAndClosuresOnlyForTheOwnRunAndProvenState) {
  auto store = Store();
  // Before Initialize the store has no epoch, so `Usable()` is false.
  EXPECT_EQ(CodeOf(store->RecordAdmission(ctx_, TunAdmission(Id('a'), Id('1'), Id('2')))),
            kManagedTunAdmissionUnconfirmed);
  ASSERT_TRUE(store->Initialize(ctx_, Id('a')));
  EXPECT_EQ(CodeOf(store->RecordAdmission(ctx_, TunAdmission(Id('b'), Id('1'), Id('2')))),
            kManagedTunAdmissionUnconfirmed);
  // Key 1 has no admission yet, so there is nothing this closure could close.
  EXPECT_EQ(CodeOf(store->RecordClosure(ctx_, Closure(Id('a'), Id('1'), Id('2')))),
            kManagedTunClosureUnconfirmed);
  // An admission depends on a fresh network audit; when that refuses, the folder must still hold
  // just the certificate.
  refuse_ = "audit";
  EXPECT_EQ(CodeOf(store->RecordAdmission(ctx_, TunAdmission(Id('a'), Id('1'), Id('2')))),
            kManagedTunAdmissionUnconfirmed);
  EXPECT_EQ(Names(folder()).size(), 1u);
  refuse_ = "";
  // The same admission succeeds once the audit does, so the refusals above did not poison the
  // store.
  ASSERT_TRUE(store->RecordAdmission(ctx_, TunAdmission(Id('a'), Id('1'), Id('2'))));
  // Key 1 was admitted for operation 2, so a closure naming operation 3 does not match it.
  EXPECT_EQ(CodeOf(store->RecordClosure(ctx_, Closure(Id('a'), Id('1'), Id('3')))),
            kManagedTunClosureUnconfirmed);
  // An exception from an authority must come back as the closure code and not escape; the retry
  // below shows the store stays usable afterwards.
  throws_ = "audit_op";
  EXPECT_EQ(CodeOf(store->RecordClosure(ctx_, Closure(Id('a'), Id('1'), Id('2')))),
            kManagedTunClosureUnconfirmed);
  throws_ = "";
  EXPECT_TRUE(store->RecordClosure(ctx_, Closure(Id('a'), Id('1'), Id('2'))));
  // One certificate, one admission and one closure; the refused attempts added no files.
  EXPECT_EQ(Names(folder()).size(), 3u);
}

TEST_F(ManagedTunStoreTest, BadFolderContentsStopInitializeAndPoisonTheStore) {
  // The planted texts come from the real encoder, so they are well formed and a case fails for its
  // combination of files or names. `adm_same_op` repeats operation 2 under key 3, and `clo_other`
  // names operation 7 where key 1 was admitted for operation 2.
  const std::string cert_a = EncodeRecord(ManagedTunEpoch{.hostEpoch = Id('a')}).value();
  const std::string adm = EncodeRecord(TunAdmission(Id('a'), Id('1'), Id('2'))).value();
  const std::string adm_same_op = EncodeRecord(TunAdmission(Id('a'), Id('3'), Id('2'))).value();
  const std::string clo = EncodeRecord(Closure(Id('a'), Id('1'), Id('2'))).value();
  const std::string clo_other = EncodeRecord(Closure(Id('a'), Id('1'), Id('7'))).value();
  const std::string a1 = Id('a') + "-" + Id('1');
  // `files` holds name and content pairs to plant; an empty `code` marks the case in which
  // Initialize must succeed.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string code;
  };
  // Names and contents must agree: the admission for key 1 stored under key 9 is refused. The
  // extra key case cuts the certificate's closing brace and appends `,"x":1}`, giving valid JSON
  // with one unknown key.
  const std::vector<Case> cases = {
      {"own epoch already certified", {{Id('b') + ".epoch", cert_a}}, "managed_tun_record_invalid"},
      {"stray file", {{"notes.txt", ""}}, "managed_tun_record_invalid"},
      {"leftover with letters", {{".proxy-abc", ""}}, "managed_tun_record_invalid"},
      {"leftover too big", {{".proxy-12", std::string(2049, 'x')}}, "managed_tun_record_invalid"},
      {"admission without certificate", {{a1 + ".admission", adm}}, "managed_tun_record_invalid"},
      {"closure without admission",
       {{Id('a') + ".epoch", cert_a}, {a1 + ".closure", clo}},
       "managed_tun_record_invalid"},
      {"two admissions of one operation",
       {{Id('a') + ".epoch", cert_a},
        {a1 + ".admission", adm},
        {Id('a') + "-" + Id('3') + ".admission", adm_same_op}},
       "managed_tun_record_invalid"},
      {"closure of another operation",
       {{Id('a') + ".epoch", cert_a}, {a1 + ".admission", adm}, {a1 + ".closure", clo_other}},
       "managed_tun_record_invalid"},
      {"admission under another name",
       {{Id('a') + ".epoch", cert_a}, {Id('a') + "-" + Id('9') + ".admission", adm}},
       "managed_tun_record_invalid"},
      {"extra key",
       {{Id('a') + ".epoch", cert_a.substr(0, cert_a.size() - 1) + R"(,"x":1})"}},
       "managed_tun_record_invalid"},
      {"tolerated leftover", {{".proxy-12345", "partial"}}, ""},
  };
  for (const Case& c : cases) {
    // The folder is rebuilt so that no file of the previous case remains, and its mode is then set
    // explicitly because Open refuses a folder others may write to.
    stdfs::remove_all(folder());
    stdfs::create_directory(folder());
    ::chmod(folder().c_str(), 0700);
    for (const auto& [name, text] : c.files) WriteFile(folder() / name, text);
    // Open succeeds even over bad contents, since it judges the folder itself; the entries are
    // judged by Initialize.
    auto store = Store();
    EXPECT_EQ(CodeOf(store->Initialize(ctx_, Id('b'))), c.code) << c.name;
    // The tolerated leftover is left out here because its successful start writes a certificate
    // and changes the file count.
    if (!c.code.empty()) {
      // Poisoned for good: nothing more is admitted or answered.
      EXPECT_EQ(CodeOf(store->Initialize(ctx_, Id('c'))), kManagedTunInitializationUnconfirmedCode)
          << c.name;
      // Nothing was written.
      EXPECT_EQ(Names(folder()).size(), c.files.size()) << c.name;
    }
  }
}

TEST_F(ManagedTunStoreTest, ARefusingAuthorityStopsInitializeWithItsCode) {
  // Certifies epoch a first, so the stores below have an earlier run to retire; otherwise the
  // "retire" case would never reach its authority.
  ASSERT_TRUE(Store()->Initialize(ctx_, Id('a')));
  // `fault` selects an exception instead of a refusal; both must end in the code of the step that
  // failed.
  struct Case {
    std::string kind;
    bool fault;
    std::string code;
  };
  const Case cases[] = {
      {"retire", false, "managed_tun_process_retirement_unconfirmed"},
      {"recover", false, "managed_tun_network_retirement_unconfirmed"},
      {"audit", true, "managed_tun_network_retirement_unconfirmed"},
      {"contain", false, "managed_tun_containment_unconfirmed"},
      {"contain", true, "managed_tun_containment_unconfirmed"},
  };
  for (const Case& c : cases) {
    (c.fault ? throws_ : refuse_) = c.kind;
    // A failed Initialize poisons its store, so every case needs a new one.
    auto store = Store();
    EXPECT_EQ(CodeOf(store->Initialize(ctx_, Id('b'))), c.code) << c.kind;
    EXPECT_EQ(CodeOf(store->Lookup(ctx_, Id('a'), Id('1'))), kManagedTunRecoveryUnconfirmed);
    // The certificate is written after containment succeeds, so no failing step may leave one. Its
    // absence also lets the next case use epoch b again.
    EXPECT_FALSE(stdfs::exists(folder() / (Id('b') + ".epoch"))) << c.kind;
    throws_.clear();
    refuse_.clear();
  }
}

TEST_F(ManagedTunStoreTest, PlantedOrForeignFoldersAreRefusedAtOpen) {
  // `plant` spoils the freshly made folder just before Open is called.
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  // The link points to a real directory, so being a link is what gets it refused. The owner case
  // needs a process with the right to give files away, normally root.
  const std::vector<Case> cases = {
      {"missing", [&] { stdfs::remove(folder()); }},
      {"link",
       [&] {
         stdfs::remove(folder());
         stdfs::create_directory(root_.path() / "real");
         stdfs::create_directory_symlink(root_.path() / "real", folder());
       }},
      {"other owner", [&] { ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0); }},
      {"writable by all", [&] { ::chmod(folder().c_str(), 0777); }},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(folder());
    // Removing the folder path deletes a planted link but not its target, so the target is removed
    // separately.
    stdfs::remove_all(root_.path() / "real");
    stdfs::create_directory(folder());
    ::chmod(folder().c_str(), 0700);
    c.plant();
    // Calls Open directly because `Store()` expects success and would report a failure of its own.
    EXPECT_EQ(CodeOf(ManagedTunRecoveryStore::Open({fd_, data_}, Authorities())),
              kManagedTunStoreUntrusted)
        << c.name;
  }
  ManagedTunRecoveryAuthorities missing = Authorities();
  // A single absent authority is enough for refusal; the folder is made good again below so that
  // nothing else can be the cause.
  missing.AuditOperation = nullptr;
  stdfs::remove_all(folder());
  stdfs::create_directory(folder());
  ::chmod(folder().c_str(), 0700);
  EXPECT_EQ(CodeOf(ManagedTunRecoveryStore::Open({fd_, data_}, std::move(missing))),
            kManagedTunStoreUntrusted);
}

}  // namespace
}  // namespace vantora::host
