/*
 * Tests that put a recovery gate over real files in a temporary directory and check when it
 * refuses to go on. The outcome is read in two ways: Allow gives the error, while State gives a
 * word that is empty when nothing is pending, "recovery_required" when a journal is present and
 * "recovery_unknown" when one cannot be read. The route and filter journals are the real classes
 * and the DNS journals are small fakes, so file content alone decides each answer. The last tests
 * cover the list of watched paths and the checks made while a gate is built.
 */
#include "client/runtime/networkhost/recovery/gate.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/filterjournal/egress_journal.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/test_support.h"

namespace vantora::networkhost::recovery {
namespace {

using fs::TestTempDir;
using journal::ErrRecoveryBlocked;
using journal::ErrRecoveryInvalid;

// Complete enough for the filter journal to count as present, so the gate answers "blocked". A
// document such as {"schema":1} makes it report an error instead.
constexpr std::string_view kValidFilter =
    R"({"schema":1,"mode":"dynamic","scope":{"TransactionID":"tx-a",)"
    R"("InterfaceID":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","InterfaceIndex":12},)"
    R"("provider":"11111111-1111-1111-1111-111111111111",)"
    R"("sublayer":"22222222-2222-2222-2222-222222222222",)"
    R"("rules":["33333333-3333-3333-3333-333333333333"]})";

// A DNS journal as the gate sees one, over a real file: present when it holds "ok", an error
// for any other content.
class FileJournal : public WatchedJournal {
 public:
  explicit FileJournal(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& Path() const override { return path_; }
  // Reads the file anew on each call, so a test can change the answer of a gate it has already
  // built by rewriting or removing the file.
  Result<bool> Present() const override {
    if (!std::filesystem::exists(path_)) return false;
    if (TestTempDir::Read(path_) == "ok") return true;
    return Error("dns_journal_damaged");
  }

 private:
  std::filesystem::path path_;
};

class RecoveryGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = RecoveryJournal::New(dir_ / "network.recovery.json").value();
    filter_ = filter::TrafficFilterJournal::New(dir_ / "network.filter.recovery.json").value();
    dns4_ = std::make_shared<FileJournal>(dir_ / "network.dns.ipv4.recovery.json");
    dns6_ = std::make_shared<FileJournal>(dir_ / "network.dns.ipv6.recovery.json");
  }
  RecoveryGate FullGate() const {
    return RecoveryGate::NewWithTrafficFilter(journal_, filter_, {dns4_, dns6_}).value();
  }
  // Gives a fake under any file name, for the tests that need paths which clash. No file has to
  // exist, because those tests never get as far as Allow.
  std::shared_ptr<FileJournal> Dns(std::string_view name) const {
    return std::make_shared<FileJournal>(dir_ / name);
  }

  // Declared first, so it is constructed before the journals whose paths lie in it and destroyed
  // after them.
  TestTempDir dir_;
  std::shared_ptr<RecoveryJournal> journal_;
  std::shared_ptr<filter::TrafficFilterJournal> filter_;
  std::shared_ptr<FileJournal> dns4_;
  std::shared_ptr<FileJournal> dns6_;
};

TEST_F(RecoveryGateTest, RouteGateAllowsUntilTheAdapterIntentAppears) {
  const RecoveryGate gate = RecoveryGate::New(journal_).value();
  EXPECT_TRUE(gate.Allow(Context::Background()));
  EXPECT_EQ(gate.State(), "");
  // Takes the route journal's path, and the intent lands beside it under that name plus
  // ".adapter.json". The gate was built before this file existed, so the second Allow must look at
  // the disk again.
  ASSERT_TRUE(beginAdapterIntent(journal_->Path(), "VNL0123456789"));
  Status blocked = gate.Allow(Context::Background());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrRecoveryBlocked));
  EXPECT_EQ(gate.State(), "recovery_required");
}

TEST_F(RecoveryGateTest, ARouteJournalBlocksInAnyState) {
  const RecoveryGate gate = RecoveryGate::New(journal_).value();
  // An "active" record blocks just as "recovery_required" does, and State gives the same word for
  // both: it is the gate's verdict, not the state stored in the record.
  for (std::string_view state : {kStateActive, kStateRecoveryRequired}) {
    RecoveryRecord record = testing::ProfileRecord();
    record.state = std::string(state);
    // Written straight to disk because Begin refuses an existing journal, which would fail the
    // second pass of the loop.
    TestTempDir::Write(journal_->Path(), EncodeRecoveryRecord(record).value());
    Status blocked = gate.Allow(Context::Background());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().Text(), "recovery_required");
    EXPECT_EQ(gate.State(), "recovery_required");
  }
  // Valid JSON, but without the required fields, so the gate reports "unknown" rather than
  // "required".
  TestTempDir::Write(journal_->Path(), "{}");
  Status unreadable = gate.Allow(Context::Background());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Is(ErrRecoveryInvalid));
  EXPECT_EQ(gate.State(), "recovery_unknown");
}

TEST_F(RecoveryGateTest, JournalsAreReadFilterFirstAndTheWalkStopsAtTheFirstAnswer) {
  const RecoveryGate gate = FullGate();
  // Both files are in place before the first Allow. Had the DNS journal been asked first, the
  // error would be dns_journal_damaged and not ErrRecoveryBlocked.
  TestTempDir::Write(dns4_->Path(), "damaged");
  TestTempDir::Write(filter_->Path(), kValidFilter);
  Status blocked = gate.Allow(Context::Background());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrRecoveryBlocked));
  EXPECT_EQ(gate.State(), "recovery_required");

  std::filesystem::remove(filter_->Path());
  Status damaged = gate.Allow(Context::Background());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Text(), "dns_journal_damaged");
  EXPECT_EQ(gate.State(), "recovery_unknown");

  // A present IPv4 journal hides a damaged IPv6 one.
  TestTempDir::Write(dns4_->Path(), "ok");
  TestTempDir::Write(dns6_->Path(), "damaged");
  EXPECT_TRUE(gate.Allow(Context::Background()).error().Is(ErrRecoveryBlocked));

  // A damaged filter journal is the gate's error, whatever follows.
  TestTempDir::Write(filter_->Path(), R"({"schema":1})");
  // The IPv4 fake still holds "ok" and the IPv6 one "damaged"; an answer from either would differ
  // from the text expected here.
  Status filter_damaged = gate.Allow(Context::Background());
  ASSERT_FALSE(filter_damaged);
  EXPECT_EQ(filter_damaged.error().Text(), "recovery_record_invalid");
  EXPECT_EQ(gate.State(), "recovery_unknown");
}

TEST_F(RecoveryGateTest, ACancelledContextIsRefusedBeforeAnyRead) {
  const RecoveryGate gate = FullGate();
  // No journal exists in this test, so the gate would otherwise allow. The error can only come
  // from the cancelled context.
  ScopedContext scoped = WithCancel(Context::Background());
  scoped.cancel.Cancel();
  Status cancelled = gate.Allow(scoped.ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "context canceled");
}

TEST_F(RecoveryGateTest, WatchedPathsNameEveryJournalInGateOrder) {
  // This is the order of the listing, not of reading: the filter journal stands last here,
  // although Allow asks it before the DNS journals.
  const std::vector<std::filesystem::path> want = {
      dir_ / "network.recovery.json", dir_ / "network.recovery.json.adapter.json",
      dir_ / "network.dns.ipv4.recovery.json", dir_ / "network.dns.ipv6.recovery.json",
      dir_ / "network.filter.recovery.json"};
  EXPECT_EQ(FullGate().WatchedPaths(), want);
  // A gate built from the route journal alone also watches the adapter intent beside it, hence the
  // first two entries.
  EXPECT_EQ(RecoveryGate::New(journal_).value().WatchedPaths(),
            std::vector<std::filesystem::path>(want.begin(), want.begin() + 2));
}

TEST_F(RecoveryGateTest, BuildingRefusesAnyFileWatchedTwice) {
  const std::string route = journal_->Path().string();
  // The first list holds three distinct paths and is still refused. The next three clash with the
  // route journal, the adapter intent and another DNS journal, and names that differ only in
  // letter case count as the same file. The last holds a null pointer.
  std::vector<std::vector<std::shared_ptr<const WatchedJournal>>> bad_dns = {
      {dns4_, dns6_, Dns("third.json")},
      {Dns("NETWORK.RECOVERY.JSON")},
      {Dns("network.recovery.json.adapter.json")},
      {dns4_, Dns("Network.Dns.IPv4.Recovery.json")},
      {nullptr},
  };
  for (auto& dns : bad_dns) {
    auto gate = RecoveryGate::NewWithDNS(journal_, dns);
    ASSERT_FALSE(gate);
    EXPECT_TRUE(gate.error().Is(ErrRecoveryInvalid));
  }
  EXPECT_FALSE(RecoveryGate::New(nullptr));
  // The filter path must likewise differ from the route journal, the DNS journals and the adapter
  // intent, again regardless of letter case.
  for (const auto& filter : std::vector<std::shared_ptr<const WatchedJournal>>{
           Dns("network.recovery.json"), Dns("NETWORK.DNS.IPV6.RECOVERY.JSON"),
           Dns("network.recovery.json.ADAPTER.json"), nullptr}) {
    auto gate = RecoveryGate::NewWithTrafficFilter(journal_, filter, {dns4_, dns6_});
    ASSERT_FALSE(gate);
    EXPECT_TRUE(gate.error().Is(ErrRecoveryInvalid));
  }
}

}  // namespace
}  // namespace vantora::networkhost::recovery
