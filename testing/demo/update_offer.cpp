/*
 * Builds one signed Windows update in memory and serves it over HTTP. UpdateOffer::Make goes from
 * key to installer to metadata: it loads the Ed25519 key, writes the signed installer to disk,
 * reads it back, and derives the size and hash that the manifest and latest.json both quote. The
 * results stay in the offer as finished strings, which the routes set up by Install hand out.
 * NextPatchVersion stands apart and only works out a version text.
 */
#include "testing/demo/update_offer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/update/test_support.h"
#include "testing/pesign/pe_image.h"

namespace vantora::testing::demo {
namespace {

using nlohmann::ordered_json;

// Goes only into the absolute url of latest.json; the manifest carries the bare path.
constexpr std::string_view kUpdateDomain = "vantora.app";
constexpr std::string_view kManifestPath = "/client/windows/updates/v1/vuru.json";
constexpr std::string_view kLatestPath = "/client/windows/latest.json";
constexpr std::string_view kChangelogPath = "/client/windows/changelog.json";
// A manifest lives a month; each start of the demo issues a new one.
constexpr auto kManifestLifetime = std::chrono::hours(24 * 30);

// The Ed25519 key of a PEM file as the manifest signer takes it: its 32-byte seed and its public
// key in base64.
Result<update::testing::ManifestKey> LoadManifestKey(const std::filesystem::path& pem,
                                                     std::string key_id) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(pem.c_str(), "rb"), &std::fclose);
  if (!file) return Error::WithText("demo_update_key", "cannot read " + pem.string());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // The type is checked before the raw bytes are taken because their length cannot tell: an X25519
  // key also has 32-byte halves.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return Error::WithText("demo_update_key", pem.string() + " holds no Ed25519 key");
  }
  std::string seed(32, '\0');
  std::string pub(32, '\0');
  size_t seed_length = seed.size();
  size_t pub_length = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                   &seed_length) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &pub_length) != 1 ||
      seed_length != 32 || pub_length != 32) {
    return Error::WithText("demo_update_key", "cannot read the key of " + pem.string());
  }
  return update::testing::ManifestKey{std::move(key_id), std::move(seed),
                                      crypto::Base64Encode(pub)};
}

// Gives "" both for a file that cannot be opened and for an empty one; Make takes either as a
// failure.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Reply Bytes(std::string body, std::string type) {
  return Reply::Text(200, std::move(body), std::move(type));
}

}  // namespace

Result<std::string> NextPatchVersion(std::string_view installed) {
  // major.minor.patch, then anything (a pre-release or build metadata) that the next patch
  // release ranks above.
  uint64_t parts[3] = {};
  const char* at = installed.data();
  const char* end = installed.data() + installed.size();
  for (int i = 0; i < 3; ++i) {
    // from_chars accepts no sign for an unsigned type and skips no spaces, so "-1.0.0" and "
    // 1.0.0" fail here, as does a number too large for 64 bits.
    auto [next, error] = std::from_chars(at, end, parts[i]);
    if (error != std::errc() || next == at) {
      return Error::WithText("demo_version", "not a version: " + std::string(installed));
    }
    at = next;
    if (i < 2) {
      if (at == end || *at != '.') {
        return Error::WithText("demo_version", "not a version: " + std::string(installed));
      }
      ++at;
    }
  }
  if (at != end && *at != '-' && *at != '+') {
    return Error::WithText("demo_version", "not a version: " + std::string(installed));
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2] + 1);
}

Result<UpdateOffer> UpdateOffer::Make(const UpdateOfferKeys& keys,
                                      const std::filesystem::path& folder,
                                      const std::string& version, WallTime now) {
  if (!HaveOsslsigncode()) {
    return Error::WithText("demo_update_signer", "osslsigncode is not installed");
  }
  Result<update::testing::ManifestKey> key = LoadManifestKey(keys.manifest_key, keys.manifest_key_id);
  if (!key) return key.error();

  UpdateOffer offer;
  offer.version_ = version;
  const std::string name = "Vantora-Setup-" + version + ".exe";
  offer.installer_path_ = "/client/windows/" + name;
  // This overload reports through the code instead of throwing. A folder that could not be made
  // still ends in an error, since no installer can then be read back from it.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path installer = folder / name;
  const winsign::Signer signer{
      .cert_pem = keys.signer_cert, .key_pem = keys.signer_key, .cert_sha256 = {}};
  if (Status signed_image =
          WriteSignedImage(installer, signer, "Vantora " + version + " demo installer");
      !signed_image) {
    return signed_image.error();
  }
  // Read back only after signing, since the signature is part of the file. Size, hash and served
  // bytes all come from this one string and so agree.
  offer.installer_ = ReadWhole(installer);
  if (offer.installer_.empty()) {
    return Error::WithText("demo_update_installer", "cannot read " + installer.string());
  }
  const std::string digest = crypto::HexEncode(crypto::Sha256(offer.installer_));
  const std::string notes = "Демонстрационное обновление: установщик подписан ключом разработки.";

  // Cut to whole seconds so that `issuedAt` and the sequence name the same instant: 100.9 s after
  // the epoch becomes 100 for both.
  const WallTime issued = std::chrono::floor<std::chrono::seconds>(now);
  const int64_t sequence =
      std::chrono::duration_cast<std::chrono::seconds>(issued.time_since_epoch()).count();
  // ordered_json keeps the fields in the order written here, where plain nlohmann::json would sort
  // them by name.
  const ordered_json payload = {
      {"schema", 1},
      {"product", "vantora-client"},
      {"platform", "windows"},
      {"arch", "x64"},
      {"channel", "vuru"},
      {"sequence", sequence},
      {"version", version},
      {"issuedAt", timefmt::FormatRFC3339(issued)},
      {"expiresAt", timefmt::FormatRFC3339(issued + kManifestLifetime)},
      {"url", offer.installer_path_},
      {"size", offer.installer_.size()},
      {"sha256", digest},
      {"notes", notes},
  };
  offer.envelope_ = update::testing::Envelope(*key, payload);
  offer.latest_ = ordered_json{{"version", version},
                               {"url", "https://" + std::string(kUpdateDomain) + offer.installer_path_},
                               {"sha256", digest},
                               {"size", offer.installer_.size()},
                               {"notes", notes}}
                      .dump();
  // The library turns a brace list into an object only when each element is a pair that starts
  // with a string. The extra braces therefore make "versions" an array of one object, and the two
  // texts stay an array: {"versions":[{"version":...,"changes":[...,...]}]}.
  offer.changelog_ =
      ordered_json{{"versions",
                    {{{"version", version},
                      {"changes",
                       {"Демонстрационное обновление для make run",
                        "Манифест и установщик подписаны ключами сборки разработчика"}}}}}}
          .dump();
  return offer;
}

// The handlers keep a pointer to this object and read its strings at each request. Call this once
// the offer is in its final place: after a later move they would still read the old object.
void UpdateOffer::Install(HttpServer& server) const {
  const UpdateOffer* offer = this;
  server.Handle("GET", kManifestPath, [offer](const RecordedRequest& request) {
    std::cerr << "vantora-demo-service: GET " << request.path << ": the manifest of "
              << offer->version_ << " for " << request.Header("User-Agent").value_or("?") << "\n";
    return Bytes(offer->envelope_, "application/json");
  });
  server.Handle("GET", installer_path_, [offer](const RecordedRequest& request) {
    std::cerr << "vantora-demo-service: GET " << request.path << ": the installer, "
              << offer->installer_.size() << " bytes\n";
    return Bytes(offer->installer_, "application/octet-stream");
  });
  server.Handle("GET", kLatestPath,
                [offer](const RecordedRequest&) { return Bytes(offer->latest_, "application/json"); });
  server.Handle("GET", kChangelogPath, [offer](const RecordedRequest&) {
    return Bytes(offer->changelog_, "application/json");
  });
}

}  // namespace vantora::testing::demo
