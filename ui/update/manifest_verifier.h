// The UI's own check of the signed update manifest, before anything is offered or downloaded.
// The envelope {keyId, payload, signature} carries an Ed25519 signature over a prefix line and
// the payload bytes exactly as sent; schema 1 is signed under "Vantora update manifest v1\n",
// schema 2 (which adds the per-ABI artifact table `abis`) under "Vantora update manifest v2\n".
// `verify` applies every rule in a fixed order and fails with the code of the first one that
// does not hold; it keeps no state, the caller supplies the checkpoint of the last manifest it
// accepted and stores the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "ui/update/update_info.h"

namespace vantora::ui::update {

inline constexpr std::string_view kManifestPrefixV1 = "Vantora update manifest v1\n";
inline constexpr std::string_view kManifestPrefixV2 = "Vantora update manifest v2\n";
// The UI's channel: every manifest it reads is for it.
inline constexpr std::string_view kUpdateChannel = "vuru";

// One keyring entry: key id, canonical base64 of the 32-byte Ed25519 key, platform scope and
// channel scope ("any", "*" or one name).
struct ManifestPublicKey {
  std::string keyId;
  std::string publicKey;
  std::string platform;
  std::string channel;
};

// The built-in keyring: the service's three release keys (same ids, material and order), each
// for any platform and channel. Nothing is read from disk or the network.
std::vector<ManifestPublicKey> resolveUpdateKeyring();

struct VerifiedUpdateManifest {
  int64_t sequence = 0;
  std::string version;
  WallTime expiresAt{};
  WallTime acceptedAt{};
  std::string url;  // as written: possibly a path on a backend domain
  int64_t size = 0;
  std::string sha256;
  std::optional<std::string> notes;
  std::optional<std::string> minVersion;
  std::string payloadSha256;
  // In the payload's member order; absent when the payload has none.
  std::optional<std::vector<std::pair<std::string, AbiArtifact>>> abis;
};

// The last accepted manifest, when there is one.
struct ManifestCheckpointView {
  WallTime acceptedAt{};
  std::string payloadSha256;
  int64_t sequence = 0;
};

class SignedUpdateManifestVerifier {
 public:
  using UtcClock = std::function<WallTime()>;
  SignedUpdateManifestVerifier(std::vector<ManifestPublicKey> keyring, UtcClock clock);

  Result<VerifiedUpdateManifest> verify(std::string_view envelope, std::string_view arch,
                                        std::string_view installedVersion,
                                        std::string_view platform,
                                        const std::optional<ManifestCheckpointView>& checkpoint) const;

 private:
  std::vector<ManifestPublicKey> keyring_;
  UtcClock clock_;
};

// The client's artifact URL rule: "/client/<platform>/<segment>…" (empty pieces dropped), or
// https on one of the two backend domains, port 443, no user information, query or fragment,
// with the path's segments (dot segments removed, escapes decoded) of the same form.
bool isAllowedArtifactUrl(std::string_view url, std::string_view platform);

}  // namespace vantora::ui::update
