/*
 * Checks the form of new identifiers, how they follow from the random bytes, and which strings
 * count as valid. Two tests swap the random source for the length of their scope, which makes the
 * result fixed or forces a failure.
 */
#include "client/runtime/internal/journal/recovery_id.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/ids/random.h"

namespace vantora::journal {
namespace {

TEST(RecoveryIDTest, NewIDIsTxAnd32LowerHexDigits) {
  for (int i = 0; i < 20; ++i) {
    auto id = NewRecoveryID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 35u);
    EXPECT_EQ(id->substr(0, 3), "tx-");
    EXPECT_TRUE(ids::IsLowerHex(id->substr(3), 32)) << *id;
    EXPECT_TRUE(validRecoveryID(*id));
  }
}

TEST(RecoveryIDTest, NewIDEncodesTheRandomBytesHighNibbleFirst) {
  ids::ScopedRandomSource seeded([](std::span<uint8_t> out) {
    // Multiples of 17 run 0x00, 0x11 up to 0xff for i = 15, so each byte shows as a doubled digit.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 17);
    return OkStatus();
  });
  EXPECT_EQ(NewRecoveryID().value(), "tx-00112233445566778899aabbccddeeff");
}

TEST(RecoveryIDTest, FailingRandomSourceGivesItsErrorAndNoID) {
  ids::ScopedRandomSource failing(
      [](std::span<uint8_t>) -> Status { return Error("random_source_failed"); });
  auto id = NewRecoveryID();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is("random_source_failed"));
}

TEST(RecoveryIDTest, ValidRecoveryIDTable) {
  // The lengths 128 and 129 lie on either side of the limit. The row with a NUL passes its length
  // of 3, as the literal alone would end at "a".
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(128, 'a'), true},
      {"A.z_0-9", true},
      {"x", true},
      {"", false},
      {std::string(129, 'a'), false},
      {"tx- 1", false},
      {" ", false},
      {"a/b", false},
      {"/", false},
      {"tx-\xc3\xa9", false},  // é
      {"\xd0\xb0", false},     // Cyrillic a
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a:b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validRecoveryID(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace vantora::journal
