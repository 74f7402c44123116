/*
 * Pins the error code of each kind of refusal and the way integers, fractions and member order
 * come out of an accepted document.
 */
#include "ui/update/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace vantora::ui::update {
namespace {

TEST(StrictJsonTest, RefusalsCarryTheirCodes) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"nul", "json_literal_invalid"},
      {"[1,]", "json_number_invalid"},
      {R"({"a":1,})", "json_object_key_invalid"},
      {R"({"key":1,"k\u0065y":2})", "json_duplicate_key"},
      {"", "json_unexpected_end"},
      {"{} {}", "json_trailing_data"},
      {"truex", "json_trailing_data"},
      {R"({"a" 1})", "json_colon_missing"},
      {"[\"a\tb\"]", "json_string_control_character"},
      {R"(["\q"])", "json_escape_invalid"},
      {R"("\u00)", "json_escape_invalid"},
      {"[12345678901234567890]", kJsonIntegerOutOfRange},
      {std::string(100, '[') + std::string(100, ']'), "json_nesting_too_deep"},
  };
  for (const auto& [doc, code] : cases) {
    Result<json::TextValue> value = ParseStrictJson(doc);
    ASSERT_FALSE(value) << doc;
    EXPECT_EQ(value.error().Code(), code) << doc;
  }
}

TEST(StrictJsonTest, IntegersAreTellableFromFractionsAndMembersKeepTheirOrder) {
  // The last number is the lowest that fits, INT64_MIN. The spaces around the object are allowed,
  // unlike a second value after it.
  Result<json::TextValue> value = ParseStrictJson(R"( {"z":1,"a":1.0,"m":-9223372036854775808} )");
  ASSERT_TRUE(value) << value.error().Text();
  ASSERT_EQ(value->members.size(), 3u);
  EXPECT_EQ(value->members[0].first, "z");
  EXPECT_EQ(value->members[1].first, "a");
  EXPECT_EQ(JsonInteger(value->members[0].second), 1);
  EXPECT_FALSE(JsonInteger(value->members[1].second));
  EXPECT_EQ(JsonInteger(value->members[2].second), INT64_MIN);
  // Keys compare exactly after their escapes are resolved.
  Result<json::TextValue> cased = ParseStrictJson(R"({"build":1,"Build":2})");
  ASSERT_TRUE(cased) << cased.error().Text();
  EXPECT_EQ(cased->members.size(), 2u);
  EXPECT_TRUE(ParseStrictJson("1"));
  EXPECT_TRUE(ParseStrictJson("\"text\""));
}

}  // namespace
}  // namespace vantora::ui::update
