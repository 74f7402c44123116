// The signed update manifest: the one statement of which installer to fetch, how long it is and
// what its SHA-256 must be. A server answers with an envelope {keyId, payload, signature}; the
// signature is plain Ed25519 over the line "Vantora update manifest v1\n" followed by the payload
// bytes exactly as sent, so the JSON that is checked is the JSON that was signed. VerifyManifest
// applies every rule in a fixed order and reports the first that fails; nothing is downloaded or
// run before it passes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::update {

inline constexpr size_t maxEnvelopeBytes = 65536;
inline constexpr size_t maxPayloadBytes = 32768;
inline constexpr int64_t maxArtifactBytes = 1073741824;
inline constexpr int64_t maxSafeJSONInteger = 9007199254740991;
inline constexpr Duration maxManifestAge = std::chrono::hours(24 * 180);
inline constexpr Duration clockSkew = std::chrono::hours(24);
inline constexpr std::string_view kManifestSignedPrefix = "Vantora update manifest v1\n";
inline constexpr std::string_view kManifestProduct = "vantora-client";

// The errors callers test by identity (Error::Is).
inline const Error ErrManifestInvalid{"manifest_envelope_invalid"};
inline const Error ErrManifestSignature{"manifest_signature_invalid"};
inline const Error ErrManifestFields{"manifest_payload_fields_invalid"};
inline const Error ErrManifestScope{"manifest_scope_mismatch"};
inline const Error ErrManifestExpired{"manifest_expired_or_future"};
inline const Error ErrManifestURL{"manifest_url_invalid"};
inline const Error ErrManifestRollback{"manifest_sequence_rollback"};
inline const Error ErrManifestSequenceReuse{"manifest_sequence_reused"};
inline const Error ErrManifestVersion{"manifest_version_not_newer"};

// One keyring entry: the key an envelope's keyId names, as canonical base64 of its 32 bytes, and
// the platforms and channels it may sign for (one name, or "any" or "*").
struct PublicKey {
  std::string KeyID;
  std::string Base64;
  std::string Platform;
  std::string Channel;
};

struct VerifyOptions {
  std::string Platform;  // "windows" or "android"
  std::string Arch;      // "x64", "arm64" or "universal"
  std::string Channel;   // "vuru" or "stable"
  std::string InstalledVersion;
  // The current time; nullopt reads the system clock.
  std::optional<WallTime> Now;
  // The lowest sequence that may be accepted.
  int64_t SequenceFloor = 1;
  // The last accepted manifest: its sequence (0 or less: none), its payload digest and when it
  // was accepted (nullopt: never).
  int64_t PreviousSequence = 0;
  std::string PreviousPayloadSHA256;
  std::optional<WallTime> PreviousAcceptedAt;
};

struct Manifest {
  std::string KeyID;
  std::string Platform;
  std::string Arch;
  std::string Channel;
  int64_t Sequence = 0;
  std::string Version;
  WallTime IssuedAt{};
  WallTime ExpiresAt{};
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;
  // SHA-256 of the decoded payload bytes, lower-case hex.
  std::string PayloadSHA256;
  std::string MinVersion;
};

// The manifest when every rule holds; else the error of the first rule that fails (the codes
// are the texts of the errors above and the plain codes "manifest_envelope_size",
// "manifest_scope_invalid", "manifest_key_ambiguous", "manifest_key_unknown",
// "manifest_public_key_invalid", "manifest_payload_invalid", "manifest_signature_size_invalid",
// "manifest_sequence_invalid", "manifest_size_invalid", "manifest_version_invalid",
// "manifest_min_version_invalid", "manifest_issued_at_invalid", "manifest_lifetime_invalid",
// "manifest_clock_rollback", "manifest_hash_invalid", "manifest_notes_invalid"). No input or
// output; the system clock is read only when options.Now is empty.
Result<Manifest> VerifyManifest(std::string_view envelope, const VerifyOptions& options,
                                const std::vector<PublicKey>& keyring);

// The platforms, architectures and channels a manifest can be for.
bool supportedScope(std::string_view platform, std::string_view arch, std::string_view channel);
// A key's scope ("any", "*" or one name) admits `value`.
bool scopeMatches(std::string_view scope, std::string_view value);

// The service's two update hosts, primary first: the same pair as its backend domains.
const std::array<std::string_view, 2>& UpdateHosts();
bool IsUpdateHost(std::string_view host);

// The artifact URL rule: "/client/<platform>/…" or https on an update host (port 443 at most
// written out; no user information, query or fragment), with a path of plain segments.
bool validArtifactURL(std::string_view url, std::string_view platform);
// "/client/<platform>/<segment>[/<segment>…]": no "%", no empty, "." or ".." segment, each
// segment of [A-Za-z0-9._~-].
bool validArtifactPath(std::string_view path, std::string_view platform);
// Where the installer is fetched from: a relative URL on the host that served the manifest, an
// absolute one as written; ErrManifestURL when the URL fails the rule.
Result<std::string> resolveArtifactURL(std::string_view url, std::string_view platform,
                                       std::string_view source_host);

// The built-in keyring: release-2026-1, release-2026-backup and ostra-2026-1, each for every
// platform and channel. Their public keys are fixed when the program is built; no key is ever
// read from disk or from the network.
std::vector<PublicKey> ProductionKeyring();

}  // namespace vantora::update
