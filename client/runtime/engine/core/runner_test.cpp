/*
 * Checks what has to hold before an engine is started: which ids, digests and paths give a
 * process, which payloads and build records are readable, and which Nimbar settings are accepted.
 * The tests feed in literal texts and paths that need not exist, and tell from the error text
 * which stage refused. Nimbar settings pass two stages, a lenient decode that looks at shape and
 * types and a validation that looks at values, and the tests keep the two apart.
 */
#include "client/runtime/engine/core/runner.h"

#include <gtest/gtest.h>

#include <string>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/engine/core/nimbar.h"
#include "client/runtime/internal/crypto/encoding.h"

namespace vantora::engine {
namespace {

const std::string kDigest(64, 'a');

// Each row but the last breaks one rule. Ids are matched exactly, so "Xray" with a capital is
// unknown. Of the digests, 63 characters is one short, while 64 times 'g' has the right length but
// is not hexadecimal.
TEST(NewProcessTest, RefusesUnknownIdsBadDigestsAndRelativePaths) {
  struct Case {
    std::string id, binary, digest, root, code;
  } cases[] = {
      {"Xray", "/e/xray", kDigest, "/w", "engine_unavailable"},
      {"vpn", "/e/xray", kDigest, "/w", "engine_unavailable"},
      {"xray", "/e/xray", std::string(63, 'a'), "/w", "engine_binary_verification_failed"},
      {"xray", "/e/xray", std::string(64, 'g'), "/w", "engine_binary_verification_failed"},
      {"xray", "e/xray", kDigest, "/w", "engine_binary_verification_failed"},
      {"xray", "/e/xray", kDigest, "w", "engine_binary_verification_failed"},
      // The id is checked before anything else.
      {"nimbar2", "e", "x", "w", "engine_unavailable"},
  };
  for (const Case& c : cases) {
    auto p = NewProcess(c.id, c.binary, c.digest, c.root);
    ASSERT_FALSE(p.has_value()) << c.id << " " << c.binary;
    EXPECT_EQ(p.error().Text(), c.code) << c.id << " " << c.binary;
  }
}

// An upper-case digest is accepted and folded, so callers of Hash() see one spelling. A new
// process is neither preparing nor running.
TEST(NewProcessTest, StoresTheDigestInLowerCase) {
  auto p = NewProcess("sing-box", "/e/sing-box", std::string(64, 'A'), "/w");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->Hash(), std::string(64, 'a'));
  EXPECT_EQ((*p)->Id(), "sing-box");
  EXPECT_EQ(ProcessStateJson((*p)->State()), R"({"preparing":false,"running":false})");
}

TEST(NewProcessTest, PayloadRulesFailBeforeTheExecutableIsRead) {
  // The executable does not exist: a digest check would say engine_binary_verification_failed.
  auto p = NewProcess("xray", "/nonexistent/xray", kDigest, "/tmp/vantora-never");
  ASSERT_TRUE(p.has_value());
  Context ctx = Context::Background();
  // The first four payloads are empty, one byte over the limit, cut-off JSON, and meant for
  // another engine than the process's. Only the last is acceptable, and it alone gets as far as
  // the missing executable, which shows that the others were refused earlier.
  struct Case {
    Config config;
    std::string code;
  } cases[] = {
      {{"xray", ""}, "invalid_engine_config"},
      {{"xray", std::string(kMaxPayloadBytes + 1, ' ')}, "invalid_engine_config"},
      {{"xray", "{\"a\":"}, "invalid_engine_config"},
      {{"sing-box", "{}"}, "invalid_engine_config"},
      {{"xray", "{}"}, "engine_binary_verification_failed"},
  };
  for (const Case& c : cases) {
    Status s = (*p)->Validate(ctx, c.config);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.code) << c.config.Payload.substr(0, 10);
  }
}

TEST(ProcessStateJsonTest, OmitsAZeroPid) {
  EXPECT_EQ(ProcessStateJson({false, true, 42}), R"({"preparing":false,"running":true,"pid":42})");
  EXPECT_EQ(ProcessStateJson({true, false, 0}), R"({"preparing":true,"running":false})");
}

// Member names match without regard to case, and unknown members are passed over. "ID" and "id"
// therefore fill the same field: it is first "xray", then "xray2" replaces it.
TEST(BuildRecordTest, ReadsLenientlyAndRefusesWhatIsNotARecord) {
  auto r = DecodeBuildRecord(
      R"({"ID":"xray","Sha256":"AB","extra":{"x":1},"version":"1.8","REVISION":"r","id":"xray2"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, "xray2");  // the last of the matching members wins
  EXPECT_EQ(r->sha256, "AB");
  EXPECT_EQ(r->version, "1.8");
  EXPECT_EQ(r->revision, "r");
  // Id and digest must be strings when present, unlike version and revision in the next test.
  for (const char* bad : {"", "[]", "{\"id\":5}", "{\"sha256\":true}", "{", "\"x\""}) {
    auto d = DecodeBuildRecord(bad);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_EQ(d.error().Text(), "engine_binary_verification_failed");
  }
}

// A version or revision of the wrong type reads as empty, the same as a missing one, and does not
// spoil its neighbours. In the first row the number 26 gives an empty version while the revision
// is still "r".
TEST(BuildRecordTest, AVersionOrRevisionOfAnotherTypeLeavesIdAndDigestReadable) {
  const std::string digest(64, 'b');
  struct Case {
    std::string members;  // after "id" and "sha256"
    std::string version, revision;
  } cases[] = {
      {R"(,"version":26,"revision":"r")", "", "r"},
      {R"(,"version":{"major":1},"revision":"r")", "", "r"},
      {R"(,"version":["1","8"],"revision":"r")", "", "r"},
      {R"(,"version":null,"revision":"r")", "", "r"},
      {R"(,"revision":"r")", "", "r"},
      {R"(,"version":true,"revision":7)", "", ""},
      {R"(,"VERSION":"1.8","revision":{})", "1.8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    auto r = DecodeBuildRecord(R"({"id":"xray","sha256":")" + digest + "\"" + c.members + "}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, "xray");
    EXPECT_EQ(r->sha256, digest);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->revision, c.revision);
  }
}

TEST(EngineIdentityTest, ExecutableNamesDropTheWindowsSuffix) {
  EXPECT_EQ(EngineExecutablePath("/opt/v/engines", "sing-box"), "/opt/v/engines/sing-box");
  EXPECT_EQ(BuildRecordPath("/opt/v/engines", "sing-box"), "/opt/v/engines/sing-box.build.json");
  EXPECT_EQ(EnginesFolder("/opt/v"), "/opt/v/engines");
}

// Builds a schema 1 payload. `key_bytes` counts raw bytes before Base64, which is what the length
// rule measures. Server and context are pasted in unescaped, so they must not hold quotes or
// backslashes.
std::string NimbarPayload(std::string server, std::string context, size_t key_bytes, int port) {
  std::string key = crypto::Base64Encode(std::string(key_bytes, 'k'));
  return R"({"schema":1,"server":")" + server + R"(","encryptionKey":")" + key +
         R"(","sessionContext":")" + context + R"(","socksPort":)" + std::to_string(port) + "}";
}

// Rows sit on both sides of the limits: keys of 32 and 128 bytes pass, 31 and 129 fail. A SOCKS
// port of 0 passes only when no port is required, and 65536 is one over the largest port. An IPv6
// server needs brackets, or its port could not be told from the address. The schema 2 row is
// written out because the helper writes schema 1.
TEST(NimbarConfigTest, Rules) {
  struct Case {
    std::string payload;
    bool require_port;
    bool ok;
  } cases[] = {
      {NimbarPayload("example.net:443", "ctx-1.a_b:c", 32, 1080), true, true},
      {NimbarPayload("[2001:db8::1]:443", "ctx", 128, 0), false, true},
      {NimbarPayload("example.net:443", "ctx", 32, 0), true, false},
      {NimbarPayload("example.net:0", "ctx", 32, 1), false, false},
      {NimbarPayload("example.net:65536", "ctx", 32, 1), false, false},
      {NimbarPayload(":443", "ctx", 32, 1), false, false},
      {NimbarPayload("exa mple:443", "ctx", 32, 1), false, false},
      {NimbarPayload("2001:db8::1:443", "ctx", 32, 1), false, false},
      {NimbarPayload("example.net:443", "ctx ", 32, 1), false, false},
      {NimbarPayload("example.net:443", "a/b", 32, 1), false, false},
      {NimbarPayload("example.net:443", "", 32, 1), false, false},
      {NimbarPayload("example.net:443", std::string(257, 'a'), 32, 1), false, false},
      {NimbarPayload("example.net:443", "ctx", 31, 1), false, false},
      {NimbarPayload("example.net:443", "ctx", 129, 1), false, false},
      {NimbarPayload("example.net:443", "ctx", 32, 65536), false, false},
      {R"({"schema":2,"server":"a:1","encryptionKey":")" +
           crypto::Base64Encode(std::string(32, 'k')) + R"(","sessionContext":"c","socksPort":1})",
       false, false},
  };
  for (const Case& c : cases) {
    auto config = DecodeNimbarConfig(c.payload);
    // Bad values still decode, so the refusal below can come only from ValidateNimbarConfig.
    ASSERT_TRUE(config.has_value()) << c.payload;
    EXPECT_EQ(ValidateNimbarConfig(*config, c.require_port).has_value(), c.ok) << c.payload;
  }
}

TEST(NimbarConfigTest, DecodingIsLenientButTyped) {
  auto config = DecodeNimbarConfig(
      R"({"Schema":1,"SERVER":"h:1","encryptionkey":"AAAA","sessionContext":"c","socksport":9,"x":[]})");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->Server, "h:1");
  EXPECT_EQ(config->SocksPort, 9);
  // Four Base64 characters make 3 bytes. A key this short still decodes, since its length is a
  // matter for validation.
  EXPECT_EQ(config->EncryptionKey.size(), 3u);
  for (const char* bad : {R"({"socksPort":"1"})", R"({"socksPort":1.5})",
                          R"({"encryptionKey":"not base64!"})", "[1]"}) {
    auto d = DecodeNimbarConfig(bad);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_EQ(d.error().Text(), "invalid_engine_config");
  }
}

// The decoded tree is walked to wipe the key; a payload nested deeper than any real one is
// refused before it is built, so neither the walk nor the tree's size depends on the sender.
TEST(NimbarConfigTest, NestingBeyondTheLenientCapIsRefused) {
  const size_t depth = 200000;
  // The brackets are balanced, so this is well-formed JSON with an unknown member, and only its
  // depth can cause the refusal.
  const std::string payload = R"({"schema":1,"server":"h:1","x":)" + std::string(depth, '[') +
                              std::string(depth, ']') + "}";
  auto config = DecodeNimbarConfig(payload);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Text(), "invalid_engine_config");
  auto record = DecodeBuildRecord(R"({"id":"xray","x":)" + std::string(depth, '{') + "}");
  ASSERT_FALSE(record.has_value());
}

TEST(NimbarConfigTest, TheKeyNeverReachesTheCommandLine) {
  auto config = DecodeNimbarConfig(NimbarPayload("example.net:443", "ctx", 32, 1080));
  ASSERT_TRUE(config.has_value());
  std::string key_text = crypto::Base64Encode(std::string(32, 'k'));
  auto args = NimbarArguments(*config, "/w/engine-x/nimbar.key");
  // Compared as a whole, so the order of the arguments counts too. The key is handed over as a
  // file path, because other processes may be able to read a command line.
  std::vector<std::string> expected = {"--role=client",
                                       "--inbound=socks5",
                                       "--socks5=127.0.0.1:1080",
                                       "--transport=direct",
                                       "--transports=direct:100",
                                       "--direct-dial=example.net:443",
                                       "--negotiate",
                                       "--session-context=ctx",
                                       "--encryption-key-file=/w/engine-x/nimbar.key"};
  EXPECT_EQ(args, expected);
  for (const std::string& a : args) EXPECT_EQ(a.find(key_text), std::string::npos);
}

}  // namespace
}  // namespace vantora::engine
