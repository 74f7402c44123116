/*
 * Pins down what the strict JSON scanner accepts, what it refuses and how it words a refusal.
 * Small builders nest a value to a chosen depth, and a table of named documents feeds one
 * parameterised test that puts each document to both CheckStrict and UnambiguousJournalJSON. The
 * separate tests after it cover what a single row can't show: special bytes at shifting positions,
 * large objects, exact error texts, the size cap and the members that TopLevelMembers returns. The
 * tests share no state, so their order doesn't matter.
 */
#include "client/runtime/internal/json/strict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/runtime/internal/json/codes.h"

namespace vantora::json {
namespace {

// The inner value ends up at depth n, with the outermost value at depth 0. InArrays(2, "1") gives
// [[1]], and an empty inner text leaves n nested arrays, the innermost empty.
std::string InArrays(int n, std::string_view inner) {
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

std::string InObjects(int n, std::string_view inner) {
  std::string doc;
  // The same key at each level is deliberate: every "a" belongs to an object of its own, so the
  // repeats are not duplicates.
  for (int i = 0; i < n; ++i) doc += "{\"a\":";
  doc += inner;
  doc += std::string(n, '}');
  return doc;
}

// Alternates arrays and objects so both kinds count towards one depth.
std::string InMixed(int n, std::string_view inner) {
  std::string open;
  std::string close;
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      open += "[";
      // Closers go in at the front because the last bracket opened must close first. For n = 3 the
      // opening text is [{"k":[ and the closing text grows from ] to }] to ]}].
      close.insert(0, "]");
    } else {
      open += "{\"k\":";
      close.insert(0, "}");
    }
  }
  return open + std::string(inner) + close;
}

struct Case {
  std::string name;
  std::string doc;
  bool ok;
};

// googletest finds this overload by argument-dependent lookup and prints the name on failure,
// rather than a dump of a struct whose document may hold control characters or broken UTF-8.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class JsonStrictCaseTest : public testing::TestWithParam<Case> {};

TEST_P(JsonStrictCaseTest, MatchesTheStrictTest) {
  const Case& c = GetParam();
  Status s = CheckStrict(c.doc);
  // The message must test s first, because error() may only be read when the status holds one.
  EXPECT_EQ(s.has_value(), c.ok) << (s ? "accepted" : s.error().Text());
  // Both entry points have to give the same verdict on each document, so a rule changed in one but
  // not in the other shows up here.
  EXPECT_EQ(UnambiguousJournalJSON(c.doc), c.ok);
  if (!s) {
    // Even the depth and duplicate-key refusals carry kInvalid. The other code tested for
    // CheckStrict, kTooLarge, needs a document over the size cap.
    EXPECT_TRUE(s.error().Is(kInvalid)) << s.error().Text();
  }
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores. Depth counts the containers around a value: in InArrays(64, "[]") the innermost
// array is itself read at depth 64 and passes, although 65 brackets are open at once.
std::vector<Case> Cases() {
  return {
      // Nesting: a value read at depth d > 64 fails.
      {"ScalarIn64Arrays", InArrays(64, "1"), true},
      {"ScalarIn65Arrays", InArrays(65, "1"), false},
      {"EmptyArrayIn64Arrays", InArrays(64, "[]"), true},
      {"EmptyObjectIn64Arrays", InArrays(64, "{}"), true},
      {"EmptyArrayIn65Arrays", InArrays(65, "[]"), false},
      {"ScalarIn64Objects", InObjects(64, "\"x\""), true},
      {"ScalarIn65Objects", InObjects(65, "\"x\""), false},
      {"ScalarIn64Mixed", InMixed(64, "null"), true},
      {"ScalarIn65Mixed", InMixed(65, "null"), false},
      {"Deep1000Arrays", InArrays(1000, ""), false},
      // Keys fold per object.
      {"SchemaAndSchemaCapital", R"({"schema":1,"Schema":1})", false},
      {"SchemaAllCaps", R"({"schema":1,"SCHEMA":2})", false},
      {"ExactDuplicate", R"({"a":1,"a":1})", false},
      {"KelvinEscaped", R"({"k":1,"\u212a":2})", false},
      {"KelvinRaw", "{\"k\":1,\"\xE2\x84\xAA\":2}", false},
      {"LongS", R"({"S":1,"\u017f":2})", false},
      {"EscapedAsciiLetter", R"({"a":1,"\u0041":2})", false},
      {"SharpSAndSs", R"({"\u00df":1,"ss":2})", true},
      {"SharpSAndCapitalSharpS", R"({"\u00df":1,"\u1e9e":2})", false},
      {"FinalSigma", R"({"\u03c3":1,"\u03c2":2})", false},
      {"MicroSignAndMu", R"({"\u00b5":1,"\u039c":2})", false},
      {"DottedCapitalINoSimpleFold", R"({"i":1,"\u0130":2,"\u0131":3})", true},
      {"CyrillicCase", R"({"ключ":1,"КЛЮЧ":2})", false},
      {"SiblingObjects", R"({"a":{"k":1},"b":{"k":1}})", true},
      {"DifferentDepths", R"({"k":{"K":{"k":1}}})", true},
      {"ObjectsInArray", R"([{"id":1},{"ID":2}])", true},
      {"KeyAfterNestedObjectClosed", R"({"a":{"b":1},"B":2})", true},
      {"DuplicateAfterNestedObject", R"({"a":{"b":1},"A":2})", false},
      // Exactly one value, white space around it.
      {"ObjectThenSpace", "{} ", true},
      {"AllWhiteSpaceKinds", " \t\r\n{}\n\t", true},
      {"TwoObjects", "{}{}", false},
      {"ObjectThenLetter", "{} x", false},
      {"ObjectThenComma", "{},", false},
      {"ObjectThenNul", std::string("{}\0", 3), false},
      {"WhiteSpaceOnly", " \n\t ", false},
      {"Empty", "", false},
      {"ByteOrderMark", "\xEF\xBB\xBF{}", false},
      {"NoBreakSpaceOutsideString", "\xC2\xA0{}", false},
      {"FormFeedIsNotWhiteSpace", "\f{}", false},
      {"TopLevelScalar", "42", true},
      {"TopLevelString", "\"x\"", true},
      // Numbers: syntax only.
      {"HugeExponent", "1e999999", true},
      {"HugeExponentMember", R"({"n":1e999999})", true},
      {"HugeInteger", "123456789012345678901234567890", true},
      {"NegativeZero", "-0", true},
      {"Fraction", "-12.5E+3", true},
      {"LeadingZero", "01", false},
      {"NegativeLeadingZero", "-01", false},
      {"TrailingDot", "1.", false},
      {"LeadingDot", ".5", false},
      {"PlusSign", "+1", false},
      {"MinusAlone", "-", false},
      {"BareExponent", "1e", false},
      {"SignedBareExponent", "1e+", false},
      {"Hex", "0x10", false},
      {"NaN", "NaN", false},
      {"Infinity", "-Infinity", false},
      {"NumberThenLetter", "[1a]", false},
      // Literals.
      {"Literals", "[true,false,null]", true},
      {"ShortLiteral", "tru", false},
      {"LongLiteral", "nulls", false},
      {"CapitalLiteral", "True", false},
      // Strings and escapes.
      {"AllEscapes", R"("\"\\\/\b\f\n\r\t\u0000\u00e9")", true},
      {"Unterminated", "\"abc", false},
      {"UnterminatedEscape", "\"abc\\", false},
      {"RawControlCharacter", "\"a\x01z\"", false},
      {"RawTab", "\"a\tb\"", false},
      {"UnknownEscape", R"("\x41")", false},
      {"ShortUnicodeEscape", R"("\u12")", false},
      {"BadHexEscape", R"("\uZZZZ")", false},
      // UTF-8.
      {"TwoByte", "\"\xC3\xA9\"", true},
      {"FourByte", "\"\xF0\x9F\x98\x80\"", true},
      {"Truncated", "\"\xC3\"", false},
      {"TruncatedAtEnd", "\"\xE2\x82", false},
      {"OverlongSlash", "\"\xC0\xAF\"", false},
      {"OverlongThreeByte", "\"\xE0\x80\xAF\"", false},
      {"EncodedSurrogate", "\"\xED\xA0\x80\"", false},
      {"AboveMaxCodePoint", "\"\xF4\x90\x80\x80\"", false},
      {"StrayContinuation", "\"\x80\"", false},
      {"InvalidByte", "\"\xFF\"", false},
      {"InvalidUtf8InKey", "{\"\xFF\":1}", false},
      // Surrogate escapes.
      {"SurrogatePair", R"("\ud83d\ude00")", true},
      {"LoneHigh", R"("\ud83d")", false},
      {"LoneLow", R"("\ude00")", false},
      {"HighThenLetter", R"("\ud83dx")", false},
      {"HighThenNonSurrogate", R"("\ud83d\u0041")", false},
      {"TwoHighs", R"("\ud83d\ud83d")", false},
      {"LoneSurrogateInKey", R"({"\udc00":1})", false},
      // Structure.
      {"TrailingCommaArray", "[1,]", false},
      {"LeadingCommaArray", "[,1]", false},
      {"TrailingCommaObject", R"({"a":1,})", false},
      {"KeyWithoutValue", R"({"a"})", false},
      {"ColonWithoutValue", R"({"a":})", false},
      {"UnquotedKey", "{a:1}", false},
      {"NumberKey", "{1:1}", false},
      {"MissingComma", "[1 2]", false},
      {"MissingMemberComma", R"({"a":1 "b":2})", false},
      {"CloseOnly", "]", false},
      {"OpenOnly", "[", false},
      {"MismatchedClose", R"({"a":[})", false},
      {"ExtraClose", R"(["a"]])", false},
      {"SpacesEverywhere", R"( { "a" : [ 1 , { } , [ ] ] , "b" : null } )", true},
  };
}

// The lambda replaces the default numeric suffix with the case name, so a single row can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(JsonStrict, JsonStrictCaseTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Plain text is skipped many bytes at a time: a byte that ends the plain run is found wherever
// it falls in a block, in values and in keys alike.
TEST(JsonStrictTest, SpecialBytesAnywhereInLongStrings) {
  // These names go only into failure messages, so unlike those in Case they may contain spaces.
  struct Special {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // 0xC3 announces a two-byte sequence; followed by "(", which is no continuation byte, it is
  // ill-formed. DEL is valid because JSON bars only control characters below 0x20 from strings.
  const Special specials[] = {
      {"escape", "\\n", true},
      {"escaped quote", "\\\"", true},
      {"control character", "\x01", false},
      {"two-byte UTF-8", "\xC3\xA9", true},
      {"DEL", "\x7F", true},
      {"truncated UTF-8", "\xC3(", false},
      {"lone continuation byte", "\x80", false},
  };
  for (const Special& c : specials) {
    // Both wrappers put two bytes before the text, so the special bytes start at document offsets
    // 2 to 41. Forty consecutive offsets reach every position in a block of up to 40 bytes.
    for (size_t at = 0; at < 40; ++at) {
      // Filler on both sides keeps the text at 40 plain bytes plus the special ones, so the
      // scanner must also resume correctly after a valid escape or sequence.
      const std::string text = std::string(at, 'x') + c.bytes + std::string(40 - at, 'y');
      EXPECT_EQ(static_cast<bool>(CheckStrict("[\"" + text + "\"]")), c.valid)
          << c.name << " at " << at << " in a value";
      EXPECT_EQ(static_cast<bool>(CheckStrict("{\"" + text + "\":1}")), c.valid)
          << c.name << " at " << at << " in a key";
    }
  }
  // Long keys equal but for the case of one letter, wherever that letter is.
  for (size_t at = 0; at < 40; ++at) {
    // All letters but one are the same k, so the clash can be found only by folding the single a
    // or A at this position.
    const std::string lower = std::string(at, 'k') + "a" + std::string(40 - at, 'k');
    const std::string upper = std::string(at, 'k') + "A" + std::string(40 - at, 'k');
    EXPECT_FALSE(CheckStrict("{\"" + lower + "\":1,\"" + upper + "\":2}")) << at;
    // The added b makes the second key one byte longer. The pair must pass, which fails if only a
    // common prefix or a part of the keys is compared.
    EXPECT_TRUE(CheckStrict("{\"" + lower + "\":1,\"" + upper + "b\":2}")) << at;
  }
}

// Objects beyond the size checked key by key are checked when they close.
TEST(JsonStrictTest, DuplicatesInLargeObjects) {
  // Each generated member ends in a comma, so extra must be a complete member and not empty. For n
  // = 2 and "z":0 the result is {"key0":0,"key1":1,"z":0}.
  auto object = [](int n, std::string_view extra) {
    std::string doc = "{";
    for (int i = 0; i < n; ++i)
      doc += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    doc += extra;
    doc += "}";
    return doc;
  };
  // The control case: the same large object passes when its last key is new, so the refusals below
  // come from the repeated key.
  EXPECT_TRUE(CheckStrict(object(200, R"("last":0)")));
  Status late = CheckStrict(object(200, R"("KEY150":0)"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kInvalid));
  // The code alone would also fit a syntax error in the generated text; the wording proves that
  // the duplicate was what got refused.
  EXPECT_NE(late.error().Text().find("duplicate key"), std::string::npos);
  // The clashing pair lies far apart, with the fourth member against the last, so comparing
  // neighbours in document order would not find it.
  EXPECT_FALSE(CheckStrict(object(200, R"("KEY3":0)")));
  EXPECT_FALSE(CheckStrict(object(20, R"("key19":0)")));
  // Two large siblings with the same keys do not clash, nor does their parent.
  const std::string big = object(100, R"("z":0)");
  // The parent's "Z" folds to the same key as the "z" inside each child. The document passes only
  // if a child's keys are dropped when it closes.
  EXPECT_TRUE(CheckStrict("{\"a\":" + big + ",\"b\":" + big + ",\"Z\":1}"));
}

TEST(JsonStrictTest, ErrorNamesOffsetAndReason) {
  struct {
    std::string doc;
    std::string text;
  } cases[] = {
      {R"({"a":1,"A":2})", "json_invalid: duplicate key after case folding at offset 7"},
      {InArrays(65, "1"), "json_invalid: nesting deeper than 64 at offset 65"},
      {"{} x", "json_invalid: data after the top-level value at offset 3"},
      {"\"\xFF\"", "json_invalid: invalid UTF-8 at offset 1"},
      {R"(["\ud800"])", "json_invalid: lone surrogate in \\u escape at offset 2"},
      {"", "json_invalid: unexpected end of input at offset 0"},
  };
  for (const auto& c : cases) {
    Status s = CheckStrict(c.doc);
    // ASSERT rather than EXPECT, because the lines after it read the error, which exists only on
    // failure.
    ASSERT_FALSE(s) << c.doc;
    EXPECT_EQ(s.error().Text(), c.text);
    EXPECT_EQ(s.error().Code(), kInvalid);
  }
}

TEST(JsonStrictTest, SizeCap) {
  // The cap is inclusive: two bytes pass a limit of 2. The next document adds just a trailing
  // space, which is allowed as JSON, so its refusal can come only from the size.
  EXPECT_TRUE(CheckStrict("{}", StrictLimits{.max_bytes = 2}));
  Status s = CheckStrict("{} ", StrictLimits{.max_bytes = 2});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kTooLarge));
  EXPECT_EQ(s.error().Text(), "json_too_large: document of 3 bytes exceeds the limit of 2 bytes");
  // The default limits must admit at least this document of 1048577 bytes, nearly all of it
  // leading white space.
  EXPECT_TRUE(CheckStrict(std::string(1 << 20, ' ') + "1", StrictLimits{}));
  // TopLevelMembers has to honour the same cap: the document is 7 bytes against a limit of 3.
  auto members = TopLevelMembers(R"({"a":1})", StrictLimits{.max_bytes = 3});
  ASSERT_FALSE(members);
  EXPECT_TRUE(members.error().Is(kTooLarge));
}

TEST(JsonStrictTest, TopLevelMembersGiveDecodedKeysAndRawValues) {
  // The white space sits around keys, colons and values on purpose, and one key and one value
  // contain an escape, to show which parts are decoded or trimmed.
  const std::string doc =
      " { \"a\" : 1e999999 , \"b\":{\"x\":[1, 2] },\"\\u0041c\":\"s\\u00e9\",\"d\":[] } ";
  auto members = TopLevelMembers(doc);
  ASSERT_TRUE(members) << members.error().Text();
  ASSERT_EQ(members->size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1e999999"}, {"b", R"({"x":[1, 2] })"}, {"Ac", R"("s\u00e9")"}, {"d", "[]"}};
  for (size_t i = 0; i < want.size(); ++i) {
    const Member& m = (*members)[i];
    EXPECT_EQ(m.key, want[i].first);
    EXPECT_EQ(m.raw, want[i].second);
    // The offset counts from the start of the whole document, leading space included, and marks
    // the first byte of the raw value.
    EXPECT_EQ(doc.substr(m.offset, m.raw.size()), m.raw);
  }
  // A raw object value scans again for its own members.
  auto nested = TopLevelMembers((*members)[1].raw);
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 1u);
  EXPECT_EQ((*nested)[0].key, "x");
  EXPECT_EQ((*nested)[0].raw, "[1, 2]");
}

TEST(JsonStrictTest, TopLevelMembersRefusals) {
  // An empty object is a success with no members, not a mismatch.
  auto empty = TopLevelMembers("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Valid JSON whose top-level value is not an object gets kMismatch, which lets a caller tell a
  // wrong shape from broken text.
  for (std::string_view doc : {"[1]", "1", " \"x\" "}) {
    auto r = TopLevelMembers(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_TRUE(r.error().Is(kMismatch)) << doc;
  }
  // Text that fails the strict test gets kInvalid even when it begins with an object. The empty
  // document belongs here too, as it holds no value at all.
  for (std::string_view doc : {R"({"a":1,"A":2})", R"({"a":1}{})", ""}) {
    auto r = TopLevelMembers(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_TRUE(r.error().Is(kInvalid)) << doc;
  }
}

}  // namespace
}  // namespace vantora::json
