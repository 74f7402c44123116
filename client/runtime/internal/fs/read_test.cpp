/*
 * Checks the two bounded readers against real files in a temporary folder. ReadCapped reports a
 * file longer than its limit through too_large, and ReadTail keeps the last bytes and reports the
 * loss of the earlier ones through cut. Both return an error for a missing file or a symbolic
 * link, and the tests tell those apart by Windows code.
 */
#include "client/runtime/internal/fs/read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/fs/win_codes.h"

namespace vantora::fs {
namespace {

TEST(ReadCappedTest, SizesAroundTheCap) {
  TestTempDir dir;
  // An oversized file returns max + 1 bytes: with a cap of 10, a file of 11 or 1000 bytes gives 11
  // bytes and too_large, while one of exactly 10 gives 10 bytes and no flag.
  struct Case {
    size_t size;
    size_t max;
    bool too_large;
    size_t returned;
  } cases[] = {
      {0, 10, false, 0},
      {10, 10, false, 10},
      {11, 10, true, 11},
      {1000, 10, true, 11},
      {200000, 150000, true, 150001},
      {150000, 150000, false, 150000},
  };
  for (const auto& c : cases) {
    const Path p = dir / ("f" + std::to_string(c.size));
    TestTempDir::Write(p, std::string(c.size, 'x'));
    auto r = ReadCapped(p, c.max);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->too_large, c.too_large) << c.size;
    EXPECT_EQ(r->data.size(), c.returned) << c.size;
  }
}

TEST(ReadTailTest, TheLastBytesOfAFileOfAnySize) {
  TestTempDir dir;
  struct Case {
    size_t size;
    size_t max;
    bool cut;
  } cases[] = {{0, 10, false}, {10, 10, false}, {11, 10, true}, {200000, 150000, true}};
  for (const auto& c : cases) {
    std::string text;
    // Repeating the alphabet makes the end of a text differ from its start: 11 bytes are
    // "abcdefghijk", and a limit of 10 must give "bcdefghijk".
    for (size_t i = 0; i < c.size; ++i) text += static_cast<char>('a' + i % 26);
    const Path p = dir / ("t" + std::to_string(c.size));
    TestTempDir::Write(p, text);
    auto r = ReadTail(p, c.max);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->cut, c.cut) << c.size;
    // The size is compared first because the subtraction is unsigned: 0 - 10 would wrap to a huge
    // offset and make substr throw.
    EXPECT_EQ(r->data, text.substr(c.size > c.max ? c.size - c.max : 0)) << c.size;
  }
  TestTempDir::Write(dir / "real", "secret");
  // The link leads to a readable file, so the failure below comes from refusing the link itself.
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "tail-link").c_str()), 0);
  auto link = ReadTail(dir / "tail-link", 10);
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().HasWinCode(win::kErrorCantAccessFile)) << link.error().Text();
  EXPECT_TRUE(ReadTail(dir / "absent", 10).error().HasWinCode(win::kErrorFileNotFound));
}

TEST(ReadCappedTest, MissingLinkAndNonRegularFiles) {
  TestTempDir dir;
  auto missing = ReadCapped(dir / "absent", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasWinCode(win::kErrorFileNotFound));

  TestTempDir::Write(dir / "real", "secret");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  auto link = ReadCapped(dir / "link", 10);
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().HasWinCode(win::kErrorCantAccessFile)) << link.error().Text();

  // A folder gets the access-denied code, unlike the link above.
  auto folder = ReadCapped(dir.path(), 10);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().HasWinCode(win::kErrorAccessDenied));

  // A FIFO would block a plain open; it is refused at once instead.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = ReadCapped(dir / "fifo", 10);
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().HasWinCode(win::kErrorAccessDenied));
}

}  // namespace
}  // namespace vantora::fs
