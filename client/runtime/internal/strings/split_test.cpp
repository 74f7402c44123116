/*
 * Checks that Split keeps empty parts, at the ends too, and that Join writes separators only
 * between parts.
 */
#include "client/runtime/internal/strings/split.h"

#include <gtest/gtest.h>

namespace vantora::strings {
namespace {

TEST(SplitTest, KeepsEmptyPartsAndJoinsBack) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,,b", ','), (Parts{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (Parts{""}));
  EXPECT_EQ(Split(",", ','), (Parts{"", ""}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
}

}  // namespace
}  // namespace vantora::strings
