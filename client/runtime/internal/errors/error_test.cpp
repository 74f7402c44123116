/*
 * Checks how texts and codes travel through wrapped, caused and joined errors. The cases build
 * small chains, then compare the outermost text with the codes found further in, and end with the
 * conversion of an Error to a failed Status.
 */
#include "client/runtime/internal/errors/error.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora {
namespace {

const Error kInvalid("recovery_record_invalid");

Result<int> Parse(bool ok) {
  // The wrapper has no code of its own, so Code() falls through to kInvalid while the text gains
  // the suffix.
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

TEST(ErrorTest, SentinelFromLiteralViewAndStringAlike) {
  static constexpr std::string_view kView = "proxy_epoch_active";
  std::string owned = "proxy_epoch_active";
  for (const Error& e : {Error("proxy_epoch_active"), Error(kView), Error(owned), Error(kView)}) {
    EXPECT_EQ(e.Text(), "proxy_epoch_active");
    EXPECT_EQ(e.Code(), "proxy_epoch_active");
    EXPECT_TRUE(e.Is(kView));
    EXPECT_TRUE(Error::Context("start", e).Is(kView));
  }
  EXPECT_EQ(owned, "proxy_epoch_active");  // an lvalue string is copied, not moved from
  // A leaf whose text differs keeps its own code.
  Error leaf = Error::WithText("invalid_profile", "invalid_profile: no engine");
  EXPECT_EQ(leaf.Code(), "invalid_profile");
  // Is() compares codes, so the text of a leaf built with WithText does not match.
  EXPECT_FALSE(leaf.Is("invalid_profile: no engine"));
}

TEST(ErrorTest, WithCauseKeepsItsOwnTextAndFindsTheCause) {
  Error cause = Error::Win(win::kWsaTimedOut, "dial: timed out");
  // The Windows code lies two links down: first the "tcp" wrapper, then the Win leaf. WinCode()
  // follows both, though the outer text mentions neither.
  Error e = Error::WithCause("probe_step", "vuru_tcp_timeout", Error::Context("tcp", cause));
  EXPECT_EQ(e.Text(), "vuru_tcp_timeout");
  EXPECT_EQ(e.Code(), "probe_step");
  EXPECT_TRUE(e.Is("probe_step"));
  EXPECT_EQ(e.WinCode(), win::kWsaTimedOut);
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "tcp: dial: timed out");
}

TEST(ErrorTest, JoinSeparatesByLineFeedAndFindsEither) {
  Error a("host_stopping");
  Error b = Error::Context(
      "close", Error::Win(win::kErrorSharingViolation, "The process cannot access the file"));
  Error joined = Error::Join(a, b);
  EXPECT_EQ(joined.Text(), "host_stopping\nclose: The process cannot access the file");
  EXPECT_TRUE(joined.Is("host_stopping"));
  EXPECT_TRUE(joined.HasWinCode(win::kErrorSharingViolation));
  // The first sibling carries no Windows code, so the search passes it and takes 32 from inside
  // the second one's wrapper.
  EXPECT_EQ(joined.WinCode(), 32u);
  Error outer = Error::Wrap("atomic replacement failed after 8 attempts: ", joined);
  // Wrapping a join makes it the cause, so the search goes down to the cause and then through its
  // siblings.
  EXPECT_TRUE(outer.Is("host_stopping"));
  EXPECT_TRUE(outer.HasWinCode(win::kErrorSharingViolation));
  EXPECT_FALSE(outer.HasWinCode(win::kErrorAccessDenied));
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
