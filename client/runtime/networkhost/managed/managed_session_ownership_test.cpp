#include "client/runtime/networkhost/managed/managed_session_ownership.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/journal_file.h"

namespace vantora::networkhost::managed {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSession = "0123456789abcdef0123456789abcdef";

// Admission over real journal files: a file that holds a document refuses, a missing one
// passes, an unreadable or ambiguous one gives its load error. Counts how often it was asked.
class JournalFilesGate : public SessionAdmission {
 public:
  explicit JournalFilesGate(std::vector<fsys::path> paths) : paths_(std::move(paths)) {}

  Status Allow(const Context& ctx) const override {
    ++asked;
    if (std::optional<Error> err = ctx.Err()) return *err;
    for (const fsys::path& path : paths_) {
      Result<std::optional<std::string>> doc =
          journal::ReadJournalDocument(path, 16384, journal::ErrRecoveryInvalid);
      if (!doc) return doc.error();
      if (*doc) return journal::ErrRecoveryBlocked;
    }
    return OkStatus();
  }

  mutable std::atomic<int> asked{0};

 private:
  std::vector<fsys::path> paths_;
};

class ManagedSessionOwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    route_ = dir_.path() / "network.recovery.json";
    dns4_ = dir_.path() / "network.dns.ipv4.recovery.json";
    dns6_ = dir_.path() / "network.dns.ipv6.recovery.json";
    gate_ = std::make_shared<JournalFilesGate>(std::vector<fsys::path>{route_, dns4_, dns6_});
    lifecycle_ = ownership::NewNetworkLifecycle();
    Result<std::shared_ptr<ManagedSessionOwnership>> made =
        NewManagedSessionOwnership(lifecycle_, gate_);
    ASSERT_TRUE(made.has_value());
    owner_ = *made;
  }

  static void WriteRecord(const fsys::path& path) {
    std::ofstream(path) << R"({"schema":1,"id":"tx-1"})";
  }

  // The lifecycle's token is free: a "recover" turn begins well within a generous bound
  // instead of waiting for a token that never comes back.
  void ExpectTokenFree() {
    auto bounded = WithTimeout(Context::Background(), 30s);
    Result<std::unique_ptr<ownership::NetworkLifecycleLease>> lease =
        lifecycle_->Begin(bounded.ctx, lifecycle_->ActiveSession().empty() ? "recover" : "stop");
    EXPECT_TRUE(lease.has_value()) << lease.error().Text();
  }

  static void ExpectError(const Status& status, const Error& want) {
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().Is(want)) << status.error().Text();
  }

  fs::TestTempDir dir_;
  fsys::path route_;
  fsys::path dns4_;
  fsys::path dns6_;
  std::shared_ptr<JournalFilesGate> gate_;
  std::shared_ptr<ownership::NetworkLifecycle> lifecycle_;
  std::shared_ptr<ManagedSessionOwnership> owner_;
};

TEST_F(ManagedSessionOwnershipTest, ReserveThenConfirmThenReserveAgain) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(owner_->ReserveSession(ctx, kSession).has_value());
  EXPECT_EQ(lifecycle_->ActiveSession(), kSession);
  ASSERT_TRUE(owner_->ConfirmStopped(ctx, kSession).has_value());
  EXPECT_EQ(lifecycle_->ActiveSession(), "");
  EXPECT_TRUE(owner_->ReserveSession(ctx, "tx-next").has_value());
  ExpectTokenFree();
}

TEST_F(ManagedSessionOwnershipTest, SecondReservationIsBusyWhateverItsId) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(owner_->ReserveSession(ctx, kSession).has_value());
  ExpectError(owner_->ReserveSession(ctx, kSession), ownership::ErrNetworkLifecycleBusy);
  ExpectError(owner_->ReserveSession(ctx, "tx-other"), ownership::ErrNetworkLifecycleBusy);
  EXPECT_EQ(lifecycle_->ActiveSession(), kSession);
}

TEST_F(ManagedSessionOwnershipTest, ConcurrentReservationsRegisterExactlyOne) {
  constexpr int kThreads = 8;
  std::atomic<int> reserved{0};
  std::atomic<int> busy{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        Status status = owner_->ReserveSession(Context::Background(), "tx-" + std::to_string(i));
        if (status) {
          ++reserved;
        } else if (status.error().Is(ownership::ErrNetworkLifecycleBusy)) {
          ++busy;
        }
      });
    }
  }
  EXPECT_EQ(reserved, 1);
  EXPECT_EQ(busy, kThreads - 1);
  ExpectTokenFree();
}

TEST_F(ManagedSessionOwnershipTest, PendingDnsJournalOfEitherFamilyBlocksReservation) {
  for (const fsys::path& journal : {dns4_, dns6_}) {
    SCOPED_TRACE(journal.filename().string());
    WriteRecord(journal);
    ExpectError(owner_->ReserveSession(Context::Background(), kSession),
                journal::ErrRecoveryBlocked);
    EXPECT_EQ(lifecycle_->ActiveSession(), "");
    ExpectTokenFree();
    fsys::remove(journal);
  }
  EXPECT_TRUE(owner_->ReserveSession(Context::Background(), kSession).has_value());
}

TEST_F(ManagedSessionOwnershipTest, StopThatLeftARouteJournalIsNotConfirmed) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(owner_->ReserveSession(ctx, kSession).has_value());
  WriteRecord(route_);
  ExpectError(owner_->ConfirmStopped(ctx, kSession), journal::ErrRecoveryBlocked);
  EXPECT_EQ(lifecycle_->ActiveSession(), kSession);
  ExpectError(owner_->ReserveSession(ctx, "tx-next"), ownership::ErrNetworkLifecycleBusy);
  // Once the journal is gone the stop is confirmed.
  fsys::remove(route_);
  EXPECT_TRUE(owner_->ConfirmStopped(ctx, kSession).has_value());
}

TEST_F(ManagedSessionOwnershipTest, UnreadableJournalGivesItsLoadError) {
  std::ofstream(dns4_) << R"({"schema":1,"Schema":1})";
  Status reserved = owner_->ReserveSession(Context::Background(), kSession);
  ExpectError(reserved, journal::ErrRecoveryInvalid);
  EXPECT_EQ(lifecycle_->ActiveSession(), "");
}

TEST_F(ManagedSessionOwnershipTest, ConfirmWithoutOrWithAnotherSessionIsAMismatch) {
  const Context ctx = Context::Background();
  ExpectError(owner_->ConfirmStopped(ctx, kSession), journal::ErrRecoveryIDMismatch);
  ASSERT_TRUE(owner_->ReserveSession(ctx, kSession).has_value());
  ExpectError(owner_->ConfirmStopped(ctx, "tx-other"), journal::ErrRecoveryIDMismatch);
  EXPECT_EQ(lifecycle_->ActiveSession(), kSession);
}

TEST_F(ManagedSessionOwnershipTest, IdsFollowTheRecoveryIdRule) {
  const Context ctx = Context::Background();
  for (const std::string& id : {std::string(129, 'a'), std::string(), std::string("tx 1")}) {
    ExpectError(owner_->ReserveSession(ctx, id), journal::ErrRecoveryInvalid);
    ExpectError(owner_->ConfirmStopped(ctx, id), journal::ErrRecoveryInvalid);
  }
  EXPECT_EQ(lifecycle_->ActiveSession(), "");
  const std::string longest(128, '_');
  ASSERT_TRUE(owner_->ReserveSession(ctx, longest).has_value());
  EXPECT_TRUE(owner_->ConfirmStopped(ctx, longest).has_value());
}

TEST_F(ManagedSessionOwnershipTest, CancelledContextFailsBeforeAnyJournalIsRead) {
  auto ended = WithCancel(Context::Background());
  ended.cancel.Cancel();
  WriteRecord(route_);
  for (Status status :
       {owner_->ReserveSession(ended.ctx, kSession), owner_->ConfirmStopped(ended.ctx, kSession)}) {
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Text(), "context canceled");
  }
  EXPECT_EQ(gate_->asked, 0);
}

TEST_F(ManagedSessionOwnershipTest, MissingPartsAreInvalid) {
  ExpectError(NewManagedSessionOwnership(nullptr, gate_).error(), journal::ErrRecoveryInvalid);
  ExpectError(NewManagedSessionOwnership(lifecycle_, nullptr).error(), journal::ErrRecoveryInvalid);
  ManagedSessionOwnership hollow(nullptr, nullptr);
  ExpectError(hollow.ReserveSession(Context::Background(), kSession), journal::ErrRecoveryInvalid);
  ExpectError(hollow.ConfirmStopped(Context::Background(), kSession), journal::ErrRecoveryInvalid);
}

}  // namespace
}  // namespace vantora::networkhost::managed
