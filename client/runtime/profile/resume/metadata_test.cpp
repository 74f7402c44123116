/*
 * Pins down which handle texts and managed save requests the parsers accept, and the exact text
 * JSON() writes. Handle() builds a valid text, and the cases add to it or spell out their own
 * where an inner value must differ. Its key order matches that of JSON(), so the same builder
 * serves as input and as expected output.
 */
#include "client/runtime/profile/resume/metadata.h"

#include <gtest/gtest.h>

namespace vantora::profile {
namespace {

const std::string kEpoch = "0123456789abcdef0123456789abcdef";
const std::string kKey = "fedcba9876543210fedcba9876543210";
const std::string kOp = "00112233445566778899aabbccddeeff";

// The extra text goes in just before the closing brace and must bring its own leading comma.
std::string Handle(const std::string& scope = std::string(kProxyResumeScope),
                   const std::string& extra = "") {
  return R"({"schema":1,"scope":")" + scope + R"(","hostEpoch":")" + kEpoch +
         R"(","requestKey":")" + kKey + "\"" + extra + "}";
}

TEST(ResumeMetadata, ParseTable) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::string managed(kManagedTunResumeScope);
  // The two length cases pad a valid handle with spaces to 4097 and 4096 bytes, so only the size
  // limit separates them. Dropping the first digit of kKey leaves 31 of 32. The 1.0 case shows
  // that a float is refused even though its value equals 1.
  const Case cases[] = {
      {"minimal", Handle(), true},
      {"with_operation", Handle(std::string(kProxyResumeScope), R"(,"operationId":")" + kOp + "\""),
       true},
      {"white_space_around", "  \n" + Handle() + " \t\n", true},
      {"schema_2",
       R"({"schema":2,"scope":"proxy_resume_handle","hostEpoch":")" + kEpoch +
           R"(","requestKey":")" + kKey + "\"}",
       false},
      {"schema_float",
       R"({"schema":1.0,"scope":"proxy_resume_handle","hostEpoch":")" + kEpoch +
           R"(","requestKey":")" + kKey + "\"}",
       false},
      {"upper_case_id",
       R"({"schema":1,"scope":"proxy_resume_handle","hostEpoch":")" +
           std::string("0123456789ABCDEF0123456789ABCDEF") + R"(","requestKey":")" + kKey + "\"}",
       false},
      {"request_key_31",
       R"({"schema":1,"scope":"proxy_resume_handle","hostEpoch":")" + kEpoch +
           R"(","requestKey":")" + kKey.substr(1) + "\"}",
       false},
      {"extra_key", Handle(std::string(kProxyResumeScope), R"(,"note":"x")"), false},
      {"request_key_twice",
       Handle(std::string(kProxyResumeScope), R"(,"requestKey":")" + kKey + "\""), false},
      {"key_in_other_case",
       Handle(std::string(kProxyResumeScope), R"(,"OperationId":")" + kOp + "\""), false},
      {"text_after_brace", Handle() + "x", false},
      {"two_objects", Handle() + Handle(), false},
      {"operation_empty", Handle(std::string(kProxyResumeScope), R"(,"operationId":"")"), false},
      {"operation_null", Handle(std::string(kProxyResumeScope), R"(,"operationId":null)"), false},
      {"missing_request_key",
       R"({"schema":1,"scope":"proxy_resume_handle","hostEpoch":")" + kEpoch + "\"}", false},
      {"other_slot_scope", Handle(managed), false},
      {"array", "[" + Handle() + "]", false},
      {"empty", "", false},
      {"too_long", Handle() + std::string(4097 - Handle().size(), ' '), false},
      {"exactly_4096", Handle() + std::string(4096 - Handle().size(), ' '), true},
  };
  for (const Case& c : cases) {
    Result<ProxyResumeMetadata> m = ParseProxyResumeMetadata(c.text);
    // ASSERT ends the test at the first wrong verdict, so error() below is never asked of a
    // successful result.
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(m.error().Text(), "invalid_resume_metadata") << c.name;
    }
  }
  // A scope suits one parser only: this managed text was refused above as other_slot_scope, and
  // the proxy text is refused here in turn.
  Result<ProxyResumeMetadata> managed_handle = ParseManagedTunResumeMetadata(Handle(managed));
  ASSERT_TRUE(managed_handle.has_value());
  EXPECT_EQ(managed_handle->Scope, managed);
  EXPECT_FALSE(ParseManagedTunResumeMetadata(Handle()).has_value());
}

TEST(ResumeMetadata, JSONKeepsFieldOrderAndLeavesOutAnEmptyOperation) {
  ProxyResumeMetadata m = *ParseProxyResumeMetadata(Handle());
  EXPECT_EQ(*m.JSON(), Handle());
  // Setting the operation adds a fifth key at the end; while it was empty the key was left out
  // altogether.
  m.OperationID = kOp;
  EXPECT_EQ(*m.JSON(), Handle(std::string(kProxyResumeScope), R"(,"operationId":")" + kOp + "\""));
}

TEST(ResumeMetadata, ManagedWriteRequest) {
  const std::string h = Handle(std::string(kManagedTunResumeScope));
  // The space after null matters: the parser compares the raw member text with exactly "null", so
  // that text must come without the white space around it.
  Result<ManagedTunResumeWrite> first =
      ParseManagedTunResumeWrite(R"({"handle":)" + h + R"(,"expected": null })");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->handle, h);
  EXPECT_FALSE(first->expected.has_value());

  // The keys in the other order and a trailing line feed are both accepted.
  Result<ManagedTunResumeWrite> next =
      ParseManagedTunResumeWrite(R"({"expected":)" + h + R"(,"handle":)" + h + "}\n");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->expected, h);

  // An empty object as "expected" is refused, because null is the only way to say that no handle
  // is expected. A null "handle" is refused too, as a save needs one.
  for (const std::string& bad : std::vector<std::string>{
           R"({"handle":)" + h + "}",
           R"({"handle":)" + h + R"(,"expected":null,"note":1})",
           R"({"handle":)" + h + R"(,"expected":null,"handle":)" + h + "}",
           R"({"handle":)" + Handle() + R"(,"expected":null})",  // proxy scope
           R"({"handle":)" + h + R"(,"expected":{}})",
           R"({"handle":null,"expected":null})",
           R"({"handle":)" + h + R"(,"expected":null} x)",
       }) {
    Result<ManagedTunResumeWrite> r = ParseManagedTunResumeWrite(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid_resume_metadata");
  }
}

}  // namespace
}  // namespace vantora::profile
