// Test support for the self-update: manifest signing keys made at test time, payloads with the
// Part's members and envelopes signed over them. Never linked into the product.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/update/manifest.h"

namespace vantora::update::testing {

// An Ed25519 key pair made for one test.
struct ManifestKey {
  std::string key_id;
  std::string private_key;  // the 32-byte seed
  std::string public_base64;

  // The keyring entry for this key.
  PublicKey Entry(std::string platform = "any", std::string channel = "any") const;
};

ManifestKey MakeManifestKey(std::string key_id);

// A payload every rule of VerifyManifest accepts for windows/x64/vuru at `issued` (180 days of
// lifetime), offering version 1.2.4 at sequence 8: tests change one member at a time. Member
// order is kept.
nlohmann::ordered_json ValidPayload(WallTime issued);

// The Ed25519 signature of `message` with `key`.
std::string Sign(const ManifestKey& key, std::string_view message);

// {keyId, payload, signature} with the payload bytes as given, signed over the prefix line and
// them (another prefix for tests that sign the wrong message).
std::string Envelope(const ManifestKey& key, const std::string& payload_bytes,
                     std::string_view prefix = kManifestSignedPrefix);
inline std::string Envelope(const ManifestKey& key, const nlohmann::ordered_json& payload) {
  return Envelope(key, payload.dump());
}

// How a test stand-in (the worker, the image runner, the interface) was started, as it wrote it
// down: its arguments, a blank line, then its environment, one entry a line.
struct StartRecord {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};
StartRecord ReadStartRecord(const std::filesystem::path& path);

// The events of an `update.log`, in order.
std::vector<std::string> LogEvents(const std::filesystem::path& log);

// The account the tests' jobs and staged files belong to.
inline const std::string kOwner = "S-1-5-21-1-2-3-1001";

// "ok", or the code of the error `s` holds.
std::string Code(const Status& s);

// The SHA-256 of `bytes`, in lowercase hex.
std::string Sha(std::string_view bytes);

}  // namespace vantora::update::testing
