// The probes' DNS messages, the destinations the probe dialer accepts and the verdict on a
// probe's response.
#include "client/runtime/vuru/engine/probe_dns.h"

#include <gtest/gtest.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/vuru/engine/probe_https.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {

// High byte first, as on the wire: 0x1234 becomes 12 34.
std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// An answer to BuildProbeDnsQuery(id, host) with `flags` and the given answer records.
std::string Answer(uint16_t id, std::string_view host, uint16_t flags,
                   const std::vector<std::string>& records) {
  std::string query = *BuildProbeDnsQuery(id, host);
  std::string out =
      U16(id) + U16(flags) + U16(1) + U16(static_cast<uint16_t>(records.size())) + U16(0) + U16(0);
  // Skips the query's 12-byte header and keeps its question, so the reply repeats exactly what was
  // asked.
  out += query.substr(12);
  for (const std::string& r : records) out += r;
  return out;
}

// A record owned by the name at `owner_offset` (a compression pointer).
std::string ARecord(uint16_t owner_offset, std::array<uint8_t, 4> a) {
  // The pointer is 0xc000 with the offset in its low bits, so offset 12 gives c0 0c. The four
  // bytes after type and class are a time to live of 60, which the parser skips.
  return U16(0xc000 | owner_offset) + U16(1) + U16(1) + std::string("\0\0\0\x3c", 4) + U16(4) +
         std::string(a.begin(), a.end());
}

// Writes each label behind its length and ends with a zero byte: "edge.example" takes 1+4+1+7+1 =
// 14 bytes. It does not use the query builder, so the query test compares two separate encoders.
std::string Label(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

TEST(ProbeDnsTest, QueryAsksForTheAddressRecordsRecursively) {
  // Capitals and the final dot must both be gone from the wire form.
  Result<std::string> q = BuildProbeDnsQuery(0x1234, "WWW.Example.ORG.");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, U16(0x1234) + U16(0x0100) + U16(1) + U16(0) + U16(0) + U16(0) +
                    Label("www.example.org") + U16(1) + U16(1));
  EXPECT_FALSE(BuildProbeDnsQuery(1, "a..b"));
  // One over the 63 bytes that a label may have.
  EXPECT_FALSE(BuildProbeDnsQuery(1, std::string(64, 'a') + ".org"));
  EXPECT_FALSE(BuildProbeDnsQuery(1, ""));
}

TEST(ProbeDnsTest, AnswersGiveTheHostsAddressesThroughAliases) {
  const std::string host = "probe.example";
  // The question's name starts at offset 12; the alias target is written out in its record.
  const std::string cname_target = Label("edge.example");
  // Where the alias target lies when the alias is the first record: 12 for the header, 15 for the
  // encoded host, 4 for question type and class, then 12 for the record's pointer and fixed
  // fields, 43 in all. Another record placed before it would make this offset wrong.
  const uint16_t target_offset = static_cast<uint16_t>(12 + Label(host).size() + 4 + 12);
  const std::string cname = U16(0xc00c) + U16(5) + U16(1) + std::string("\0\0\0\x3c", 4) +
                            U16(static_cast<uint16_t>(cname_target.size())) + cname_target;
  struct Case {
    std::string name;
    std::vector<std::string> records;
    std::vector<std::string> addresses;
  };
  // The "none" case is a success with an empty list, unlike a reply that says the name does not
  // exist.
  const std::vector<Case> cases = {
      {"direct",
       {ARecord(12, {192, 0, 2, 1}), ARecord(12, {192, 0, 2, 2})},
       {"192.0.2.1", "192.0.2.2"}},
      {"alias", {cname, ARecord(target_offset, {192, 0, 2, 3})}, {"192.0.2.3"}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    // 0x8180 is a response with recursion desired and available and result code 0. The error cases
    // in the next test change only its low four bits.
    Result<ProbeDnsAnswer> a = ParseProbeDnsAnswer(Answer(7, host, 0x8180, c.records), 7, host);
    ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
    EXPECT_FALSE(a->truncated);
    EXPECT_EQ(a->addresses, c.addresses) << c.name;
  }
}

TEST(ProbeDnsTest, RefusedAndForeignMessagesAreNameResolutionErrors) {
  const std::string host = "probe.example";
  const std::string good = Answer(7, host, 0x8180, {ARecord(12, {192, 0, 2, 1})});
  std::string looping = Answer(7, host, 0x8180, {});
  // The bytes c0 0c at offset 12 lead back to offset 12, so only the parser's jump limit ends the
  // read.
  looping[12] = static_cast<char>(0xc0);  // the question's name points at itself
  looping[13] = 12;
  struct Case {
    std::string name;
    std::string message;
    uint16_t id;
    std::string host;
    uint32_t win;
  };
  // `good` parses when given id 7 and its own host. "other id" and "other question" change only
  // what the parser is told to expect, while "cut short" loses three of the four address bytes, so
  // the stated data length runs past the end.
  const std::vector<Case> cases = {
      {"nxdomain", Answer(7, host, 0x8183, {}), 7, host, win::kWsaHostNotFound},
      {"servfail", Answer(7, host, 0x8182, {}), 7, host, win::kWsaTryAgain},
      {"refused", Answer(7, host, 0x8185, {}), 7, host, win::kWsaNoRecovery},
      {"other id", good, 8, host, win::kWsaNoRecovery},
      {"other question", good, 7, "other.example", win::kWsaNoRecovery},
      {"a query", Answer(7, host, 0x0100, {}), 7, host, win::kWsaNoRecovery},
      {"cut short", good.substr(0, good.size() - 3), 7, host, win::kWsaNoRecovery},
      {"pointer loop", looping, 7, host, win::kWsaNoRecovery},
  };
  for (const Case& c : cases) {
    Result<ProbeDnsAnswer> a = ParseProbeDnsAnswer(c.message, c.id, c.host);
    ASSERT_FALSE(a) << c.name;
    EXPECT_TRUE(a.error().HasWinCode(c.win)) << c.name << ": " << a.error().Text();
    // Whichever resolution code the error carries, the probe reports the same DNS failure, even
    // when asked for the https stage.
    EXPECT_EQ(ProbeFailureCode("https", a.error()), "vuru_dns_failed") << c.name;
  }
}

TEST(ProbeDnsTest, TruncatedAnswerIsReportedForARetryOverTcp) {
  Result<ProbeDnsAnswer> a =
      ParseProbeDnsAnswer(Answer(9, "h.example", 0x8380, {}), 9, "h.example");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->truncated);
}

TEST(ProbeDialerTest, OnlyIPv4DestinationsAreDialled) {
  // The interface index need not exist on the machine, because these targets are refused before
  // any socket is bound.
  const VuruProbeDialer dialer(5);
  for (std::string_view target : {"2001:db8::1", "::ffff:192.0.2.1", "example.org", "", "1.2.3"}) {
    Result<platform::net::Socket> tcp = dialer.DialTcp(Context::Background(), target, 443);
    ASSERT_FALSE(tcp) << target;
    EXPECT_EQ(ProbeFailureCode("tcp", tcp.error()), "vuru_ipv4_probe_required") << target;
    Result<platform::net::BoundDatagramSocket> udp =
        dialer.DialUdp(Context::Background(), target, 53);
    ASSERT_FALSE(udp) << target;
    EXPECT_EQ(ProbeFailureCode("dns", udp.error()), "vuru_ipv4_probe_required") << target;
  }
}

TEST(ProbeResponseTest, OnlyA204OverAVerifiedChainPasses) {
  struct Case {
    int status;
    bool verified;
    std::optional<std::string> code;
    std::string cause;
  };
  // The last case is wrong in both ways and must report TLS: a status that came over an unverified
  // chain says nothing about the host.
  for (const Case& c : {Case{204, true, std::nullopt, ""},
                        Case{301, true, "vuru_http_status_failed", "unexpected_http_status"},
                        Case{200, true, "vuru_http_status_failed", "unexpected_http_status"},
                        Case{204, false, "vuru_tls_failed", "unverified_tls"},
                        Case{301, false, "vuru_tls_failed", "unverified_tls"}}) {
    std::optional<Error> verdict = JudgeProbeResponse(c.status, c.verified);
    ASSERT_EQ(verdict.has_value(), c.code.has_value()) << c.status << " " << c.verified;
    if (!verdict) continue;
    EXPECT_EQ(ProbeFailureCode("https", *verdict), *c.code);
    // The cause must still be found inside the failure that wraps it.
    EXPECT_TRUE(verdict->Is(c.cause));
  }
}

}  // namespace
}  // namespace vantora::vuru
