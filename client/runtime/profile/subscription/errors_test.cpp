/*
 * Checks that a SubscriptionError survives the trip through a plain Error: its text with and
 * without a status, its sentinel after wrapping and joining, and its cause's chain when there is
 * no sentinel. The last test gives From() errors that only resemble one and expects nothing back.
 */
#include "client/runtime/profile/subscription/errors.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::profile::subscription {
namespace {

TEST(SubscriptionErrorTest, TextNamesTheStatusOnlyWhenAnAnswerArrived) {
  SubscriptionError e{0, "timeout", "subscription request timed out", ErrTimeout};
  EXPECT_EQ(e.Text(), "subscription error (timeout): subscription request timed out");
  // The message differs from the sentinel's text, so ToError() builds a new leaf here; both ways
  // of making the text must agree.
  EXPECT_EQ(e.ToError().Text(), e.Text());
  e.StatusCode = 200;
  EXPECT_EQ(e.Text(), "subscription error (200 timeout): subscription request timed out");
  EXPECT_EQ(e.ToError().Text(), e.Text());
}

TEST(SubscriptionErrorTest, WrappedErrorStillMatchesItsSentinelAndIsFoundAgain) {
  const Error err = SubscriptionError{200, "expired", "Подписка истекла — продлите в боте",
                                      ErrSubscriptionExpired}
                        .ToError();
  const Error wrapped = Error::Context("import subscription", err);
  EXPECT_TRUE(wrapped.Is(ErrSubscriptionExpired));
  EXPECT_FALSE(wrapped.Is(ErrSubscriptionRevoked));
  EXPECT_EQ(wrapped.Text(),
            "import subscription: subscription error (200 expired): Подписка истекла — продлите в "
            "боте");

  std::optional<SubscriptionError> found = SubscriptionError::From(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->StatusCode, 200);
  EXPECT_EQ(found->Code, "expired");
  EXPECT_EQ(found->Message, "Подписка истекла — продлите в боте");
  ASSERT_TRUE(found->Unwrap());
  // The leaf inside the chain reads as the Russian message, but Match() rebuilds a coded leaf from
  // its code alone, so the bare sentinel comes back.
  EXPECT_EQ(found->Unwrap()->Text(), "subscription_expired");

  // Also inside a join, as callers report several failures at once.
  std::optional<SubscriptionError> joined =
      SubscriptionError::From(Error::Join(Error("other_failure"), wrapped));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Code, "expired");
}

TEST(SubscriptionErrorTest, CauseWithoutSentinelKeepsItsChain) {
  const Error transport = Error::Win(win::kWsaConnectionReset, "connection reset");
  // Message equals the cause's text, so ToError() wraps the cause itself and its Windows code
  // stays within reach.
  const Error err = SubscriptionError{0, "network_error", "connection reset", transport}.ToError();
  EXPECT_TRUE(err.HasWinCode(win::kWsaConnectionReset));
  std::optional<SubscriptionError> found = SubscriptionError::From(err);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code, "network_error");
  EXPECT_EQ(found->StatusCode, 0);
  ASSERT_TRUE(found->Unwrap());
  EXPECT_EQ(found->Unwrap()->Text(), "connection reset");
  EXPECT_TRUE(found->Unwrap()->HasWinCode(win::kWsaConnectionReset));

  // Message and cause text differ here, so only the code "http_error_502" is carried over.
  const Error http = SubscriptionError{502, "http_error", "gateway returned HTTP 502: bad",
                                       Error("http_error_502")}
                         .ToError();
  EXPECT_TRUE(http.Is("http_error_502"));
  ASSERT_TRUE(SubscriptionError::From(http));
  EXPECT_EQ(SubscriptionError::From(http)->Unwrap()->Text(), "http_error_502");
}

TEST(SubscriptionErrorTest, BareSentinelsAndOtherFailuresCarryNone) {
  EXPECT_FALSE(SubscriptionError::From(ErrNotStored));
  EXPECT_FALSE(SubscriptionError::From(Error::Context("load", ErrSubscriptionExpired)));
  // Context() adds a colon after its text, so the opening parenthesis that kPrefix demands is not
  // there.
  EXPECT_FALSE(SubscriptionError::From(Error::Context("subscription error", Error("y"))));
  // Prefix and separator fit, but the label has a blank and "Bad" is no number, so ParseLabel()
  // refuses it.
  EXPECT_FALSE(SubscriptionError::From(Error::Wrap("subscription error (Bad Code): ", Error("y"))));
  EXPECT_EQ(ErrNotStored.Text(), "subscription_not_stored");
  EXPECT_EQ(ErrSubscriptionUnavailable.Text(), "subscription_unavailable");
}

}  // namespace
}  // namespace vantora::profile::subscription
