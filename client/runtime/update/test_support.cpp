/*
 * Generates Ed25519 keys and signed manifest envelopes with OpenSSL, and parses the text that
 * started programs and the update log leave behind. MakeManifestKey supplies the key, ValidPayload
 * the JSON, and Envelope signs the prefix and payload bytes and wraps them. Keys are held as raw
 * bytes and rebuilt into an OpenSSL key for each signature. Failures in key generation or signing
 * throw, so a test stops there instead of going on with an unusable key or signature.
 */
#include "client/runtime/update/test_support.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/timefmt/timefmt.h"

namespace vantora::update::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The returned pointer owns the key and frees it; a private key of the wrong length yields null
// and so throws.
KeyPtr PrivateKey(const ManifestKey& key) {
  KeyPtr pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(key.private_key.data()),
                                   key.private_key.size()),
      &EVP_PKEY_free);
  if (!pkey) throw std::runtime_error("bad test key");
  return pkey;
}

}  // namespace

PublicKey ManifestKey::Entry(std::string platform, std::string channel) const {
  return {key_id, public_base64, std::move(platform), std::move(channel)};
}

ManifestKey MakeManifestKey(std::string key_id) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw std::runtime_error("Ed25519 key generation failed");
  }
  // Ownership is taken as soon as generation has succeeded, so the key is freed on every later
  // path.
  KeyPtr pkey(raw, &EVP_PKEY_free);
  // Raw Ed25519 private and public keys are 32 bytes each. The length variables pass the buffer
  // size in.
  std::string priv(32, '\0');
  std::string pub(32, '\0');
  size_t priv_len = priv.size();
  size_t pub_len = pub.size();
  EVP_PKEY_get_raw_private_key(pkey.get(), reinterpret_cast<unsigned char*>(priv.data()),
                               &priv_len);
  EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()), &pub_len);
  return {std::move(key_id), std::move(priv), crypto::Base64Encode(pub)};
}

std::string Sign(const ManifestKey& key, std::string_view message) {
  KeyPtr pkey = PrivateKey(key);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest argument must be null and the message goes in
  // through the one-shot call, not in pieces.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return sig;
}

nlohmann::ordered_json ValidPayload(WallTime issued) {
  return {
      {"schema", 1},
      {"product", "vantora-client"},
      {"platform", "windows"},
      {"arch", "x64"},
      {"channel", "vuru"},
      {"sequence", 8},
      {"version", "1.2.4"},
      {"issuedAt", timefmt::FormatRFC3339(issued)},
      {"expiresAt", timefmt::FormatRFC3339(issued + maxManifestAge)},
      {"url", "/client/windows/setup.exe"},
      {"size", 1024},
      {"sha256", std::string(64, 'a')},
  };
}

std::string Envelope(const ManifestKey& key, const std::string& payload_bytes,
                     std::string_view prefix) {
  // The signature covers the decoded payload bytes, not their Base64 text. Nothing is inserted
  // after the prefix, so it must bring its own separator.
  const std::string message = std::string(prefix) + std::string(payload_bytes);
  nlohmann::ordered_json env = {{"keyId", key.key_id},
                                {"payload", crypto::Base64Encode(payload_bytes)},
                                {"signature", crypto::Base64Encode(Sign(key, message))}};
  return env.dump();
}

StartRecord ReadStartRecord(const std::filesystem::path& path) {
  std::ifstream in(path);
  StartRecord out;
  std::string line;
  bool env = false;
  while (std::getline(in, line)) {
    // The first blank line switches from arguments to environment: the lines a, b, blank, X=1 give
    // two arguments and one entry. Later blank lines are dropped.
    if (!env && line.empty()) {
      env = true;
      continue;
    }
    if (!line.empty()) (env ? out.env : out.argv).push_back(line);
  }
  return out;
}

std::vector<std::string> LogEvents(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(" event=");
    if (at == std::string::npos) continue;
    const size_t end = line.find(' ', at + 7);
    // The marker is 7 characters long. In "t event=done id=1" it starts at 1 and the next space is
    // at 12, so 12 - 1 - 7 = 4 characters are taken. Without a later space, npos takes the rest of
    // the line.
    out.push_back(line.substr(at + 7, end == std::string::npos ? end : end - at - 7));
  }
  return out;
}

std::string Code(const Status& s) { return s ? "ok" : std::string(s.error().Code()); }

std::string Sha(std::string_view bytes) { return crypto::HexEncode(crypto::Sha256(bytes)); }

}  // namespace vantora::update::testing
