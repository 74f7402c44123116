#include "client/runtime/vuru/engine/validation_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/vuru/engine/warmup.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kCore = "core executable bytes, first build";
// The same length as kCore, so an in-place rewrite keeps the size.
constexpr std::string_view kOther = "core executable bytes, other build";

std::string HexSha(std::string_view bytes) { return crypto::HexEncode(crypto::Sha256(bytes)); }

class ValidationCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    static_assert(kCore.size() == kOther.size());
    fs::TestTempDir::Write(exe_, kCore);
  }

  // Rewrites the file's bytes on the same inode and puts its last write time back.
  void RewriteKeepingTime(std::string_view bytes) {
    const stdfs::file_time_type before = stdfs::last_write_time(exe_);
    fs::TestTempDir::Write(exe_, bytes);
    stdfs::last_write_time(exe_, before);
  }

  Context ctx_ = Context::Background();
  fs::TestTempDir dir_;
  stdfs::path exe_ = dir_ / "xray.exe";
  VuruValidationCache cache_;
};

// After one success the expected hash stays that of kCore while the file becomes kOther: the
// check passes only when the cache served it without reading the file again.
TEST_F(ValidationCacheTest, ServesAnUnchangedFileFromCacheAndRehashesAChangedOne) {
  struct Case {
    const char* name;
    std::function<void(ValidationCacheTest&)> change;
    bool served_from_cache;
  };
  const Case cases[] = {
      {"same identity, bytes swapped behind the cache's back",
       [](ValidationCacheTest& t) { t.RewriteKeepingTime(kOther); }, true},
      {"last write time moved",
       [](ValidationCacheTest& t) {
         t.RewriteKeepingTime(kOther);
         stdfs::last_write_time(t.exe_, stdfs::last_write_time(t.exe_) + std::chrono::seconds(2));
       },
       false},
      {"size changed",
       [](ValidationCacheTest& t) { t.RewriteKeepingTime(std::string(kOther) + "!"); }, false},
      {"replaced by a copy renamed over it",
       [](ValidationCacheTest& t) {
         const stdfs::path copy = t.dir_ / "xray.new";
         fs::TestTempDir::Write(copy, kOther);
         stdfs::last_write_time(copy, stdfs::last_write_time(t.exe_));
         stdfs::rename(copy, t.exe_);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::TestTempDir::Write(exe_, kCore);
    VuruValidationCache cache;
    ASSERT_TRUE(cache.VerifyExecutable(ctx_, exe_, HexSha(kCore)));
    c.change(*this);
    Status again = cache.VerifyExecutable(ctx_, exe_, HexSha(kCore));
    if (c.served_from_cache) {
      EXPECT_TRUE(again);
    } else {
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().Is(engine::ErrBinary));
      // The new bytes are checked against their own hash and pass.
      EXPECT_TRUE(cache.VerifyExecutable(ctx_, exe_, HexSha(fs::TestTempDir::Read(exe_))));
    }
  }
}

TEST_F(ValidationCacheTest, TheSamePathSpelledDifferentlyIsTheSameEntry) {
  ASSERT_TRUE(cache_.VerifyExecutable(ctx_, exe_, HexSha(kCore)));
  RewriteKeepingTime(kOther);
  EXPECT_TRUE(cache_.VerifyExecutable(ctx_, dir_.path() / "." / "xray.exe", HexSha(kCore)));
}

TEST_F(ValidationCacheTest, ExpectedHashInUpperCaseMatches) {
  std::string upper = HexSha(kCore);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(cache_.VerifyExecutable(ctx_, exe_, upper));
  EXPECT_TRUE(VerifyVuruExecutable(exe_, upper));
}

TEST_F(ValidationCacheTest, RefusedExecutablesFailAsAHashMismatch) {
  const stdfs::path real_dir = dir_ / "real";
  stdfs::create_directory(real_dir);
  fs::TestTempDir::Write(real_dir / "xray.exe", kCore);
  stdfs::create_symlink(real_dir / "xray.exe", dir_ / "linked.exe");
  stdfs::create_directory_symlink(real_dir, dir_ / "linkdir");
  struct Case {
    const char* name;
    stdfs::path path;
    std::string hash;
  };
  const Case cases[] = {
      {"digest differs from the build record", exe_, HexSha(kOther)},
      {"empty expected hash", exe_, ""},
      {"missing file", dir_ / "absent.exe", HexSha(kCore)},
      {"link planted under the name", dir_ / "linked.exe", HexSha(kCore)},
      {"link planted as a folder on the way", dir_ / "linkdir" / "xray.exe", HexSha(kCore)},
      {"folder under the name", real_dir, HexSha(kCore)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (VuruValidationCache* cache : {&cache_, static_cast<VuruValidationCache*>(nullptr)}) {
      Status st = VerifyExecutable(cache, ctx_, c.path, c.hash);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(engine::ErrBinary));
      EXPECT_EQ(connectFailureCodeAt(st.error(), ""), "connect_binary_hash_mismatch");
    }
  }
}

TEST_F(ValidationCacheTest, CancelledContextReturnsItsErrorAndStoresNothing) {
  ScopedContext cancelled = WithCancel(ctx_);
  cancelled.cancel.Cancel();
  Status st = cache_.VerifyExecutable(cancelled.ctx, exe_, HexSha(kCore));
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(engine::ErrBinary));
  EXPECT_EQ(st.error().Text(), cancelled.ctx.Err()->Text());
  // Had the identity been stored, the swapped bytes would pass unread.
  RewriteKeepingTime(kOther);
  EXPECT_FALSE(cache_.VerifyExecutable(ctx_, exe_, HexSha(kCore)));
}

TEST_F(ValidationCacheTest, DigestIsTheStandardSha256AcrossManyChunks) {
  std::string big(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  fs::TestTempDir::Write(exe_, big);
  EXPECT_TRUE(VerifyVuruExecutable(exe_, HexSha(big)));
  EXPECT_TRUE(cache_.VerifyExecutable(ctx_, exe_, HexSha(big)));
}

// Counts the runs of a check and answers with the next outcome given.
struct CountingCheck {
  int runs = 0;
  bool fail = false;
  ValidationCheck Fn() {
    return [this](const Context&) -> Status {
      ++runs;
      if (fail) return Error("check_failed");
      return {};
    };
  }
};

TEST_F(ValidationCacheTest, ConfigCheckKeepsOneEntryPerHashAndBytes) {
  CountingCheck check;
  const std::string hash = HexSha(kCore);
  const std::string a = R"({"inbounds":[]})";
  const std::string b = R"({"inbounds":[ ]})";
  ASSERT_TRUE(cache_.Config(ctx_, hash, a, check.Fn()));
  ASSERT_TRUE(cache_.Config(ctx_, hash, a, check.Fn()));
  EXPECT_EQ(check.runs, 1);
  ASSERT_TRUE(cache_.Config(ctx_, hash, b, check.Fn()));  // one byte more
  EXPECT_EQ(check.runs, 2);
  ASSERT_TRUE(cache_.Config(ctx_, hash, a, check.Fn()));  // the one entry now holds b
  EXPECT_EQ(check.runs, 3);
  ASSERT_TRUE(cache_.Config(ctx_, HexSha(kOther), a, check.Fn()));  // another executable
  EXPECT_EQ(check.runs, 4);

  // A failed test leaves the earlier entry usable.
  check.fail = true;
  Status failed = cache_.Config(ctx_, HexSha(kOther), b, check.Fn());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "check_failed");
  EXPECT_EQ(check.runs, 5);
  EXPECT_TRUE(cache_.Config(ctx_, HexSha(kOther), a, check.Fn()));
  EXPECT_EQ(check.runs, 5);
}

TEST_F(ValidationCacheTest, VersionCheckRunsOncePerHashAndNotAfterAFailure) {
  CountingCheck check;
  check.fail = true;
  EXPECT_FALSE(cache_.Version(ctx_, "h1", check.Fn()));
  check.fail = false;
  EXPECT_TRUE(cache_.Version(ctx_, "h1", check.Fn()));
  EXPECT_TRUE(cache_.Version(ctx_, "h1", check.Fn()));
  EXPECT_EQ(check.runs, 2);
  EXPECT_TRUE(cache_.Version(ctx_, "h2", check.Fn()));
  EXPECT_EQ(check.runs, 3);
}

TEST_F(ValidationCacheTest, ChecksThatDieWithTheirContextStoreNothing) {
  ScopedContext run = WithCancel(ctx_);
  auto cancelling = [&run](const Context&) -> Status {
    run.cancel.Cancel();
    return {};
  };
  EXPECT_FALSE(cache_.Version(run.ctx, "h", cancelling));
  EXPECT_FALSE(cache_.Config(ctx_ /*alive*/, "h", "{}",
                             [](const Context&) -> Status { return Error("check_failed"); }));
  CountingCheck check;
  EXPECT_TRUE(cache_.Version(ctx_, "h", check.Fn()));
  EXPECT_EQ(check.runs, 1);
}

TEST_F(ValidationCacheTest, WithoutACacheEveryCheckRuns) {
  CountingCheck check;
  EXPECT_TRUE(CheckVersion(nullptr, ctx_, "h", check.Fn()));
  EXPECT_TRUE(CheckVersion(nullptr, ctx_, "h", check.Fn()));
  EXPECT_TRUE(CheckConfig(nullptr, ctx_, "h", "{}", check.Fn()));
  EXPECT_TRUE(CheckConfig(nullptr, ctx_, "h", "{}", check.Fn()));
  EXPECT_EQ(check.runs, 4);
  EXPECT_TRUE(VerifyExecutable(nullptr, ctx_, exe_, HexSha(kCore)));
  RewriteKeepingTime(kOther);
  EXPECT_FALSE(VerifyExecutable(nullptr, ctx_, exe_, HexSha(kCore)));
}

TEST_F(ValidationCacheTest, WarmupFillsTheExecutableAndVersionEntries) {
  CountingCheck version;
  cache_.Warmup(ctx_, exe_, HexSha(kCore), version.Fn());
  EXPECT_EQ(version.runs, 1);
  EXPECT_TRUE(cache_.Version(ctx_, HexSha(kCore), version.Fn()));
  EXPECT_EQ(version.runs, 1);
  RewriteKeepingTime(kOther);
  EXPECT_TRUE(cache_.VerifyExecutable(ctx_, exe_, HexSha(kCore)));  // served unread
}

TEST_F(ValidationCacheTest, WarmupWithAFailedExecutableSkipsTheVersionAndCanRunAgain) {
  CountingCheck version;
  cache_.Warmup(ctx_, exe_, HexSha(kOther), version.Fn());
  EXPECT_EQ(version.runs, 0);
  cache_.Warmup(ctx_, exe_, HexSha(kCore), version.Fn());  // warming was cleared
  EXPECT_EQ(version.runs, 1);
  cache_.Warmup(ctx_, "", HexSha(kCore), version.Fn());
  cache_.Warmup(ctx_, exe_, "", version.Fn());
  EXPECT_EQ(version.runs, 1);
}

TEST_F(ValidationCacheTest, ASecondWarmupWhileOneRunsReturnsAtOnce) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int runs = 0;
  ValidationCheck blocking = [&](const Context&) -> Status {
    ++runs;
    entered.set_value();
    released.wait();
    return {};
  };
  std::thread first([&] { cache_.Warmup(ctx_, exe_, HexSha(kCore), blocking); });
  entered.get_future().wait();
  // Returns although the first warm-up still holds its version check.
  cache_.Warmup(ctx_, exe_, HexSha(kCore), [](const Context&) -> Status {
    ADD_FAILURE() << "second warm-up ran a check";
    return {};
  });
  // A launch during the warm-up runs its own executable check.
  EXPECT_TRUE(cache_.VerifyExecutable(ctx_, exe_, HexSha(kCore)));
  release.set_value();
  first.join();
  EXPECT_EQ(runs, 1);
}

// A launch waits for a running warm-up: until it ends the wait gives the context's error, after
// it the wait returns at once.
TEST_F(ValidationCacheTest, AwaitWarmupWaitsForTheWarmupToEnd) {
  EXPECT_TRUE(cache_.AwaitWarmup(ctx_));
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ValidationCheck blocking = [&](const Context&) -> Status {
    entered.set_value();
    released.wait();
    return {};
  };
  std::thread warm([&] { cache_.Warmup(ctx_, exe_, HexSha(kCore), blocking); });
  entered.get_future().wait();
  {
    ScopedContext cancelled = WithCancel(ctx_);
    cancelled.cancel.Cancel();
    EXPECT_FALSE(cache_.AwaitWarmup(cancelled.ctx));
  }
  std::thread waiter([&] { EXPECT_TRUE(cache_.AwaitWarmup(ctx_)); });
  release.set_value();
  waiter.join();
  warm.join();
}

// A warm-up handed to a task of its own is expected from the moment it is made: a launch that
// comes first waits until the job has run (or was dropped unrun), never proving a core absent
// just before the warm-up's own version run starts.
TEST_F(ValidationCacheTest, AWarmupJobIsAwaitedFromTheMomentItIsMade) {
  auto cache = std::make_shared<VuruValidationCache>();
  auto waits = [&] {
    ScopedContext cancelled = WithCancel(ctx_);
    cancelled.cancel.Cancel();
    return !cache->AwaitWarmup(cancelled.ctx);
  };
  for (bool runs : {true, false}) {
    SCOPED_TRACE(runs ? "the job runs" : "the job is dropped unrun");
    // An engines folder without a build record: the job does nothing but end its announcement.
    std::function<void()> job = VuruWarmupJob(ctx_, cache, dir_ / "engines");
    EXPECT_TRUE(waits());
    std::function<void()> copy = job;
    if (runs) {
      job();
      EXPECT_FALSE(waits()) << "the job ran; its copies still exist";
    }
    job = nullptr;
    copy = nullptr;
    EXPECT_FALSE(waits());
    EXPECT_TRUE(cache->AwaitWarmup(ctx_));
  }
}

}  // namespace
}  // namespace vantora::vuru
