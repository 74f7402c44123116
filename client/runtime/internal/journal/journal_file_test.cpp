/*
 * Checks the raw file procedures against real files in a temporary folder: the size limits, the
 * path cleaning, and the line between an absent journal and a broken one. That line matters most,
 * since an absent journal is a success without a value while an unusable one must be an error.
 */
#include "client/runtime/internal/journal/journal_file.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/journal/errors.h"

namespace vantora::journal {
namespace {

using fs::TestTempDir;

// Tries both ends of the allowed range and one step beyond each: 0 and maxRecoveryBytes + 1 fail,
// 1 and maxRecoveryBytes pass.
TEST(ReadRecoveryFileTest, SizeLimits) {
  TestTempDir dir;
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {maxRecoveryBytes, true}, {maxRecoveryBytes + 1, false}};
  for (const auto& c : cases) {
    const Path p = dir / ("j" + std::to_string(c.size));
    // Spaces are enough because readRecoveryFile looks at the size alone; ReadJournalDocument
    // refuses such a file.
    TestTempDir::Write(p, std::string(c.size, ' '));
    auto read = readRecoveryFile(p);
    if (c.ok) {
      ASSERT_TRUE(read) << c.size;
      EXPECT_EQ(read->size(), c.size);
    } else {
      ASSERT_FALSE(read) << c.size;
      EXPECT_EQ(read.error().Text(), "recovery_record_invalid: invalid journal size");
      EXPECT_TRUE(read.error().Is(ErrRecoveryInvalid));
    }
  }
}

TEST(ReadRecoveryFileTest, MissingFileGivesNotFound) {
  TestTempDir dir;
  auto read = readRecoveryFile(dir / "network.recovery.json");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().HasWinCode(win::kErrorFileNotFound));
  // Were the two errors mixed, a caller could not tell a missing journal from a damaged one.
  EXPECT_FALSE(read.error().Is(ErrRecoveryInvalid));
}

TEST(CleanJournalPathTest, Table) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
    std::string error;
  } cases[] = {
      {"/var/lib/Vantora/network.recovery.json", "/var/lib/Vantora/network.recovery.json", ""},
      {"/var/lib/Vantora/../Vantora/./j.json", "/var/lib/Vantora/j.json", ""},
      {"/var/lib/Vantora/j.json/", "/var/lib/Vantora/j.json", ""},
      {"network.recovery.json", "", "recovery_record_invalid: journal path must be absolute"},
      {"", "", "recovery_record_invalid: journal path must be absolute"},
      {"/", "", "recovery_record_invalid: journal path must name a file"},
      {"/a/..", "", "recovery_record_invalid: journal path must name a file"},
  };
  for (const auto& c : cases) {
    auto clean = CleanJournalPath(c.in);
    // An empty `out` marks a refusal, and only then is `error` compared.
    if (c.out.empty()) {
      ASSERT_FALSE(clean) << c.in;
      EXPECT_EQ(clean.error().Text(), c.error);
      EXPECT_TRUE(clean.error().Is(ErrRecoveryInvalid));
    } else {
      ASSERT_TRUE(clean) << c.in;
      EXPECT_EQ(clean->native(), c.out);
    }
  }
}

TEST(ReadJournalDocumentTest, AbsentValidAndRefusedDocuments) {
  TestTempDir dir;
  const Path p = dir / "j.json";
  const Error invalid = InvalidJournalSize();
  auto absent = ReadJournalDocument(p, 32, invalid);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // The limit is 32 bytes and {"schema":1} has 12, so 20 spaces reach the limit exactly and 21
  // pass it. The later rows are within the size but fail the strict test: blank text, keys equal
  // after folding, a second value, trailing text.
  struct Case {
    std::string doc;
    bool ok;
  } cases[] = {
      {"{\"schema\":1}", true},
      {"{\"schema\":1}" + std::string(32 - 12, ' '), true},  // exactly the limit
      {"{\"schema\":1}" + std::string(33 - 12, ' '), false},
      {"", false},
      {"   ", false},
      {"{\"schema\":1,\"Schema\":1}", false},
      {"{}{}", false},
      {"{} x", false},
  };
  for (const auto& c : cases) {
    TestTempDir::Write(p, c.doc);
    auto read = ReadJournalDocument(p, 32, invalid);
    if (c.ok) {
      ASSERT_TRUE(read && read->has_value()) << c.doc;
      EXPECT_EQ(**read, c.doc);
    } else {
      ASSERT_FALSE(read) << c.doc;
      EXPECT_EQ(read.error().Text(), "recovery_record_invalid: invalid journal size") << c.doc;
    }
  }
}

TEST(ReadJournalDocumentTest, AFileInPlaceOfTheFolderIsNotAnAbsentJournal) {
  TestTempDir dir;
  TestTempDir::Write(dir / "Vantora", "not a folder");
  auto read = ReadJournalDocument(dir / "Vantora/j.json", 32, InvalidJournalSize());
  ASSERT_FALSE(read);
  // The path-not-found code differs from the file-not-found code that ReadJournalDocument turns
  // into an empty result, so this error reaches the caller.
  EXPECT_TRUE(read.error().HasWinCode(win::kErrorPathNotFound));
}

}  // namespace
}  // namespace vantora::journal
