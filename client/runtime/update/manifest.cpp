/*
 * Decides whether a signed envelope describes an update this client may take, and returns its
 * values or a single error. VerifyManifest works inwards: the envelope, the choice of key, the
 * signature, and only then the JSON inside the payload, so no payload member is read before its
 * bytes have verified. The scope, path and URL helpers hold no state of their own apart from the
 * fixed pair of hosts. Nothing is remembered between calls either: the rollback checks rest on the
 * floor and the Previous fields that the caller fills in, and saving them after an acceptance is
 * the caller's work.
 */
#include "client/runtime/update/manifest.h"

#include <algorithm>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/mac.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/profile/subscription/link_policy.h"
#include "client/runtime/update/patterns.h"
#include "client/runtime/update/readers.h"

namespace vantora::update {
namespace {

using json::TextValue;

constexpr size_t kMaxNotesCodePoints = 4000;

// A member named in neither list fails the whole manifest, so a server that adds a member is
// refused by clients built without it.
constexpr std::array<std::string_view, 12> kRequiredKeys = {
    "schema",  "product",  "platform",  "arch", "channel", "sequence",
    "version", "issuedAt", "expiresAt", "url",  "size",    "sha256"};
// Of these, build is let through with whatever value it has and not looked at again; the other two
// are checked when present.
constexpr std::array<std::string_view, 3> kOptionalKeys = {"notes", "minVersion", "build"};

bool AllowedKey(std::string_view key) {
  return std::ranges::find(kRequiredKeys, key) != kRequiredKeys.end() ||
         std::ranges::find(kOptionalKeys, key) != kOptionalKeys.end();
}

bool IsString(const TextValue* v) { return v != nullptr && v->IsString(); }

// UTF-8 continuation bytes have the form 10xxxxxx and are skipped, which leaves one count for each
// code point: "é" is C3 A9 and only C3 counts.
size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The parts of an absolute URL the artifact rule looks at, split as RFC 3986 writes them.
struct UrlParts {
  std::string scheme;
  bool has_authority = false;
  std::string authority;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

std::optional<UrlParts> SplitUrl(std::string_view text) {
  UrlParts parts;
  // The first colon ends the scheme. Text without one, such as "client/windows/setup.exe", is no
  // absolute URL and gives nullopt.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(text[i], i == 0)) return std::nullopt;
  }
  for (char c : text) {
    // Control characters and blanks belong in no URL.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  parts.scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut before the query because a "?" after "#" belongs to the fragment: "a#b?c"
  // has a fragment and no query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    // The flag records the mark and not its content, so a URL ending in a bare "?" still counts as
    // having a query.
    parts.has_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    parts.has_authority = true;
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    // Without a slash the count is npos and the whole rest becomes the authority; the path stays
    // empty and later fails for want of segments.
    parts.authority = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? "" : rest.substr(slash);
  } else {
    parts.path = rest;
  }
  return parts;
}

WallTime Now(const VerifyOptions& options) {
  return options.Now ? *options.Now : Clock::System().Now();
}

}  // namespace

bool supportedScope(std::string_view platform, std::string_view arch, std::string_view channel) {
  return (platform == "windows" || platform == "android") &&
         (arch == "x64" || arch == "arm64" || arch == "universal") &&
         (channel == "vuru" || channel == "stable");
}

bool scopeMatches(std::string_view scope, std::string_view value) {
  return scope == "any" || scope == "*" || scope == value;
}

const std::array<std::string_view, 2>& UpdateHosts() {
  // The array is built on the first call and keeps views, so the text behind both names has to
  // live as long as the process.
  static const std::array<std::string_view, 2> hosts = {
      profile::subscription::PrimaryServiceDomain(),
      profile::subscription::SecondaryServiceDomain()};
  return hosts;
}

bool IsUpdateHost(std::string_view host) {
  return std::ranges::find(UpdateHosts(), host) != UpdateHosts().end();
}

bool validArtifactPath(std::string_view path, std::string_view platform) {
  // Nothing here decodes escapes. Refusing "%" outright means "%2e%2e" cannot stand for ".."
  // further on.
  if (path.find('%') != std::string_view::npos) return false;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // For the last segment slash is npos, and npos - start still exceeds what is left, so substr
    // runs to the end. A trailing slash adds an empty segment: "/client/windows/" gives "client",
    // "windows" and "", which passes the count of three and fails the check for empty ones.
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() < 3 || segments[0] != "client" || segments[1] != platform) return false;
  for (size_t i = 2; i < segments.size(); ++i) {
    const std::string_view s = segments[i];
    if (s.empty() || s == "." || s == ".." || !FullMatch(s, UpdatePatterns().artifact_path_part)) {
      return false;
    }
  }
  return true;
}

bool validArtifactURL(std::string_view url, std::string_view platform) {
  const std::string relative = "/client/" + std::string(platform) + "/";
  if (url.starts_with(relative)) return validArtifactPath(url, platform);
  if (url.find('#') != std::string_view::npos) return false;
  std::optional<UrlParts> parts = SplitUrl(url);
  if (!parts || !parts->has_authority || parts->has_query || parts->has_fragment) return false;
  if (strings::AsciiLower(parts->scheme) != "https") return false;
  std::string_view authority = parts->authority;
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // The port is compared as text, so ":443" passes while ":0443" and a bare ":" do not.
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (authority.substr(colon + 1) != "443") return false;
  }
  // IsUpdateHost compares exactly and whole, so the host is lower-cased here first, and a
  // subdomain of an update host does not match.
  if (!IsUpdateHost(strings::AsciiLower(host))) return false;
  return validArtifactPath(parts->path, platform);
}

Result<std::string> resolveArtifactURL(std::string_view url, std::string_view platform,
                                       std::string_view source_host) {
  if (!validArtifactURL(url, platform)) return ErrManifestURL;
  // Once the rule has passed, a leading "/" can only be the relative form, since any other URL
  // needs a scheme. source_host is joined as given and must be a bare host name.
  if (url.starts_with('/')) return "https://" + std::string(source_host) + std::string(url);
  return std::string(url);
}

Result<Manifest> VerifyManifest(std::string_view envelope, const VerifyOptions& options,
                                const std::vector<PublicKey>& keyring) {
  // 1-2: bounded input and a scope this module knows.
  if (envelope.empty() || envelope.size() > maxEnvelopeBytes || !strings::IsValidUtf8(envelope)) {
    return Error("manifest_envelope_size");
  }
  if (!supportedScope(options.Platform, options.Arch, options.Channel)) {
    return Error("manifest_scope_invalid");
  }
  // 3: exactly {keyId, payload, signature}, all strings.
  Result<TextValue> env = parseStrictJSON(envelope);
  // Three members with allowed names are the three wanted ones only if no name repeats. The
  // unchecked Find calls below depend on that, so the parser has to refuse duplicates.
  if (!env || !env->IsObject() || env->members.size() != 3) return ErrManifestInvalid;
  for (const auto& [name, value] : env->members) {
    if ((name != "keyId" && name != "payload" && name != "signature") || !value.IsString()) {
      return ErrManifestInvalid;
    }
  }
  const std::string& key_id = env->Find("keyId")->text;
  if (!FullMatch(key_id, UpdatePatterns().key_id)) return ErrManifestInvalid;
  // 4-5: exactly one key of the keyring may sign for this scope.
  const PublicKey* key = nullptr;
  // The loop does not stop at the first match, so that a second key in scope is noticed. Entries
  // with the same id but another scope are passed over and cause no ambiguity.
  for (const PublicKey& candidate : keyring) {
    if (candidate.KeyID != key_id || !scopeMatches(candidate.Platform, options.Platform) ||
        !scopeMatches(candidate.Channel, options.Channel)) {
      continue;
    }
    if (key != nullptr) return Error("manifest_key_ambiguous");
    key = &candidate;
  }
  if (key == nullptr) return Error("manifest_key_unknown");
  Result<crypto::Bytes> public_key = decodeCanonicalBase64(key->Base64);
  if (!public_key || public_key->size() != 32) return Error("manifest_public_key_invalid");
  // 6-8: the payload as sent, and the signature over the prefix line and it.
  Result<crypto::Bytes> payload = decodeCanonicalBase64(env->Find("payload")->text);
  if (!payload || payload->empty() || payload->size() > maxPayloadBytes ||
      !strings::IsValidUtf8(crypto::AsString(*payload))) {
    return Error("manifest_payload_invalid");
  }
  Result<crypto::Bytes> signature = decodeCanonicalBase64(env->Find("signature")->text);
  if (!signature || signature->size() != 64) return Error("manifest_signature_size_invalid");
  // The prefix ties the signature to this use: the same key's signature over other data does not
  // verify here. The line is 27 bytes, so a 300-byte payload gives a message of 327.
  crypto::Bytes message(kManifestSignedPrefix.begin(), kManifestSignedPrefix.end());
  message.insert(message.end(), payload->begin(), payload->end());
  if (!crypto::Ed25519Verify(*public_key, message, *signature)) return ErrManifestSignature;

  // 9-11: the payload's members and scope.
  const std::string payload_text = crypto::AsString(*payload);
  Result<TextValue> doc = parseStrictJSON(payload_text);
  if (!doc || !doc->IsObject()) return Error("manifest_payload_invalid");
  // After this loop the required members can be dereferenced without a null test; the optional
  // ones still need it.
  for (std::string_view required : kRequiredKeys) {
    if (doc->Find(required) == nullptr) return ErrManifestFields;
  }
  for (const auto& [name, value] : doc->members) {
    if (!AllowedKey(name)) return ErrManifestFields;
  }
  const TextValue* schema = doc->Find("schema");
  const TextValue* product = doc->Find("product");
  const TextValue* platform = doc->Find("platform");
  const TextValue* arch = doc->Find("arch");
  const TextValue* channel = doc->Find("channel");
  // The schema number is compared as written, so 1.0 is refused although it equals 1.
  if (!schema->IsNumber() || schema->text != "1" || !IsString(product) ||
      product->text != kManifestProduct || !IsString(platform) ||
      platform->text != options.Platform || !IsString(arch) || arch->text != options.Arch ||
      !IsString(channel) || channel->text != options.Channel) {
    return ErrManifestScope;
  }
  // 12-17: numbers, versions and the lifetime.
  Result<int64_t> sequence = exactInteger(*doc->Find("sequence"), 1, maxSafeJSONInteger);
  if (!sequence) return Error("manifest_sequence_invalid");
  Result<int64_t> size = exactInteger(*doc->Find("size"), 1, maxArtifactBytes);
  if (!size) return Error("manifest_size_invalid");
  const TextValue* version = doc->Find("version");
  if (!IsString(version) || !strictSemVer(version->text)) return Error("manifest_version_invalid");
  const TextValue* min_version = doc->Find("minVersion");
  // An equal minVersion passes. It is compared with the offered version only, and the installed
  // one plays no part here.
  if (min_version != nullptr && (!min_version->IsString() || !strictSemVer(min_version->text) ||
                                 compareSemVer(min_version->text, version->text) > 0)) {
    return Error("manifest_min_version_invalid");
  }
  Result<WallTime> issued = strictUTC(*doc->Find("issuedAt"));
  if (!issued) return Error("manifest_issued_at_invalid");
  Result<WallTime> expires = strictUTC(*doc->Find("expiresAt"));
  if (!expires || *expires <= *issued || *expires - *issued > maxManifestAge) {
    return Error("manifest_lifetime_invalid");
  }
  // 18-20: the clock.
  const WallTime now = Now(options);
  // This comes before the expiry check, so a clock set far back is reported as such and not as a
  // manifest from the future. With an acceptance at noon on the 10th, noon on the 9th still
  // passes.
  if (options.PreviousAcceptedAt && now < *options.PreviousAcceptedAt - clockSkew) {
    return Error("manifest_clock_rollback");
  }
  // The two edges differ: issued exactly 24 hours ahead passes, expired exactly 24 hours ago does
  // not.
  if (*issued > now + clockSkew || *expires <= now - clockSkew) return ErrManifestExpired;
  // 21-23: what to fetch.
  const TextValue* url = doc->Find("url");
  if (!IsString(url) || !validArtifactURL(url->text, options.Platform)) return ErrManifestURL;
  const TextValue* sha = doc->Find("sha256");
  if (!IsString(sha) || !FullMatch(sha->text, UpdatePatterns().sha256)) {
    return Error("manifest_hash_invalid");
  }
  const TextValue* notes = doc->Find("notes");
  if (notes != nullptr && (!notes->IsString() || CodePoints(notes->text) > kMaxNotesCodePoints)) {
    return Error("manifest_notes_invalid");
  }
  // 24-26: never older than what was accepted, and newer than what is installed.
  if (*sequence < options.SequenceFloor ||
      (options.PreviousSequence >= 1 && *sequence < options.PreviousSequence)) {
    return ErrManifestRollback;
  }
  const std::string payload_sha = crypto::HexEncode(crypto::Sha256(*payload));
  // The same sequence may come again only with the same payload, which lets an update be retried.
  // The stored digest is compared as text and so must be in the form HexEncode writes.
  if (options.PreviousSequence >= 1 && *sequence == options.PreviousSequence &&
      payload_sha != options.PreviousPayloadSHA256) {
    return ErrManifestSequenceReuse;
  }
  // An installed version that cannot be parsed refuses the update, because nothing can be shown to
  // be newer than it.
  if (!strictSemVer(options.InstalledVersion) ||
      compareSemVer(version->text, options.InstalledVersion) <= 0) {
    return ErrManifestVersion;
  }

  Manifest m;
  m.KeyID = key_id;
  // These three come from the options, but the scope check has already found them equal to the
  // payload's.
  m.Platform = options.Platform;
  m.Arch = options.Arch;
  m.Channel = options.Channel;
  m.Sequence = *sequence;
  m.Version = version->text;
  m.IssuedAt = *issued;
  m.ExpiresAt = *expires;
  m.URL = url->text;
  m.Size = *size;
  m.SHA256 = sha->text;
  m.PayloadSHA256 = payload_sha;
  if (min_version != nullptr) m.MinVersion = min_version->text;
  return m;
}

}  // namespace vantora::update
