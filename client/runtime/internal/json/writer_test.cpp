/*
 * Pins the exact text a Writer produces for numbers, strings, documents, nested writers and raw
 * JSON. The tests add members without checking any call, then compare the text from Dump with a
 * literal or with nlohmann::json's own output. A member that cannot be written shows up as a
 * kInvalid error from Dump. One set of awkward strings runs through several tests, so members,
 * document strings and AppendQuoted are held to the same escaping.
 */
#include "client/runtime/internal/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/codes.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/strict.h"

namespace vantora::json {
namespace {

// A failed Dump is recorded without stopping the test. The empty string returned then matches no
// JSON document, so the caller's comparison fails as well.
std::string Dumped(const Writer& w) {
  Result<std::string> out = w.Dump();
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : "";
}

TEST(JsonWriterTest, MembersInTheOrderGiven) {
  Writer w;
  w.Field("schema", 1).Field("id", "tx-1").Field("active", true).Field("a", 0.5);
  EXPECT_EQ(Dumped(w), R"({"schema":1,"id":"tx-1","active":true,"a":0.5})");
  EXPECT_EQ(Dumped(Writer()), "{}");
}

TEST(JsonWriterTest, IntegersOfEveryWidth) {
  Writer w;
  // The 64-bit limits would lose digits if they passed through a double, and the one-byte types
  // must come out as numbers, not as characters.
  w.Field("a", std::numeric_limits<int64_t>::min())
      .Field("b", std::numeric_limits<uint64_t>::max())
      .Field("c", int8_t{-5})
      .Field("d", static_cast<unsigned char>(200))
      .Field("e", 7u);
  EXPECT_EQ(Dumped(w),
            R"({"a":-9223372036854775808,"b":18446744073709551615,"c":-5,"d":200,"e":7})");
}

// Each entry must be valid UTF-8, because dump() in nlohmann::json throws on anything else, and
// free of NUL, because the entries are read as C strings.
const char* const kTrickyTexts[] = {
    "plain",
    "q\"uote",
    "back\\slash",
    "/slash",
    "\n\r\t\b\f",
    "\x01\x1f\x7f",
    "caf\xC3\xA9",
    "<a href=x>&amp;</a>",
    "line\xE2\x80\xA8sep\xE2\x80\xA9",
    "\xF0\x9F\x98\x80",
};

TEST(JsonWriterTest, EscapesLikeTheSerialiser) {
  for (const char* text : kTrickyTexts) {
    Writer w;
    w.Field(text, text);
    const std::string quoted = nlohmann::json(text).dump();
    EXPECT_EQ(Dumped(w), "{" + quoted + ":" + quoted + "}") << text;
  }
}

TEST(JsonWriterTest, HtmlSafeEscapingKeepsTheValue) {
  Writer w(Escaping::kHtmlSafe);
  w.Field("<k>", "a<b>&c\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9");
  const std::string out = Dumped(w);
  // The bytes of U+00E9 stay raw even in this mode. They sit in an ordinary literal because a raw
  // string would not turn \xC3 into a byte.
  EXPECT_EQ(out, R"({"\u003ck\u003e":"a\u003cb\u003e\u0026c\u2028\u2029)"
                 "\xC3\xA9\"}");
  EXPECT_EQ(nlohmann::json::parse(out)["<k>"], "a<b>&c\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9");
  for (const char* text : kTrickyTexts) {
    Writer t(Escaping::kHtmlSafe);
    t.Field("k", text).Field("j", nlohmann::json{{"x", text}});
    const std::string doc = Dumped(t);
    ASSERT_TRUE(CheckStrict(doc)) << doc;
    auto back = nlohmann::json::parse(doc);
    EXPECT_EQ(back["k"], text);
    EXPECT_EQ(back["j"]["x"], text);
  }
}

// One escaping for every writer: a text written as a member and the same text inside a
// document value come out alike, and bytes that are not UTF-8 become U+FFFD escapes.
TEST(JsonWriterTest, QuotedTextIsTheSameEverywhere) {
  for (Escaping escaping : {Escaping::kDefault, Escaping::kHtmlSafe}) {
    for (const char* text : kTrickyTexts) {
      std::string direct;
      AppendQuoted(direct, text, escaping);
      Writer w(escaping);
      w.Field("j", nlohmann::json(text));
      EXPECT_EQ(Dumped(w), "{\"j\":" + direct + "}") << text;
    }
  }
  std::string out;
  AppendQuoted(out, "\x01<\xFF\x7F\xE2\x80\xA8", Escaping::kHtmlSafe);
  EXPECT_EQ(out, R"("\u0001\u003c\ufffd)"
                 "\x7F"
                 R"(\u2028")");
  out.clear();
  AppendQuoted(out, "\x01<\xFF\x7F\xE2\x80\xA8", Escaping::kDefault);
  EXPECT_EQ(out, R"("\u0001<\ufffd)"
                 "\x7F\xE2\x80\xA8\"");
}

TEST(JsonWriterTest, DocumentValuesNestedWritersAndArrays) {
  nlohmann::ordered_json ordered;
  // ordered_json keeps insertion order, so "z" has to stay ahead of "a" in the output.
  ordered["z"] = 1;
  ordered["a"] = nlohmann::ordered_json::array({"x", nullptr});
  Writer inner;
  inner.Field("n", 1);
  Writer second;
  second.Field("n", 2);
  Writer w;
  w.Field("o", ordered)
      .Field("j", nlohmann::json::object())
      .Field("inner", inner)
      .Array("list", {inner, second})
      .Array("none", {});
  EXPECT_EQ(Dumped(w), R"({"o":{"z":1,"a":["x",null]},"j":{},"inner":{"n":1},)"
                       R"("list":[{"n":1},{"n":2}],"none":[]})");
}

TEST(JsonWriterTest, RawValuesAreCarriedByteForByte) {
  const std::string doc = R"({"keep":{ "b" : 1e999999, "a":[1 ,2] },"n":"\u00e9"})";
  auto members = TopLevelMembers(doc);
  ASSERT_TRUE(members);
  Writer w;
  for (const Member& m : *members) w.Raw(m.key, m.raw);
  EXPECT_EQ(Dumped(w), doc);

  Writer trimmed;
  trimmed.Raw("v", "  [ 1 ]\n");
  EXPECT_EQ(Dumped(trimmed), R"({"v":[ 1 ]})");

  // In turn: no value, two values, keys that differ only in case, an unclosed array, and a string
  // that is not UTF-8.
  for (std::string_view bad : {"", "1 2", "{\"a\":1,\"A\":2}", "[", "\"\xFF\""}) {
    Writer b;
    b.Raw("v", bad);
    auto out = b.Dump();
    ASSERT_FALSE(out) << bad;
    EXPECT_TRUE(out.error().Is(kInvalid)) << bad;
  }
}

TEST(JsonWriterTest, OmitEmpty) {
  Writer w;
  // A plain 0 is dropped, but a document holding 0 is kept under "Z"; of the documents, null, "",
  // [] and {} count as empty.
  w.FieldOmitEmpty("s", std::string())
      .FieldOmitEmpty("c", "")
      .FieldOmitEmpty("i", 0)
      .FieldOmitEmpty("b", false)
      .FieldOmitEmpty("n", nlohmann::json())
      .FieldOmitEmpty("arr", nlohmann::json::array())
      .FieldOmitEmpty("obj", nlohmann::ordered_json::object())
      .FieldOmitEmpty("es", nlohmann::json(""))
      .FieldOmitEmpty("S", std::string("x"))
      .FieldOmitEmpty("I", -1)
      .FieldOmitEmpty("B", true)
      .FieldOmitEmpty("Z", nlohmann::json(0))
      .FieldOmitEmpty("A", nlohmann::json::array({1}));
  EXPECT_EQ(Dumped(w), R"({"S":"x","I":-1,"B":true,"Z":0,"A":[1]})");
}

TEST(JsonWriterTest, UnwritableValuesAreErrorsNotExceptions) {
  struct {
    const char* name;
    std::function<void(Writer&)> add;
  } cases[] = {
      {"invalid key", [](Writer& w) { w.Field("\xC3", 1); }},
      {"invalid string", [](Writer& w) { w.Field("k", "\xFF"); }},
      {"invalid string in document",
       [](Writer& w) {
         // These three bytes encode the surrogate U+D800, which UTF-8 forbids.
         w.Field("k", nlohmann::json{{"x", "\xED\xA0\x80"}});
       }},
      {"not finite", [](Writer& w) { w.Field("k", std::nan("")); }},
      {"infinite", [](Writer& w) { w.Field("k", HUGE_VAL); }},
      {"infinite in document", [](Writer& w) { w.Field("k", *ParseStrict("[1e999999]")); }},
      {"nested error",
       [](Writer& w) {
         Writer bad;
         bad.Field("k", "\xFF");
         w.Field("inner", bad);
       }},
  };
  for (const auto& c : cases) {
    Writer w;
    // Good members stand on both sides of the bad one, so a later success must not clear the
    // earlier error.
    w.Field("first", 1);
    c.add(w);
    w.Field("last", 2);
    auto out = w.Dump();
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(out.error().Is(kInvalid)) << c.name << ": " << out.error().Text();
  }
}

}  // namespace
}  // namespace vantora::json
