/*
 * Checks the job name built from a proxy epoch, and the error text given for a malformed epoch.
 */
#include <gtest/gtest.h>

#include "client/runtime/platform/process/lifetime.h"

namespace vantora::platform {
namespace {

TEST(ProxyJobNameTest, PrefixesAValidEpoch) {
  auto name = ProxyJobName("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, u"Global\\Vantora.PrivateProxy.0123456789abcdef0123456789abcdef");
  // The prefix is 28 characters, the escaped backslash counting as one, and the epoch adds 32.
  EXPECT_EQ(name->size(), 28u + 32u);
}

TEST(ProxyJobNameTest, RefusesAnythingButThirtyTwoLowerCaseHexDigits) {
  // The 31- and 33-digit strings test the length; the upper-case, "g" and space cases keep 32
  // characters, so only the character check can refuse them.
  for (const char* epoch :
       {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
        "0123456789ABCDEF0123456789abcdef", "0123456789abcdeg0123456789abcdef",
        "0123456789abcdef 123456789abcdef", "../../../../../../../../../../.."}) {
    auto name = ProxyJobName(epoch);
    ASSERT_FALSE(name) << epoch;
    EXPECT_EQ(name.error().Text(), "proxy_epoch_invalid");
  }
}

}  // namespace
}  // namespace vantora::platform
