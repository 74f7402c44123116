/*
 * Checks DNS message parsing and building against packets assembled in memory. Queries come from a
 * shared builder, and tables of small variations pin what is still taken and what is refused.
 * Where a case needs damage the builder does not offer, finished bytes are overwritten at fixed
 * distances from the start or the end. The answer tests run parseQuery first, since its Question
 * supplies the values an answer is compared with and the offset where the copied question ends.
 */
#include "client/runtime/resolver/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/runtime/resolver/errors.h"
#include "testing/dns/dns_message.h"

namespace vantora::resolver {
namespace {

using testing::dns::Name;
using testing::dns::Opt;
using testing::dns::Put16;
using testing::dns::Query;
using testing::dns::QuerySpec;

// n one-letter labels.
std::string Labels(int n) {
  // Each label is the pair 0x01 'a', so n labels take 2n + 1 bytes with the zero byte: 127 give
  // 255, exactly the name limit, and 128 give 257. Joined into one literal, "\x01a" would be the
  // single character 0x1A.
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string("\x01") + "a";
  return out + std::string(1, '\0');
}

// A query for "a" whose cookie option pads it to exactly `size` bytes.
std::string SizedQuery(size_t size) {
  // Header 12, name "a" 3, type and class 4, OPT record without its data 11, option code and
  // length 4: 34 bytes. A size of 4096 thus gets 4062 bytes of cookie data; a size under 34 would
  // wrap around in the subtraction.
  const size_t fixed = 12 + 3 + 4 + 11 + 4;
  return Query({.name = Name("a"), .opt = Opt{.options = {{10, std::string(size - fixed, 'c')}}}});
}

TEST(WireTest, QueriesAreForwardedOnlyInTheirAcceptedShape) {
  const std::string ok = Query({});
  const std::string padded_name = Name(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                       std::string(63, 'c') + "." + std::string(58, 'd'));
  struct Case {
    const char* name;
    std::string query;
    bool accepted;
  };
  // The refused flag rows are RD (0x0100) plus one more field: 0x8100 adds QR, 0x1100 OPCODE 2,
  // 0x0140 Z. The shortest query asks for the root: 12 header bytes, 1 zero byte and 4 for type
  // and class make 17.
  const std::vector<Case> cases = {
      {"plain A query", ok, true},
      {"16 bytes", Query({.name = std::string(1, '\0')}).substr(0, 16), false},
      {"17 bytes", Query({.name = std::string(1, '\0')}), true},
      {"4096 bytes", SizedQuery(4096), true},
      {"4097 bytes", SizedQuery(4097), false},
      {"QR set", Query({.flags = 0x8100}), false},
      {"OPCODE 2", Query({.flags = 0x1100}), false},
      {"TC set", Query({.flags = 0x0300}), false},
      {"AA set", Query({.flags = 0x0500}), false},
      {"Z set", Query({.flags = 0x0140}), false},
      {"RCODE 1", Query({.flags = 0x0101}), false},
      {"RD, AD and CD set", Query({.flags = 0x0130}), true},
      {"two questions", Query({.qdcount = 2}), false},
      {"an answer record", Query({.ancount = 1}), false},
      {"two additional records", Query({.opt = Opt{}, .arcount = 2}), false},
      {"compressed question", Query({.name = std::string("\xC0\x0C", 2)}), false},
      {"AXFR", Query({.type = 252}), false},
      {"TSIG", Query({.type = 250}), false},
      {"IXFR", Query({.type = 251}), false},
      {"TKEY", Query({.type = 249}), false},
      {"QTYPE 0", Query({.type = 0}), false},
      {"ANY", Query({.type = 255}), true},
      {"class CH", Query({.klass = 3}), false},
      {"one byte after the question", Query({}) + "x", false},
      {"question cut short", Query({}).substr(0, Query({}).size() - 1), false},
      {"EDNS", Query({.opt = Opt{}}), true},
      {"EDNS with DO", Query({.opt = Opt{.flags = 0x8000}}), true},
      {"EDNS with another flag", Query({.opt = Opt{.flags = 0x4000}}), false},
      {"EDNS version 1", Query({.opt = Opt{.version = 1}}), false},
      {"EDNS extended RCODE", Query({.opt = Opt{.extended_rcode = 1}}), false},
      {"EDNS cookie", Query({.opt = Opt{.options = {{10, std::string(8, 'k')}}}}), true},
      {"EDNS client subnet", Query({.opt = Opt{.options = {{8, std::string("\x00\x01\x18\x00\xc0\x00\x02", 7)}}}}), false},
      {"OPT RDLENGTH short of the end", Query({.opt = Opt{}}) + "z", false},
      {"OPT option running past its data",
       [] {
         std::string q = Query({.opt = Opt{.options = {{10, "abcd"}}}});
         // The option's four data bytes end the message, so the low byte of its length is fifth
         // from the end. RDLENGTH stays right; only the inner length is wrong.
         q[q.size() - 5] = 9;  // the option says 9 bytes, 4 follow
         return q;
       }(),
       false},
      {"OPT of another type",
       [] {
         std::string q = Query({.opt = Opt{}});
         // An OPT without options is 11 bytes: zero name, type, class, four TTL bytes, RDLENGTH.
         // Ninth from the end is the low byte of the type, so 41 becomes 42.
         q[q.size() - 9] = 42;
         return q;
       }(),
       false},
      {"OPT with an owner name", Query({}) + Name("x") + std::string("\x00\x29\x04\xd0\0\0\0\0\0\0", 10), false},
      {"255-byte name", Query({.name = padded_name}), true},
      {"127 labels", Query({.name = Labels(127)}), true},
      {"128 labels", Query({.name = Labels(128)}), false},
      {"label of 64 bytes", Query({.name = Name(std::string(64, 'a'))}), false},
      {"length byte 0x40", Query({.name = std::string("\x40", 1) + std::string(64, 'a') + '\0'}), false},
      {"length byte 0x80", Query({.name = std::string("\x80", 1) + std::string(64, 'a') + '\0'}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Question> q = parseQuery(c.query);
    EXPECT_EQ(q.has_value(), c.accepted);
    if (!q) {
      EXPECT_TRUE(q.error().Is(ErrMessage));
    }
  }
}

TEST(WireTest, QuestionCarriesTheUdpSizeTheClientTakes) {
  // No OPT record and a payload below 512 both give 512, while 65535 is held to 4096.
  struct Case {
    std::optional<uint16_t> payload;
    size_t udp;
  } cases[] = {{std::nullopt, 512}, {100, 512}, {1232, 1232}, {4096, 4096}, {65535, 4096}};
  for (const Case& c : cases) {
    QuerySpec spec{.id = 0xBEEF, .name = Name("WWW.Example")};
    if (c.payload) spec.opt = Opt{.payload = *c.payload};
    const std::string query = Query(spec);
    Result<Question> q = parseQuery(query);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->udpSize, c.udp);
    EXPECT_EQ(q->id, 0xBEEF);
    EXPECT_EQ(q->name,
              "\x03www.\x07"
              "example");
    // 12 header bytes, 13 for the encoded name and 4 for type and class: 29.
    EXPECT_EQ(q->end, 12 + Name("www.example").size() + 4);
  }
}

TEST(WireTest, NameKeysKeepLabelsApartAndPointersGoBackOnly) {
  // A label holding a dot is not two labels.
  std::string dotted = std::string(
                           "\x03"
                           "a.b",
                           4) +
                       '\0';
  // The same text as two labels. The length characters keep the keys apart: 3 before "a.b" in one,
  // 1 before "a" and 1 before "b" in the other.
  std::string two = Name("a.b");
  Result<WireName> one = wireName(std::string(12, '\0') + dotted, 12, false);
  Result<WireName> other = wireName(std::string(12, '\0') + two, 12, false);
  ASSERT_TRUE(one && other);
  EXPECT_NE(one->key, other->key);

  // Header, then "example" at 12, then a pointer to it at 21.
  std::string m = std::string(12, '\0') + Name("example");
  const size_t pointer_at = m.size();
  Put16(m, 0xC00C);
  Result<WireName> followed = wireName(m, pointer_at, /*compressed=*/true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->key,
            "\x07"
            "example");
  // Counted from where reading began, 21 + 2 = 23, and not from the end of the name the pointer
  // led to.
  EXPECT_EQ(followed->end, pointer_at + 2);
  EXPECT_FALSE(wireName(m, pointer_at, /*compressed=*/false));

  // Offset 11 holds a zero byte that would decode as the root, so only the rule against pointing
  // into the header refuses it.
  struct Bad {
    const char* name;
    uint16_t pointer;
  } bad[] = {{"into the header", 0xC00B},
             {"to itself", static_cast<uint16_t>(0xC000 | pointer_at)},
             {"forward", static_cast<uint16_t>(0xC000 | (pointer_at + 2))}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    std::string msg = std::string(12, '\0') + Name("example");
    Put16(msg, b.pointer);
    // These zero bytes make the forward target, offset 23, a readable root name, so the refusal
    // comes from the direction and not from the end of the message.
    msg += std::string(4, '\0');
    EXPECT_FALSE(wireName(msg, pointer_at, true));
  }

  // A chain of backward pointers is followed until 128 labels and pointers have been taken.
  auto chain = [](int pointers) {
    std::string msg = std::string(12, '\0') + Name("a");
    size_t previous = 12;
    for (int i = 0; i < pointers; ++i) {
      const size_t here = msg.size();
      // Each pointer leads to the one before it, and the first to the name at 12, so decoding from
      // the last one takes every pointer and then the label.
      Put16(msg, static_cast<uint16_t>(0xC000 | previous));
      previous = here;
    }
    return std::make_pair(msg, previous);
  };
  // The label counts too: 126 pointers and 1 label make 127, the most allowed; 127 pointers make
  // 128.
  auto [short_chain, short_start] = chain(126);
  EXPECT_TRUE(wireName(short_chain, short_start, true));
  auto [long_chain, long_start] = chain(127);
  EXPECT_FALSE(wireName(long_chain, long_start, true));
}

// An answer to `query`: its header with QR and RA, its question, then `records` as given.
std::string Answer(const std::string& query, size_t question_end, uint16_t count,
                   const std::string& records, uint16_t flags = 0x8180) {
  std::string out = query.substr(0, question_end);
  out[2] = static_cast<char>(flags >> 8);
  out[3] = static_cast<char>(flags & 0xFF);
  out[6] = static_cast<char>(count >> 8), out[7] = static_cast<char>(count & 0xFF);
  // An OPT record in the query was cut off with everything else past the question, so the
  // additional count must be zero or a reader would look for that record.
  out[10] = out[11] = 0;
  return out + records;
}

// A 16-byte record whose owner is a pointer to offset 12, so it fits only in a message whose
// question name starts there.
std::string ARecord() {
  std::string r;
  Put16(r, 0xC00C);
  Put16(r, 1);
  Put16(r, 1);
  testing::dns::Put32(r, 60);
  Put16(r, 4);
  return r + std::string("\xC0\x00\x02\x01", 4);
}

TEST(WireTest, AnswersMustAnswerTheQuestionAndEndWhereTheyEnd) {
  const std::string query = Query({.name = Name("probe.test")});
  const Question q = *parseQuery(query);
  const std::string good = Answer(query, q.end, 1, ARecord());
  std::string capitals = good;
  // Offset 12 is the length byte of "probe" and 13 its first letter. Keys are lower-cased, so 'P'
  // still matches, while 'q' makes another name.
  capitals[13] = 'P';
  std::string other_name = good;
  other_name[13] = 'q';
  std::string other_id = good;
  other_id[1] ^= 1;
  std::string other_type = good;
  // The question ends with type and class, two bytes each: q.end - 3 is the low type byte, q.end -
  // 1 the low class byte.
  other_type[q.end - 3] = 28;
  std::string other_class = good;
  other_class[q.end - 1] = 3;
  std::string two_questions = good;
  two_questions[5] = 2;
  const std::string big = testing::dns::PaddedAnswer(query, q.end, 65535);
  struct Case {
    const char* name;
    std::string answer;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"A record", good, true},
      {"question in other capitals", capitals, true},
      {"another name", other_name, false},
      {"another id", other_id, false},
      {"another type", other_type, false},
      {"another class", other_class, false},
      {"NXDOMAIN", Answer(query, q.end, 0, "", 0x8183), true},
      {"SERVFAIL", Answer(query, q.end, 0, "", 0x8182), true},
      {"TC set", Answer(query, q.end, 0, "", 0x8380), true},
      {"QR clear", Answer(query, q.end, 1, ARecord(), 0x0180), false},
      {"OPCODE 2", Answer(query, q.end, 1, ARecord(), 0x9180), false},
      {"bytes left over", good + "x", false},
      {"record cut short", good.substr(0, good.size() - 1), false},
      {"513 records", Answer(query, q.end, 513, ARecord()), false},
      {"two questions", two_questions, false},
      {"65535 bytes", big, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = validateResponse(c.answer, q);
    EXPECT_EQ(s.has_value(), c.accepted);
  }
  EXPECT_FALSE(validateResponse(big + "x", q)) << "65536 bytes";
}

TEST(WireTest, SmallAnswersKeepOnlyHeaderAndQuestion) {
  const std::string query = Query({.id = 0x4242, .flags = 0x0130, .opt = Opt{}});
  const Question q = *parseQuery(query);
  const std::string servfail = smallResponse(query, q, /*truncated=*/false);
  const std::string truncated = smallResponse(query, q, /*truncated=*/true);
  for (const std::string& r : {servfail, truncated}) {
    ASSERT_EQ(r.size(), q.end) << "no OPT record";
    EXPECT_EQ(r.substr(0, 2), query.substr(0, 2));
    // The four counts: one question and nothing else, although the query counted its OPT record as
    // additional.
    EXPECT_EQ(r.substr(4, 8), std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
    EXPECT_TRUE(validateResponse(r, q));
  }
  // RD and CD kept, AD dropped; QR and RA set; SERVFAIL, or TC with RCODE 0.
  EXPECT_EQ(static_cast<uint8_t>(servfail[2]), 0x81);
  // 0x92 is RA (0x80), CD (0x10) and RCODE 2; the query's AD (0x20) is gone.
  EXPECT_EQ(static_cast<uint8_t>(servfail[3]), 0x92);
  EXPECT_EQ(static_cast<uint8_t>(truncated[2]), 0x83);
  EXPECT_EQ(static_cast<uint8_t>(truncated[3]), 0x90);
}

}  // namespace
}  // namespace vantora::resolver
