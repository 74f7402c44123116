/*
 * Checks Quote against exact expected texts, from a plain name to quotes, control characters, a
 * byte that is not UTF-8, a C1 control and the two Unicode line separators.
 */
#include "client/runtime/internal/strings/quote.h"

#include <gtest/gtest.h>

namespace vantora::strings {
namespace {

TEST(QuoteTest, EscapesWhatCouldBreakALogLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"geosite:cn", R"("geosite:cn")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\ny\tz\x01\x7f\a\v", R"("x\ny\tz\x01\x7f\a\v")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"пример\xe2\x80\xa8\xe2\x80\xa9", "\"пример\\u2028\\u2029\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

}  // namespace
}  // namespace vantora::strings
