// The update the demo service offers: a Windows installer signed (Authenticode, by Debian's
// osslsigncode) with the build's development signer, and the signed update manifest that offers
// it, signed with the build's development update key, so the service and the window built beside
// the demo accept both. Never part of the product.
//   GET /client/windows/updates/v1/vuru.json   the manifest envelope (the service's and the
//                                              window's check)
//   GET /client/windows/<installer>            the installer the manifest names
//   GET /client/windows/latest.json            the unsigned description of the same update
//   GET /client/windows/changelog.json         its changes (the banner's "Что нового")
#pragma once

#include <filesystem>
#include <string>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "testing/httpserver/http_server.h"

namespace vantora::testing::demo {

// What the offer is made with: the build's development signing material.
struct UpdateOfferKeys {
  std::filesystem::path signer_cert;   // PEM of the development code-signing certificate
  std::filesystem::path signer_key;    // its private key
  std::filesystem::path manifest_key;  // PEM of the Ed25519 development update key
  std::string manifest_key_id;         // the keyring entry it is pinned as
};

// The version after `installed`: its next patch release ("0.11.2" gives "0.11.3"); an error for
// a text that is not a version.
Result<std::string> NextPatchVersion(std::string_view installed);

class UpdateOffer {
 public:
  // The installer (written into `folder`) and the manifest offering `version` of it, issued at
  // `now` (its sequence is `now` in seconds, so each start of the demo issues a newer one).
  static Result<UpdateOffer> Make(const UpdateOfferKeys& keys, const std::filesystem::path& folder,
                                  const std::string& version, WallTime now);

  // Registers the update's routes on `server`; the offer must outlive it.
  void Install(HttpServer& server) const;

  const std::string& version() const { return version_; }
  const std::string& installer_path() const { return installer_path_; }
  const std::string& envelope() const { return envelope_; }

 private:
  std::string version_;
  std::string installer_path_;  // "/client/windows/<name>"
  std::string installer_;
  std::string envelope_;
  std::string latest_;
  std::string changelog_;
};

}  // namespace vantora::testing::demo
