// Test support for the Android package updater and its controller: a loopback HTTPS backend
// under both backend domains, the updater's options over it (a private cache folder, a signed
// client trusting a key made at test time, a clock and version the test sets, links opened
// into a list) and the Android host's side of the installer channel. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/update/test_support.h"
#include "mobile/update/apk_updater.h"
#include "testing/mobile/android_host_double.h"
#include "ui/testing/backend_test_support.h"
#include "ui/update/manifest_verifier.h"
#include "ui/update/semver.h"

namespace vantora::mobile::update::testing {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using ui::support::DomainFallbackManager;
using ui::update::Sha256Digest;
using vantora::testing::Reply;

inline constexpr char kApkPath[] = "/client/android/vantora.apk";
inline constexpr char kLatest[] = "/client/android/latest.json";

inline std::string Primary(const std::string& path) {
  return "https://" + DomainFallbackManager::primaryDomain().toStdString() + path;
}

class ApkUpdaterTest : public ui::support::testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    host_ = std::make_shared<vantora::testing::AndroidHostDouble>();
  }

  AndroidApkUpdater::Options Options() {
    AndroidApkUpdater::Options o;
    o.channel = host_;
    o.currentVersion = "1.0.0";
    o.clock = [this] { return now_; };
    o.tempFolder = temp_.path();
    o.transport = {.trusted_ca_pem = ca_pem_, .connect_port = server_->port()};
    o.versionProvider = [this](const Context&) -> Result<std::optional<std::string>> { return installed_; };
    o.tokenProvider = [](const Context&) -> Result<std::optional<std::string>> {
      return std::optional<std::string>("sub-id-7");
    };
    o.opener = [this](const QString& url) {
      opened_.push_back(url.toStdString());
      return true;
    };
    o.signedClient = [this](std::string_view manifestVersion) {
      ui::update::SignedUpdateClientOptions s;
      s.endpoint = "https://" + DomainFallbackManager::activeDomain().toStdString() + "/client/android/updates/" +
                   std::string(manifestVersion) + "/vuru.json";
      s.platform = "android";
      s.arch = "universal";
      s.keyring = {{key_.key_id, key_.public_base64, "any", "any"}};
      s.clock = [this] { return now_; };
      s.checkpointRoot = temp_.path() / "checkpoints";
      s.transport = {.trusted_ca_pem = ca_pem_, .connect_port = server_->port()};
      return ui::update::SignedUpdateClient(std::move(s));
    };
    return o;
  }
  UpdateInfo Info(const std::string& body, std::optional<int64_t> size, Duration expires_in = std::chrono::hours(24),
                  std::string url = Primary(kApkPath)) const {
    return UpdateInfo("1.3.0", std::move(url), Sha256Digest::compute(body), size, now_ + expires_in);
  }
  // The backend offers `version` signed for android (schema 2, no processor table) with the
  // package `apk` and `change` applied to the payload.
  void OfferSigned(const std::string& apk, const std::string& version = "1.3.0",
                   const std::function<void(ordered_json&)>& change = nullptr) {
    ordered_json payload = vantora::update::testing::ValidPayload(now_ - std::chrono::hours(1));
    payload["schema"] = 2;
    payload["platform"] = "android";
    payload["arch"] = "universal";
    payload["version"] = version;
    payload["sequence"] = sequence_++;  // each offer is a new manifest
    payload["url"] = kApkPath;
    payload["size"] = apk.size();
    payload["sha256"] = Sha256Digest::compute(apk);
    if (change) change(payload);
    server_->Handle("GET", "/client/android/updates/v2/vuru.json",
                    Reply::Text(200, vantora::update::testing::Envelope(key_, payload.dump(),
                                                                        ui::update::kManifestPrefixV2)));
    server_->Handle("GET", kApkPath, Reply::Text(200, apk));
  }
  stdfs::path Package() const { return temp_.path() / kApkCacheFolder / "vantora_1.3.0.apk"; }
  size_t Gets(const std::string& path) const { return server_->RequestsTo(path).size(); }

  WallTime now_ = WallTime(std::chrono::seconds(1'790'000'000));
  fs::TestTempDir temp_;
  std::shared_ptr<vantora::testing::AndroidHostDouble> host_;
  std::optional<std::string> installed_ = "1.0.0";
  std::vector<std::string> opened_;
  int sequence_ = 8;
  vantora::update::testing::ManifestKey key_ = vantora::update::testing::MakeManifestKey("android-2026-1");
};

}  // namespace vantora::mobile::update::testing
