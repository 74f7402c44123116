/*
 * Pins down the owner marker: the exact JSON line it holds, a first save that creates it, a second
 * save that must leave it alone, and a rewrite that renames a new file over it. The fixture
 * replaces the rename operation with one that fails a set number of times before it reaches the
 * real one. The rewrite blocks on a manual clock between tries, so a helper thread has to move
 * that clock on while the test's own thread is inside the call.
 */
#include "client/runtime/vuru/engine/owner_marker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/test_temp_dir.h"

namespace vantora::vuru {
namespace {

namespace stdfs = std::filesystem;

TEST(OwnerMarkerTest, DocumentIsCompactWithLuidLeftOutWhenZero) {
  EXPECT_EQ(vuruOwnerDocument({"VantoraVuru-ui", 0, 0}),
            "{\"name\":\"VantoraVuru-ui\",\"index\":0}\n");
  // This luid is 6 * 2^48, so its low 32 bits are all zero: code that narrowed it to 32 bits would
  // see 0 and drop the field.
  EXPECT_EQ(vuruOwnerDocument({"VantoraVuru-ui", 17, 1688849860263936}),
            "{\"name\":\"VantoraVuru-ui\",\"index\":17,\"luid\":1688849860263936}\n");
}

TEST(OwnerMarkerTest, SaveCreatesOnceOwnerOnlyAndRefusesAnExistingMarker) {
  fs::TestTempDir dir;
  // Neither "work" nor "nested" exists yet, so the save has to make the directories as well as the
  // file.
  const stdfs::path marker = dir / "work" / "nested" / kVuruOwnerMarkerName;
  bool created = false;
  ASSERT_TRUE(saveVuruOwner(marker, {"VantoraVuru-ui", 0, 0}, &created));
  EXPECT_TRUE(created);
  EXPECT_EQ(fs::TestTempDir::Read(marker), "{\"name\":\"VantoraVuru-ui\",\"index\":0}\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(marker.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  bool again = false;
  // Name, index and luid all differ from the first save, so an overwrite would show in the read
  // below.
  Status second = saveVuruOwner(marker, {"VantoraVuru-other", 3, 4}, &again);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().HasWinCode(win::kErrorFileExists)) << second.error().Text();
  EXPECT_FALSE(again);
  EXPECT_EQ(fs::TestTempDir::Read(marker), "{\"name\":\"VantoraVuru-ui\",\"index\":0}\n");
}

TEST(OwnerMarkerTest, SaveRefusesALinkPlantedUnderTheMarkerName) {
  fs::TestTempDir dir;
  const stdfs::path target = dir / "elsewhere";
  fs::TestTempDir::Write(target, "untouched");
  const stdfs::path marker = dir / kVuruOwnerMarkerName;
  // The link leads to an existing file, so a save that followed it would replace "untouched".
  stdfs::create_symlink(target, marker);
  bool created = false;
  EXPECT_FALSE(saveVuruOwner(marker, {"VantoraVuru-ui", 0, 0}, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(fs::TestTempDir::Read(target), "untouched");
}

// The rename over the marker is refused with a sharing violation a number of times (another
// process has the marker open); the rewrite waits 50 ms on the context's clock between tries.
class PersistOwnerTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::FileOps ops = fs::Ops();
    // `plain` copies the original operation before the assignment replaces it, so the call at the
    // end reaches the real rename and not this lambda again.
    ops.rename_replace = [this, plain = ops.rename_replace](const stdfs::path& from,
                                                            const stdfs::path& to) -> Status {
      // fetch_sub returns the value from before the decrement. Starting at 2, the calls see 2, 1
      // and 0: two are refused and the third goes through.
      if (refusals_.fetch_sub(1) > 0) {
        return Error::Win(refusal_code_, "rename " + from.string() + ": held open");
      }
      return plain(from, to);
    };
    override_ = std::make_unique<fs::ScopedFileOpsOverride>(std::move(ops));
  }
  // The installed lambda reaches refusals_ and refusal_code_ through `this`. override_ is declared
  // before them and would be destroyed after them, so it is dropped here while they still exist.
  void TearDown() override { override_.reset(); }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir_.path())) {
      if (e.path() != marker_) names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::unique_ptr<fs::ScopedFileOpsOverride> override_;
  std::atomic<int> refusals_{0};
  uint32_t refusal_code_ = win::kErrorSharingViolation;
  fs::TestTempDir dir_;
  // Built from dir_, so it must stay declared after it.
  stdfs::path marker_ = dir_ / kVuruOwnerMarkerName;
  ManualClock clock_;
};

TEST_F(PersistOwnerTest, RetriesARefusedRenameTwiceAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    int refusals;
    uint32_t code;
    bool replaced;
  } const cases[] = {
      {"two sharing violations, third try passes", 2, win::kErrorSharingViolation, true},
      {"access denied twice, third try passes", 2, win::kErrorAccessDenied, true},
      {"three refusals: the third is the answer", 3, win::kErrorSharingViolation, false},
      {"another error ends at once", 1, win::kErrorInvalidParameter, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one marker path, so each starts by putting the old document back.
    fs::TestTempDir::Write(marker_, vuruOwnerDocument({"VantoraVuru-ui", 0, 0}));
    refusals_ = c.refusals;
    refusal_code_ = c.code;
    // Each wait moves the manual clock on from a helper thread once the wait has begun.
    std::atomic<bool> finished{false};
    std::thread ticker([&] {
      while (!finished) {
        // The short limit brings the loop back to `finished` when no wait begins, as in the case
        // that ends at the first refusal.
        if (clock_.WaitForTimers(1, std::chrono::milliseconds(20))) {
          clock_.Advance(std::chrono::milliseconds(50));
        }
      }
    });
    Status s = persistVuruOwner(Context::Background(clock_), marker_, {"VantoraVuru-ui", 9, 77});
    // Set only once the call has returned, since its waits need the ticker. The join must come
    // before the end of the round because the thread holds references to this round's locals.
    finished = true;
    ticker.join();
    EXPECT_EQ(bool(s), c.replaced) << (s ? "" : s.error().Text());
    // A rewrite that gives up must leave the old document whole, not an empty or partly written
    // one.
    EXPECT_EQ(fs::TestTempDir::Read(marker_),
              c.replaced ? "{\"name\":\"VantoraVuru-ui\",\"index\":9,\"luid\":77}\n"
                         : "{\"name\":\"VantoraVuru-ui\",\"index\":0}\n");
    EXPECT_TRUE(Leftovers().empty());
  }
}

}  // namespace
}  // namespace vantora::vuru
