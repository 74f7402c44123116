/*
 * Pins down the stored form of a recovery record and the errors for documents and records that
 * break its rules. Most cases start from one known document, kIPv4RecordDocument, and change a
 * single piece of it with Edited, so that a refusal can be traced to that piece. Encoding is
 * compared byte for byte, decoding is checked by a round trip and by tolerated spellings, and
 * validation is also called directly on records built in memory.
 */
#include "client/runtime/networkhost/dns/journal_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/networkhost/dns/test_support.h"

namespace vantora::networkhost::dns {
namespace {

using testing::IPv4Record;
using testing::kIPv4RecordDocument;

// kIPv4RecordDocument with the first `from` replaced by `to`.
std::string Edited(std::string_view from, std::string_view to) {
  std::string doc(kIPv4RecordDocument);
  size_t at = doc.find(from);
  // A pattern that is not found throws, since the test would otherwise run on the unedited
  // document and prove nothing.
  if (at == std::string::npos) throw std::invalid_argument(std::string(from));
  doc.replace(at, from.size(), to);
  return doc;
}

TEST(DNSRecoveryRecordTest, EncodesTheStoredForm) {
  EXPECT_EQ(encodeDNSRecoveryRecord(IPv4Record()).value(), kIPv4RecordDocument);
  // Schema 1 has no stage member; an automatic setting without servers has no servers member;
  // IPv6 is written in its canonical compressed form.
  DNSRecoveryRecord record = IPv4Record(1, "");
  record.Plan.Before = testing::Config("ipv6", "automatic");
  // The address is given in upper case with its zeros written out, so the expected "2001:db8::53"
  // can only come from formatting the parsed value.
  record.Plan.Desired = testing::Config("ipv6", "static", {"2001:DB8:0:0::0:53"});
  EXPECT_EQ(encodeDNSRecoveryRecord(record).value(),
            R"({"schema":1,"id":"tx-0123456789abcdef0123456789abcdef","plan":{)"
            R"("before":{"interfaceId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
            R"("interfaceIndex":17,"family":"ipv6","origin":"automatic"},)"
            R"("desired":{"interfaceId":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
            R"("interfaceIndex":17,"family":"ipv6","origin":"static",)"
            R"("servers":["2001:db8::53"]}}})");
}

TEST(DNSRecoveryRecordTest, DecodesWhatItEncodes) {
  // The three records are the three valid pairs of schema and stage, so each form that may be
  // stored is read back.
  for (const DNSRecoveryRecord& record :
       {IPv4Record(), IPv4Record(2, kStageApplied), IPv4Record(1, "")}) {
    auto doc = encodeDNSRecoveryRecord(record);
    ASSERT_TRUE(doc.has_value());
    auto back = decodeDNSRecoveryRecord(*doc);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, record);
  }
}

TEST(DNSRecoveryRecordTest, ReadsKeysWithoutRegardToCaseAndWhiteSpace) {
  // The spaces go outside the quotes: they are white space around the key and not part of its
  // name.
  std::string doc = Edited(R"("schema")", R"( "Schema" )");
  doc = doc.substr(0, doc.size() - 1) + " }\n";
  // The 16 characters are the 14 of interfaceIndex and its two quotes. Only the first match
  // changes, so one configuration has the upper-case key and the other keeps the usual one.
  doc.replace(doc.find(R"("interfaceIndex")"), 16, R"("INTERFACEINDEX")");
  auto record = decodeDNSRecoveryRecord(doc);
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  EXPECT_EQ(*record, IPv4Record());
}

struct DecodeCase {
  std::string name;
  std::string doc;
  std::string text;  // the full error text, or the code it carries when `exact` is false
  bool exact = false;
};

TEST(DNSRecoveryRecordTest, Refusals) {
  const std::string size_error = "recovery_record_invalid: invalid journal size";
  std::string big(kIPv4RecordDocument);
  // Padding goes in before the closing brace, so the JSON stays valid and size is the only fault.
  // The number of spaces is 16385 less the present size, which makes the document 16385 bytes, one
  // over the limit.
  big.insert(big.size() - 1, std::string(kMaxDNSRecoveryBytes + 1 - big.size(), ' '));
  // Dropping the last space and the brace leaves 16383 bytes, and the new brace makes 16384. That
  // this document decodes shows that the limit itself is allowed.
  std::string largest = big.substr(0, big.size() - 2) + "}";
  ASSERT_EQ(largest.size(), kMaxDNSRecoveryBytes);
  ASSERT_TRUE(decodeDNSRecoveryRecord(largest).has_value());

  // Edited changes the first match only. The upper-case interface id therefore lands in one
  // configuration, whose own check fails before the two identities are compared; that is why this
  // case expects dns_snapshot_invalid. The zoned server gets the same code because the decoder
  // lets a zone through to validation, while "dns.example" already fails to parse and counts as a
  // broken document.
  const std::vector<DecodeCase> cases = {
      {"empty", "", size_error, true},
      {"16385 bytes", big, size_error, true},
      {"id and ID", Edited(R"("id":)", R"("ID":"tx-1","id":)"), "recovery_record_invalid"},
      {"unknown member", Edited(R"("stage")", R"("note":"x","stage")"), "recovery_record_invalid"},
      {"unknown member of a configuration", Edited(R"("family")", R"("mtu":1500,"family")"),
       "recovery_record_invalid"},
      {"second value", std::string(kIPv4RecordDocument) + "{}", "recovery_record_invalid"},
      {"not an object", "[1]", "recovery_record_invalid"},
      {"plan not an object", Edited(R"("plan":{)", R"("plan":[],"x":{)"),
       "recovery_record_invalid"},
      {"missing plan", R"({"schema":1,"id":"tx-1"})", "recovery_record_invalid"},
      {"schema 2 without a stage", Edited(R"(,"stage":"intent")", ""), "recovery_record_invalid"},
      {"schema 2 with an empty stage", Edited(R"("stage":"intent")", R"("stage":"")"),
       "recovery_record_invalid"},
      {"schema 2 with another stage", Edited(R"("stage":"intent")", R"("stage":"Intent")"),
       "recovery_record_invalid"},
      {"schema 1 with a stage", Edited(R"("schema":2)", R"("schema":1)"),
       "recovery_record_invalid"},
      {"schema 3", Edited(R"("schema":2)", R"("schema":3)"), "recovery_record_invalid"},
      {"schema as text", Edited(R"("schema":2)", R"("schema":"2")"), "recovery_record_invalid"},
      {"schema as a fraction", Edited(R"("schema":2)", R"("schema":2.0)"),
       "recovery_record_invalid"},
      {"id of 129", Edited("tx-0123456789abcdef0123456789abcdef", std::string(129, 'a')),
       "recovery_record_invalid"},
      {"id with a space", Edited("tx-0123456789abcdef", "tx 0123456789abcdef"),
       "recovery_record_invalid"},
      {"upper-case interface id",
       Edited("3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"),
       "dns_snapshot_invalid"},
      {"desired automatic", Edited(R"("origin":"static")", R"("origin":"automatic")"),
       "recovery_record_invalid"},
      {"before and desired of different indexes",
       Edited(R"("interfaceIndex":17,"family":"ipv4","origin":"static")",
              R"("interfaceIndex":18,"family":"ipv4","origin":"static")"),
       "recovery_record_invalid"},
      {"a server that is no address", Edited("198.18.0.53", "dns.example"),
       "recovery_record_invalid"},
      {"a server in an IPv4 shorthand", Edited("198.18.0.53", "198.18.53"),
       "recovery_record_invalid"},
      {"a zoned server", Edited(R"(["198.18.0.53"])", R"(["fe80::1%eth0"])"),
       "dns_snapshot_invalid"},
      {"index beyond 64 bits", Edited(R"("interfaceIndex":17)", R"("interfaceIndex":1e30)"),
       "recovery_record_invalid"},
      {"nesting too deep", std::string(65, '[') + std::string(65, ']'), "recovery_record_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = decodeDNSRecoveryRecord(c.doc);
    ASSERT_FALSE(record.has_value());
    // The full text is compared only for the size errors; the other refusals add details from the
    // parser or binder, so just their code is checked.
    if (c.exact) {
      EXPECT_EQ(record.error().Text(), c.text);
    } else {
      // One code or the other, never both: callers tell a broken file from a broken setting.
      const std::string other =
          c.text == "dns_snapshot_invalid" ? "recovery_record_invalid" : "dns_snapshot_invalid";
      EXPECT_TRUE(record.error().Is(c.text)) << record.error().Text();
      EXPECT_FALSE(record.error().Is(other)) << record.error().Text();
    }
  }
}

TEST(DNSRecoveryRecordTest, Validation) {
  DNSRecoveryRecord mixed = IPv4Record();
  // Family and servers are changed together to keep Desired valid by itself. What remains wrong is
  // that Before and Desired no longer share one identity.
  mixed.Plan.Desired.Family = "ipv6";
  mixed.Plan.Desired.Servers = testing::Servers({"2001:db8::53"});
  DNSRecoveryRecord applied_schema1 = IPv4Record(1, kStageApplied);
  DNSRecoveryRecord bad_servers = IPv4Record();
  // The same server twice makes Before invalid, and the error is the configuration's own and not
  // the record's.
  bad_servers.Plan.Before.Servers = testing::Servers({"192.168.1.1", "192.168.1.1"});
  EXPECT_TRUE(validateDNSRecoveryRecord(IPv4Record(1, "")));
  EXPECT_EQ(validateDNSRecoveryRecord(mixed).error().Text(), "recovery_record_invalid");
  EXPECT_EQ(validateDNSRecoveryRecord(applied_schema1).error().Text(), "recovery_record_invalid");
  EXPECT_EQ(validateDNSRecoveryRecord(bad_servers).error().Text(), "dns_snapshot_invalid");
}

}  // namespace
}  // namespace vantora::networkhost::dns
