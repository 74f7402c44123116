#include "client/runtime/internal/errors/error.h"

#include <gtest/gtest.h>

namespace vantora {
namespace {

const Error kInvalid("recovery_record_invalid");

Result<int> Parse(bool ok) {
  if (!ok) return Error::Wrap("", kInvalid, ": invalid journal size");
  return 7;
}

TEST(ErrorTest, WrapKeepsTextAndCode) {
  Result<int> r = Parse(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "recovery_record_invalid: invalid journal size");
  EXPECT_TRUE(r.error().Is(kInvalid));
  EXPECT_EQ(r.error().Code(), "recovery_record_invalid");
  EXPECT_FALSE(r.error().Is("recovery_pending"));
  EXPECT_EQ(*Parse(true), 7);
}

TEST(ErrorTest, JoinSeparatesByLineFeedAndFindsEither) {
  Error a("host_stopping");
  Error b = Error::Context("close", Error::Win(32, "The process cannot access the file"));
  Error joined = Error::Join(a, b);
  EXPECT_EQ(joined.Text(), "host_stopping\nclose: The process cannot access the file");
  EXPECT_TRUE(joined.Is("host_stopping"));
  EXPECT_TRUE(joined.HasWinCode(32));
  EXPECT_EQ(joined.WinCode(), 32u);
  Error outer = Error::Wrap("atomic replacement failed after 8 attempts: ", joined);
  EXPECT_TRUE(outer.Is("host_stopping"));
  EXPECT_TRUE(outer.HasWinCode(32));
  EXPECT_FALSE(outer.HasWinCode(5));
}

TEST(ErrorTest, StatusDefaultsToOk) {
  Status ok = OkStatus();
  EXPECT_TRUE(ok.has_value());
  Status bad = Error("x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "x");
}

}  // namespace
}  // namespace vantora
