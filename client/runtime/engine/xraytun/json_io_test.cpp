#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/engine/xraytun/json_reader.h"
#include "client/runtime/engine/xraytun/json_writer.h"

namespace vantora::engine {
namespace {

using json = ConfigJson;

std::string Compact(std::string_view text) {
  auto value = ReadLenientJson(text);
  if (!value) return "error: " + value.error().Text();
  return *WriteCompactJson(*value);
}

TEST(XrayTunJsonReader, IsLenientWhereConfigurationsNeedIt) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},    // last repeated name wins
      {"\"a\xffz\"", "\"a\xEF\xBF\xBDz\""},              // invalid UTF-8 replaced
      {"\"\xE2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // one per byte
      {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},             // lone surrogate
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},     // surrogate pair
      {R"("\ud800\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"[12345678901234567890]", "[12345678901234567000]"},  // doubles
      {"[1e-400, -1E2, 0.5, 1e21, 0.0000001]", "[0,-100,0.5,1e+21,1e-7]"},
      {" \t\n{ } ", "{}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Compact(in), want) << in;
}

// Runs of blanks of every length up to a few words, anywhere: skipped to the byte.
TEST(XrayTunJsonReader, SkipsRunsOfBlanks) {
  for (size_t n = 0; n <= 20; ++n) {
    SCOPED_TRACE(n);
    const std::string blanks(n, ' ');
    EXPECT_EQ(Compact("[\n" + blanks + "1," + blanks + "\t" + blanks + "{" + blanks + "\"a\"" +
                      blanks + ":" + blanks + "2}\r\n" + blanks + "]" + blanks),
              R"([1,{"a":2}])");
    EXPECT_EQ(Compact("[\n" + blanks + "x]"),
              "error: invalid character \"x\" looking for beginning of value at offset " +
                  std::to_string(n + 2));
    EXPECT_EQ(Compact("[1" + blanks + "\n" + blanks), "error: unexpected end of JSON input");
  }
}

// Every kind of byte that ends a run of plain text, at every place in and around a word of the
// text: read, passed through and written as the tree of it is.
TEST(XrayTunJsonReader, ReadsEveryKindOfByteAnywhereInAText) {
  struct Case {
    std::string_view in, written;  // in the text as read and as written (empty: refused)
  };
  const Case kinds[] = {
      {"\"", ""},          {"\\n", "\\n"},          {"\\\"", "\\\""},
      {"<", "\\u003c"},    {">", "\\u003e"},          {"&", "\\u0026"},
      {"\x01", ""},        {"\x1f", ""},              {" ", " "},
      {"\x7f", "\x7f"},    {"\xc3\xa9", "\xc3\xa9"},  {"\xff", "\xef\xbf\xbd"},
      {"!", "!"},          {"~", "~"},                {"\x21\x5b\x5d\x3b", "\x21\x5b\x5d\x3b"},
      // Bytes a bit away from the ones that end a run.
      {"$'", "$'"},        {"=?", "=?"},              {"[]^", "[]^"},
      {"\x20\x1f", ""},    {"\x7f\x80", "\x7f\xef\xbf\xbd"},
  };
  const LenientShape elements{.first_element = &kPassThroughShape,
                              .other_elements = &kPassThroughShape};
  for (size_t before = 0; before <= 17; ++before) {
    for (const Case& kind : kinds) {
      const std::string head = "[[\"" + std::string(before, 'a');
      const std::string text = head + std::string(kind.in) + "bcdefghij\"]]";
      SCOPED_TRACE(text);
      auto decoded = ReadLenientJson(text);
      if (kind.written.empty()) {
        ASSERT_FALSE(decoded);
        if (kind.in != "\"") {
          // At the first byte that is a control character.
          const size_t at = head.size() + kind.in.find_first_of("\x01\x1f");
          EXPECT_NE(decoded.error().Text().find("at offset " + std::to_string(at)),
                    std::string::npos)
              << decoded.error().Text();
        }
        EXPECT_FALSE(ReadLenientJson(text, &elements));
        continue;
      }
      ASSERT_TRUE(decoded) << decoded.error().Text();
      EXPECT_EQ(*WriteCompactJson(*decoded), head + std::string(kind.written) + "bcdefghij\"]]");
      auto kept = ReadLenientJson(text, &elements);
      ASSERT_TRUE(kept);
      EXPECT_EQ(*WriteCompactJson(*kept), *WriteCompactJson(*decoded));
      EXPECT_EQ(*WriteIndentedJson(*kept), *WriteIndentedJson(*decoded));
    }
  }
}

TEST(XrayTunJsonReader, RefusesWhatIsNotOneJsonValue) {
  for (const char* bad :
       {"", "   ", "{", "[1,]", "{\"a\" 1}", "01", "1.", "-", "tru", "\"a", "\"\x01\"", "{} {}",
        "[1] x", "\"\\x\"", "\"\\u12\"", "1e400", "{'a':1}", "[1 2]", "nul"}) {
    auto value = ReadLenientJson(bad);
    EXPECT_FALSE(value) << bad;
    if (!value) {
      EXPECT_FALSE(value.error().Text().empty());
    }
  }
}

TEST(XrayTunJsonReader, LimitsNesting) {
  std::string ok(kMaxJsonDepth, '['), deep(kMaxJsonDepth + 1, '[');
  ok += std::string(kMaxJsonDepth, ']');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_TRUE(ReadLenientJson(ok));
  EXPECT_FALSE(ReadLenientJson(deep));
}

// An object or array kept as its source text is checked as a decoded one is (the same error
// for the same text) and written exactly as the tree it stands for, indented or not.
TEST(XrayTunJsonReader, PassedThroughTextWritesAsItsTree) {
  std::vector<std::string> cases = {
      R"({"b":1,"a":2,"b":3,"c":{"z":[],"y":{}}})",  // out of order, a repeated name
      R"({"a":1,"b":2,"a":3})",
      R"({"a":1,"a":2,"a":3,"":0})",
      R"( [ { } , [ ] , { "k" : [ 1 , 2 ] } ] )",
      "[\"a\xffz\", \"\xE2\x82\", \"<&>\\u2028\\/\"]",
      R"(["\ud800x", "\ud83d\ude00", "\u0000\t\n"])",
      "[12345678901234567890, 1e-400, -1E2, 0.5, 1e21, 0.0000001, -0, 10.0, 1E+2]",
      R"({"x":[true,false,null,"",{"y":[[[]]]}],"w":"v"})",
      R"({"b":{"d":1,"c":2},"a":[{"z":1,"y":2}]})",
      // Refused texts fail with the same message either way.
      R"({"a":[1,2,]})",
      R"({"a":{"b" 1}})",
      R"([{"a":"\x"}])",
      R"({"a":[1e400]})",
      R"({"a":[tru]})",
      "{\"a\":[\"\x01\"]}",
      "[[[",
  };
  // Nesting one level past the cap inside text that is passed through.
  cases.push_back("[" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "]");
  cases.push_back("{\"a\":" + std::string(kMaxJsonDepth - 1, '[') +
                  std::string(kMaxJsonDepth - 1, ']') + "}");
  // Text already in the form the writer writes (copied as it is) and text a byte away from it,
  // at the level the members of the outer object are written at.
  const std::string written_form =
      "{\n  \"a\": {\n    \"k\": [\n      1,\n      \"x\",\n      -25,\n      true,\n      null\n"
      "    ],\n    \"m\": {},\n    \"n\": [],\n    \"z\": false\n  }\n}";
  const std::pair<std::string_view, std::string_view> near_misses[] = {
      {"\"k\"", "\"p\""},              // members out of order
      {"\"m\"", "\"k\""},              // a repeated name
      {"      1,", "       1,"},       // a blank too many
      {"      1,", "     1,"},         // a blank too few
      {"      1,", "\t\t\t1,"},         // tabs
      {",\n      \"x\"", ",\r\n      \"x\""},  // a carriage return
      {"\"m\": ", "\"m\" : "},         // a blank before the colon
      {"\"m\": ", "\"m\":"},           // none after it
      {"{}", "{ }"},                   // a blank in an empty object
      {"[]", "[\n    ]"},              // an empty array over two lines
      {"\"x\"", "\"\\u0078\""},         // an escape
      {"\"x\"", "\"<\""},              // a character the writer escapes
      {"-25", "1234567890123456"},     // too many digits for a plain copy
      {"-25", "2.5"},                  // a fraction
      {"-25", "25e1"},                 // an exponent
      {"null\n", "null \n"},           // a blank at the end of a line
  };
  cases.push_back(written_form);
  // The same text indented for a level deeper than it is written at.
  std::string deeper = written_form;
  for (size_t at = deeper.find('\n'); at != std::string::npos; at = deeper.find('\n', at + 3)) {
    deeper.insert(at + 1, "  ");
  }
  cases.push_back(std::move(deeper));
  for (const auto& [from, to] : near_misses) {
    std::string text = written_form;
    text.replace(text.find(from), from.size(), to);
    cases.push_back(std::move(text));
  }
  // Every valid text above in the writer's own two forms.
  for (size_t i = 0, n = cases.size(); i < n; ++i) {
    if (auto decoded = ReadLenientJson(cases[i])) {
      cases.push_back(*WriteIndentedJson(*decoded));
      cases.push_back(*WriteCompactJson(*decoded));
    }
  }
  const LenientShape members{.other_members = &kPassThroughShape};
  const LenientShape elements{.first_element = &kPassThroughShape,
                              .other_elements = &kPassThroughShape};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto decoded = ReadLenientJson(text);
    for (const LenientShape* shape : {&kPassThroughShape, &members, &elements}) {
      auto kept = ReadLenientJson(text, shape);
      ASSERT_EQ(bool(kept), bool(decoded));
      if (!decoded) {
        EXPECT_EQ(kept.error().Text(), decoded.error().Text());
        continue;
      }
      EXPECT_EQ(*WriteIndentedJson(*kept), *WriteIndentedJson(*decoded));
      EXPECT_EQ(*WriteCompactJson(*kept), *WriteCompactJson(*decoded));
    }
  }
  // Scalars are decoded even where the shape passes text through.
  auto scalar = ReadLenientJson(R"({"a":"x","b":[1]})", &members);
  ASSERT_TRUE(scalar);
  EXPECT_TRUE((*scalar)["a"].is_string());
  EXPECT_TRUE(IsPassedThrough((*scalar)["b"]));
}

// Small objects are walked and large ones searched: either way a member is found by its exact
// name only.
TEST(XrayTunJsonReader, FindsMembersByExactName) {
  for (const int count : {0, 1, 7, 8, 9, 40}) {
    SCOPED_TRACE(count);
    json object = json::object();
    auto name_of = [](int i) { return ConfigText(std::string_view("m" + std::to_string(i))); };
    for (int i = 0; i < count; ++i) object[name_of(i)] = std::to_string(i);
    object.erase("m3");
    object["m3"] = 3;  // not a text
    for (int i = 0; i < count; ++i) {
      const ConfigText name = name_of(i);
      const json* member = FindMember(object, name);
      ASSERT_NE(member, nullptr) << name;
      EXPECT_EQ(member, &object[name]);
      const ConfigText* text = FindText(object, name);
      if (i == 3) {
        EXPECT_EQ(text, nullptr);
      } else {
        ASSERT_NE(text, nullptr) << name;
        EXPECT_EQ(std::string_view(*text), std::to_string(i));
      }
    }
    using namespace std::string_view_literals;
    for (std::string_view absent : {""sv, "m"sv, "M0"sv, "m0 "sv, "n0"sv, "m99"sv, "m1\0"sv}) {
      EXPECT_EQ(FindMember(object, absent), nullptr) << absent;
    }
  }
  EXPECT_EQ(FindMember(json::array({1}), "0"), nullptr);
  EXPECT_EQ(FindMember(json("m0"), "m0"), nullptr);
}

TEST(XrayTunJsonWriter, IndentsAndSortsLikeTheGeneratedConfiguration) {
  json value = {{"b", json::array({1, "x"})},
                {"a", json::object()},
                {"c", json::array()},
                {"d", nullptr},
                {"e", {{"z", true}, {"y", 2.5}}}};
  EXPECT_EQ(*WriteIndentedJson(value),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": null,\n"
            "  \"e\": {\n"
            "    \"y\": 2.5,\n"
            "    \"z\": true\n"
            "  }\n"
            "}");
}

// Deep levels (more blanks than one line break's worth) and texts far longer than what was
// written before them, so the output grows while they are appended.
TEST(XrayTunJsonWriter, IndentsDeepLevelsAndLongTexts) {
  constexpr size_t kDepth = 40;
  const std::string text(300, 't');
  json value = text;
  for (size_t level = 0; level < kDepth; ++level) value = json::array({value});
  // Each array at level L: its element on a line of its own, indented to L + 1.
  std::string want = "\"" + text + "\"";
  for (size_t level = kDepth; level-- > 0;) {
    want =
        "[\n" + std::string((level + 1) * 2, ' ') + want + "\n" + std::string(level * 2, ' ') + "]";
  }
  EXPECT_EQ(*WriteIndentedJson(value), want);
}

TEST(XrayTunJsonWriter, Escapes) {
  json value = std::string("<a&b>\"\\\x01\n\t\b\f\x7f\xe2\x80\xa8\xe2\x80\xa9\xff\xd0\xbf");
  EXPECT_EQ(
      *WriteCompactJson(value),
      "\"\\u003ca\\u0026b\\u003e\\\"\\\\\\u0001\\n\\t\\b\\f\x7f\\u2028\\u2029\\ufffd\xd0\xbf\"");
}

TEST(XrayTunJsonWriter, Numbers) {
  json value = json::array({443.0, -0.0, 1e20, 1e21, 1.5e-7, 0.000001, 123.456, 1420u, -3});
  EXPECT_EQ(*WriteCompactJson(value),
            "[443,-0,100000000000000000000,1e+21,1.5e-7,0.000001,123.456,1420,-3]");
  // Whole numbers on either side of the largest one written by its digits alone.
  value = json::array({0.0, 999999999999999.0, -999999999999999.0, 1e15, -1e15, 123456789012345.5,
                       -0.5, 4503599627370497.0});
  EXPECT_EQ(*WriteCompactJson(value),
            "[0,999999999999999,-999999999999999,1000000000000000,-1000000000000000,"
            "123456789012345.5,-0.5,4503599627370497]");
  auto failed = WriteCompactJson(json::array({std::numeric_limits<double>::infinity()}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace vantora::engine
