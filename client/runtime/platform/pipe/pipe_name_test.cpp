/*
 * Checks the mapping from pipe names to endpoint file names in three groups: names kept in lower
 * case, names replaced by a hash, and names refused. Each test runs a table of inputs through
 * PipeEndpointName and prints the failing name.
 */
#include "client/runtime/platform/pipe/pipe_name.h"

#include <gtest/gtest.h>

#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/pipe/pipe_codes.h"

namespace vantora::platform {
namespace {

TEST(PipeEndpointNameTest, PlainNamesFoldToLowerCase) {
  struct Case {
    std::string name;
    std::string leaf;
  };
  // The last entry sits on the limit: 64 characters are still kept as they are, while the next
  // test hashes 65.
  const Case cases[] = {
      {R"(\\.\pipe\vantora-control-v1)", "vantora-control-v1"},
      {R"(\\.\PIPE\Vantora-Control-V1)", "vantora-control-v1"},
      {R"(\\.\pipe\a_b-9)", "a_b-9"},
      {R"(\\.\pipe\)" + std::string(64, 'x'), std::string(64, 'x')},
  };
  for (const Case& c : cases) {
    Result<std::string> leaf = PipeEndpointName(c.name);
    // ASSERT rather than EXPECT, because the value is dereferenced on the next line and a failed
    // result has none.
    ASSERT_TRUE(leaf) << c.name << ": " << leaf.error().Text();
    EXPECT_EQ(*leaf, c.leaf) << c.name;
  }
}

TEST(PipeEndpointNameTest, OtherNamesAreHashedAndStayInsideTheFolder) {
  // Each name is valid but not plain: some hold a dot, a space or non-ASCII bytes, and two are
  // only too long, such as 18 + 64 = 82 characters.
  const std::string names[] = {
      R"(\\.\pipe\..)",
      R"(\\.\pipe\.)",
      R"(\\.\pipe\x.lock)",
      R"(\\.\pipe\name with spaces)",
      R"(\\.\pipe\)" + std::string(65, 'x'),
      R"(\\.\pipe\vantora-launch-v1-)" + std::string(64, 'a'),
      R"(\\.\pipe\ünïcode)",
  };
  for (const std::string& name : names) {
    Result<std::string> leaf = PipeEndpointName(name);
    ASSERT_TRUE(leaf) << name << ": " << leaf.error().Text();
    EXPECT_EQ(leaf->size(), 65u) << name;
    EXPECT_EQ(leaf->front(), '~') << name;
    // The search starts at index 1 to skip the '~'; the other 64 characters must be lower-case
    // hex.
    EXPECT_EQ(leaf->find_first_not_of("0123456789abcdef", 1), std::string::npos) << name;
  }
  // Case-insensitive like the plain form, and distinct names stay distinct.
  EXPECT_EQ(*PipeEndpointName(R"(\\.\pipe\A.B)"), *PipeEndpointName(R"(\\.\pipe\a.b)"));
  EXPECT_NE(*PipeEndpointName(R"(\\.\pipe\a.b)"), *PipeEndpointName(R"(\\.\pipe\a.c)"));
}

TEST(PipeEndpointNameTest, InvalidNamesFailWith123) {
  // `\\.\pip\x` has 9 characters, as many as the prefix, so it passes the length check and fails
  // on the comparison. The NUL is appended as a char, because a C string literal would end there.
  const std::string names[] = {
      "",
      "vantora-control-v1",
      R"(\\.\pipe\)",
      R"(\\.\pip\x)",
      R"(\\server\pipe\x)",
      R"(\\.\pipe\a\b)",
      R"(\\.\pipe\..\..\etc\passwd)",
      R"(\\.\pipe\a/b)",
      R"(\\.\pipe\../x)",
      std::string(R"(\\.\pipe\a)") + '\0' + "b",
      R"(\\.\pipe\a)" + std::string("\n"),
      R"(\\.\pipe\)" + std::string(257, 'x'),
  };
  for (const std::string& name : names) {
    Result<std::string> leaf = PipeEndpointName(name);
    ASSERT_FALSE(leaf) << name;
    EXPECT_TRUE(leaf.error().HasWinCode(win::kErrorInvalidName)) << name;
  }
}

}  // namespace
}  // namespace vantora::platform
