#include "client/runtime/logging/log_cap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/test_temp_dir.h"

namespace vantora::logging {
namespace {

using fs::TestTempDir;

// Lines of 100 bytes ("line 000001 xxx...\n") cut to exactly `size` bytes.
std::string LogOfSize(size_t size) {
  std::string out;
  out.reserve(size + 100);
  for (int i = 0; out.size() < size; ++i) {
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
  static const std::regex kMarker(
      R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )"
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
  EXPECT_EQ(offset, kLogCapMaxBytes + 1 - kLogCapKeepBytes);
  // The offset names where the tail was read, even though its partial first line was dropped.
  const size_t first_lf = original.find('\n', static_cast<size_t>(offset));
  EXPECT_EQ(kept, original.substr(first_lf + 1));
  EXPECT_LE(kept.size(), static_cast<size_t>(kLogCapKeepBytes));
  EXPECT_EQ(kept.substr(0, 5), "line ");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"service-host.log"});
}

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

TEST(LogCap, FailureAfterTheCutLeavesTheOldLogWhole) {
  struct Case {
    const char* name;
    void (*break_ops)(fs::FileOps&);
  };
  const Case cases[] = {
      {"rename",
       [](fs::FileOps& ops) {
         ops.rename_replace = [](const fs::Path&, const fs::Path&) -> Status {
           return Error::Win(32, "injected sharing violation");
         };
       }},
      {"write",
       [](fs::FileOps& ops) {
         ops.write = [](int, std::span<const uint8_t>, const fs::Path&) -> Status {
           return Error::Win(112, "injected disk full");
         };
       }},
      {"flush",
       [](fs::FileOps& ops) {
         ops.flush = [](int, const fs::Path&) -> Status {
           return Error::Win(1117, "injected device error");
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
      fs::ScopedFileOpsOverride injected(ops);
      st = CapLogFile(log, kLogCapMaxBytes, kLogCapKeepBytes);
    }
    EXPECT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(TestTempDir::Read(log), original) << c.name;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"log"}) << c.name;
  }
}

TEST(LogCap, SymbolicLinkIsNotReplaced) {
  TestTempDir dir;
  const auto target = dir / "real.log";
  const auto link = dir / "link.log";
  const std::string original = std::string(100, 'q');
  TestTempDir::Write(target, original);
  std::filesystem::create_symlink(target, link);
  EXPECT_FALSE(CapLogFile(link, 50, 10).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(TestTempDir::Read(target), original);
}

}  // namespace
}  // namespace vantora::logging
