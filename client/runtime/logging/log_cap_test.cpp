/*
 * Runs the log cap on real files in temporary folders: the tests write a log, cut it with
 * CapLogFile or CapLogFileAt, and compare what is left on disk with a slice of the original text.
 * LogOfSize makes the input predictable and SplitMarker takes the marker line off the result, so
 * offsets and kept bytes are checked exactly. Failures are injected by swapping entries in a copy
 * of the file operations for one call; what the failed cut left behind is then the input of the
 * next one.
 */
#include "client/runtime/logging/log_cap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::logging {
namespace {

using fs::TestTempDir;

// Lines of 100 bytes ("line 000001 xxx...\n") cut to exactly `size` bytes.
std::string LogOfSize(size_t size) {
  std::string out;
  out.reserve(size + 100);
  for (int i = 0; out.size() < size; ++i) {
    // Adding 1000000 and dropping the first digit pads the number to six places: 42 becomes
    // 1000042, then "000042". The prefix is thus 12 characters, 87 'x' fill it up to 99, and the
    // line feed makes 100.
    std::string line = "line " + std::to_string(1000000 + i).substr(1) + " ";
    line.append(99 - line.size(), 'x');
    out += line + '\n';
  }
  out.resize(size);
  return out;
}

// Splits a capped file into its marker's offset and the kept text; fails the test when the
// first line is not exactly a marker line.
std::pair<int64_t, std::string> SplitMarker(const std::string& capped) {
  // Group 1 is the offset; the whole match includes the line feed, so the kept text starts right
  // after it.
  static const std::regex kMarker(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )"
                                  R"(\[\.\.\. truncated (\d+) earlier log bytes \.\.\.\]\n)");
  std::smatch m;
  if (!std::regex_search(capped, m, kMarker)) {
    ADD_FAILURE() << "no marker line at the head of: " << capped.substr(0, 120);
    return {-1, ""};
  }
  return {std::stoll(m[1].str()), capped.substr(m[0].length())};
}

TEST(LogCap, OneByteOverTheLimitKeepsTheTailFromALineStart) {
  TestTempDir dir;
  const auto log = dir / "service-host.log";
  const std::string original = LogOfSize(kLogCapMaxBytes + 1);
  TestTempDir::Write(log, original);

  ASSERT_TRUE(CapLogFile(log, kLogCapMaxBytes, kLogCapKeepBytes).has_value());

  const auto [offset, kept] = SplitMarker(TestTempDir::Read(log));
  // 1048577 - 262144 = 786433, which is 33 bytes into the line that starts at 786400. That line
  // ends at 786499, so the kept text starts at 786500 and is 262077 bytes long.
  EXPECT_EQ(offset, kLogCapMaxBytes + 1 - kLogCapKeepBytes);
  // The offset names where the tail was read, even though its partial first line was dropped.
  const size_t first_lf = original.find('\n', static_cast<size_t>(offset));
  EXPECT_EQ(kept, original.substr(first_lf + 1));
  EXPECT_LE(kept.size(), static_cast<size_t>(kLogCapKeepBytes));
  EXPECT_EQ(kept.substr(0, 5), "line ");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"service-host.log"});
}

// The limit is inclusive: only a size above max_bytes causes a cut, so no marker appears here.
TEST(LogCap, AtTheLimitTheFileIsLeftAlone) {
  TestTempDir dir;
  const auto log = dir / "log";
  const std::string original = LogOfSize(kLogCapMaxBytes);
  TestTempDir::Write(log, original);
  ASSERT_TRUE(CapLogFile(log, kLogCapMaxBytes, kLogCapKeepBytes).has_value());
  EXPECT_EQ(TestTempDir::Read(log), original);
}

TEST(LogCap, TailWithoutALineStartIsKeptWhole) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Both contents are 1048577 bytes, one over the limit. Dropping everything up to a final line
  // feed would leave nothing, so a line feed in the last byte does not count as the end of a
  // partial line.
  const Case cases[] = {
      {"no line feed", std::string(kLogCapMaxBytes + 1, 'a')},
      {"only a final line feed", std::string(kLogCapMaxBytes, 'a') + "\n"},
  };
  for (const Case& c : cases) {
    TestTempDir dir;
    const auto log = dir / "log";
    TestTempDir::Write(log, c.content);
    ASSERT_TRUE(CapLogFile(log, kLogCapMaxBytes, kLogCapKeepBytes).has_value()) << c.name;
    const auto [offset, kept] = SplitMarker(TestTempDir::Read(log));
    EXPECT_EQ(offset, kLogCapMaxBytes + 1 - kLogCapKeepBytes) << c.name;
    EXPECT_EQ(kept, c.content.substr(static_cast<size_t>(offset))) << c.name;
    EXPECT_EQ(kept.size(), static_cast<size_t>(kLogCapKeepBytes)) << c.name;
  }
}

TEST(LogCap, LineRulesOnSmallLimits) {
  struct Case {
    std::string content;
    int64_t max, keep;
    int64_t want_offset;
    std::string want_kept;
  };
  // Each content is longer than 10 bytes, so every case is cut. The offset is size minus keep: 15
  // - 7 = 8, 15 - 5 = 10, 14 - 6 = 8, 14 - 3 = 11, and 12 - 20 is raised to 0. In the last case
  // the result is longer than the input, since the marker is added to the full text.
  const Case cases[] = {
      // The partial line "b\n" at the offset is dropped.
      {"aaaa\nbbbb\ncccc\n", 10, 7, 8, "cccc\n"},
      // The tail's only line feed is its last byte: kept whole.
      {"aaaa\nbbbb\ncccc\n", 10, 5, 10, "cccc\n"},
      // An unterminated last line survives.
      {"aaaa\nbbbb\ncccc", 10, 6, 8, "cccc"},
      // Only the first line feed counts: "a\n" goes, the empty last line stays.
      {"aaaaaaaaaaaa\n\n", 10, 3, 11, "\n"},
      // Keeping more than the whole file reads from offset 0.
      {"0123456789AB", 10, 20, 0, "0123456789AB"},
  };
  for (const Case& c : cases) {
    TestTempDir dir;
    const auto log = dir / "log";
    TestTempDir::Write(log, c.content);
    ASSERT_TRUE(CapLogFile(log, c.max, c.keep).has_value()) << c.content;
    const auto [offset, kept] = SplitMarker(TestTempDir::Read(log));
    EXPECT_EQ(offset, c.want_offset) << c.content;
    EXPECT_EQ(kept, c.want_kept) << c.content;
  }
}

TEST(LogCap, MissingFileIsNotAnError) {
  TestTempDir dir;
  EXPECT_TRUE(CapLogFile(dir / "absent.log", kLogCapMaxBytes, kLogCapKeepBytes).has_value());
  EXPECT_TRUE(dir.Names().empty());
}

TEST(LogCap, KeepsThePermissionBits) {
  TestTempDir dir;
  const auto log = dir / "log";
  TestTempDir::Write(log, std::string(100, 'z'));
  ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
  ASSERT_TRUE(CapLogFile(log, 50, 10).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

bool EndsWith(const fs::Path& path, std::string_view suffix) {
  return path.native().ends_with(suffix);
}

TEST(LogCap, FailureBeforeTheTruncationLeavesTheOldLogWhole) {
  struct Case {
    const char* name;
    void (*break_ops)(fs::FileOps&);
  };
  const Case cases[] = {
      {"side file cannot be made",
       [](fs::FileOps& ops) {
         // The init capture copies the current operation before the assignment replaces it, so the
         // wrapper can pass on the opens it does not fail. The log itself must still open, or the
         // case would test another failure.
         ops.open_at = [next = ops.open_at](const fs::Folder& dir, const fs::Path& name,
                                            fs::OpenFor intent) -> Result<fs::NativeHandle> {
           if (EndsWith(name, ".cut"))
             return Error::Win(win::kErrorSharingViolation, "injected sharing violation");
           return next(dir, name, intent);
         };
       }},
      {"write",
       [](fs::FileOps& ops) {
         // Fails every write, so the cut already stops at the side file, before the log is
         // truncated.
         ops.write = [](fs::NativeHandle, std::span<const uint8_t>, const fs::Path&) -> Status {
           return Error::Win(win::kErrorDiskFull, "injected disk full");
         };
       }},
      {"flush",
       [](fs::FileOps& ops) {
         ops.flush = [](fs::NativeHandle, const fs::Path&) -> Status {
           return Error::Win(win::kErrorIoDevice, "injected device error");
         };
       }},
      {"truncate",
       [](fs::FileOps& ops) {
         // The side file is complete when the log refuses to shrink, so both exist, with the log
         // still at full length.
         ops.truncate = [](fs::NativeHandle, uint64_t, const fs::Path&) -> Status {
           return Error::Win(win::kErrorAccessDenied, "injected access denied");
         };
       }},
  };
  for (const Case& c : cases) {
    TestTempDir dir;
    const auto log = dir / "log";
    const std::string original = LogOfSize(kLogCapMaxBytes + 4096);
    TestTempDir::Write(log, original);
    fs::FileOps ops = fs::Ops();
    c.break_ops(ops);
    Status st;
    {
      // The override ends with this block; the read and the second cap below use the real
      // operations.
      fs::ScopedFileOpsOverride injected(ops);
      st = CapLogFile(log, kLogCapMaxBytes, kLogCapKeepBytes);
    }
    EXPECT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(TestTempDir::Read(log), original) << c.name;
    // A side file left by a failed truncation is dropped by the next cap, which cuts afresh.
    ASSERT_TRUE(CapLogFile(log, kLogCapMaxBytes, kLogCapKeepBytes).has_value()) << c.name;
    // 4096 + 1048576 - 262144 = 790528: the offset counts from the full original, which the failed
    // attempt did not shorten.
    EXPECT_EQ(SplitMarker(TestTempDir::Read(log)).first, 4096 + kLogCapMaxBytes - kLogCapKeepBytes)
        << c.name;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"log"}) << c.name;
  }
}

TEST(LogCap, AFailureAfterTheTruncationIsRestoredByTheNextCap) {
  TestTempDir dir;
  const auto log = dir / "log";
  const std::string original = LogOfSize(kLogCapMaxBytes + 4096);
  TestTempDir::Write(log, original);
  // Every write to the log itself fails: the side file is complete, the log is left empty.
  fs::FileOps ops = fs::Ops();
  // The file name decides: writes to "log.cut" pass through and writes to "log" fail, which puts
  // the failure after the truncation and before the end of the cut.
  ops.write = [next = ops.write](int fd, std::span<const uint8_t> bytes,
                                 const fs::Path& path) -> Status {
    if (path.filename() == "log") return Error::Win(win::kErrorDiskFull, "injected disk full");
    return next(fd, bytes, path);
  };
  {
    fs::ScopedFileOpsOverride injected(ops);
    EXPECT_FALSE(CapLogFile(log, kLogCapMaxBytes, kLogCapKeepBytes).has_value());
  }
  // The log is empty now, so the side file holds the only copy of the tail and must survive the
  // failed call.
  EXPECT_EQ(TestTempDir::Read(log), "");
  ASSERT_EQ(dir.Names(), (std::vector<std::string>{"log", "log.cut"}));
  struct stat side {};
  ASSERT_EQ(::stat((dir / "log.cut").c_str(), &side), 0);
  EXPECT_EQ(side.st_mode & 07777, 0600u);

  // A writer that appended meanwhile keeps its line, after the restored tail.
  TestTempDir::Write(log, "written after the cut\n");
  // The restored log is about 262 KB, below the limit, so this call does not cut again and the
  // marker still carries the offset of the first cut, 790528.
  ASSERT_TRUE(CapLogFile(log, kLogCapMaxBytes, kLogCapKeepBytes).has_value());
  const std::string restored = TestTempDir::Read(log);
  const auto [offset, kept] = SplitMarker(restored);
  EXPECT_EQ(offset, kLogCapMaxBytes + 4096 - kLogCapKeepBytes);
  const size_t first_lf = original.find('\n', static_cast<size_t>(offset));
  EXPECT_EQ(kept, original.substr(first_lf + 1) + "written after the cut\n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log"});
}

TEST(LogCap, ASideFileThatIsNotOursIsDroppedUnread) {
  TestTempDir dir;
  const auto log = dir / "log";
  // Ten bytes under a limit of 50: no cut is due, yet the call still has to deal with the side
  // file first.
  TestTempDir::Write(log, "short log\n");
  // Readable by others: not a side file this process made.
  TestTempDir::Write(dir / "log.cut", "forged content\n");
  ASSERT_EQ(::chmod((dir / "log.cut").c_str(), 0644), 0);
  ASSERT_TRUE(CapLogFile(log, 50, 10).has_value());
  EXPECT_EQ(TestTempDir::Read(log), "short log\n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log"});
  // A link in its place is removed, never followed.
  std::filesystem::create_symlink(log, dir / "log.cut");
  ASSERT_TRUE(CapLogFile(log, 50, 10).has_value());
  EXPECT_EQ(TestTempDir::Read(log), "short log\n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log"});
}

TEST(LogCap, AnAppendingWriterKeepsWritingAtTheNewEnd) {
  TestTempDir dir;
  const auto log = dir / "log";
  // Two full lines of 100 bytes. Offset 150 falls in the second, whose only line feed is its last
  // byte, so the 50 bytes are kept whole.
  TestTempDir::Write(log, LogOfSize(200));
  // O_APPEND makes the kernel place each write at the current end of the file. Without it the
  // descriptor would keep its own position, and a write past the shortened end would leave a hole.
  const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(CapLogFile(log, 100, 50).has_value());
  const std::string line = "after the cut\n";
  ASSERT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(writer);
  const std::string capped = TestTempDir::Read(log);
  const auto [offset, kept] = SplitMarker(capped);
  EXPECT_EQ(offset, 150);
  // The writer's line follows the kept tail directly: no hole, nothing overwritten.
  EXPECT_EQ(kept, LogOfSize(200).substr(150) + line);
}

TEST(LogCap, ALogOfAnotherAccountKeepsItsOwnerAndMode) {
  VANTORA_REQUIRE_ROOT();
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  TestTempDir dir;
  const auto log = dir / "log";
  TestTempDir::Write(log, LogOfSize(200));
  ASSERT_EQ(::chown(log.c_str(), other->uid, other->gid), 0);
  ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
  ASSERT_TRUE(CapLogFile(log, 100, 50).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // A log made anew by this process would belong to root instead.
  EXPECT_EQ(st.st_uid, other->uid);
  EXPECT_EQ(st.st_gid, other->gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(SplitMarker(TestTempDir::Read(log)).first, 150);
}

TEST(LogCap, TheFolderHandleIsNotWalkedByPathAgain) {
  TestTempDir dir;
  std::filesystem::create_directory(dir / "logs");
  std::filesystem::create_directory(dir / "elsewhere");
  TestTempDir::Write(dir / "logs/log", LogOfSize(200));
  const int folder = ::open((dir / "logs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The folder's name now leads somewhere else; the cut still happens in the opened folder.
  std::filesystem::rename(dir / "logs", dir / "moved");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "logs");
  TestTempDir::Write(dir / "elsewhere/log", LogOfSize(200));
  // The path in the Folder now leads to "elsewhere", while the descriptor stays bound to the
  // folder that was renamed, so only work done through the descriptor reaches the moved log.
  ASSERT_TRUE(CapLogFileAt(fs::Folder{folder, dir / "logs"}, "log", 100, 50).has_value());
  ::close(folder);
  EXPECT_EQ(SplitMarker(TestTempDir::Read(dir / "moved/log")).first, 150);
  // This log is over the limit too, so a walk by path would have cut it.
  EXPECT_EQ(TestTempDir::Read(dir / "elsewhere/log"), LogOfSize(200));
}

TEST(LogCap, SymbolicLinkIsNotReplaced) {
  TestTempDir dir;
  const auto target = dir / "real.log";
  const auto link = dir / "link.log";
  const std::string original = std::string(100, 'q');
  TestTempDir::Write(target, original);
  std::filesystem::create_symlink(target, link);
  // The target is over the limit, so following the link would cut it; the call has to fail and
  // leave both link and target as they were.
  EXPECT_FALSE(CapLogFile(link, 50, 10).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(TestTempDir::Read(target), original);
}

}  // namespace
}  // namespace vantora::logging
