/*
 * Checks the hex helpers, the identifier generators and the replaceable random source together.
 * Tests of shape draw from the system source and check length and pattern, while tests of exact
 * text or failure install a ScopedRandomSource for their own scope. Since that override is shared
 * by the whole process, each one must be gone before the next test draws.
 */
#include "client/runtime/internal/ids/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vantora::ids {
namespace {

TEST(IdsTest, RandomHexIsLowerHexOfTwiceTheLength) {
  // Zero is included: an empty draw must succeed and give an empty string.
  for (size_t n : {0u, 1u, 16u, 32u, 100u}) {
    auto hex = RandomHex(n);
    ASSERT_TRUE(hex.has_value());
    EXPECT_TRUE(IsLowerHex(*hex, 2 * n)) << *hex;
  }
}

TEST(IdsTest, NewIdsHaveTheirLengthsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto a = NewId32();
    auto b = NewId64();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(IsLowerHex(*a, 32)) << *a;
    EXPECT_TRUE(IsLowerHex(*b, 64)) << *b;
    // Only the 32-digit ids are collected, so 50 distinct entries mean that no two draws were
    // alike.
    seen.insert(*a);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(IdsTest, HexIsHighNibbleFirstInByteOrder) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexLower(bytes), "000fa5ff");
}

// The length must match exactly in both directions: "abc" fails against 4 and "abcd" against 3,
// though their characters are all valid.
TEST(IdsTest, IsLowerHexTable) {
  struct Case {
    std::string_view text;
    size_t len;
    bool ok;
  } cases[] = {
      {"0123456789abcdef", 16, true},
      {"", 0, true},
      {"ABCDEF", 6, false},
      {"abcdeg", 6, false},
      {"abc", 4, false},
      {"abcd", 3, false},
      {"ab cd", 5, false},
      {"0x12", 4, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLowerHex(c.text, c.len), c.ok) << c.text;
}

TEST(IdsTest, GuidFormsFromFixedBytes) {
  // The lambda starts again at 0xa0 on every call, so the three forms below show the same GUID and
  // differ only in braces and case.
  ScopedRandomSource seeded([](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xa0 + i);
    return OkStatus();
  });
  // Bytes a0..af; byte 6 becomes 0x46, byte 8 becomes 0xa8.
  EXPECT_EQ(NewGuid(GuidForm::kPlain).value(), "a0a1a2a3-a4a5-46a7-a8a9-aaabacadaeaf");
  EXPECT_EQ(NewGuid(GuidForm::kBraced).value(), "{a0a1a2a3-a4a5-46a7-a8a9-aaabacadaeaf}");
  EXPECT_EQ(NewGuid(GuidForm::kBracedUpper).value(), "{A0A1A2A3-A4A5-46A7-A8A9-AAABACADAEAF}");
}

TEST(IdsTest, RandomGuidsAreVersion4) {
  // The fixed 4 and the class [89ab] are the places where the version and variant bits show up in
  // the text.
  const std::regex plain("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 50; ++i) {
    auto g = NewGuid();
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(std::regex_match(*g, plain)) << *g;
    auto braced = NewGuid(GuidForm::kBraced);
    ASSERT_TRUE(braced.has_value());
    EXPECT_EQ(braced->size(), 38u);
    // Dropping the first and last of 38 characters leaves the 36 that the plain pattern describes.
    EXPECT_TRUE(std::regex_match(braced->substr(1, 36), plain)) << *braced;
    EXPECT_EQ(braced->front(), '{');
    EXPECT_EQ(braced->back(), '}');
  }
}

TEST(IdsTest, FailingSourceGivesAnErrorAndNoId) {
  ScopedRandomSource failing(
      [](std::span<uint8_t>) -> Status { return Error("random_source_failed"); });
  // The source's own error comes through RandomHex with its code intact.
  EXPECT_TRUE(RandomHex(4).error().Is(kRandomSourceFailed));
  EXPECT_FALSE(NewId32().has_value());
  EXPECT_FALSE(NewId64().has_value());
  EXPECT_FALSE(NewGuid().has_value());
  uint8_t buf[4];
  EXPECT_FALSE(RandomBytes(buf).has_value());
}

TEST(IdsTest, OverridesNestAndRestore) {
  {
    ScopedRandomSource outer([](std::span<uint8_t> out) {
      std::fill(out.begin(), out.end(), 0x11);
      return OkStatus();
    });
    {
      ScopedRandomSource inner([](std::span<uint8_t> out) {
        std::fill(out.begin(), out.end(), 0x22);
        return OkStatus();
      });
      // Two bytes of 0x22 give four digits, and the outer source is not consulted while the inner
      // one lives.
      EXPECT_EQ(RandomHex(2).value(), "2222");
    }
    EXPECT_EQ(RandomHex(2).value(), "1111");
  }
  // The system source again: 16 bytes are not all the fixed patterns.
  auto hex = RandomHex(16).value();
  // A fill of 0x11 that was still active would print as 32 ones.
  EXPECT_NE(hex, std::string(32, '1'));
  EXPECT_NE(hex, std::string(32, '2'));
}

}  // namespace
}  // namespace vantora::ids
