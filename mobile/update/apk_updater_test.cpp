// The Android package updater against a loopback HTTPS backend under both backend domains:
// signed manifests made at test time, real streamed bodies and digests, files in a private
// cache folder, and the Android host's side of the installer channel.
#include "mobile/update/apk_updater.h"

#include <gtest/gtest.h>

#include "testing/mobile/apk_updater_test_support.h"
#include "ui/update/manifest_verifier.h"

namespace vantora::mobile::update {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using ui::support::DomainFallbackManager;
using ui::update::Sha256Digest;
using vantora::testing::Reply;
using testing::ApkUpdaterTest;
using testing::kApkPath;
using testing::kLatest;
using testing::Primary;

// Drives checkUpdate through its whole path: the v2 manifest path is asked and has no handler, the
// v1 path answers, the entry for the device's ABI replaces the universal package, and the change
// lines are taken from the unsigned description.
TEST_F(ApkUpdaterTest, TheSignedUpdateForTheDeviceWithItsChangeLines) {
  ordered_json payload = vantora::update::testing::ValidPayload(now_ - std::chrono::hours(1));
  payload["schema"] = 2;
  payload["platform"] = "android";
  payload["arch"] = "universal";
  payload["url"] = kApkPath;
  // The two entries differ in address, digest and size, so each of the three assertions below
  // shows which entry was taken. The map lists armeabi-v7a first while the host reports arm64-v8a
  // first; the expected v8.apk, 'd' digest and size 8 show that the host's order decides.
  payload["abis"] = {{"armeabi-v7a", {{"url", "/client/android/v7.apk"}, {"sha256", std::string(64, 'c')}, {"size", 7}}},
                     {"arm64-v8a", {{"url", "/client/android/v8.apk"}, {"sha256", std::string(64, 'd')}, {"size", 8}}}};
  // No schema 2 manifest on the first ask is fine: the v1 path is tried next.
  server_->Handle("GET", "/client/android/updates/v1/vuru.json",
                  Reply::Text(200, vantora::update::testing::Envelope(key_, payload.dump(), ui::update::kManifestPrefixV2)));
  server_->Handle("GET", kLatest,
                  Reply::Text(200, ordered_json{{"version", "1.2.4"}, {"url", Primary(kApkPath)},
                                                {"changes", {"Быстрее", "Стабильнее"}}}.dump()));
  host_->AnswerValue("getSupportedAbis", Json::array({"arm64-v8a", "armeabi-v7a"}));
  // The surrounding spaces must be trimmed: currentVersion() and the X-Vantora-Client header below
  // both expect a bare 1.1.0.
  installed_ = " 1.1.0 ";
  AndroidApkUpdater updater(Options());
  std::optional<UpdateInfo> info = updater.checkUpdate(Context::Background());
  ASSERT_TRUE(info);
  EXPECT_EQ(updater.currentVersion(), "1.1.0");
  EXPECT_EQ(info->version(), "1.2.4");
  EXPECT_EQ(info->url(), Primary("/client/android/v8.apk"));
  EXPECT_EQ(info->sha256(), std::string(64, 'd'));
  EXPECT_EQ(info->size(), 8);
  EXPECT_EQ(info->changes(), (std::vector<std::string>{"Быстрее", "Стабильнее"}));
  // The whole request list is scanned, so the test does not depend on the order in which the
  // manifests and the description are fetched.
  bool asked_v2 = false;
  for (const auto& r : server_->Requests()) {
    asked_v2 = asked_v2 || r.path == "/client/android/updates/v2/vuru.json";
    if (r.path == kLatest) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer sub-id-7");
      EXPECT_EQ(r.Header("X-Vantora-Client"), "android/1.1.0");
    }
  }
  EXPECT_TRUE(asked_v2);

  // Nothing signed: nothing offered, whatever the unsigned description says.
  server_->Handle("GET", "/client/android/updates/v1/vuru.json", Reply::Text(404, ""));
  // The description handler from above still answers with version 1.2.4, so the empty result shows
  // that it cannot make an offer by itself. A fresh updater keeps the first check's state out of
  // the result.
  EXPECT_FALSE(AndroidApkUpdater(Options()).checkUpdate(Context::Background()));
}

// Follows one package from the response body to the cached file, its digest file and its in-memory
// record, then asks for the same update again to show the cache path.
TEST_F(ApkUpdaterTest, ADownloadIsStreamedCheckedAndRecorded) {
  // 2097155 bytes, just over two binary megabytes. The three extra bytes vanish in the one-decimal
  // text, hence "2.0 МБ / 2.0 МБ" below; dividing by 1000000 would give 2.1.
  const std::string body(2 * 1024 * 1024 + 3, 'a');
  server_->Handle("GET", kApkPath, Reply::Text(200, body, "application/vnd.android.package-archive"));
  AndroidApkUpdater updater(Options());
  std::vector<AndroidUpdateProgress> seen;
  const UpdateInfo info = Info(body, body.size());
  auto file = updater.downloadApk(Context::Background(), info, [&](const AndroidUpdateProgress& p) { seen.push_back(p); },
                                  [] { return false; });
  ASSERT_TRUE(file) << file.error().toString();
  EXPECT_EQ(*file, Package());
  EXPECT_EQ(fs::TestTempDir::Read(*file), body);
  // The digest is also kept on disk in a side file named after the package plus ".sha256", holding
  // exactly the digest string.
  EXPECT_EQ(fs::TestTempDir::Read(file->string() + ".sha256"), Sha256Digest::compute(body));
  EXPECT_TRUE(updater.isVerified(*file));
  // At least one report must come before the final one, and the final one must be exactly 1.0 with
  // equal byte counts.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), (AndroidUpdateProgress{1.0, static_cast<int64_t>(body.size()), static_cast<int64_t>(body.size())}));
  EXPECT_EQ(seen.back().toString(), "AndroidUpdateProgress(100%, 2.0 МБ / 2.0 МБ)");
  const auto request = server_->Requests().back();
  EXPECT_EQ(request.Header("User-Agent"), "Vantora-Android-Updater/1.0.0");
  EXPECT_EQ(request.Header("Accept"), "application/vnd.android.package-archive, application/octet-stream, */*");

  // The valid cached file is used again without a request.
  seen.clear();
  // The count is taken before the second call, so an unchanged value afterwards proves that no new
  // GET was made.
  const size_t gets = Gets(kApkPath);
  ASSERT_TRUE(updater.downloadApk(Context::Background(), info, [&](const AndroidUpdateProgress& p) { seen.push_back(p); },
                                  nullptr));
  EXPECT_EQ(Gets(kApkPath), gets);
  // A cached file gives a single finished report, so a progress display still reaches 100%.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (AndroidUpdateProgress{1.0, static_cast<int64_t>(body.size()), static_cast<int64_t>(body.size())}));
}

// Runs each refusal with its own updater, so no record from an earlier case can help a later one,
// and checks the error as well as the absence of the package file.
TEST_F(ApkUpdaterTest, RefusedDownloadsLeaveNoFile) {
  const std::string body = "package bytes";
  struct Case {
    const char* name;
    Reply reply;
    // A function rather than a value, so the update is built when its case runs.
    std::function<UpdateInfo()> info;
    const char* code;
    const char* message;  // empty: not compared
    bool refused_before_bytes = false;  // no progress was reported
  };
  // The body has 13 bytes and the signed size is 12, while the digest still matches the body, so
  // size is the sole reason to refuse. With a declared length the refusal comes before any
  // progress report; without one it comes once the stream passes 12 bytes.
  const auto declared_one_more = [&] { return Info(body, body.size() - 1); };
  // Each row breaks one rule and keeps the rest valid. The "other" digest comes with the right
  // size, so the size check passes and the hash decides. The host row puts "evil" directly before
  // the primary domain with no dot, which a plain suffix comparison would accept.
  const std::vector<Case> cases = {
      {"a declared length of size + 1", Reply::Text(200, body), declared_one_more, "APK_SIZE_MISMATCH",
       "Размер APK не совпадает с подписанным манифестом", true},
      {"an undeclared body one byte too long", Reply::Text(200, body).WithoutLength(), declared_one_more,
       "APK_SIZE_MISMATCH", "Загрузка APK превышает подписанный размер"},
      {"a redirect", Reply::Redirect(302, Primary("/elsewhere.apk")), [&] { return Info(body, body.size()); },
       "HTTP_302", "Сервер вернул код 302 при скачивании APK"},
      {"another digest", Reply::Text(200, body), [&] { return Info("other", body.size()); }, "HASH_MISMATCH", ""},
      {"no digest", Reply::Text(200, body),
       [&] { return UpdateInfo("1.3.0", Primary(kApkPath), std::nullopt, std::nullopt, now_); }, "SHA256_MISSING",
       "Манифест обновления не содержит sha256 — установка отклонена"},
      {"expired 25 hours ago", Reply::Text(200, body), [&] { return Info(body, body.size(), -std::chrono::hours(25)); },
       "MANIFEST_EXPIRED", "Срок подписанного манифеста истёк; проверьте обновление ещё раз"},
      {"plain http", Reply::Text(200, body),
       [&] { return Info(body, body.size(), std::chrono::hours(1), "http://" + DomainFallbackManager::primaryDomain().toStdString() + kApkPath); },
       "INSECURE_URL", "APK URL должен использовать HTTPS, получено: http"},
      {"a host that only ends with an allowed name", Reply::Text(200, body),
       [&] { return Info(body, body.size(), std::chrono::hours(1), "https://evil" + DomainFallbackManager::primaryDomain().toStdString() + kApkPath); },
       "UNTRUSTED_HOST", ""},
  };
  for (const Case& c : cases) {
    server_->Handle("GET", kApkPath, c.reply);
    AndroidApkUpdater updater(Options());
    // Counts progress reports, not bytes; zero means the refusal came before the first report.
    int written = 0;
    auto file = updater.downloadApk(Context::Background(), c.info(), [&](const AndroidUpdateProgress&) { ++written; },
                                    [] { return false; });
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().code, c.code) << c.name;
    if (*c.message != '\0') {
      EXPECT_EQ(file.error().message, c.message) << c.name;
    }
    EXPECT_FALSE(stdfs::exists(Package())) << c.name;
    if (c.refused_before_bytes) {
      EXPECT_EQ(written, 0) << "bytes written before the refusal";
    }
  }
  // The digest mismatch names both values.
  server_->Handle("GET", kApkPath, Reply::Text(200, body));
  auto mismatch = AndroidApkUpdater(Options()).downloadApk(Context::Background(), Info("other", body.size()), nullptr, nullptr);
  ASSERT_FALSE(mismatch);
  // The order matters in this text: the manifest's digest comes first as expected, then the digest
  // of the bytes that arrived.
  EXPECT_EQ(mismatch.error().message, "Контрольная сумма SHA-256 не совпадает (ожидалось: " + Sha256Digest::compute("other") +
                                          ", получено: " + Sha256Digest::compute(body) + ")");
  // 23 hours past expiry is still within the grace.
  EXPECT_TRUE(AndroidApkUpdater(Options()).downloadApk(Context::Background(),
                                                       Info(body, body.size(), -std::chrono::hours(23)), nullptr, nullptr));
}

TEST_F(ApkUpdaterTest, ACancelStopsAtTheNextPieceAndAPlantedCacheLinkIsRefused) {
  const std::string body(64 * 1024, 'c');
  server_->Handle("GET", kApkPath, Reply::Text(200, body));
  AndroidApkUpdater updater(Options());
  // The cancel test answers true from its first call, so the download stops the first time it
  // asks.
  auto file = updater.downloadApk(Context::Background(), Info(body, body.size()), nullptr, [] { return true; });
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, "DOWNLOAD_CANCELLED");
  EXPECT_EQ(file.error().message, "Загрузка APK отменена пользователем");
  EXPECT_FALSE(stdfs::exists(Package()));

  // A cache folder that is a link to somewhere else is not the account's own folder.
  fs::TestTempDir other;
  // The real folder has to go first, because the link cannot be created while something else holds
  // that name.
  stdfs::remove_all(temp_.path() / kApkCacheFolder);
  stdfs::create_directory_symlink(other.path(), temp_.path() / kApkCacheFolder);
  // No cancel test is passed this time, so the failure comes from the folder and not from a
  // cancellation.
  auto planted = updater.downloadApk(Context::Background(), Info(body, body.size()), nullptr, nullptr);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().code, "DOWNLOAD_FAILED");
  // The link's target must stay empty: an error code alone would not show that nothing was written
  // through the link.
  EXPECT_TRUE(stdfs::is_empty(other.path()));
}

// Follows one record through its life: failed hand-overs keep it, a successful one uses it up, and
// a new check of the cached file can create it again.
TEST_F(ApkUpdaterTest, OnlyAVerifiedPackageIsHandedToAnInstallerThatAnswers) {
  const std::string body = "verified package";
  server_->Handle("GET", kApkPath, Reply::Text(200, body));
  AndroidApkUpdater updater(Options());
  const UpdateInfo info = Info(body, body.size());
  auto file = updater.downloadApk(Context::Background(), info, nullptr, nullptr);
  ASSERT_TRUE(file);

  struct Case {
    const char* name;
    std::function<void()> host;
    const char* code;
  };
  // The order matters: the first row needs a host with no installApk handler, and the handlers set
  // by the later rows stay registered.
  const std::vector<Case> cases = {
      {"no installer handler", [&] {}, "INSTALLER_UNAVAILABLE"},
      {"a null answer", [&] { host_->AnswerValue("installApk", Json()); }, "INSTALLER_NO_ANSWER"},
      {"a host error", [&] { host_->AnswerError("installApk", "no space"); }, "platform_exception"},
  };
  for (const Case& c : cases) {
    c.host();
    auto started = updater.installApk(Context::Background(), *file);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().code, c.code) << c.name;
    EXPECT_TRUE(updater.isVerified(*file)) << c.name << ": the record stays for a retry";
  }
  // The authority is spelled out instead of taken from kFileProviderAuthority, so a change to that
  // constant fails here.
  EXPECT_EQ(host_->Calls().back().arguments,
            (Json{{"filePath", file->string()}, {"authority", "dev.vantora.vantora_client.fileprovider"}}));
  // The handler from the last row still answers with its error, and the host's own text is
  // appended to the Russian prefix.
  EXPECT_EQ(updater.installApk(Context::Background(), *file).error().message, "Платформенная ошибка установки APK: no space");

  host_->AnswerValue("installApk", true);
  auto started = updater.installApk(Context::Background(), *file);
  // Two separate facts: the result holds a value and not an error, and that value says the
  // installer was started.
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started);
  EXPECT_FALSE(updater.isVerified(*file));

  // The same file again has no record now: refused before the installer is asked.
  const size_t calls = host_->CallsOf("installApk");
  auto unverified = updater.installApk(Context::Background(), *file);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().code, "APK_NOT_VERIFIED");
  EXPECT_EQ(host_->CallsOf("installApk"), calls);

  // Without a channel at all.
  AndroidApkUpdater::Options o = Options();
  o.channel = nullptr;
  AndroidApkUpdater alone(o);
  // The new updater starts without records, and the package is still in the cache folder. This
  // call proves the file and records it; without it the install below would stop at
  // APK_NOT_VERIFIED before reaching the missing channel.
  ASSERT_TRUE(alone.isCachedApkValid(Context::Background(), info).value_or(false));
  EXPECT_EQ(alone.installApk(Context::Background(), *file).error().code, "INSTALLER_UNAVAILABLE");
  EXPECT_TRUE(alone.getSupportedAbis(Context::Background()).empty());
}

// The host here would accept any install, so each refusal has to come from the checks installApk
// repeats on an already recorded file.
TEST_F(ApkUpdaterTest, TheInstallChecksTheRecordAgain) {
  const std::string body = "recorded package";
  server_->Handle("GET", kApkPath, Reply::Text(200, body));
  host_->AnswerValue("installApk", true);
  struct Case {
    const char* name;
    // Runs before the updater is built, since the options are handed over in the constructor;
    // after_download instead changes what the updater meets at install time.
    std::function<void(AndroidApkUpdater::Options&)> options;
    std::function<void()> after_download;
    const char* code;
    bool file_kept;
  };
  // The changed byte keeps the file's length, so a size comparison would miss it and the digest
  // has to be computed again. That is also the one row where the package is deleted; in the others
  // its bytes are still good.
  const std::vector<Case> cases = {
      {"no version provider", [](AndroidApkUpdater::Options& o) { o.versionProvider = nullptr; }, [] {},
       "INSTALLED_VERSION_UNAVAILABLE", true},
      {"the installed version caught up", [](AndroidApkUpdater::Options&) {}, [&] { installed_ = "1.3.0"; },
       "UPDATE_NO_LONGER_NEWER", true},
      {"a byte changed", [](AndroidApkUpdater::Options&) {},
       [&] { fs::TestTempDir::Write(Package(), "recorded packagE"); }, "APK_CHANGED_AFTER_VERIFY", false},
      {"expired past the grace", [](AndroidApkUpdater::Options&) {}, [&] { now_ += std::chrono::hours(49); },
       "MANIFEST_EXPIRED", true},
  };
  const WallTime start = now_;
  for (const Case& c : cases) {
    // The rows alter the shared clock, installed version and cache folder, so all three are reset;
    // otherwise the 49-hour jump or a leftover package would reach into the next row.
    now_ = start;
    installed_ = "1.0.0";
    stdfs::remove_all(temp_.path() / kApkCacheFolder);
    AndroidApkUpdater::Options o = Options();
    c.options(o);
    AndroidApkUpdater updater(o);
    auto file = updater.downloadApk(Context::Background(), Info(body, body.size()), nullptr, nullptr);
    ASSERT_TRUE(file) << c.name;
    c.after_download();
    auto started = updater.installApk(Context::Background(), *file);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().code, c.code) << c.name;
    EXPECT_EQ(stdfs::exists(*file), c.file_kept) << c.name;
  }
  // Checked once after the loop: the count covers all rows, so no refusal happened after the host
  // had been asked.
  EXPECT_EQ(host_->CallsOf("installApk"), 0u);
}

TEST_F(ApkUpdaterTest, TheBrowserAndMessengerRoutes) {
  AndroidApkUpdater updater(Options());
  EXPECT_TRUE(updater.openBrowserDownload(UpdateInfo("1.3.0", "  " + Primary(kApkPath) + " ")));
  EXPECT_FALSE(updater.openBrowserDownload(UpdateInfo("1.3.0", "https://evil.example/a.apk")));
  EXPECT_TRUE(updater.openTelegramBot());
  // Three links were tried and two reached the opener, so the foreign host was refused before the
  // browser was involved.
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], Primary(kApkPath));
  // The bot link is built on the last entry of browserHosts(), with the default bot handle and the
  // start parameter "apk".
  EXPECT_EQ(opened_[1], "https://" + ui::update::browserHosts().back() + "/vantora_vpn_bot?start=apk");
  EXPECT_TRUE(ui::update::UpdateInfo::isAllowedBrowserUrl(opened_[1]));
}

}  // namespace
}  // namespace vantora::mobile::update
