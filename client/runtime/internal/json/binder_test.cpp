/*
 * Checks how a JSON object is bound to record fields: which literals each field type accepts, the
 * exact refusal texts, key folding, nested decoders and the lenient options. A test parses a
 * document, chains Required and Optional calls on a binder over it, and then reads the outcome
 * from Finish(), since the chained calls report no failure themselves. The parsed document is held
 * in a variable or parameter that outlives the binder, which points into it. Fields start from
 * known values, so a test can tell a member that was bound from one that was refused or absent.
 */
#include "client/runtime/internal/json/binder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/codes.h"
#include "client/runtime/internal/json/parse.h"

namespace vantora::json {
namespace {

using nlohmann::json;

struct Record {
  int64_t schema = 0;
  std::string id;
  bool active = false;
  double ratio = 0;
  std::vector<std::string> tags;
  // Goes through the std::optional overload, which decodes into a temporary uint32_t first, so a
  // refused or absent port stays empty instead of becoming 0.
  std::optional<uint32_t> port;
  json extra;
};

// The order of the calls decides which failure is reported, because the first one is kept: a
// document with neither "schema" nor "id" is refused for "schema". Fields bound before the failure
// keep their new values, so after a refusal *rec may be partly filled.
Status Bind(const json& object, Record* rec, BindOptions options = {}) {
  Binder b(object, options);
  b.Required("schema", &rec->schema)
      .Required("id", &rec->id)
      .Optional("active", &rec->active)
      .Optional("ratio", &rec->ratio)
      .Optional("tags", &rec->tags)
      .Optional("port", &rec->port)
      .Optional("extra", &rec->extra);
  // Has to come after every field is named, as a member counts as unknown when no earlier call
  // took it.
  return b.Finish();
}

TEST(JsonBinderTest, BindsEveryFieldKind) {
  Record rec;
  auto doc = ParseStrict(
      R"({"schema":3,"id":"tx-1","active":true,"ratio":0.25,"tags":["a","b"],"port":443,)"
      R"("extra":{"k":[null]}})");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(Bind(*doc, &rec));
  EXPECT_EQ(rec.schema, 3);
  EXPECT_EQ(rec.id, "tx-1");
  EXPECT_TRUE(rec.active);
  EXPECT_EQ(rec.ratio, 0.25);
  EXPECT_EQ(rec.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rec.port, 443u);
  EXPECT_EQ(rec.extra, json::parse(R"({"k":[null]})"));
}

TEST(JsonBinderTest, OptionalMembersMayBeAbsent) {
  Record rec;
  // Differs from the default 0, so the check below would notice a binder that resets an absent
  // field.
  rec.ratio = 7;
  ASSERT_TRUE(Bind(json::parse(R"({"schema":1,"id":"x"})"), &rec));
  EXPECT_EQ(rec.ratio, 7);  // unchanged
  EXPECT_FALSE(rec.port.has_value());
}

TEST(JsonBinderTest, Refusals) {
  struct {
    const char* name;
    const char* doc;
    const char* text;
  } cases[] = {
      {"unknown", R"({"schema":1,"id":"x","more":1})", R"(json_mismatch: unknown member "more")"},
      {"missing", R"({"id":"x"})", R"(json_mismatch: member "schema" is missing)"},
      {"string for int", R"({"schema":"1","id":"x"})",
       R"(json_mismatch: member "schema" is not a number)"},
      {"float for int", R"({"schema":1.0,"id":"x"})",
       R"(json_mismatch: member "schema" is not an integer in the range )"
       R"([-9223372036854775808, 9223372036854775807])"},
      {"huge for int", R"({"schema":1e999999,"id":"x"})",
       R"(json_mismatch: member "schema" is not an integer in the range )"
       R"([-9223372036854775808, 9223372036854775807])"},
      {"number for string", R"({"schema":1,"id":5})",
       R"(json_mismatch: member "id" is not a string)"},
      {"null for string", R"({"schema":1,"id":null})",
       R"(json_mismatch: member "id" is not a string)"},
      {"string for bool", R"({"schema":1,"id":"x","active":"true"})",
       R"(json_mismatch: member "active" is not a boolean)"},
      {"huge for double", R"({"schema":1,"id":"x","ratio":-1e999})",
       R"(json_mismatch: member "ratio" is a number out of range)"},
      {"mixed array", R"({"schema":1,"id":"x","tags":["a",1]})",
       R"(json_mismatch: member "tags" is not an array of strings)"},
      {"negative port", R"({"schema":1,"id":"x","port":-1})",
       R"(json_mismatch: member "port" is not an integer in the range [0, 4294967295])"},
      {"not an object", R"([1])", "json_mismatch: expected an object"},
      {"case differs", R"({"Schema":1,"id":"x"})", R"(json_mismatch: member "schema" is missing)"},
  };
  for (const auto& c : cases) {
    auto doc = ParseStrict(c.doc);
    // Every document here is valid strict JSON, even the one with 1e999999, so the refusal that
    // follows comes from the binder and not from the parser.
    ASSERT_TRUE(doc) << c.name;
    Record rec;
    // Neither the default 0 nor the 1 used in the documents, so any write to the field shows.
    rec.schema = -7;
    Status s = Bind(*doc, &rec);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.text) << c.name;
    EXPECT_TRUE(s.error().Is(kMismatch)) << c.name;
    // Rows whose text names another member have already bound schema to 1 by the time they fail,
    // so the unchanged check applies just where schema itself was refused or missing.
    if (std::string_view(c.text).find("\"schema\"") != std::string_view::npos) {
      EXPECT_EQ(rec.schema, -7) << c.name;  // a refused member leaves its field unchanged
    }
  }
}

// Wraps the literal as the sole member, "128" becoming {"v":128}, and lets the type of `out`
// choose the range to check.
template <typename T>
bool BindsAs(const char* literal, T* out) {
  auto doc = ParseStrict(std::string(R"({"v":)") + literal + "}");
  EXPECT_TRUE(doc) << literal;
  Binder b(*doc);
  b.Required("v", out);
  return b.Finish().has_value();
}

// Rows sit on both sides of each type's limits: 128 is one past int8_t but fits uint8_t, and
// 9223372036854775808 is one past int64_t but fits uint64_t. 1e2 is refused by every type although
// 100 would fit, because the number must be written as an integer literal; -0 binds even to
// unsigned fields.
TEST(JsonBinderTest, IntegerRanges) {
  struct {
    const char* literal;
    bool int8, uint8, int32, int64, uint64;
  } cases[] = {
      {"0", true, true, true, true, true},
      {"-0", true, true, true, true, true},
      {"127", true, true, true, true, true},
      {"128", false, true, true, true, true},
      {"-128", true, false, true, true, false},
      {"-129", false, false, true, true, false},
      {"255", false, true, true, true, true},
      {"256", false, false, true, true, true},
      {"-1", true, false, true, true, false},
      {"2147483647", false, false, true, true, true},
      {"2147483648", false, false, false, true, true},
      {"-2147483649", false, false, false, true, false},
      {"9223372036854775807", false, false, false, true, true},
      {"9223372036854775808", false, false, false, false, true},
      {"-9223372036854775808", false, false, false, true, false},
      {"-9223372036854775809", false, false, false, false, false},
      {"18446744073709551615", false, false, false, false, true},
      {"18446744073709551616", false, false, false, false, false},
      {"1e999999", false, false, false, false, false},
      {"1e2", false, false, false, false, false},
      {"1.5", false, false, false, false, false},
      {"true", false, false, false, false, false},
      {"null", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    int8_t i8 = 0;
    uint8_t u8 = 0;
    int32_t i32 = 0;
    long long i64 = 0;  // also checks that every integer spelling binds
    unsigned long u64 = 0;
    EXPECT_EQ(BindsAs(c.literal, &i8), c.int8) << c.literal;
    EXPECT_EQ(BindsAs(c.literal, &u8), c.uint8) << c.literal;
    EXPECT_EQ(BindsAs(c.literal, &i32), c.int32) << c.literal;
    EXPECT_EQ(BindsAs(c.literal, &i64), c.int64) << c.literal;
    EXPECT_EQ(BindsAs(c.literal, &u64), c.uint64) << c.literal;
  }
  // The loop checks acceptance alone; these two read the value back at the extremes, where a wrong
  // conversion between signed and unsigned would show.
  int64_t v = 0;
  ASSERT_TRUE(BindsAs("-9223372036854775808", &v));
  EXPECT_EQ(v, std::numeric_limits<int64_t>::min());
  uint64_t u = 0;
  ASSERT_TRUE(BindsAs("18446744073709551615", &u));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
}

TEST(JsonBinderTest, FoldedKeysForJournals) {
  Record rec;
  Status unknown =
      Bind(json::parse(R"({"SCHEMA":2,"Id":"x","\u212Aey":1})"), &rec, {.fold_keys = true});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), R"(json_mismatch: unknown member "\u212aey")");
  ASSERT_TRUE(Bind(json::parse(R"({"SCHEMA":2,"Id":"x","Ratio":0.5})"), &rec, {.fold_keys = true}));
  EXPECT_EQ(rec.schema, 2);
  EXPECT_EQ(rec.id, "x");
  EXPECT_EQ(rec.ratio, 0.5);

  // A record key with the Kelvin sign matches a plain k.
  const json key_doc = json::parse(R"({"key":1})");
  Binder kelvin(key_doc, {.fold_keys = true});
  int k = 0;
  // The key is split into two literals because a hex escape takes every hex digit that follows:
  // written together, the "e" would join \xAA. The three bytes are U+212A in UTF-8, which folds to
  // K just as the "k" of the document's key does.
  kelvin.Required(
      "\xE2\x84\xAA"
      "ey",
      &k);
  ASSERT_TRUE(kelvin.Finish());
  EXPECT_EQ(k, 1);

  // Without the strict test in front, two spellings may reach the binder: refused, never a
  // silent choice between them.
  const json two_spellings = json::parse(R"({"id":"a","ID":"b"})");
  Binder ambiguous(two_spellings, {.fold_keys = true});
  std::string id;
  ambiguous.Optional("id", &id);
  // nlohmann::json keeps members sorted by key, so "ID" comes before "id" here although the
  // document has them the other way round.
  Status s = ambiguous.Finish();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            R"(json_mismatch: members "ID" and "id" are equal after case folding)");
  EXPECT_EQ(id, "");
}

TEST(JsonBinderTest, NestedDecoderAndIgnore) {
  struct Route {
    std::string prefix;
    int metric = 0;
  };
  auto decode = [](const json& doc, std::vector<Route>* routes) {
    Binder b(doc);
    int schema = 0;
    b.Required("schema", &schema).Ignore("comment");
    b.Required("routes", [&](const json& v) -> Status {
      // Needed before the loop: iterating a null nlohmann value yields no items, so null would
      // otherwise pass as an empty list.
      if (!v.is_array()) return Error("json_mismatch");
      for (const json& item : v) {
        Route r;
        // Each item gets its own binder and its own Finish(), which is what refuses unknown
        // members inside an item; the outer binder sees "routes" as one member.
        Binder rb(item);
        rb.Required("prefix", &r.prefix).Optional("metric", &r.metric);
        if (Status s = rb.Finish(); !s) return s;
        // Reached after the item has bound completely, but items added before a failing one stay
        // in *routes.
        routes->push_back(r);
      }
      return OkStatus();
    });
    return b.Finish();
  };
  std::vector<Route> routes;
  ASSERT_TRUE(decode(json::parse(R"({"schema":1,"comment":"x","routes":[{"prefix":"10.0.0.0/8"},)"
                                 R"({"prefix":"::/0","metric":5}]})"),
                     &routes));
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].metric, 5);

  routes.clear();
  // "via" is refused by the item's Finish(), the decoder returns that error, and the outer binder
  // puts the member name in front while the code still matches kMismatch.
  Status s = decode(json::parse(R"({"schema":1,"routes":[{"prefix":"a","via":"b"}]})"), &routes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), R"(member "routes": json_mismatch: unknown member "via")");
  EXPECT_TRUE(s.error().Is(kMismatch));
}

TEST(JsonBinderTest, UnknownKeyInErrorIsEscapedAndShortened) {
  // Neither key is named by a call. The newline key sorts before the one starting with "x", so it
  // is the first unknown member and the one reported, in escaped form.
  const json long_key = json::parse("{\"" + std::string(100, 'x') + "\\u00e9\":1,\"\\n\":2}");
  Binder b(long_key);
  Status s = b.Finish();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), R"(json_mismatch: unknown member "\n")");
  const json only_long = json::parse("{\"" + std::string(100, 'x') + "\":1}");
  Binder c(only_long);
  s = c.Finish();
  ASSERT_FALSE(s);
  // Of the 100 characters 64 are shown, and the dots stand outside the closing quote, so they
  // can't be taken for part of the key.
  EXPECT_EQ(s.error().Text(), "json_mismatch: unknown member \"" + std::string(64, 'x') + "\"...");
}

// Passes the strict test, parses, and only binding to an integer refuses it.
TEST(JsonBinderTest, HugeNumberRefusedByIntegerField) {
  // Uses ParseStrict because json::parse throws on a number too large for a double.
  auto huge = ParseStrict(R"({"schema":1e999999})");
  ASSERT_TRUE(huge);
  Binder b(*huge);
  int64_t schema = 0;
  b.Required("schema", &schema);
  Status s = b.Finish();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kMismatch));
  EXPECT_EQ(schema, 0);
}

// The options of a lenient reader of documents this system does not own: every deviation at
// once, each visible in one member.
TEST(JsonBinderTest, LenientOptionsBindTheLastMatchIgnoringAsciiCase) {
  // Duplicate keys must be allowed here, as "ID" and "id" are equal after folding and would be
  // refused while reading. Member order matters too: in a sorted tree "N" would come before "n",
  // and the string would be the last match instead of 5.
  auto doc = ReadOrdered(R"({"ID":"first","n":"not a number","Extra":{"x":1},"id":"second","N":5,)"
                         R"("ver":null,"raw":null,"\u212Aey":"kelvin"})",
                         kAllowDuplicateKeys);
  ASSERT_TRUE(doc) << doc.error().Text();
  OrderedBinder b(*doc, {.ascii_case_keys = true,
                         .last_duplicate_wins = true,
                         .ignore_unknown = true,
                         .null_is_absent = true});
  std::string id, ver = "kept", key = "kept";
  int64_t n = 0;
  bool saw_null = false;
  b.Optional("id", &id)
      .Optional("n", &n)  // the earlier "n" of the wrong type lost to "N"
      .Optional("ver", &ver)
      .Optional("key", &key)  // U+212A is not an ASCII letter
      .NullableOptional("raw", [&](const nlohmann::ordered_json& v) {
        saw_null = v.is_null();
        return OkStatus();
      });
  ASSERT_TRUE(b.Finish());
  EXPECT_EQ(id, "second");
  EXPECT_EQ(n, 5);
  EXPECT_EQ(ver, "kept");
  EXPECT_EQ(key, "kept");
  EXPECT_TRUE(saw_null);

  // Without the options the same document is refused for each deviation.
  OrderedBinder strict(*doc, {.ascii_case_keys = true});
  EXPECT_FALSE(strict.Finish());  // "ID" and "id" match alike
  // Without a case option "id" and "N" remain separate, unnamed members. That doesn't affect the
  // result: the null "ver" counts as missing, and this first failure is kept over any unknown
  // member.
  OrderedBinder absent(*doc, {.null_is_absent = true});
  std::string required;
  absent.Required("ver", &required).Ignore("ID").Ignore("n").Ignore("Extra");
  Status s = absent.Finish();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("is missing"), std::string::npos);
}

}  // namespace
}  // namespace vantora::json
