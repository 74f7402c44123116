#include "client/runtime/internal/json/fold.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <thread>
#include <vector>

namespace vantora::json {
namespace {

TEST(JsonFoldTest, SmallestMemberOfTheOrbit) {
  struct {
    char32_t in;
    char32_t want;
  } cases[] = {
      {U'a', U'A'},       {U'A', U'A'},         {U'k', U'K'},     {0x212A, U'K'},    // Kelvin sign
      {U's', U'S'},       {0x017F, U'S'},                                            // long s
      {U'1', U'1'},       {U'_', U'_'},         {0x00DF, 0x00DF}, {0x1E9E, 0x00DF},  // sharp s
      {0x03C3, 0x03A3},   {0x03C2, 0x03A3},                                          // sigma
      {0x03BC, 0x00B5},   {0x039C, 0x00B5},  // mu, micro sign
      {0x03D1, 0x0398},   {0x03F4, 0x0398},  // theta
      {0x0130, 0x0130},   {0x0131, 0x0131},  // Turkish i
      {0x044F, 0x042F},                      // Cyrillic ya
      {0x10428, 0x10400},                    // Deseret
      {0x4E2D, 0x4E2D},   {0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(FoldRune(c.in)), static_cast<uint32_t>(c.want))
        << std::hex << static_cast<uint32_t>(c.in);
  }
}

// Every code point: the result shares the code point's simple folding, is not larger, and
// folds to itself; this also checks the ASCII fast path against the table.
TEST(JsonFoldTest, ConsistentWithSimpleFoldingEverywhere) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const char32_t f = FoldRune(c);
    ASSERT_LE(f, c);
    ASSERT_EQ(u_foldCase(static_cast<UChar32>(f), U_FOLD_CASE_DEFAULT),
              u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT))
        << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(FoldRune(f), f);
  }
}

TEST(JsonFoldTest, Keys) {
  EXPECT_EQ(FoldKey("schema"), "SCHEMA");
  EXPECT_EQ(FoldKey("Schema"), FoldKey("SCHEMA"));
  EXPECT_EQ(FoldKey("\xE2\x84\xAA"), "K");        // Kelvin sign
  EXPECT_NE(FoldKey("\xC3\x9F"), FoldKey("ss"));  // no multi-character folding
  EXPECT_EQ(FoldKey("\xD1\x8F"), "\xD0\xAF");     // я -> Я
  EXPECT_EQ(FoldKey(""), "");
  // Invalid bytes pass through unchanged; the letters around them still fold.
  EXPECT_EQ(FoldKey("a\xFFz\xC3"), "A\xFFZ\xC3");
}

TEST(JsonFoldTest, FirstUseFromManyThreads) {
  std::vector<std::jthread> threads;
  std::vector<char32_t> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = FoldRune(0x212A); });
  }
  threads.clear();
  for (char32_t r : results) EXPECT_EQ(r, U'K');
}

}  // namespace
}  // namespace vantora::json
