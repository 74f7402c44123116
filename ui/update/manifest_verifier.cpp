/*
 * Decides whether a signed update manifest may be offered, by running one long sequence of checks
 * that stops at the first rule that fails. Control goes from the outer envelope to the choice of
 * key, then to the signature, and only after that to parsing the payload and checking its fields,
 * so payload JSON is read once its bytes are known to be signed. Small helpers turn a missing or
 * mistyped JSON member into an empty result, and the caller picks the error code. The artifact URL
 * rule is shared by the main download and the per-ABI entries. Nothing is stored between calls:
 * the clock and the last accepted manifest come from outside.
 */
#include "ui/update/manifest_verifier.h"

#include <QString>
#include <QUrl>
#include <re2/re2.h>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/mac.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/update/manifest.h"
#include "client/runtime/update/patterns.h"
#include "client/runtime/update/readers.h"
#include "ui/support/domain_fallback.h"
#include "ui/update/semver.h"
#include "ui/update/strict_json.h"

namespace vantora::ui::update {
namespace {

using json::TextValue;
using vantora::update::FullMatch;
using vantora::update::UpdatePatterns;

constexpr size_t kMaxEnvelope = 65536;
// Limit on the decoded payload. 32768 bytes become 43692 Base64 characters, which leaves room for
// the other envelope members within kMaxEnvelope.
constexpr size_t kMaxPayload = 32768;
constexpr int64_t kMaxSize = 1073741824;
// 2^53 - 1, the top of the range in which a double holds every integer exactly.
constexpr int64_t kMaxSequence = 9007199254740991;
constexpr size_t kMaxNotesUnits = 4000;
constexpr Duration kMaxLifetime = std::chrono::hours(24 * 180);
constexpr Duration kClockSkew = std::chrono::hours(24);

// Groups of four characters, the last one possibly padded. The pattern also matches empty text, so
// the caller refuses that separately. The static is built on first use and shared afterwards.
const RE2& CanonicalBase64Shape() {
  static const RE2 re(R"(^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$)");
  return re;
}

Error Code(std::string_view code) { return Error(std::string(code)); }

// The field error of a payload key: "manifest_" + key + "_invalid".
Error FieldError(std::string_view key) { return Error("manifest_" + std::string(key) + "_invalid"); }

// Accepts one spelling per byte string, checked by encoding the result again. "QR==" decodes to
// the single byte 0x41, whose encoding is "QQ==", so it is refused as non-canonical.
Result<crypto::Bytes> DecodeCanonicalBase64(std::string_view text) {
  if (text.empty() || text.find_first_of(" \t\n\v\f\r") != std::string_view::npos ||
      !RE2::FullMatch(text, CanonicalBase64Shape())) {
    return Code("manifest_base64_invalid");
  }
  Result<crypto::Bytes> bytes = crypto::Base64Decode(text);
  if (!bytes) return Code("manifest_base64_invalid");
  // Non-zero spare bits decode, but do not encode back to the same text.
  if (crypto::Base64Encode(*bytes) != text) return Code("manifest_base64_noncanonical");
  return bytes;
}

// The comparison is exact and case-sensitive. The wildcards belong to the key's scope, not to the
// value asked for.
bool ScopeAdmits(std::string_view scope, std::string_view value) {
  return scope == "any" || scope == "*" || scope == value;
}

// Takes null so that the result of Find can be passed straight in; a missing member and one of
// another type then fail alike.
bool IsString(const TextValue* v) { return v != nullptr && v->IsString(); }

// A JSON integer within [min, max].
std::optional<int64_t> IntegerIn(const TextValue* v, int64_t min, int64_t max) {
  if (v == nullptr) return std::nullopt;
  // JsonInteger refuses a number written as 1.0, even though its value is whole.
  std::optional<int64_t> n = JsonInteger(*v);
  if (!n || *n < min || *n > max) return std::nullopt;
  return n;
}

// Length of the text as UTF-16, counted without converting it. Continuation bytes (10xxxxxx) add
// nothing, a lead byte of 0xF0 or above adds 2 for a surrogate pair, and other bytes add 1: "é"
// (C3 A9) gives 1, an emoji (F0 9F 98 80) gives 2. The text must be valid UTF-8.
size_t Utf16Units(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Drops the parser's own error, so that the caller can report the code of the field it was
// reading.
std::optional<WallTime> StrictUtc(const TextValue* v) {
  if (v == nullptr) return std::nullopt;
  Result<WallTime> t = vantora::update::strictUTC(*v);
  if (!t) return std::nullopt;
  return *t;
}

bool PlainSegment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." &&
         FullMatch(segment, UpdatePatterns().artifact_path_part);
}

// At least one segment must follow "client" and the platform, so a bare directory such as
// "/client/windows/" is refused. An empty segment fails in PlainSegment, which leaves it to the
// callers whether empty pieces are dropped beforehand.
bool ArtifactSegments(const std::vector<std::string_view>& segments, std::string_view platform) {
  if (segments.size() < 3 || segments[0] != "client" || segments[1] != platform) return false;
  for (size_t i = 2; i < segments.size(); ++i) {
    if (!PlainSegment(segments[i])) return false;
  }
  return true;
}

const std::array<std::string_view, 4> kAbiNames = {"arm64-v8a", "armeabi-v7a", "x86_64", "x86"};

}  // namespace

// Keeps the order of the runtime's keyring, which matters because verify takes the first entry
// that matches.
std::vector<ManifestPublicKey> resolveUpdateKeyring() {
  std::vector<ManifestPublicKey> out;
  for (const vantora::update::PublicKey& key : vantora::update::ProductionKeyring()) {
    out.push_back({key.KeyID, key.Base64, key.Platform, key.Channel});
  }
  return out;
}

// A URL that begins with the relative prefix is settled in the first branch and never reaches
// QUrl. A path for another platform, such as "/client/android/a.apk" asked for "windows", falls
// through and is refused below because it has no https scheme.
bool isAllowedArtifactUrl(std::string_view url, std::string_view platform) {
  const std::string relative_prefix = "/client/" + std::string(platform) + "/";
  if (url.starts_with(relative_prefix)) {
    std::vector<std::string_view> pieces;
    std::string_view rest = url;
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      if (!piece.empty()) pieces.push_back(piece);
      // Must come before remove_prefix: npos + 1 wraps to 0, so the last piece would never be
      // removed and the loop would not end.
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    return ArtifactSegments(pieces, platform);
  }
  // Strict mode refuses malformed text, where the tolerant mode would try to repair it.
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                    QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme() != QStringLiteral("https")) return false;
  // The whole host is compared, so a subdomain of a backend domain does not pass.
  const QString host = parsed.host().toLower();
  if (host != support::DomainFallbackManager::primaryDomain() &&
      host != support::DomainFallbackManager::secondaryDomain()) {
    return false;
  }
  // port(443) returns 443 when the URL names no port, so both no port and ":443" pass while
  // ":8443" fails.
  if (parsed.port(443) != 443 || !parsed.userInfo().isEmpty() || parsed.hasQuery() ||
      parsed.hasFragment()) {
    return false;
  }
  // Dot segments go first, then escapes are decoded, and the split below works on the decoded
  // text. "/client/windows/a/../../x/y" becomes "/client/x/y" and fails on the platform; "%41.exe"
  // is judged as "A.exe".
  const std::string path = parsed.adjusted(QUrl::NormalizePathSegments)
                               .path(QUrl::FullyDecoded)
                               .toStdString();
  // Also covers an empty path, for which substr(1) below would throw.
  if (!path.starts_with('/')) return false;
  std::vector<std::string_view> segments;
  std::string_view rest = std::string_view(path).substr(1);
  // Unlike the relative branch, this loop keeps empty pieces, so a trailing or doubled slash in an
  // https URL is refused. The views point into `path`, which must outlive them.
  for (;;) {
    const size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return ArtifactSegments(segments, platform);
}

// The order of `keyring` is the order of preference between entries with the same id. `clock` must
// hold a callable, since verify calls it.
SignedUpdateManifestVerifier::SignedUpdateManifestVerifier(std::vector<ManifestPublicKey> keyring,
                                                           UtcClock clock)
    : keyring_(std::move(keyring)), clock_(std::move(clock)) {}

// When several rules are broken, the order of the steps decides which code the caller sees, so
// moving a step changes the reported errors.
Result<VerifiedUpdateManifest> SignedUpdateManifestVerifier::verify(
    std::string_view envelope, std::string_view arch, std::string_view installedVersion,
    std::string_view platform, const std::optional<ManifestCheckpointView>& checkpoint) const {
  // 1-3: bounded input, a known platform and architecture.
  if (envelope.empty() || envelope.size() > kMaxEnvelope) return Code("manifest_envelope_size");
  if (platform != "windows" && platform != "android") return Code("manifest_scope_invalid");
  // Aliases are not merged: the payload's arch is later compared with the caller's text as it
  // stands, so "x64" does not match "x86_64".
  static constexpr std::array<std::string_view, 7> kArches = {
      "x64", "x86_64", "arm64", "arm64-v8a", "armv7", "armeabi-v7a", "universal"};
  if (std::find(kArches.begin(), kArches.end(), arch) == kArches.end()) {
    return Code("manifest_arch_invalid");
  }
  // 4-5: the envelope; members other than the three are ignored.
  if (!strings::IsValidUtf8(envelope)) return Code("manifest_utf8_invalid");
  // The parser's own codes, such as json_duplicate_key, are passed on unchanged.
  Result<TextValue> env = ParseStrictJson(envelope);
  if (!env) return env.error();
  if (!env->IsObject()) return Code("manifest_envelope_invalid");
  const TextValue* key_id = env->Find("keyId");
  const TextValue* payload_text = env->Find("payload");
  const TextValue* signature_text = env->Find("signature");
  if (!IsString(key_id) || !FullMatch(key_id->text, UpdatePatterns().key_id) ||
      !IsString(payload_text) || !IsString(signature_text)) {
    return Code("manifest_envelope_invalid");
  }
  // 6: the first key for this id and scope.
  const ManifestPublicKey* key = nullptr;
  for (const ManifestPublicKey& candidate : keyring_) {
    if (candidate.keyId == key_id->text && ScopeAdmits(candidate.platform, platform) &&
        ScopeAdmits(candidate.channel, kUpdateChannel)) {
      // The choice is final. If the signature fails under this key, a later entry with the same id
      // is not tried.
      key = &candidate;
      break;
    }
  }
  if (key == nullptr) return Code("manifest_key_unknown");
  // 7-8: key, payload and signature in their one canonical base64 form and their sizes.
  Result<crypto::Bytes> public_key = DecodeCanonicalBase64(key->publicKey);
  if (!public_key) return public_key.error();
  Result<crypto::Bytes> payload = DecodeCanonicalBase64(payload_text->text);
  if (!payload) return payload.error();
  Result<crypto::Bytes> signature = DecodeCanonicalBase64(signature_text->text);
  if (!signature) return signature.error();
  // The payload limit applies to the decoded bytes, not to the Base64 text.
  if (public_key->size() != 32 || payload->empty() || payload->size() > kMaxPayload ||
      signature->size() != 64) {
    return Code("manifest_crypto_size_invalid");
  }
  // 9: the signature over either prefix line.
  const auto signed_under = [&](std::string_view prefix) {
    crypto::Bytes message(prefix.begin(), prefix.end());
    message.insert(message.end(), payload->begin(), payload->end());
    return crypto::Ed25519Verify(*public_key, message, *signature);
  };
  // The schema is inside the payload, which has not been parsed yet, so both lines are tried here
  // and the match is recorded.
  const bool v1 = signed_under(kManifestPrefixV1);
  const bool v2 = signed_under(kManifestPrefixV2);
  if (!v1 && !v2) return Code("manifest_signature_invalid");

  // 10-12: the payload, its schema and its keys.
  const std::string payload_bytes = crypto::AsString(*payload);
  if (!strings::IsValidUtf8(payload_bytes)) return Code("manifest_payload_utf8_invalid");
  Result<TextValue> doc = ParseStrictJson(payload_bytes);
  if (!doc) return doc.error();
  if (!doc->IsObject()) return Code("manifest_payload_invalid");
  std::optional<int64_t> schema = IntegerIn(doc->Find("schema"), 1, 2);
  if (!schema) return FieldError("schema");
  // Ties the schema to the line it was signed under. A schema 2 payload signed under the v1 line
  // gets past the signature check and is stopped here.
  if ((*schema == 1 && !v1) || (*schema == 2 && !v2)) return Code("manifest_signature_invalid");
  static constexpr std::array<std::string_view, 12> kRequired = {
      "schema",  "product",  "platform", "arch",      "channel", "sequence",
      "version", "issuedAt", "expiresAt", "url",      "size",    "sha256"};
  // Tests presence only; a value of the wrong type is reported by that field's own step further
  // down.
  for (std::string_view required : kRequired) {
    if (doc->Find(required) == nullptr) return Code("manifest_payload_fields_invalid");
  }
  for (const auto& [name, value] : doc->members) {
    // The optional keys: notes, minVersion and build (accepted and not interpreted), and abis
    // in schema 2.
    const bool known = std::find(kRequired.begin(), kRequired.end(), name) != kRequired.end() ||
                       name == "notes" || name == "minVersion" || name == "build" ||
                       (*schema == 2 && name == "abis");
    if (!known) return Code("manifest_payload_fields_invalid");
  }
  // 13: scope.
  const TextValue* product = doc->Find("product");
  const TextValue* payload_platform = doc->Find("platform");
  const TextValue* payload_arch = doc->Find("arch");
  const TextValue* channel = doc->Find("channel");
  // Schema 1 needs the caller's exact architecture. In schema 2 "universal" and "split" match too,
  // so a caller with "x64" accepts "split" there.
  const bool arch_matches =
      IsString(payload_arch) &&
      (payload_arch->text == arch ||
       (*schema == 2 && (payload_arch->text == "universal" || payload_arch->text == "split")));
  if (!IsString(product) || product->text != vantora::update::kManifestProduct ||
      !IsString(payload_platform) || payload_platform->text != platform || !arch_matches ||
      !IsString(channel) || channel->text != kUpdateChannel) {
    return Code("manifest_scope_mismatch");
  }
  // 14-16: numbers and versions.
  std::optional<int64_t> sequence = IntegerIn(doc->Find("sequence"), 1, kMaxSequence);
  if (!sequence) return FieldError("sequence");
  std::optional<int64_t> size = IntegerIn(doc->Find("size"), 1, kMaxSize);
  if (!size) return FieldError("size");
  const TextValue* version = doc->Find("version");
  if (!IsString(version) || version->text.empty() ||
      !vantora::update::strictSemVer(version->text)) {
    return FieldError("version");
  }
  Result<SemVer> offered = SemVer::parse(version->text);
  if (!offered) return offered.error();
  // Compared with the offered version, not the installed one: minVersion 1.3.0 with version 1.2.4
  // is refused.
  const TextValue* min_version = doc->Find("minVersion");
  if (min_version != nullptr) {
    if (!IsString(min_version) || min_version->text.empty()) return FieldError("minVersion");
    if (!vantora::update::strictSemVer(min_version->text)) return Code("manifest_min_version_invalid");
    Result<SemVer> minimum = SemVer::parse(min_version->text);
    if (!minimum) return minimum.error();
    if (*minimum > *offered) return Code("manifest_min_version_invalid");
  }
  // 17-19: times.
  std::optional<WallTime> issued = StrictUtc(doc->Find("issuedAt"));
  if (!issued) return FieldError("issuedAt");
  std::optional<WallTime> expires = StrictUtc(doc->Find("expiresAt"));
  if (!expires) return FieldError("expiresAt");
  // A lifetime of exactly 180 days still passes.
  if (*expires <= *issued || *expires - *issued > kMaxLifetime) {
    return Code("manifest_lifetime_invalid");
  }
  // Read once, so that the checks below and acceptedAt use the same instant.
  const WallTime now = clock_();
  // The clock may lag the last acceptance by up to 24 hours: 23 hours behind passes, 25 hours is
  // refused.
  if (checkpoint && now < checkpoint->acceptedAt - kClockSkew) {
    return Code("manifest_clock_rollback");
  }
  // The same tolerance at both ends: issuedAt may lie up to 24 hours ahead, and a manifest is
  // still taken until just before 24 hours past expiresAt.
  if (*issued > now + kClockSkew || *expires <= now - kClockSkew) {
    return Code("manifest_expired_or_future");
  }
  // 20-22: what to fetch.
  const TextValue* url = doc->Find("url");
  if (!IsString(url) || url->text.empty()) return FieldError("url");
  if (!isAllowedArtifactUrl(url->text, platform)) return Code("manifest_url_invalid");
  const TextValue* sha = doc->Find("sha256");
  if (!IsString(sha) || sha->text.empty()) return FieldError("sha256");
  if (!FullMatch(sha->text, UpdatePatterns().sha256)) return Code("manifest_hash_invalid");
  const TextValue* notes = doc->Find("notes");
  if (notes != nullptr) {
    if (!IsString(notes) || notes->text.empty()) return FieldError("notes");
    // 2000 emoji at two units each just fit; 2001 do not.
    if (Utf16Units(notes->text) > kMaxNotesUnits) return Code("manifest_notes_too_long");
  }
  // 23-25: never older than what was accepted, and newer than what is installed.
  if (*sequence < 1 || (checkpoint && *sequence < checkpoint->sequence)) {
    return Code("manifest_sequence_rollback");
  }
  // Hashes the payload bytes as sent. A manifest with the checkpoint's sequence passes again only
  // if those bytes are the same; even changed spacing counts as reuse of the number.
  const std::string payload_sha = Sha256Digest::compute(payload_bytes);
  if (checkpoint && checkpoint->sequence == *sequence && checkpoint->payloadSha256 != payload_sha) {
    return Code("manifest_sequence_reused");
  }
  if (!vantora::update::strictSemVer(installedVersion)) return Code("manifest_version_not_newer");
  Result<SemVer> installed = SemVer::parse(installedVersion);
  if (!installed) return installed.error();
  // Strictly newer, so offering the installed version again is refused.
  if (!(*offered > *installed)) return Code("manifest_version_not_newer");
  // 26: the per-ABI artifacts of schema 2.
  std::optional<std::vector<std::pair<std::string, AbiArtifact>>> abis;
  // Reached with a table only in schema 2, because the key check above refuses `abis` in schema 1.
  if (const TextValue* table = doc->Find("abis")) {
    if (!table->IsObject() || table->members.empty()) return Code("manifest_abis_invalid");
    abis.emplace();
    for (const auto& [name, entry] : table->members) {
      if (std::find(kAbiNames.begin(), kAbiNames.end(), name) == kAbiNames.end()) {
        return Code("manifest_abi_name_invalid");
      }
      if (!entry.IsObject()) return Code("manifest_abi_artifact_invalid");
      const TextValue* abi_url = entry.Find("url");
      const TextValue* abi_sha = entry.Find("sha256");
      const TextValue* abi_size = entry.Find("size");
      // Three members, with all three names found, means there is no room for an extra one.
      if (entry.members.size() != 3 || abi_url == nullptr || abi_sha == nullptr ||
          abi_size == nullptr) {
        return Code("manifest_abi_fields_invalid");
      }
      if (!abi_url->IsString() || abi_url->text.empty()) return Code("manifest_abi_url_invalid");
      // Shares its code with the main URL, as the digest check does, so the code alone does not
      // tell which artifact failed.
      if (!isAllowedArtifactUrl(abi_url->text, platform)) return Code("manifest_url_invalid");
      if (!abi_sha->IsString() || abi_sha->text.empty()) return Code("manifest_abi_sha256_invalid");
      if (!FullMatch(abi_sha->text, UpdatePatterns().sha256)) return Code("manifest_hash_invalid");
      std::optional<int64_t> n = IntegerIn(abi_size, 1, kMaxSize);
      if (!n) return Code("manifest_abi_size_invalid");
      abis->emplace_back(name, AbiArtifact{abi_url->text, abi_sha->text, *n});
    }
  }

  // Filled in only after the last check, so a caller never receives a partly checked manifest.
  VerifiedUpdateManifest out;
  out.sequence = *sequence;
  out.version = version->text;
  out.expiresAt = *expires;
  out.acceptedAt = now;
  out.url = url->text;
  out.size = *size;
  out.sha256 = sha->text;
  if (notes != nullptr) out.notes = notes->text;
  if (min_version != nullptr) out.minVersion = min_version->text;
  out.payloadSha256 = payload_sha;
  out.abis = std::move(abis);
  return out;
}

}  // namespace vantora::ui::update
