/*
 * Pins the result of VerifyManifest rule by rule, mostly by its error code. The fixture holds a
 * test key, a keyring with that key alone and options with a fixed clock; a test takes a valid
 * payload, changes one thing, has it signed and compares the code. Because the first failing rule
 * decides the code, a case proves its rule only while everything checked earlier stays valid. The
 * artifact URL tests call their functions directly, and the last test reads the built-in keyring.
 */
#include "client/runtime/update/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/update/test_support.h"

namespace vantora::update {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::Envelope;
using testing::MakeManifestKey;
using testing::ManifestKey;
using testing::ValidPayload;

// Success becomes "ok", so one string comparison covers both outcomes and a table can mix accepted
// and refused cases.
std::string CodeOf(const Result<Manifest>& r) {
  return r ? std::string("ok") : std::string(r.error().Code());
}

class ManifestTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, whatever this list says: keyring_
  // reads key_, and issued_ reads now_, so those pairs must keep their order. The options leave
  // the floor at 1 and no previous manifest, which keeps the rollback rules out of the way until a
  // test sets them.
  ManifestTest() : key_(MakeManifestKey("release-2026-1")), keyring_{key_.Entry()} {
    options_.Platform = "windows";
    options_.Arch = "x64";
    options_.Channel = "vuru";
    options_.InstalledVersion = "1.2.3";
    options_.Now = now_;
  }

  // The payload is signed after the test has changed it, so the signature holds and the result
  // speaks for the payload rules.
  Result<Manifest> Verify(const ordered_json& payload) {
    return VerifyManifest(Envelope(key_, payload), options_, keyring_);
  }
  // The code for a valid payload with one member set to `value`.
  std::string WithMember(const std::string& name, const ordered_json& value) {
    ordered_json p = ValidPayload(issued_);
    // Assignment replaces the member or adds it if absent, which is how optional members such as
    // notes are tried too.
    p[name] = value;
    return CodeOf(Verify(p));
  }

  const WallTime now_ = *timefmt::ParseRFC3339("2026-03-10T12:00:00Z");
  // One hour in the past keeps the default manifest well away from the 24-hour edges of the clock
  // rules.
  const WallTime issued_ = now_ - 1h;
  ManifestKey key_;
  std::vector<PublicKey> keyring_;
  VerifyOptions options_;
};

TEST_F(ManifestTest, AValidManifestCarriesItsValues) {
  ordered_json payload = ValidPayload(issued_);
  payload["minVersion"] = "1.0.0";
  // Notes have an upper limit only, so empty text is valid.
  payload["notes"] = "";
  // The free member may hold keys that differ only in letter case: keys are exact.
  payload["build"] = {{"anything", ordered_json::array()},
                      {"Anything", {{"commit", "a1"}, {"Commit", "A1"}}}};
  // Serialised once, so that the digest expected below is taken over the very bytes that were
  // signed.
  const std::string bytes = payload.dump();
  Result<Manifest> m = VerifyManifest(Envelope(key_, bytes), options_, keyring_);
  // The lines below dereference the result, so the test has to stop here on an error.
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->KeyID, "release-2026-1");
  EXPECT_EQ(m->Platform, "windows");
  EXPECT_EQ(m->Sequence, 8);
  EXPECT_EQ(m->Version, "1.2.4");
  EXPECT_EQ(m->IssuedAt, issued_);
  EXPECT_EQ(m->ExpiresAt, issued_ + maxManifestAge);
  EXPECT_EQ(m->URL, "/client/windows/setup.exe");
  EXPECT_EQ(m->Size, 1024);
  EXPECT_EQ(m->SHA256, std::string(64, 'a'));
  EXPECT_EQ(m->PayloadSHA256, crypto::HexEncode(crypto::Sha256(bytes)));
  EXPECT_EQ(m->MinVersion, "1.0.0");
}

TEST_F(ManifestTest, EnvelopeBounds) {
  EXPECT_EQ(CodeOf(VerifyManifest("", options_, keyring_)), "manifest_envelope_size");
  const std::string env = Envelope(key_, ValidPayload(issued_));
  // Exactly 65,536 bytes is read (white space after the object), one more is not.
  std::string at_cap = env + std::string(maxEnvelopeBytes - env.size(), ' ');
  EXPECT_EQ(CodeOf(VerifyManifest(at_cap, options_, keyring_)), "ok");
  EXPECT_EQ(CodeOf(VerifyManifest(at_cap + " ", options_, keyring_)), "manifest_envelope_size");
  // A lone C3 opens a two-byte sequence that never ends. The text is checked as UTF-8 before it is
  // parsed, so the code is the envelope's size code and not the one for bad JSON.
  EXPECT_EQ(CodeOf(VerifyManifest(env + "\xC3", options_, keyring_)), "manifest_envelope_size");
  // The scope is checked before the envelope is looked at.
  VerifyOptions beta = options_;
  beta.Channel = "beta";
  // With the two checks the other way round, this text would give manifest_envelope_invalid.
  EXPECT_EQ(CodeOf(VerifyManifest("not json", beta, keyring_)), "manifest_scope_invalid");
}

TEST_F(ManifestTest, EnvelopeShape) {
  ordered_json env = ordered_json::parse(Envelope(key_, ValidPayload(issued_)));
  struct Case {
    std::string doc;
    std::string code;
  };
  ordered_json fourth = env;
  fourth["extra"] = "x";
  ordered_json upper = env;
  // The capital letter breaks the pattern for key ids, so the keyring is not searched at all.
  upper["keyId"] = "Release-2026-1";
  ordered_json numeric = env;
  numeric["payload"] = 1;
  ordered_json unknown = env;
  // This id is well formed and no entry has it, so it gets past the envelope rules and fails in
  // the search, with a different code.
  unknown["keyId"] = "release-2099";
  // Written by hand because ordered_json keeps a single value for each name and could not hold
  // keyId twice.
  const std::string dup = R"({"keyId":"release-2026-1","keyId":"release-2026-1","payload":)" +
                          env["payload"].dump() + R"(,"signature":)" + env["signature"].dump() +
                          "}";
  const Case cases[] = {
      {fourth.dump(), "manifest_envelope_invalid"}, {dup, "manifest_envelope_invalid"},
      {upper.dump(), "manifest_envelope_invalid"},  {numeric.dump(), "manifest_envelope_invalid"},
      {"[]", "manifest_envelope_invalid"},          {unknown.dump(), "manifest_key_unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(VerifyManifest(c.doc, options_, keyring_)), c.code) << c.doc;
  }
}

TEST_F(ManifestTest, KeySelection) {
  const std::string env = Envelope(key_, ValidPayload(issued_));
  // Two entries with the id, both in scope: no choice is made.
  std::vector<PublicKey> twice = {key_.Entry(), key_.Entry("windows", "*")};
  EXPECT_EQ(CodeOf(VerifyManifest(env, options_, twice)), "manifest_key_ambiguous");
  // A key for another platform does not count, so the one in scope is chosen.
  std::vector<PublicKey> scoped = {key_.Entry("android", "any"), key_.Entry("windows", "vuru")};
  EXPECT_EQ(CodeOf(VerifyManifest(env, options_, scoped)), "ok");
  std::vector<PublicKey> android_only = {key_.Entry("android", "any")};
  EXPECT_EQ(CodeOf(VerifyManifest(env, options_, android_only)), "manifest_key_unknown");
  std::vector<PublicKey> stable_only = {key_.Entry("any", "stable")};
  EXPECT_EQ(CodeOf(VerifyManifest(env, options_, stable_only)), "manifest_key_unknown");
  // The keyring's own material must be a canonical 32-byte key.
  PublicKey short_key = key_.Entry();
  // The text is sound base64 and only the length is wrong, 31 bytes for 32. The entry is chosen by
  // id and scope before its key is decoded, hence the code for a bad key and not for an unknown
  // one.
  short_key.Base64 = crypto::Base64Encode(std::string(31, 'k'));
  EXPECT_EQ(CodeOf(VerifyManifest(env, options_, {short_key})), "manifest_public_key_invalid");
  PublicKey empty_key = key_.Entry();
  empty_key.Base64.clear();
  EXPECT_EQ(CodeOf(VerifyManifest(env, options_, {empty_key})), "manifest_public_key_invalid");
}

TEST_F(ManifestTest, PayloadAndSignatureDecodeCanonically) {
  const ordered_json env = ordered_json::parse(Envelope(key_, ValidPayload(issued_)));
  // Swaps one member of a finished envelope without signing again. The payload cases fail before
  // the signature is looked at, and the signature cases keep the good payload, which is checked
  // first.
  auto with = [&](const char* member, std::string value) {
    ordered_json e = env;
    e[member] = std::move(value);
    return CodeOf(VerifyManifest(e.dump(), options_, keyring_));
  };
  const std::string payload = env["payload"];
  const std::string signature = env["signature"];
  EXPECT_EQ(with("payload", payload + "\n"), "manifest_payload_invalid");
  EXPECT_EQ(with("payload", ""), "manifest_payload_invalid");
  // The last two characters are the padding: 64 bytes encode to 88 characters ending in "==". What
  // is left holds the same bits but is not the canonical form.
  EXPECT_EQ(with("signature", signature.substr(0, signature.size() - 2)),
            "manifest_signature_size_invalid");
  EXPECT_EQ(with("signature", "!!"), "manifest_signature_size_invalid");
  // 63 bytes encode to 84 characters with no padding and decode without trouble, so it is the
  // length check that refuses them.
  EXPECT_EQ(with("signature", crypto::Base64Encode(std::string(63, 's'))),
            "manifest_signature_size_invalid");
  // "QR==" decodes under a lax reader (spare bits set) but is not canonical.
  EXPECT_EQ(with("payload", "QR=="), "manifest_payload_invalid");
  // Valid base64 of bytes that are not UTF-8.
  EXPECT_EQ(with("payload", crypto::Base64Encode(std::string("\xFF\xFE"))),
            "manifest_payload_invalid");
}

TEST_F(ManifestTest, TheSignatureCoversThePrefixLineAndThePayloadAsSent) {
  const std::string bytes = ValidPayload(issued_).dump();
  // The key is right here and in the next case; only the line signed ahead of the payload differs,
  // missing in one and naming v2 in the other.
  EXPECT_EQ(CodeOf(VerifyManifest(Envelope(key_, bytes, ""), options_, keyring_)),
            "manifest_signature_invalid");
  EXPECT_EQ(CodeOf(VerifyManifest(Envelope(key_, bytes, "Vantora update manifest v2\n"), options_,
                                  keyring_)),
            "manifest_signature_invalid");
  // Another key under the same id.
  EXPECT_EQ(CodeOf(VerifyManifest(Envelope(MakeManifestKey("release-2026-1"), bytes), options_,
                                  keyring_)),
            "manifest_signature_invalid");
  // The payload re-serialised (a blank added) is not what was signed.
  ordered_json env = ordered_json::parse(Envelope(key_, bytes));
  // A trailing blank changes nothing in the JSON's meaning, but the signed message is now one byte
  // longer and the old signature no longer fits.
  env["payload"] = crypto::Base64Encode(bytes + " ");
  EXPECT_EQ(CodeOf(VerifyManifest(env.dump(), options_, keyring_)), "manifest_signature_invalid");
  // A signed payload that is not an object is refused after the signature.
  EXPECT_EQ(CodeOf(VerifyManifest(Envelope(key_, std::string("[1]")), options_, keyring_)),
            "manifest_payload_invalid");
}

TEST_F(ManifestTest, PayloadMembersAndScope) {
  ordered_json extra = ValidPayload(issued_);
  extra["channelName"] = "vuru";
  EXPECT_EQ(CodeOf(Verify(extra)), "manifest_payload_fields_invalid");
  ordered_json no_url = ValidPayload(issued_);
  no_url.erase("url");
  EXPECT_EQ(CodeOf(Verify(no_url)), "manifest_payload_fields_invalid");
  // A key in other letters is another key, and not one of the fifteen.
  ordered_json cased = ValidPayload(issued_);
  cased["Schema"] = 1;
  EXPECT_EQ(CodeOf(Verify(cased)), "manifest_payload_fields_invalid");
  // schema must be written as the one digit 1.
  std::string as_float = ValidPayload(issued_).dump();
  // The 10 is the length of "schema":1 with its quotes. If the payload stopped writing the member
  // this way, find would return npos and replace would throw std::out_of_range.
  as_float.replace(as_float.find("\"schema\":1"), 10, "\"schema\":1.0");
  EXPECT_EQ(CodeOf(VerifyManifest(Envelope(key_, as_float), options_, keyring_)),
            "manifest_scope_mismatch");
  // The string "1" has the same text as the number, so only the check of its type tells them
  // apart.
  EXPECT_EQ(WithMember("schema", "1"), "manifest_scope_mismatch");
  EXPECT_EQ(WithMember("product", "Vantora-Client"), "manifest_scope_mismatch");
  // Android, like arm64 and stable below, is a supported value. These fail because the payload
  // must name exactly the scope asked for in the options.
  EXPECT_EQ(WithMember("platform", "android"), "manifest_scope_mismatch");
  EXPECT_EQ(WithMember("arch", "arm64"), "manifest_scope_mismatch");
  EXPECT_EQ(WithMember("channel", "stable"), "manifest_scope_mismatch");
}

TEST_F(ManifestTest, NumbersAndVersions) {
  struct Case {
    std::string member;
    ordered_json value;
    std::string code;
  };
  // Limits are tried on both sides: a sequence of 9007199254740991 (2^53 - 1) passes and the next
  // integer fails, and a size of 1073741824 passes and one more byte fails. A minVersion equal to
  // the offered 1.2.4 is fine, and 2.0.0 is above it. A nullptr is written as JSON null, which is
  // a member that is present with the wrong type and so is refused, unlike one left out.
  const Case cases[] = {
      {"sequence", 0, "manifest_sequence_invalid"},
      {"sequence", 9007199254740992LL, "manifest_sequence_invalid"},
      {"sequence", 9007199254740991LL, "ok"},
      {"sequence", "8", "manifest_sequence_invalid"},
      {"size", 1073741825LL, "manifest_size_invalid"},
      {"size", 1073741824LL, "ok"},
      {"size", 0, "manifest_size_invalid"},
      {"version", "v1.2.4", "manifest_version_invalid"},
      {"version", 124, "manifest_version_invalid"},
      {"minVersion", "2.0.0", "manifest_min_version_invalid"},
      {"minVersion", "1.2.4", "ok"},
      {"minVersion", nullptr, "manifest_min_version_invalid"},
      {"issuedAt", "2026-03-10T11:00:00.0Z", "manifest_issued_at_invalid"},
      {"sha256", std::string(64, 'A'), "manifest_hash_invalid"},
      {"sha256", std::string(63, 'a'), "manifest_hash_invalid"},
      {"notes", std::string(4000, 'n'), "ok"},
      {"notes", std::string(4001, 'n'), "manifest_notes_invalid"},
      {"notes", nullptr, "manifest_notes_invalid"},
      {"url", "http://vantora.app/client/windows/setup.exe", "manifest_url_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithMember(c.member, c.value), c.code) << c.member << "=" << c.value.dump();
  }
  // Notes are counted in code points, whatever their width in UTF-8.
  std::string wide;
  // Each character takes four bytes, so the text is 16,000 bytes and the payload still fits its
  // cap of 32,768. A count of bytes would refuse it; a count of code points gives exactly 4,000.
  for (int i = 0; i < 4000; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_EQ(WithMember("notes", wide), "ok");
  EXPECT_EQ(WithMember("notes", wide + "\xC3\xA9"), "manifest_notes_invalid");
  // A sequence written with an exponent is not an exact integer.
  std::string exp = ValidPayload(issued_).dump();
  // 1e3 is 1000 and within range, so the notation alone is refused. The edit is made in the text
  // because ordered_json would not keep the exponent. The 12 is the length of "sequence":8 with
  // its quotes.
  exp.replace(exp.find("\"sequence\":8"), 12, "\"sequence\":1e3");
  EXPECT_EQ(CodeOf(VerifyManifest(Envelope(key_, exp), options_, keyring_)),
            "manifest_sequence_invalid");
}

TEST_F(ManifestTest, LifetimeIsAtMost180Days) {
  auto with_expiry = [&](WallTime expires) {
    ordered_json p = ValidPayload(issued_);
    p["expiresAt"] = timefmt::FormatRFC3339(expires);
    return CodeOf(Verify(p));
  };
  // The limit itself passes and one second more does not.
  EXPECT_EQ(with_expiry(issued_ + 180 * 24h), "ok");
  EXPECT_EQ(with_expiry(issued_ + 180 * 24h + 1s), "manifest_lifetime_invalid");
  // A lifetime of zero is refused by the lifetime rule alone: this expiry is one hour before now_,
  // which the 24-hour skew in the later clock check would still let through.
  EXPECT_EQ(with_expiry(issued_), "manifest_lifetime_invalid");
  EXPECT_EQ(with_expiry(issued_ - 1s), "manifest_lifetime_invalid");
}

TEST_F(ManifestTest, ClockEdges) {
  // Sets both ends of the lifetime, so that an edge of the clock can be reached while the lifetime
  // stays short and valid.
  auto at = [&](WallTime issued, WallTime expires) {
    ordered_json p = ValidPayload(issued);
    p["expiresAt"] = timefmt::FormatRFC3339(expires);
    return CodeOf(Verify(p));
  };
  // Issued up to 24 hours ahead of the clock.
  EXPECT_EQ(at(now_ + 24h, now_ + 48h), "ok");
  EXPECT_EQ(at(now_ + 24h + 1s, now_ + 48h), "manifest_expired_or_future");
  // Good until 24 hours after it expired.
  EXPECT_EQ(at(now_ - 48h, now_ - 24h), "manifest_expired_or_future");
  // Here the edge belongs to the refusal: expired exactly 24 hours ago fails, and one second less
  // passes.
  EXPECT_EQ(at(now_ - 48h, now_ - 24h + 1s), "ok");
  // A clock far behind the last acceptance is not trusted.
  options_.PreviousAcceptedAt = now_ + 25h;
  EXPECT_EQ(CodeOf(Verify(ValidPayload(issued_))), "manifest_clock_rollback");
  // An acceptance 23 hours ahead of the clock is within the skew, so the same payload now goes
  // through.
  options_.PreviousAcceptedAt = now_ + 23h;
  EXPECT_EQ(CodeOf(Verify(ValidPayload(issued_))), "ok");
}

TEST_F(ManifestTest, AntiRollbackAgainstTheCheckpoint) {
  ordered_json seven = ValidPayload(issued_);
  seven["sequence"] = 7;
  const std::string accepted = seven.dump();
  // The options as they stand after sequence 7 was accepted a day ago. The digest is taken from
  // the same string that is sent again below, since other bytes with this sequence would count as
  // reuse.
  options_.SequenceFloor = 7;
  options_.PreviousSequence = 7;
  options_.PreviousPayloadSHA256 = crypto::HexEncode(crypto::Sha256(accepted));
  options_.PreviousAcceptedAt = now_ - 24h;

  ordered_json six = ValidPayload(issued_);
  six["sequence"] = 6;
  EXPECT_EQ(CodeOf(Verify(six)), "manifest_sequence_rollback");
  // The same manifest again goes on to the version check, and passes it here.
  EXPECT_EQ(CodeOf(VerifyManifest(Envelope(key_, accepted), options_, keyring_)), "ok");
  // The sequence is still 7 and the payload is validly signed, but its digest differs from the
  // stored one.
  ordered_json other_seven = seven;
  other_seven["notes"] = "another payload";
  EXPECT_EQ(CodeOf(Verify(other_seven)), "manifest_sequence_reused");
  EXPECT_EQ(CodeOf(Verify(ValidPayload(issued_))), "ok");  // sequence 8
  // The floor alone refuses too.
  options_.PreviousSequence = 0;
  options_.SequenceFloor = 9;
  EXPECT_EQ(CodeOf(Verify(ValidPayload(issued_))), "manifest_sequence_rollback");
}

TEST_F(ManifestTest, OnlyANewerVersionPasses) {
  struct Case {
    std::string offered;
    std::string installed;
    std::string code;
  };
  // Semantic version order decides these. Build metadata does not count, so 1.2.3+build.5 equals
  // 1.2.3. A pre-release comes before its release: 1.2.4-rc.1 is above 1.2.3, while 1.2.3-rc.1 is
  // below it. An installed version that cannot be parsed refuses even 1.2.4.
  const Case cases[] = {
      {"1.2.3+build.5", "1.2.3", "manifest_version_not_newer"},
      {"1.2.4-rc.1", "1.2.3", "ok"},
      {"1.2.3-rc.1", "1.2.3", "manifest_version_not_newer"},
      {"1.2.3", "1.2.3", "manifest_version_not_newer"},
      {"1.2.4", "not-a-version", "manifest_version_not_newer"},
  };
  for (const Case& c : cases) {
    options_.InstalledVersion = c.installed;
    ordered_json p = ValidPayload(issued_);
    p["version"] = c.offered;
    const Result<Manifest> r = Verify(p);
    EXPECT_EQ(CodeOf(r), c.code) << c.offered << " over " << c.installed;
    if (!r) {
      // Callers recognise this error by identity, so a refused case is tested with Is as well as
      // by its code.
      EXPECT_EQ(r.error().Is(ErrManifestVersion), c.code == "manifest_version_not_newer");
    }
  }
}

TEST(ArtifactUrlTest, TheRuleForWindows) {
  // The names are read from UpdateHosts and not written out, so the table follows the pair the
  // program uses.
  const std::string host(UpdateHosts()[0]);
  const std::string second(UpdateHosts()[1]);
  struct Case {
    std::string url;
    bool ok;
  };
  // Scheme and host may be in any letter case, but the path is taken as written.
  // "/client/windows/" fails on its empty last segment. A bare "?" or "#" is refused although
  // nothing follows it, and ":0443" because the port is compared as text. "https:/client/…" has no
  // authority, and a URL that stops after the host has no path. The last case has neither a
  // leading slash nor a scheme.
  const Case cases[] = {
      {"/client/windows/setup.exe", true},
      {"/client/windows/1.2.4/Vantora_Setup-1.2.4.exe", true},
      {"https://" + host + "/client/windows/setup.exe", true},
      {"https://" + second + ":443/client/windows/setup.exe", true},
      {"HTTPS://" + host + "/client/windows/setup.exe", true},
      {"https://" + strings::AsciiUpper(host) + "/client/windows/setup.exe", true},
      {"/client/windows/", false},
      {"/client/windows//setup.exe", false},
      {"/client/windows/../setup.exe", false},
      {"/client/windows/./setup.exe", false},
      {"/client/android/setup.exe", false},
      {"/client/windows/set%75p.exe", false},
      {"/client/windows/setup exe", false},
      {"http://" + host + "/client/windows/setup.exe", false},
      {"https://" + host + ":8443/client/windows/setup.exe", false},
      {"https://" + host + ":0443/client/windows/setup.exe", false},
      {"https://" + host + "/client/windows/setup.exe?x=1", false},
      {"https://" + host + "/client/windows/setup.exe?", false},
      {"https://" + host + "/client/windows/setup.exe#", false},
      {"https://user@" + host + "/client/windows/setup.exe", false},
      {"https://cdn." + host + "/client/windows/setup.exe", false},
      {"https://" + host + ".evil.example/client/windows/setup.exe", false},
      {"https:/client/windows/setup.exe", false},
      {"https://" + host, false},
      {"client/windows/setup.exe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validArtifactURL(c.url, "windows"), c.ok) << c.url;
  }
}

TEST(ArtifactUrlTest, RelativeUrlsResolveOnTheServingHost) {
  const std::string second(UpdateHosts()[1]);
  // Resolved on the second host, which shows that the address follows the host passed in and does
  // not fall back to the first.
  EXPECT_EQ(*resolveArtifactURL("/client/windows/setup.exe", "windows", second),
            "https://" + second + "/client/windows/setup.exe");
  const std::string absolute = "https://" + std::string(UpdateHosts()[0]) + "/client/windows/a.exe";
  // The absolute URL names the first host and keeps it, though the second is given as the source.
  EXPECT_EQ(*resolveArtifactURL(absolute, "windows", second), absolute);
  // A path for another platform fails the rule, and the error comes back before any address is
  // built.
  Result<std::string> bad = resolveArtifactURL("/client/android/a.apk", "windows", second);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrManifestURL));
}

TEST(KeyringTest, TheBuiltInKeysInOrder) {
  const std::vector<PublicKey> keys = ProductionKeyring();
  // Stops the test here if the count is wrong, since the lines below index the vector.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].KeyID, "release-2026-1");
  EXPECT_EQ(keys[1].KeyID, "release-2026-backup");
  EXPECT_EQ(keys[2].KeyID, "ostra-2026-1");
  for (const PublicKey& k : keys) {
    // Because every entry is in scope everywhere, the ids have to differ: two entries with one id
    // would make VerifyManifest answer manifest_key_ambiguous for it.
    EXPECT_EQ(k.Platform, "any");
    EXPECT_EQ(k.Channel, "any");
    // A configured key is 32 bytes in canonical base64; an unconfigured one verifies nothing.
    if (!k.Base64.empty()) {
      Result<crypto::Bytes> raw = crypto::Base64Decode(k.Base64);
      ASSERT_TRUE(raw) << k.KeyID;
      EXPECT_EQ(raw->size(), 32u) << k.KeyID;
    }
  }
}

}  // namespace
}  // namespace vantora::update
