/*
 * Exercises replacement on real files in a temporary folder while swapping single entries of the
 * file operation table to force failures. RenameInjector makes chosen rename attempts fail, and
 * RunWithWaits drives the retries on a manual clock, so wait lengths are checked without waiting
 * in real time. Several cases pass an already ended context, which turns an unwanted retry into a
 * visible text. Error texts are compared in full where possible, since joined errors and probe
 * results appear there.
 */
#include "client/runtime/internal/fs/atomic_replace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/fs/win_codes.h"

namespace vantora::fs {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kSharingText =
    "The process cannot access the file because it is being used by another process.";
constexpr std::string_view kDeniedText = "Access is denied.";

// Counts rename attempts and fails them as `fail` says (by 1-based attempt number).
class RenameInjector {
 public:
  explicit RenameInjector(std::function<std::optional<Error>(int attempt)> fail)
      : fail_(std::move(fail)), override_(Make()) {}
  int attempts() const { return attempts_.load(); }

 private:
  FileOps Make() {
    FileOps ops = Ops();
    // The previous operation is captured before the entry is overwritten; calling Ops() inside the
    // lambda could find the replacement itself and recurse.
    ops.rename_replace = [this, real = ops.rename_replace](const Path& from, const Path& to) {
      int n = ++attempts_;
      // An injected error skips the real rename, so both files keep their contents on that
      // attempt.
      if (auto err = fail_(n)) return Status(*err);
      return real(from, to);
    };
    return ops;
  }
  std::function<std::optional<Error>(int)> fail_;
  std::atomic<int> attempts_{0};
  // Declared last, so fail_ and attempts_ exist before the table that uses them is put in place,
  // and are destroyed after it. The lambda holds this, which ties the table to the injector's
  // lifetime.
  ScopedFileOpsOverride override_;
};

class AtomicReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Different contents let a test tell whether the target was replaced.
    TestTempDir::Write(source_, "new");
    TestTempDir::Write(target_, "old");
  }
  // Runs AtomicReplace on a ManualClock, checking each wait is exactly `waits[i]`: one
  // millisecond short the attempt count is unchanged and the timer still pending.
  Status RunWithWaits(const RenameInjector& injector, const std::vector<milliseconds>& waits) {
    ManualClock clock;
    Context ctx = Context::Background(clock);
    std::optional<Status> result;
    // AtomicReplace blocks in its waits, so it runs on its own thread while this one moves the
    // clock.
    std::jthread worker([&] { result = AtomicReplace(ctx, source_, target_); });
    SteadyTime start = clock.Steady();
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_TRUE(clock.WaitForTimers(1)) << "no wait " << i;
      // The wait with index i follows attempt i + 1: index 0 comes after one attempt.
      EXPECT_EQ(injector.attempts(), static_cast<int>(i + 1));
      // For a 40 ms wait this moves 39 ms, which must leave the timer pending; the last
      // millisecond below then lets the next attempt run.
      clock.Advance(waits[i] - milliseconds(1));
      EXPECT_EQ(clock.PendingTimers(), 1u) << "wait " << i << " shorter than " << waits[i].count();
      EXPECT_EQ(injector.attempts(), static_cast<int>(i + 1));
      clock.Advance(milliseconds(1));
    }
    // The join makes the worker's write to result visible before it is read.
    worker.join();
    EXPECT_EQ(clock.PendingTimers(), 0u);
    elapsed_ = std::chrono::duration_cast<milliseconds>(clock.Steady() - start);
    return *result;
  }

  TestTempDir dir_;
  Path source_ = dir_ / ".vantora-recovery-123";
  Path target_ = dir_ / "network.recovery.json";
  milliseconds elapsed_{0};
};

TEST_F(AtomicReplaceTest, ReplacesTheTargetAndLeavesOneName) {
  ASSERT_TRUE(AtomicReplace(Context::Background(), source_, target_));
  EXPECT_EQ(TestTempDir::Read(target_), "new");
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"network.recovery.json"});
}

TEST_F(AtomicReplaceTest, SharingViolationEveryTimeRetriesEightTimesThenFailsWithProbes) {
  RenameInjector injector(
      [](int) { return Error::Win(win::kErrorSharingViolation, std::string(kSharingText)); });
  Status s = RunWithWaits(injector,
                          {milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80),
                           milliseconds(160), milliseconds(320), milliseconds(640)});
  EXPECT_EQ(injector.attempts(), 8);
  // 10 + 20 + 40 + 80 + 160 + 320 + 640 = 1270; nothing is waited after attempt 8.
  EXPECT_EQ(elapsed_, milliseconds(1270));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "atomic replacement failed after 8 attempts: " + std::string(kSharingText) +
                " (source delete-access: <nil>; target delete-access: <nil>)");
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorSharingViolation));
  EXPECT_EQ(TestTempDir::Read(target_), "old");
  EXPECT_EQ(TestTempDir::Read(source_), "new");
}

TEST_F(AtomicReplaceTest, WrappedAccessDeniedThreeTimesThenSucceeds) {
  RenameInjector injector([](int n) -> std::optional<Error> {
    // Attempts 1 to 3 fail and the fourth reaches the real rename, so the three waits add up to 70
    // ms. Code 5 sits one level down, inside a Context wrapper, to show that the retry rule looks
    // past the outermost error.
    if (n > 3) return std::nullopt;
    return Error::Context("replace", Error::Win(win::kErrorAccessDenied, std::string(kDeniedText)));
  });
  Status s = RunWithWaits(injector, {milliseconds(10), milliseconds(20), milliseconds(40)});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(injector.attempts(), 4);
  EXPECT_EQ(elapsed_, milliseconds(70));
  EXPECT_EQ(TestTempDir::Read(target_), "new");
  EXPECT_FALSE(std::filesystem::exists(source_));
}

// A context that has already ended makes any wait return at once, so an implementation that
// retried would show "stopped after attempt" instead of hanging.
Context EndedContext() {
  auto scoped = WithCancel(Context::Background());
  scoped.cancel.Cancel();
  return scoped.ctx;
}

TEST_F(AtomicReplaceTest, RelativeTargetFailsWithInvalidParameterWithoutRetryOrOpen) {
  int opens = 0;
  FileOps ops = Ops();
  // Counts only the open entry; the probes go through delete_probe instead.
  ops.open = [&opens, real = ops.open](const Path& p, OpenFor intent) {
    ++opens;
    return real(p, intent);
  };
  ScopedFileOpsOverride counting(ops);
  Status s = AtomicReplace(EndedContext(), source_, "relative/network.recovery.json");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorInvalidParameter));
  EXPECT_EQ(opens, 0);
  const std::string text = s.error().Text();
  // rfind with position 0 is a prefix test; the target probe's own message is left out of the
  // comparison.
  EXPECT_EQ(text.rfind("replace " + source_.native() +
                           " relative/network.recovery.json: target path is not absolute "
                           "(source delete-access: <nil>; target delete-access: ",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("stopped"), std::string::npos);
  EXPECT_EQ(TestTempDir::Read(target_), "old");
}

TEST_F(AtomicReplaceTest, OtherErrorsAreNotRetriedAndProbesReportTheirErrors) {
  std::filesystem::remove(source_);
  Status s = AtomicReplace(EndedContext(), source_, target_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorFileNotFound));
  // With the source gone, the open and the source probe fail with the same text, so it appears
  // twice.
  const std::string missing = "open " + source_.native() + ": No such file or directory";
  EXPECT_EQ(s.error().Text(),
            missing + " (source delete-access: " + missing + "; target delete-access: <nil>)");
}

TEST_F(AtomicReplaceTest, ProbeResultsComeFromTheOperationTable) {
  FileOps ops = Ops();
  // Only the target probe fails, which shows that the suffix reports each path separately.
  ops.delete_probe = [this](const Path& p) -> Status {
    if (p == target_) return Error::Win(win::kErrorSharingViolation, std::string(kSharingText));
    return OkStatus();
  };
  ops.rename_replace = [](const Path&, const Path&) -> Status {
    return Error::Win(win::kErrorFileNotFound, "The system cannot find the file specified.");
  };
  ScopedFileOpsOverride override(ops);
  Status s = AtomicReplace(EndedContext(), source_, target_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "The system cannot find the file specified. (source delete-access: <nil>; "
            "target delete-access: " +
                std::string(kSharingText) + ")");
}

TEST_F(AtomicReplaceTest, CloseErrorIsJoinedToTheAttemptError) {
  FileOps ops = Ops();
  ops.rename_replace = [](const Path&, const Path&) -> Status {
    return Error::Win(win::kErrorFileNotFound, "rename failed");
  };
  ops.close = [this, real = ops.close](NativeHandle fd, const Path& p) -> Status {
    // The real close runs first, so the descriptor is not left open when the made-up error is
    // returned.
    Status s = real(fd, p);
    if (p == source_) return Error::Win(win::kErrorInvalidHandle, "close failed");
    return s;
  };
  ScopedFileOpsOverride override(ops);
  Status s = AtomicReplace(EndedContext(), source_, target_);
  ASSERT_FALSE(s);
  // The rename error comes first because JoinClose adds close errors after it; both codes stay
  // findable.
  EXPECT_EQ(
      s.error().Text(),
      "rename failed\nclose failed (source delete-access: <nil>; target delete-access: <nil>)");
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorFileNotFound));
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorInvalidHandle));
}

TEST_F(AtomicReplaceTest, CloseErrorAloneIsTheResultAfterAGoodRename) {
  FileOps ops = Ops();
  ops.close = [this, real = ops.close](NativeHandle fd, const Path& p) -> Status {
    Status s = real(fd, p);
    if (p == source_) return Error::Win(win::kErrorInvalidHandle, "close failed");
    return s;
  };
  ScopedFileOpsOverride override(ops);
  // Calls the single attempt directly, so the text has no probe suffix. The rename has already
  // happened by the time the close error is reported.
  Status s = ReplaceByHandle(source_, target_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "close failed");
}

TEST_F(AtomicReplaceTest, NulInAPathFailsAtOnceWithoutProbes) {
  // The NUL is added as a counted string, because a plain literal containing it would be cut off
  // there.
  Path bad = target_.native() + std::string(1, '\0') + "x";
  Status s = AtomicReplace(Context::Background(), source_, bad);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().HasWinCode(win::kErrorInvalidParameter));
  EXPECT_EQ(s.error().Text().find("delete-access"), std::string::npos);
  EXPECT_EQ(TestTempDir::Read(target_), "old");
}

TEST_F(AtomicReplaceTest, EndedContextStopsTheRetries) {
  RenameInjector injector(
      [](int) { return Error::Win(win::kErrorSharingViolation, std::string(kSharingText)); });
  Status s = AtomicReplace(EndedContext(), source_, target_);
  ASSERT_FALSE(s);
  // One attempt is made, then the wait returns the context's error, which is joined after the
  // sharing violation.
  EXPECT_EQ(injector.attempts(), 1);
  EXPECT_EQ(s.error().Text(),
            "atomic replacement stopped after attempt 1: " + std::string(kSharingText) +
                "\ncontext canceled (source delete-access: <nil>; target "
                "delete-access: <nil>)");
}

}  // namespace
}  // namespace vantora::fs
