/*
 * Finds, downloads, proves and hands over an Android package. `checkUpdate` takes a signed
 * manifest, adds change lines from an unsigned source and narrows the offer to the device's ABI.
 * `downloadApk` and `isCachedApkValid` compare the file with that offer and record it in
 * `verified_`. `installApk` accepts only a recorded file and proves it again just before the host
 * is called. `mu_` guards the record map and the current version, and is not held during file,
 * network or channel work.
 */
#include "mobile/update/apk_updater.h"

#include <QDebug>
#include <QUrl>

#include <algorithm>
#include <span>

#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/filesec/data_folder.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "ui/support/domain_fallback.h"
#include "ui/update/download_files.h"
#include "ui/update/semver.h"
#include "ui/update/update_client.h"
#include "ui/update/url_launcher.h"
#include "ui/version/version_resolver.h"

namespace vantora::mobile::update {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ui::support::DomainFallbackManager;
using ui::update::SemVer;
using ui::update::AbsolutePathKey;
using ui::update::RegularFileLength;
using ui::update::Sha256Digest;

// Taken from the clock before comparing, so a manifest stays usable for 24 hours past its expiry.
// One that expired at noon on Monday is refused from noon on Tuesday.
constexpr Duration kExpiryGrace = std::chrono::seconds(86400);

AndroidUpdateException Raise(std::string code, std::string message, std::optional<Error> cause = std::nullopt) {
  // The struct takes the message first and the code second, the reverse of this function's
  // parameters.
  return AndroidUpdateException{std::move(message), std::move(code), std::move(cause)};
}

AndroidUpdateException ManifestExpired() {
  return Raise("MANIFEST_EXPIRED", "Срок подписанного манифеста истёк; проверьте обновление ещё раз");
}

AndroidUpdateException SizeMismatch() {
  return Raise("APK_SIZE_MISMATCH", "Размер APK не совпадает с подписанным манифестом");
}

std::string ApkTrimmed(std::string_view text) { return std::string(strings::TrimAsciiWhitespace(text)); }

bool ApkExists(const stdfs::path& file) {
  std::error_code ec;
  // `symlink_status` looks at the entry itself, so a link with no target still counts as present.
  // A failed query counts as absent.
  return stdfs::exists(stdfs::symlink_status(file, ec));
}

void RemoveQuietly(const stdfs::path& file) {
  std::error_code ec;
  stdfs::remove(file, ec);
}

// A version that can name a file: SemVer's characters only, never a path or a dot file.
bool SafeFileVersion(std::string_view version) {
  // The leading dot test refuses names such as "..", and the character set below has no slash or
  // backslash, so the text cannot leave its folder. "1.3.0" passes and "1.3.0/x" does not.
  if (version.empty() || version.size() > 64 || version.front() == '.') return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+' || c == '_';
  });
}

// A path on a backend domain becomes https on the active domain.
std::string OnActiveDomain(const std::string& url) {
  // A full URL passes unchanged, and its scheme and host are judged later by `downloadApk`. Only a
  // leading slash is given the domain that is active at this moment.
  if (!url.starts_with('/')) return url;
  return "https://" + DomainFallbackManager::activeDomain().toStdString() + url;
}

}  // namespace

int AndroidUpdateProgress::percent() const { return ui::update::ProgressPercent(fraction); }

std::string AndroidUpdateProgress::receivedFormatted() const {
  return ui::update::ReceivedMebibytes(receivedBytes, totalBytes);
}

std::string AndroidUpdateProgress::toString() const {
  return "AndroidUpdateProgress(" + std::to_string(percent()) + "%, " + receivedFormatted() + ")";
}

std::string AndroidUpdateException::toString() const {
  return "AndroidUpdateException: " + message + " (код: " + code + ")";
}

stdfs::path resolveUpdateCacheDirectory(const stdfs::path& tempFolder) { return tempFolder / kApkCacheFolder; }

AndroidApkUpdater::AndroidApkUpdater(Options options) : options_(std::move(options)) {
  if (options_.currentVersion.empty()) options_.currentVersion = ui::version::resolveAppVersion();
  if (options_.manifestUrl.empty()) options_.manifestUrl = resolveDefaultManifestUrl();
  // Called with a manifest version and giving a client for it, so `CheckSigned` can ask for "v2"
  // and "v1" through the same option.
  if (!options_.signedClient) {
    options_.signedClient = [](std::string_view manifestVersion) {
      return ui::update::defaultSignedUpdateClient(false, std::nullopt, "android", manifestVersion);
    };
  }
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (options_.tempFolder.empty()) {
    // If the system folder cannot be found the option stays empty. Construction still succeeds,
    // and `resolveApkDestinationFile` reports the problem when a path is needed.
    if (Result<stdfs::path> temp = platform::KnownFolder(platform::KnownFolderId::kTemp)) options_.tempFolder = *temp;
  }
  if (!options_.opener) options_.opener = &ui::update::UrlLauncherHelper::openUrl;
  // The working copy, changed under `mu_` as the host reports versions; the option keeps the
  // starting value.
  current_version_ = options_.currentVersion;
}

std::string AndroidApkUpdater::resolveDefaultManifestUrl() {
  return "https://" + DomainFallbackManager::primaryDomain().toStdString() + "/client/android/latest.json";
}

std::string AndroidApkUpdater::currentVersion() const {
  std::lock_guard lock(mu_);
  return current_version_;
}

bool AndroidApkUpdater::isVerified(const stdfs::path& file) const {
  std::lock_guard lock(mu_);
  // Records are keyed by absolute path, so a relative and an absolute spelling of one file should
  // meet in the same entry.
  return verified_.contains(AbsolutePathKey(file));
}

WallTime AndroidApkUpdater::Now() const { return options_.clock(); }

void AndroidApkUpdater::RefreshVersion(const Context& ctx) {
  if (!options_.versionProvider) return;
  Result<std::optional<std::string>> reported = options_.versionProvider(ctx);
  // A failed call, no value, blank text or "unknown" keeps the last known version, so a poor
  // answer does not erase a usable one.
  if (!reported || !*reported) return;
  const std::string version = ApkTrimmed(**reported);
  if (version.empty() || version == "unknown") return;
  // Locked only for the assignment; the provider has been called before this, so a slow host does
  // not block readers of the version.
  std::lock_guard lock(mu_);
  current_version_ = version;
}

std::optional<UpdateInfo> AndroidApkUpdater::checkUpdate(const Context& ctx) {
  // Must come before the check, which judges what is newer against the running version.
  RefreshVersion(ctx);
  return options_.allowInsecureTestUrl ? CheckUnsigned(ctx) : CheckSigned(ctx);
}

std::optional<UpdateInfo> AndroidApkUpdater::CheckSigned(const Context& ctx) {
  // Read once, so both manifest versions are judged against the same value even if another thread
  // refreshes it.
  const std::string running = currentVersion();
  std::optional<ui::update::VerifiedUpdateManifest> m = options_.signedClient("v2").check(ctx, running);
  // The older manifest is asked for only when the newer one gave nothing that could be verified.
  if (!m) m = options_.signedClient("v1").check(ctx, running);
  if (!m) {
    qDebug().noquote() << QStringLiteral("[Update] Android update check: no verified signed update available");
    return std::nullopt;
  }
  // The map is rebuilt with complete URLs, since `resolveForAbi` may later put one of these
  // entries' URLs in place of the main one.
  std::optional<UpdateInfo::Abis> abis;
  if (m->abis) {
    abis.emplace();
    for (const auto& [name, artifact] : *m->abis) {
      ui::update::AbiArtifact copy = artifact;
      copy.url = OnActiveDomain(copy.url);
      abis->emplace_back(name, std::move(copy));
    }
  }
  UpdateInfo info(m->version, OnActiveDomain(m->url), m->sha256, m->size, m->expiresAt, m->notes, m->minVersion,
                  {}, std::move(abis));
  std::optional<UpdateInfo> with_changes = WithChanges(ctx, std::move(info), false);
  // The dereference holds because `WithChanges` returns a value on each path where its last
  // argument is false.
  return ForDeviceAbi(ctx, std::move(*with_changes), true);
}

std::optional<UpdateInfo> AndroidApkUpdater::CheckUnsigned(const Context& ctx) {
  // The placeholder offer is not seen by callers: in this mode `WithChanges` either replaces it
  // with the description or returns nothing.
  std::optional<UpdateInfo> described = WithChanges(ctx, UpdateInfo("0", "-"), true);
  if (!described) return std::nullopt;
  return ForDeviceAbi(ctx, std::move(*described), false);
}

// The signed update with the change lines of the unsigned description or change list; in test
// mode the unsigned description itself (nothing when it is absent or not newer).
std::optional<UpdateInfo> AndroidApkUpdater::WithChanges(const Context& ctx, UpdateInfo info,
                                                         bool from_description) {
  const std::string running = currentVersion();
  ui::update::UpdateClient legacy({.endpointUrl = options_.manifestUrl,
                                   .allowTestOverride = options_.allowInsecureTestUrl,
                                   .clientVersion = running,
                                   .platform = "android",
                                   .tokenProvider = options_.tokenProvider,
                                   .transport = options_.transport});
  std::optional<UpdateInfo> described = legacy.checkUpdate(ctx);
  if (from_description) {
    if (!described || !described->isNewerThan(running)) return std::nullopt;
    info = std::move(*described);
    // The description's own lines are preferred, and the change list costs another request only
    // when there are none.
    if (info.changes().empty()) {
      std::vector<std::string> lines = legacy.fetchChangelogChanges(ctx, running, info.version());
      if (!lines.empty()) info = info.copyWith({.changes = std::move(lines)});
    }
    return info;
  }
  if (described) {
    // Only the change lines are taken from the unsigned description. URL, digest, size and version
    // stay those of the signed manifest, so this source can affect the displayed text but not what
    // gets installed.
    if (!described->changes().empty()) info = info.copyWith({.changes = described->changes()});
    return info;
  }
  // Reached only when there is no description at all. One that exists but has no lines ends above,
  // without a request for the change list.
  std::vector<std::string> lines = legacy.fetchChangelogChanges(ctx, running, info.version());
  if (!lines.empty()) info = info.copyWith({.changes = std::move(lines)});
  return info;
}

UpdateInfo AndroidApkUpdater::ForDeviceAbi(const Context& ctx, UpdateInfo info, bool require_map) {
  const std::vector<std::string> abis = getSupportedAbis(ctx);
  // Without a channel or a usable answer the device's ABIs are unknown, and the offer keeps its
  // general package.
  if (abis.empty()) return info;
  // A signed offer without per-ABI packages is returned as it is. Test mode passes false and calls
  // `resolveForAbi` even then.
  if (require_map && (!info.abis() || info.abis()->empty())) return info;
  return info.resolveForAbi(abis);
}

std::vector<std::string> AndroidApkUpdater::getSupportedAbis(const Context& ctx) {
  if (!options_.channel) return {};
  Result<Json> answer = options_.channel->invokeMethod(ctx, "getSupportedAbis", Json());
  if (!answer || !answer->is_array()) return {};
  std::vector<std::string> abis;
  // An element that is not a string is kept as its JSON text, so the number 7 becomes "7" and does
  // not throw.
  for (const Json& element : *answer) abis.push_back(element.is_string() ? element.get<std::string>() : element.dump());
  return abis;
}

AndroidUpdateResult<void> AndroidApkUpdater::EnsureManifestCurrent(const UpdateInfo& info) const {
  // The comparison is strict, so a manifest is refused at the very moment the grace ends. An offer
  // without an expiry passes here, but `Remember` will not record its file.
  if (info.expiresAt() && !(*info.expiresAt() > Now() - kExpiryGrace)) {
    return std::unexpected(ManifestExpired());
  }
  return {};
}

Result<stdfs::path> AndroidApkUpdater::resolveApkDestinationFile(const UpdateInfo& info) const {
  // The version comes from the manifest and becomes part of the file name, so it is tested before
  // any path is built: "1.3.0" gives "vantora_1.3.0.apk".
  if (!SafeFileVersion(info.version())) {
    return Error::WithText("apk_version_unsafe", "the update's version cannot name a file");
  }
  if (options_.tempFolder.empty()) return Error("temp_folder_unknown");
  const stdfs::path folder = resolveUpdateCacheDirectory(options_.tempFolder);
  // The account's own folder: one another account made, or can write, is refused, so nobody
  // else can plant or swap the package.
  Result<platform::FileHandle> made = platform::EnsureUserFolder(folder, platform::UserFolderAccess::kOwnerOnly);
  if (!made) return made.error();
  return folder / ("vantora_" + info.version() + ".apk");
}

void AndroidApkUpdater::Remember(const stdfs::path& file, const UpdateInfo& info) {
  // Without an expiry or a digest there is nothing to prove the file against later. No record is
  // made, and `installApk` then refuses the file.
  if (!info.expiresAt() || !info.sha256()) return;
  std::lock_guard lock(mu_);
  verified_[AbsolutePathKey(file)] = Record{*info.expiresAt(), *info.sha256(), info.size(), info.version()};
}

void AndroidApkUpdater::Forget(const stdfs::path& file) {
  std::lock_guard lock(mu_);
  verified_.erase(AbsolutePathKey(file));
}

AndroidUpdateResult<bool> AndroidApkUpdater::isCachedApkValid(const Context& ctx, const UpdateInfo& info) {
  // The one error this method returns. Everything else that is wrong with the cached file is
  // `false`, which tells the caller to download it again.
  if (auto current = EnsureManifestCurrent(info); !current) return std::unexpected(current.error());
  const std::string expected = strings::AsciiLower(ApkTrimmed(info.sha256().value_or("")));
  if (expected.empty()) return false;
  Result<stdfs::path> file = resolveApkDestinationFile(info);
  if (!file) return false;
  const std::optional<int64_t> length = RegularFileLength(*file);
  if (!length) return false;
  // The size is compared first, because it spares reading and hashing a file that cannot match.
  if (info.size() && *length != *info.size()) return false;
  Result<std::string> digest = Sha256Digest::computeFile(ctx, *file);
  if (!digest || strings::AsciiLower(*digest) != expected) return false;
  // A true answer therefore has a side effect that `installApk` depends on: the file now has a
  // record with this offer's expiry, digest, size and version.
  Remember(*file, info);
  return true;
}

AndroidUpdateResult<stdfs::path> AndroidApkUpdater::downloadApk(const Context& ctx, const UpdateInfo& info,
                                                                const ProgressCallback& progress,
                                                                const CancelTest& isCancelled) {
  if (auto current = EnsureManifestCurrent(info); !current) return std::unexpected(current.error());
  Result<stdfs::path> resolved = resolveApkDestinationFile(info);
  if (!resolved) {
    return std::unexpected(Raise("DOWNLOAD_FAILED", "Ошибка загрузки APK: " + resolved.error().Text(), resolved.error()));
  }
  const stdfs::path file = *resolved;
  const auto report = [&](const AndroidUpdateProgress& p) {
    if (progress) progress(p);
  };
  // Asked before anything is deleted, so a package that is still valid saves the transfer. It has
  // then been recorded as verified too.
  AndroidUpdateResult<bool> cached = isCachedApkValid(ctx, info);
  if (!cached) return std::unexpected(cached.error());
  if (*cached) {
    // The signed size is preferred, then the length on disk, and 0 if neither is known.
    const int64_t size = info.size().value_or(RegularFileLength(file).value_or(0));
    report({1.0, size, size});
    return file;
  }
  // The record goes before the file, so no other thread can find the path still marked as verified
  // while its content is being replaced.
  Forget(file);
  RemoveQuietly(file);
  const stdfs::path side = file.string() + ".sha256";
  RemoveQuietly(side);

  // Stays empty until the response head has been accepted, so a refused response creates no file.
  fs::NativeHandle handle = fs::kNoHandle;
  // Whatever fails from here leaves no package file behind.
  const auto fail = [&](AndroidUpdateException failure) -> AndroidUpdateResult<stdfs::path> {
    if (handle != fs::kNoHandle) IgnoreError(fs::Ops().close(handle, file));
    handle = fs::kNoHandle;
    Forget(file);
    RemoveQuietly(file);
    return std::unexpected(std::move(failure));
  };

  const QUrl url(QString::fromStdString(info.url()), QUrl::StrictMode);
  if (!url.isValid()) return fail(Raise("DOWNLOAD_FAILED", "Ошибка загрузки APK: некорректный URL"));
  // Test mode skips both the scheme and the host test, so that a loopback server can supply the
  // package over plain HTTP.
  if (!options_.allowInsecureTestUrl) {
    const std::string scheme = url.scheme().toStdString();
    if (scheme != "https") return fail(Raise("INSECURE_URL", "APK URL должен использовать HTTPS, получено: " + scheme));
    const std::string host = url.host().toLower().toStdString();
    // The URL tested is rebuilt from the lower-cased host alone, so path, port and query have no
    // part in the decision.
    if (!ui::update::isAllowedHostInList("https://" + host + "/", ui::update::updateDownloadHosts())) {
      return fail(Raise("UNTRUSTED_HOST", "APK URL указывает на запрещённый хост: " + host));
    }
  }

  ui::support::BackendHttpOptions http = options_.transport;
  // Raises short limits to 15 seconds and keeps longer ones: 5 seconds becomes 15, while 40 stays
  // 40.
  http.connect_timeout = std::max<std::chrono::milliseconds>(15s, http.connect_timeout);
  http.head_timeout = std::max<std::chrono::milliseconds>(15s, http.head_timeout);
  // No time limit applies to the body; the caller's context and cancel test end it.
  http.body_timeout = std::chrono::milliseconds(0);
  http.allow_loopback_http = options_.allowInsecureTestUrl;
  const ui::support::BackendHeaders headers = {
      {"accept", "application/vnd.android.package-archive, application/octet-stream, */*"},
      {"user-agent", "Vantora-Android-Updater/" + currentVersion()}};
  // The sinks can only return a `Status`, so the precise failure is kept here while a general
  // error stops the transfer.
  std::optional<AndroidUpdateException> refused;
  int64_t declared = -1;
  int64_t received = 0;
  const ui::support::BackendHeadSink head = [&](const ui::support::BackendResponseHead& h) -> Status {
    if (h.status != 200) {
      refused = Raise("HTTP_" + std::to_string(h.status),
                      "Сервер вернул код " + std::to_string(h.status) + " при скачивании APK");
    } else if (info.size() && h.content_length >= 0 && h.content_length != *info.size()) {
      refused = SizeMismatch();
    }
    if (refused) return Error("apk_refused");
    declared = h.content_length;
    Result<fs::NativeHandle> opened = fs::Open(file, fs::OpenFor::kCreateNewPrivate);
    if (!opened) return opened.error();
    handle = *opened;
    return OkStatus();
  };
  const ui::support::BackendBodySink body = [&](std::string_view piece) -> Status {
    // Tested before each piece is written, so a cancel takes effect when the next data arrives.
    if (isCancelled && isCancelled()) {
      refused = Raise("DOWNLOAD_CANCELLED", "Загрузка APK отменена пользователем");
      return Error("apk_refused");
    }
    // Tested before writing, so the file does not grow past the signed size: with 100 signed and
    // 90 received, a piece of 20 would make 110 and is refused.
    if (info.size() && received + static_cast<int64_t>(piece.size()) > *info.size()) {
      refused = Raise("APK_SIZE_MISMATCH", "Загрузка APK превышает подписанный размер");
      return Error("apk_refused");
    }
    if (Status w = fs::Ops().write(
            handle,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()),
            file);
        !w) {
      return w;
    }
    received += static_cast<int64_t>(piece.size());
    // With 200 declared and 50 received this is 0.25. An undeclared length gives 0 throughout, and
    // the clamp keeps a body longer than declared at 1.
    const double fraction =
        declared > 0 ? std::clamp(static_cast<double>(received) / static_cast<double>(declared), 0.0, 1.0) : 0.0;
    report({fraction, received, declared});
    return OkStatus();
  };
  Result<ui::support::BackendResponseHead> got = ui::support::GetFromBackend(ctx, info.url(), headers, http, head, body);
  // Comes before the transport's result, which in this case would only carry the general
  // "apk_refused" error.
  if (refused) return fail(*refused);
  if (!got) return fail(Raise("DOWNLOAD_FAILED", "Ошибка загрузки APK: " + got.error().Text(), got.error()));
  // Applies when the request succeeded but no file was opened. The empty file made here then meets
  // the same digest test as any other.
  if (handle == fs::kNoHandle) {
    Result<fs::NativeHandle> opened = fs::Open(file, fs::OpenFor::kCreateNewPrivate);
    if (!opened) return fail(Raise("DOWNLOAD_FAILED", "Ошибка загрузки APK: " + opened.error().Text(), opened.error()));
    handle = *opened;
  }
  Status flushed = fs::Ops().flush(handle, file);
  // Closed even if the flush failed, and the handle is cleared at once so that `fail` does not
  // close it a second time.
  Status closed = fs::Ops().close(handle, file);
  handle = fs::kNoHandle;
  if (!flushed || !closed) {
    const Error& e = !flushed ? flushed.error() : closed.error();
    return fail(Raise("DOWNLOAD_FAILED", "Ошибка загрузки APK: " + e.Text(), e));
  }
  // Full progress means that all bytes have arrived, not that they are proved; the digest is still
  // to be tested. An undeclared total is replaced by the count received.
  report({1.0, received, declared >= 0 ? declared : received});

  const std::string expected = strings::AsciiLower(ApkTrimmed(info.sha256().value_or("")));
  if (expected.empty()) {
    return fail(Raise("SHA256_MISSING", "Манифест обновления не содержит sha256 — установка отклонена"));
  }
  // Hashes the file as read back from disk, so a fault in writing is caught along with one in the
  // transfer.
  Result<std::string> digest = Sha256Digest::computeFile(ctx, file);
  if (!digest) return fail(Raise("DOWNLOAD_FAILED", "Ошибка загрузки APK: " + digest.error().Text(), digest.error()));
  if (*digest != expected) {
    return fail(Raise("HASH_MISMATCH", "Контрольная сумма SHA-256 не совпадает (ожидалось: " + expected +
                                           ", получено: " + *digest + ")"));
  }
  // Compares two optionals, so a file whose length cannot be read counts as a mismatch too.
  if (info.size() && RegularFileLength(file) != info.size()) {
    return fail(SizeMismatch());
  }
  // The body has no time limit, so the manifest may have run out during the transfer.
  if (auto still = EnsureManifestCurrent(info); !still) return fail(still.error());
  Remember(file, info);
  // A failed write of the digest file is ignored, because `installApk` relies on the record in
  // memory and not on this file.
  IgnoreError(fs::WriteFileAtomic(side, expected));
  return file;
}

AndroidUpdateResult<bool> AndroidApkUpdater::installApk(const Context& ctx, const stdfs::path& file) {
  const std::string key = AbsolutePathKey(file);
  if (!ApkExists(file)) {
    Forget(file);
    return std::unexpected(Raise("FILE_NOT_FOUND", "Файл APK не найден по пути: " + file.string()));
  }
  // Copied out so that the lock is released before the slow steps below, and so that another
  // thread's `Forget` cannot invalidate what is being read.
  std::optional<Record> record;
  {
    std::lock_guard lock(mu_);
    if (auto it = verified_.find(key); it != verified_.end()) record = it->second;
  }
  // Only a file proved against a signed manifest is handed to the installer.
  if (!record) {
    return std::unexpected(
        Raise("APK_NOT_VERIFIED", "APK не прошёл проверку подписанного манифеста — установка отклонена"));
  }
  if (!(record->expiresAt > Now() - kExpiryGrace)) {
    Forget(file);
    return std::unexpected(ManifestExpired());
  }
  // Unlike `RefreshVersion`, there is no falling back on the last known version when the host
  // cannot be asked, because the app may have been updated since the check.
  if (!options_.versionProvider) {
    return std::unexpected(
        Raise("INSTALLED_VERSION_UNAVAILABLE", "Не удалось повторно проверить установленную версию"));
  }
  Result<std::optional<std::string>> reported = options_.versionProvider(ctx);
  if (!reported) {
    return std::unexpected(Raise("INSTALLED_VERSION_UNAVAILABLE",
                                 "Не удалось повторно проверить установленную версию", reported.error()));
  }
  // An answer without a value or with blank text is not an error: the version already known is
  // used for the comparison.
  if (*reported && !ApkTrimmed(**reported).empty()) {
    std::lock_guard lock(mu_);
    current_version_ = ApkTrimmed(**reported);
  }
  const std::optional<SemVer> offered = SemVer::tryParse(record->version);
  const std::optional<SemVer> installed = SemVer::tryParse(currentVersion());
  // A version that cannot be parsed refuses the install as well. With 1.3.0 recorded and 1.3.0
  // already installed, the strict comparison fails and the record is dropped.
  if (!offered || !installed || !(*offered > *installed)) {
    Forget(file);
    return std::unexpected(
        Raise("UPDATE_NO_LONGER_NEWER", "Установленная версия уже не ниже доступного обновления"));
  }
  const std::optional<int64_t> length = RegularFileLength(file);
  // The file may have changed on disk since it was recorded, so the proof is repeated here. Length
  // comes first, and the digest is computed only if it fits.
  bool same = length.has_value() && (!record->size || *record->size == *length);
  if (same) {
    Result<std::string> digest = Sha256Digest::computeFile(ctx, file);
    same = digest && *digest == record->sha256;
  }
  if (!same) {
    // Both the record and the file go, so the next run finds nothing cached and downloads the
    // package again.
    Forget(file);
    RemoveQuietly(file);
    return std::unexpected(Raise("APK_CHANGED_AFTER_VERIFY", "APK изменён после проверки манифеста"));
  }

  // A host without the installer, or one that gives no answer, has not started anything.
  const auto unavailable = [](std::optional<Error> cause) {
    return Raise("INSTALLER_UNAVAILABLE", "Системный установщик пакетов недоступен", std::move(cause));
  };
  if (!options_.channel) return std::unexpected(unavailable(std::nullopt));
  Result<Json> answer = options_.channel->invokeMethod(
      ctx, "installApk", Json{{"filePath", file.string()}, {"authority", std::string(kFileProviderAuthority)}});
  if (!answer) {
    if (answer.error().Is(kMissingPlugin)) return std::unexpected(unavailable(answer.error()));
    if (answer.error().Is(kPlatformException)) {
      // The channel carries the host's message; its code is the channel's own.
      const std::string message = answer.error().Text() == kPlatformException ? "" : answer.error().Text();
      return std::unexpected(Raise(std::string(kPlatformException), "Платформенная ошибка установки APK: " + message,
                                   answer.error()));
    }
    return std::unexpected(unavailable(answer.error()));
  }
  // Null means the host gave no confirmation and is an error. `false`, or a value that is not a
  // boolean, is returned as an ordinary `false`.
  if (answer->is_null()) {
    return std::unexpected(
        Raise("INSTALLER_NO_ANSWER", "Системный установщик не подтвердил запуск установки"));
  }
  const bool started = answer->is_boolean() && answer->get<bool>();
  // One proof serves one started installation; another attempt has to pass `isCachedApkValid` or
  // `downloadApk` again. If nothing started, the record stays.
  if (started) Forget(file);
  return started;
}

bool AndroidApkUpdater::openTelegramBot() const {
  // Takes the last entry of the host list, so this depends on the list's order and on it not being
  // empty.
  const std::string host = ui::update::browserHosts().back();
  return options_.opener(QString::fromStdString("https://" + host + "/" + options_.botHandle + "?start=apk"));
}

bool AndroidApkUpdater::openBrowserDownload(const UpdateInfo& info) const {
  const std::string url = ApkTrimmed(info.url());
  // The URL must pass the allowed-address test before it goes to the system. A refusal and an
  // opener that fails both give `false`.
  if (!UpdateInfo::isAllowedBinaryUpdateUrl(url)) return false;
  return options_.opener(QString::fromStdString(url));
}

}  // namespace vantora::mobile::update
