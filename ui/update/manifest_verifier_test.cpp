/*
 * Exercises the manifest verifier by signing payloads with a test key and comparing the error
 * codes that come back. Most payload cases start from one valid payload, change it, and sign the
 * result, so the signature holds and the rule under test is the one that answers. Envelope cases
 * instead edit an envelope that is already signed. The fixture holds the key and a settable
 * current time, which the verifier reads through its clock. The URL rule is also tested directly,
 * without a manifest.
 */
#include "ui/update/manifest_verifier.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/update/test_support.h"
#include "ui/support/domain_fallback.h"
#include "ui/update/semver.h"

namespace vantora::ui::update {
namespace {

using nlohmann::ordered_json;
using vantora::update::testing::Envelope;
using vantora::update::testing::MakeManifestKey;
using vantora::update::testing::ManifestKey;
using vantora::update::testing::ValidPayload;

// `url` with "{p}" and "{s}" standing for the backend's primary and secondary domains.
std::string On(std::string url) {
  // The secondary domain is put in upper case so that the URL cases also cover a host whose letter
  // case differs from the stored one.
  const std::pair<std::string, QString> marks[] = {
      {"{p}", support::DomainFallbackManager::primaryDomain()},
      {"{s}", support::DomainFallbackManager::secondaryDomain().toUpper()}};
  for (const auto& [mark, domain] : marks) {
    // Replaces one mark per pass, 3 being the length of "{p}" and "{s}", until none is left.
    for (size_t at; (at = url.find(mark)) != std::string::npos;) url.replace(at, 3, domain.toStdString());
  }
  return url;
}

// A fixed moment, so the results do not depend on the machine's clock.
const WallTime kIssued = WallTime(std::chrono::seconds(1'790'000'000));

class ManifestVerifierTest : public ::testing::Test {
 protected:
  ManifestVerifierTest() : key_(MakeManifestKey("release-2026-1")) {}

  // An empty `keyring` stands for the default one with key_, so this helper cannot build a
  // verifier without keys. The clock captures `this` and reads now_ at each call; the fixture must
  // therefore outlive the verifier, and a test may change now_ at any point before verifying.
  SignedUpdateManifestVerifier Verifier(std::vector<ManifestPublicKey> keyring = {}) const {
    if (keyring.empty()) keyring = {Entry(key_)};
    return SignedUpdateManifestVerifier(std::move(keyring), [this] { return now_; });
  }
  static ManifestPublicKey Entry(const ManifestKey& key) {
    return {key.key_id, key.public_base64, "any", "any"};
  }
  // Installed version and platform are fixed here: an offered version has to be above 0.11.2, and
  // URLs have to lie under "/client/windows/".
  Result<VerifiedUpdateManifest> Verify(const std::string& envelope,
                                        std::optional<ManifestCheckpointView> checkpoint = {},
                                        std::string_view arch = "x64") const {
    return Verifier().verify(envelope, arch, "0.11.2", "windows", checkpoint);
  }
  // The code `payload` (changed from a valid one by `change`) gets when signed under `prefix`.
  std::string CodeOf(const std::function<void(ordered_json&)>& change,
                     std::string_view prefix = kManifestPrefixV1,
                     std::string_view arch = "x64") const {
    // The change is applied before signing. Editing the payload afterwards would give
    // manifest_signature_invalid for every change.
    ordered_json payload = ValidPayload(kIssued);
    change(payload);
    Result<VerifiedUpdateManifest> m =
        Verify(Envelope(key_, payload.dump(), prefix), std::nullopt, arch);
    return m ? "ok" : std::string(m.error().Code());
  }

  ManifestKey key_;
  WallTime now_ = kIssued + std::chrono::hours(1);
};

TEST_F(ManifestVerifierTest, AValidManifestGivesEveryField) {
  ordered_json payload = ValidPayload(kIssued);
  payload["notes"] = "Исправления";
  payload["minVersion"] = "0.11.0";
  // Keys are exact: the free member may hold two that differ only in letter case.
  payload["build"] = {{"commit", "a1"}, {"Commit", "A1"}};
  // Dumped once and kept, because the digest expected below is taken over exactly these bytes.
  const std::string bytes = payload.dump();
  Result<VerifiedUpdateManifest> m = Verify(Envelope(key_, bytes));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->sequence, 8);
  EXPECT_EQ(m->version, "1.2.4");
  // The path comes back as written, with no domain put in front of it.
  EXPECT_EQ(m->url, "/client/windows/setup.exe");
  EXPECT_EQ(m->size, 1024);
  EXPECT_EQ(m->sha256, std::string(64, 'a'));
  EXPECT_EQ(m->notes, "Исправления");
  EXPECT_EQ(m->minVersion, "0.11.0");
  EXPECT_EQ(m->payloadSha256, Sha256Digest::compute(bytes));
  EXPECT_EQ(m->acceptedAt, now_);
  // The valid payload lives exactly 180 days, so this test also shows that the upper limit itself
  // is accepted.
  EXPECT_EQ(m->expiresAt, kIssued + std::chrono::hours(24 * 180));
  EXPECT_FALSE(m->abis);
}

// Each row changes one field of a valid payload, so the expected code belongs to that change
// alone.
TEST_F(ManifestVerifierTest, PayloadRulesGiveTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> change;
    std::string code;
  };
  // Some rows depend on the exact code to tell two rules apart. An impossible day must fail as
  // manifest_expiresAt_invalid while being parsed; a parser that rolled it over to 1 May would
  // give a time before issuedAt and so manifest_lifetime_invalid.
  const Case cases[] = {
      {"schema 1.0", [](ordered_json& p) { p["schema"] = 1.0; }, "manifest_schema_invalid"},
      {"schema 3", [](ordered_json& p) { p["schema"] = 3; }, "manifest_schema_invalid"},
      {"abis in schema 1",
       [](ordered_json& p) { p["abis"] = ordered_json::object(); }, "manifest_payload_fields_invalid"},
      {"unknown key", [](ordered_json& p) { p["extra"] = 1; }, "manifest_payload_fields_invalid"},
      {"build of any kind", [](ordered_json& p) { p["build"] = 7; }, "ok"},
      {"channel stable", [](ordered_json& p) { p["channel"] = "stable"; }, "manifest_scope_mismatch"},
      {"arch split in schema 1", [](ordered_json& p) { p["arch"] = "split"; },
       "manifest_scope_mismatch"},
      {"sequence 0", [](ordered_json& p) { p["sequence"] = 0; }, "manifest_sequence_invalid"},
      {"size 0", [](ordered_json& p) { p["size"] = 0; }, "manifest_size_invalid"},
      {"version v1", [](ordered_json& p) { p["version"] = "v1.2.4"; }, "manifest_version_invalid"},
      {"empty minVersion", [](ordered_json& p) { p["minVersion"] = ""; }, "manifest_minVersion_invalid"},
      {"minVersion above version", [](ordered_json& p) { p["minVersion"] = "1.3.0"; },
       "manifest_min_version_invalid"},
      {"31 April",
       [](ordered_json& p) { p["expiresAt"] = "2026-04-31T00:00:00Z"; }, "manifest_expiresAt_invalid"},
      {"issuedAt with fraction",
       [](ordered_json& p) { p["issuedAt"] = "2026-09-21T00:00:00.5Z"; }, "manifest_issuedAt_invalid"},
      {"lifetime over 180 days",
       [](ordered_json& p) { p["expiresAt"] = "2027-12-31T00:00:00Z"; }, "manifest_lifetime_invalid"},
      {"query in url", [](ordered_json& p) { p["url"] = On("https://{p}/client/windows/a.exe?x=1"); },
       "manifest_url_invalid"},
      {"empty url", [](ordered_json& p) { p["url"] = ""; }, "manifest_url_invalid"},
      {"upper-case digest", [](ordered_json& p) { p["sha256"] = std::string(64, 'A'); },
       "manifest_hash_invalid"},
      {"empty notes", [](ordered_json& p) { p["notes"] = ""; }, "manifest_notes_invalid"},
      {"4000 astral characters", [](ordered_json& p) {
         std::string notes;
         // 4000 characters at two UTF-16 units each make 8000 units. Counting characters would
         // give exactly 4000 and let them through. At four bytes each they take 16000 bytes, so
         // the payload size limit does not answer first.
         for (int i = 0; i < 4000; ++i) notes += "\xF0\x9F\x98\x80";
         p["notes"] = notes;
       }, "manifest_notes_too_long"},
      {"not newer", [](ordered_json& p) { p["version"] = "0.11.2"; }, "manifest_version_not_newer"},
      {"percent-escaped letter on a backend domain",
       [](ordered_json& p) { p["url"] = On("https://{p}/client/windows/%41.exe"); }, "ok"},
      {"doubled slash in a relative url",
       [](ordered_json& p) { p["url"] = "/client/windows//setup.exe"; }, "ok"},
      {"subdomain of a backend domain",
       [](ordered_json& p) { p["url"] = On("https://cdn.{p}/client/windows/a.exe"); },
       "manifest_url_invalid"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the name tells
  // which row it was.
  for (const Case& c : cases) EXPECT_EQ(CodeOf(c.change), c.code) << c.name;
}

TEST_F(ManifestVerifierTest, SchemaTwoCarriesAbisUnderItsOwnLine) {
  const auto with_abis = [](ordered_json abis) {
    // Captures the table by value, since the returned function outlives the parameter.
    return [abis](ordered_json& p) {
      p["schema"] = 2;
      p["platform"] = "windows";
      p["abis"] = abis;
    };
  };
  // One complete entry, from which the bad tables below are made by changing a single thing.
  const ordered_json good = {{"arm64-v8a",
                              {{"url", "/client/windows/a.apk"},
                               {"sha256", std::string(64, 'b')},
                               {"size", 5}}}};
  EXPECT_EQ(CodeOf(with_abis(good), kManifestPrefixV2), "ok");
  // The same payload under the schema 1 line, and a schema 1 payload under the schema 2 line.
  EXPECT_EQ(CodeOf(with_abis(good), kManifestPrefixV1), "manifest_signature_invalid");
  // The signature is valid under the v2 line, so this refusal comes from the later check that
  // schema and line belong together.
  EXPECT_EQ(CodeOf([](ordered_json&) {}, kManifestPrefixV2), "manifest_signature_invalid");
  EXPECT_EQ(CodeOf(with_abis(ordered_json::object()), kManifestPrefixV2), "manifest_abis_invalid");
  // Reuses the good entry, so the name is the only thing wrong.
  ordered_json bad_name = {{"mips", good["arm64-v8a"]}};
  EXPECT_EQ(CodeOf(with_abis(bad_name), kManifestPrefixV2), "manifest_abi_name_invalid");
  ordered_json extra = good;
  extra["arm64-v8a"]["note"] = "x";
  EXPECT_EQ(CodeOf(with_abis(extra), kManifestPrefixV2), "manifest_abi_fields_invalid");
  ordered_json zero = good;
  zero["arm64-v8a"]["size"] = 0;
  EXPECT_EQ(CodeOf(with_abis(zero), kManifestPrefixV2), "manifest_abi_size_invalid");
  // "split" passes the scope in schema 2 whatever the caller's architecture.
  EXPECT_EQ(CodeOf(
                [&](ordered_json& p) {
                  // Goes first, because it sets schema 2, without which "split" would be a scope
                  // mismatch.
                  with_abis(good)(p);
                  p["arch"] = "split";
                },
                kManifestPrefixV2, "universal"),
            "ok");
  // Calls the verifier directly because CodeOf returns just a code, and the contents of the table
  // are wanted here.
  Result<VerifiedUpdateManifest> m = Verifier().verify(
      Envelope(key_, [&] { ordered_json p = ValidPayload(kIssued); with_abis(good)(p); return p.dump(); }(),
               kManifestPrefixV2),
      "x64", "0.11.2", "windows", std::nullopt);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_TRUE(m->abis);
  EXPECT_EQ(m->abis->at(0).first, "arm64-v8a");
  EXPECT_EQ(m->abis->at(0).second.size, 5);
}

TEST_F(ManifestVerifierTest, EnvelopeAndKeyRules) {
  const std::string payload = ValidPayload(kIssued).dump();
  const std::string good = Envelope(key_, payload);
  ordered_json env = ordered_json::parse(good);

  // A fourth member is ignored here (the service refuses it).
  ordered_json commented = env;
  commented["comment"] = "hello";
  // The signature covers the prefix line and the payload bytes, so adding a member to the envelope
  // does not disturb it.
  EXPECT_TRUE(Verify(commented.dump()));

  const auto code = [&](const std::string& envelope) {
    Result<VerifiedUpdateManifest> m = Verify(envelope);
    return m ? std::string("ok") : std::string(m.error().Code());
  };
  EXPECT_EQ(code(""), "manifest_envelope_size");
  // One byte above the 65536 limit. The text is blank, so the size code also shows that the limit
  // is applied before JSON parsing.
  EXPECT_EQ(code(std::string(65537, ' ')), "manifest_envelope_size");
  // The byte 0xFF cannot occur in UTF-8.
  EXPECT_EQ(code("\xFF"), "manifest_utf8_invalid");
  EXPECT_EQ(code("[]"), "manifest_envelope_invalid");
  EXPECT_EQ(code(R"({"keyId":"a","keyId":"b"})"), "json_duplicate_key");
  ordered_json unknown = env;
  unknown["keyId"] = "other-key";
  EXPECT_EQ(code(unknown.dump()), "manifest_key_unknown");
  ordered_json spaced = env;
  spaced["payload"] = " " + env["payload"].get<std::string>();
  EXPECT_EQ(code(spaced.dump()), "manifest_base64_invalid");
  // "QR==" carries spare bits: it decodes, but is not the canonical text of its byte.
  ordered_json spare = env;
  spare["signature"] = "QR==";
  EXPECT_EQ(code(spare.dump()), "manifest_base64_noncanonical");
  ordered_json short_sig = env;
  // 63 bytes encode to 84 characters with no padding, so the text is canonical and only the length
  // of 63 instead of 64 is wrong.
  short_sig["signature"] = crypto::Base64Encode(std::string(63, 'x'));
  EXPECT_EQ(code(short_sig.dump()), "manifest_crypto_size_invalid");
  ordered_json forged = env;
  // With a trailing space the payload is still the same JSON value, which shows that the signature
  // is over the bytes and not over the parsed content.
  forged["payload"] = crypto::Base64Encode(payload + " ");
  EXPECT_EQ(code(forged.dump()), "manifest_signature_invalid");

  // Two entries for one id: the first is used, with no ambiguity check.
  const ManifestKey other = MakeManifestKey("release-2026-1");
  EXPECT_TRUE(Verifier({Entry(key_), Entry(other)}).verify(good, "x64", "0.11.2", "windows", {}));
  // With the other key in front the signature fails, and the matching key behind it is not tried.
  EXPECT_FALSE(Verifier({Entry(other), Entry(key_)}).verify(good, "x64", "0.11.2", "windows", {}));
  // The envelope is good in both of these calls, so the refusal comes from the caller's own
  // arguments.
  EXPECT_EQ(Verifier().verify(good, "mips", "0.11.2", "windows", {}).error().Code(),
            "manifest_arch_invalid");
  EXPECT_EQ(Verifier().verify(good, "x64", "0.11.2", "linux", {}).error().Code(),
            "manifest_scope_invalid");
}

TEST_F(ManifestVerifierTest, CheckpointAndClockRules) {
  const std::string payload = ValidPayload(kIssued).dump();
  const std::string envelope = Envelope(key_, payload);
  const std::string digest = Sha256Digest::compute(payload);
  const auto code = [&](ManifestCheckpointView checkpoint) {
    Result<VerifiedUpdateManifest> m = Verify(envelope, checkpoint);
    return m ? std::string("ok") : std::string(m.error().Code());
  };
  // The manifest has sequence 8, so this is the last accepted manifest being verified again.
  EXPECT_EQ(code({now_, digest, 8}), "ok");
  EXPECT_EQ(code({now_, digest, 9}), "manifest_sequence_rollback");
  EXPECT_EQ(code({now_, std::string(64, '0'), 8}), "manifest_sequence_reused");
  // Sequence 7 keeps the two sequence rules out of the way. The 25 and 23 hours lie on either side
  // of the 24 hour tolerance.
  EXPECT_EQ(code({now_ + std::chrono::hours(25), digest, 7}), "manifest_clock_rollback");
  EXPECT_EQ(code({now_ + std::chrono::hours(23), digest, 7}), "ok");
  now_ = kIssued - std::chrono::hours(25);
  // The checkpoint is 5 hours older than the new now_, so the rollback rule stays quiet and the
  // issue time, 25 hours ahead, is what fails.
  EXPECT_EQ(code({kIssued - std::chrono::hours(30), digest, 7}), "manifest_expired_or_future");
}

TEST(ArtifactUrlTest, ClientRule) {
  // The relative "a//b/" passes because empty pieces are dropped. The https path "a/../../x/y"
  // resolves to "/client/x/y", which has left the platform's directory, and "%20" decodes to a
  // space, which a segment may not contain.
  const std::pair<std::string, bool> cases[] = {
      {"/client/windows/setup.exe", true},
      {"/client/windows/a//b/", true},
      {"/client/windows/", false},
      {"/client/windows/../x", false},
      {"/client/android/a.apk", false},
      {On("https://{p}/client/windows/v1/setup.exe"), true},
      {On("https://{s}:443/client/windows/setup.exe"), true},
      {On("https://{p}:8443/client/windows/setup.exe"), false},
      {On("http://{p}/client/windows/setup.exe"), false},
      {On("https://user@{p}/client/windows/setup.exe"), false},
      {On("https://{p}/client/windows/setup.exe#x"), false},
      {"https://evil.example/client/windows/setup.exe", false},
      {On("https://{p}/client/windows/a/../../x/y"), false},
      {On("https://{p}/client/windows/a%20b.exe"), false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(isAllowedArtifactUrl(url, "windows"), allowed) << url;
}

}  // namespace
}  // namespace vantora::ui::update
