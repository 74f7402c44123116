/*
 * Turns an update offer into a launched installer in three steps that share one piece of state,
 * the verified_ map. checkUpdate builds an UpdateInfo from the signed manifest, downloadInstaller
 * streams that file into an attempt folder and adds a Record once it passes, and installInstaller
 * accepts only a path that has such a Record. The map lives in memory, so an installer fetched by
 * another WindowsAppUpdater object or an earlier run has to be downloaded again. Refusals before
 * the launch drop the record, while a launch that fails puts it back. Nothing here locks the map.
 */
#include "ui/update/windows_app_updater.h"

#include <QDebug>
#include <QString>
#include <QUrl>

#include <cmath>
#include <cstdio>
#include <span>

#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/platform/filesec/data_folder.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "client/runtime/platform/process/system_programs.h"
#include "ui/support/domain_fallback.h"
#include "ui/update/download_files.h"
#include "ui/update/installer_launch_script.h"
#include "ui/update/semver.h"
#include "ui/update/update_client.h"

namespace vantora::ui::update {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A manifest stays usable for this long past its expiry: one that ran out 23 hours ago still
// passes, one that ran out 25 hours ago does not.
constexpr Duration kExpiryGrace = std::chrono::seconds(86400);
// Bounds the whole launcher run. The error text in RunLauncher spells out the same 600 s, so
// change both together.
constexpr std::chrono::seconds kLaunchTimeout{600};

// Takes the code first and the message second, the reverse of the struct's field order.
// publisherResult is left empty here; installInstaller fills it in for a publisher refusal.
WindowsUpdateException Fail(std::string code, std::string message,
                            std::optional<Error> cause = std::nullopt) {
  return WindowsUpdateException{std::move(message), std::move(code), std::move(cause), std::nullopt};
}

// The installer's URL is downloaded from only over https, from a host of the download list,
// with no user information.
std::optional<WindowsUpdateException> AssertSecureInstallerUrl(const QUrl& url) {
  const std::string scheme = url.scheme().toLower().toStdString();
  if (scheme != "https") {
    return Fail("INSECURE_URL", "URL установщика должен использовать HTTPS, получено: " + scheme);
  }
  const std::string host = url.host().toLower().toStdString();
  if (!isAllowedHostInList("https://" + host + "/", updateDownloadHosts())) {
    return Fail("UNTRUSTED_HOST", "URL установщика указывает на запрещённый хост: " + host);
  }
  if (!url.userInfo().isEmpty()) return Fail("INVALID_URL", "Учетные данные в URL установщика запрещены");
  return std::nullopt;
}

// The launch used when Options carries no launcher. An Error means there is no exit code to judge;
// a launcher that ended, even with a non-zero code, is a value that installInstaller interprets.
Result<WindowsAppUpdater::LaunchOutcome> RunLauncher(const Context& ctx, const stdfs::path& installer,
                                                     const std::string& sha256, const std::string& pin) {
  // Windows PowerShell from the system folder the platform names: never the search path.
  const stdfs::path system = platform::SystemFolder();
  if (system.empty()) return Error("system_folder_unknown");
  // The pin is part of the elevated script's text: 64 hexadecimal digits, nothing else.
  if (!Sha256Digest::isDigest(pin)) return Error("installer_pin_invalid");
  // The path and digest travel as environment variables, so quotes or spaces in a path never
  // become part of the script text. Only the pin is written into the script, which is why its form
  // is checked first.
  const platform::SpawnOptions options =
      platform::SystemPowerShell(system, InstallerLauncherScript(pin),
                       {{"VANTORA_INSTALLER_PATH", installer.string()},
                        {"VANTORA_INSTALLER_SHA256", sha256}});
  Result<platform::BoundedRun> run = platform::RunBounded(ctx, options, kLaunchTimeout);
  if (!run) return run.error();
  // A run cut off by the time limit still comes back as a value, so it is turned into an error
  // here, before its exit code could be read as the launcher's own.
  if (run->timed_out) return Error::WithText("launcher_timeout", "the launcher did not end in 600 s");
  return WindowsAppUpdater::LaunchOutcome{run->exit.exit_code, run->stderr_text};
}

}  // namespace

int WindowsUpdateProgress::percent() const { return ProgressPercent(fraction); }

std::string WindowsUpdateProgress::receivedFormatted() const {
  return ReceivedMebibytes(receivedBytes, totalBytes);
}

std::string WindowsUpdateProgress::toString() const {
  return "WindowsUpdateProgress(" + std::to_string(percent()) + "%, " + receivedFormatted() + ")";
}

// Leaves out cause and publisherResult; code that needs the underlying error has to read those
// fields.
std::string WindowsUpdateException::toString() const {
  return "WindowsUpdateException: " + message + " (код: " + code + ")";
}

// launcher and transport keep their defaults, so installInstaller falls back to RunLauncher and
// the download uses its own time bounds.
WindowsAppUpdater::Options WindowsAppUpdater::DefaultOptions(std::string currentVersion) {
  Options o;
  o.currentVersion = std::move(currentVersion);
  // A factory, not a client: checkUpdate calls it anew for each check.
  o.signedClient = [] { return defaultSignedUpdateClient(false, std::nullopt, "windows", "v1"); };
  o.clock = [] { return std::chrono::system_clock::now(); };
  if (Result<stdfs::path> temp = platform::KnownFolder(platform::KnownFolderId::kTemp)) {
    o.tempFolder = *temp;
  }
  // The verifier is captured by value, so the function stays valid after this method returns.
  // PublisherVerifier passes no context, so cancelling the install's context does not reach this
  // check.
  o.publisherVerifier = [verifier = WindowsAuthenticodeVerifier(std::string(winsign::PinnedSignerSha256()))](
                            const stdfs::path& file) {
    return verifier.verifyDetailed(Context::Background(), file);
  };
  // The same pin serves twice: in the publisher check of this process and again inside the
  // elevated script.
  o.installerPin = std::string(winsign::PinnedSignerSha256());
  o.legacyEndpointUrl =
      "https://" + support::DomainFallbackManager::primaryDomain().toStdString() + "/client/windows/latest.json";
  return o;
}

WindowsAppUpdater::WindowsAppUpdater(Options options) : options_(std::move(options)) {}

// Called at the start and at the end of a download. installInstaller applies the same comparison
// to its Record, which keeps only the expiry, so the two must change together.
WindowsUpdateResult<void> WindowsAppUpdater::ensureManifestCurrent(const UpdateInfo& info,
                                                                   WallTime now) {
  // The comparison is strict: an expiry exactly 86400 s in the past already fails. A description
  // without an expiry passes at any time.
  if (info.expiresAt() && !(*info.expiresAt() > now - kExpiryGrace)) {
    return std::unexpected(Fail("MANIFEST_EXPIRED",
                                "Срок подписанного манифеста истёк; проверьте обновление ещё раз"));
  }
  return {};
}

std::optional<UpdateInfo> WindowsAppUpdater::checkUpdate(const Context& ctx) {
  SignedUpdateClient client = options_.signedClient();
  std::optional<VerifiedUpdateManifest> m = client.check(ctx, options_.currentVersion);
  if (!m) {
    qDebug().noquote() << QStringLiteral(
        "[Update] Windows update check: no verified signed update available");
    return std::nullopt;
  }
  std::string url = m->url;
  // A path such as "/client/windows/setup.exe" is completed with the active backend domain; an
  // absolute URL is kept as it is. The result is not judged here, because downloadInstaller checks
  // scheme, host and user information before it sends a request.
  if (url.starts_with('/')) {
    url = "https://" + support::DomainFallbackManager::activeDomain().toStdString() + url;
  }
  UpdateInfo info(m->version, url, m->sha256, m->size, m->expiresAt, m->notes, m->minVersion);
  if (options_.legacyEndpointUrl.empty()) return info;
  UpdateClient legacy({.endpointUrl = options_.legacyEndpointUrl,
                       .clientVersion = options_.currentVersion,
                       .platform = "windows",
                       .transport = options_.transport});
  // The change lines come from an unsigned source, so they are only added as text. Version, URL,
  // digest and size stay those of the signed manifest, and an empty list still leaves a usable
  // update.
  std::vector<std::string> changes =
      legacy.fetchChangelogChanges(ctx, options_.currentVersion, info.version());
  if (changes.empty()) return info;
  return info.copyWith({.changes = std::move(changes)});
}

// Answers from the records alone and does not look at the disk. A file changed or deleted since
// its download still gives true until installInstaller checks it.
bool WindowsAppUpdater::isInstallerVerified(const stdfs::path& file) const {
  return verified_.contains(AbsolutePathKey(file));
}

// Expects a key already made by AbsolutePathKey. Erasing a missing key does nothing, so cleanup
// may call this before a record exists.
void WindowsAppUpdater::forgetVerifiedInstaller(const std::string& path) { verified_.erase(path); }

// The checks that need no file or network come first and return directly, since there is nothing
// to remove yet. Once the attempt folder exists, each failure goes through cleanup. The record is
// written only after the file has its final name.
WindowsUpdateResult<stdfs::path> WindowsAppUpdater::downloadInstaller(
    const Context& ctx, const UpdateInfo& info, const ProgressCallback& progress) {
  // 1-3: a current manifest, a safe URL and a digest to check against.
  if (auto current = ensureManifestCurrent(info, options_.clock()); !current) {
    return std::unexpected(current.error());
  }
  // StrictMode makes Qt reject a malformed URL; the default mode would try to correct it, and the
  // checks would then judge a different text than info.url(), which the request uses.
  const QUrl url(QString::fromStdString(info.url()), QUrl::StrictMode);
  if (!url.isValid()) {
    return std::unexpected(Fail("INVALID_URL", "Учетные данные в URL установщика запрещены",
                                Error("installer_url_unparsable")));
  }
  if (std::optional<WindowsUpdateException> refused = AssertSecureInstallerUrl(url)) {
    return std::unexpected(*refused);
  }
  // The digest is later compared as plain text, so surrounding blanks and upper-case digits are
  // evened out first. A missing digest becomes an empty string and gets its own code below, apart
  // from a malformed one.
  const std::string expected = strings::AsciiLower(
      strings::TrimAsciiWhitespace(info.sha256().value_or("")));
  if (expected.empty()) return std::unexpected(Fail("SHA256_MISSING", "Манифест не содержит sha256"));
  if (!Sha256Digest::isDigest(expected)) return std::unexpected(Fail("SHA256_INVALID", "Некорректный SHA-256"));

  // 4: a fresh attempt folder inside the account's own cache folder: a folder another account
  // made or can write is refused, so nobody else can plant or swap the installer.
  Result<platform::FileHandle> cache = platform::EnsureUserFolder(options_.tempFolder / kWindowsCacheFolder,
                                                        platform::UserFolderAccess::kOwnerOnly);
  if (!cache) {
    return std::unexpected(Fail("TARGET_UNAVAILABLE",
                                "Не удалось создать новый файл установщика; существующий файл не заменён",
                                cache.error()));
  }
  Result<std::string> random = ids::RandomHex(8);
  if (!random) {
    return std::unexpected(Fail("TARGET_UNAVAILABLE",
                                "Не удалось создать новый файл установщика; существующий файл не заменён",
                                random.error()));
  }
  // The random part gives each attempt its own folder, so a retry does not touch an installer that
  // an earlier attempt left recorded.
  const stdfs::path attempt = options_.tempFolder / kWindowsCacheFolder / ("attempt-" + *random);
  // A failure here returns without cleanup, because this attempt has made nothing to remove.
  if (Status made = fs::Ops().mkdir(attempt, fs::FolderSharing::kOwnerOnly); !made) {
    return std::unexpected(Fail("TARGET_UNAVAILABLE",
                                "Не удалось создать новый файл установщика; существующий файл не заменён",
                                made.error()));
  }
  // Names the file that cleanup deletes, so it has to follow the rename to setup.exe further down.
  // kNoHandle tells cleanup that nothing is left to close.
  stdfs::path current = attempt / "setup.part";
  fs::NativeHandle handle = fs::kNoHandle;

  // 14: whatever fails from here leaves no file, no folder and no record behind.
  const auto cleanup = [&](WindowsUpdateException failure) -> WindowsUpdateResult<stdfs::path> {
    // Close before removing: on Windows an open handle can keep the file from being deleted.
    if (handle != fs::kNoHandle) IgnoreError(fs::Ops().close(handle, current));
    forgetVerifiedInstaller(AbsolutePathKey(current));
    std::error_code ec;
    stdfs::remove(current, ec);
    // Removing a file that does not exist sets no error, so the folder still goes when the partial
    // file was never created. After a real error the folder step is skipped and that first error
    // is kept.
    if (!ec) stdfs::remove_all(attempt, ec);
    if (ec) {
      // This replaces the failure that led here: the caller sees DOWNLOAD_CLEANUP_FAILED, not the
      // original code.
      return std::unexpected(Fail("DOWNLOAD_CLEANUP_FAILED", "Не удалось удалить незавершённую загрузку",
                                  Error::WithText("cleanup_failed", ec.message())));
    }
    return std::unexpected(std::move(failure));
  };

  // 5: the partial file, made here and nowhere else.
  Result<fs::NativeHandle> opened = fs::Open(current, fs::OpenFor::kCreateNewPrivate);
  if (!opened) {
    return cleanup(Fail("TARGET_UNAVAILABLE",
                        "Не удалось создать новый файл установщика; существующий файл не заменён",
                        opened.error()));
  }
  handle = *opened;

  // 6-11: the body streamed to the file with both size limits.
  // The download's own bounds; a test's transport may only lengthen them (a loaded machine
  // streams the largest body slowly), never shorten them.
  support::BackendHttpOptions http = options_.transport;
  // Each bound is the larger of the fixed value and the transport's. A stall_timeout of 10 minutes
  // stays 10 minutes, while one of 5 s becomes 30 s. The template argument is spelled out because
  // std::max needs both sides in one type.
  http.connect_timeout = std::max<std::chrono::milliseconds>(15s, http.connect_timeout);
  http.head_timeout = std::max<std::chrono::milliseconds>(15s, http.head_timeout);
  http.body_timeout = std::max<std::chrono::milliseconds>(600s, http.body_timeout);
  http.stall_timeout = std::max<std::chrono::milliseconds>(30s, http.stall_timeout);
  const support::BackendHeaders headers = {
      {"accept", "application/octet-stream"},
      {"user-agent", "Vantora-Windows-Updater/" + options_.currentVersion}};
  // The sinks can hand back only a Status, so the precise refusal is kept here and read once the
  // request has ended.
  std::optional<WindowsUpdateException> refused;
  int64_t content_length = -1;
  int64_t total = 0;
  // Judges the answer by its head, before the body is taken. The status comes first so that an
  // error page is reported by its code and not by its length.
  const support::BackendHeadSink head = [&](const support::BackendResponseHead& h) -> Status {
    if (h.status != 200) {
      refused = Fail("HTTP_" + std::to_string(h.status), "Сервер вернул код " + std::to_string(h.status));
    } else if (h.content_length > kMaxInstallerBytes) {
      // The limit itself is allowed: 134217728 bytes pass, 134217729 do not.
      refused = Fail("INSTALLER_TOO_LARGE", "Установщик превышает допустимый размер");
    } else if (info.size() && h.content_length >= 0 && h.content_length != *info.size()) {
      // Compared only when the manifest gives a size and the answer a length; the size check after
      // the digest covers answers without one.
      refused = Fail("INSTALLER_SIZE_MISMATCH", "Размер установщика не совпадает с подписанным манифестом");
    }
    content_length = h.content_length;
    return refused ? Status(Error("installer_refused")) : OkStatus();
  };
  const support::BackendBodySink body = [&](std::string_view piece) -> Status {
    // Counts before writing, so the piece that crosses the limit never reaches the file. This is
    // the limit that holds when the answer announced no length.
    total += static_cast<int64_t>(piece.size());
    if (total > kMaxInstallerBytes) {
      refused = Fail("INSTALLER_TOO_LARGE", "Установщик превышает допустимый размер");
      return Error("installer_refused");
    }
    if (Status w = fs::Ops().write(
            handle,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()),
            current);
        !w) {
      // refused stays empty on a write error, so it surfaces as DOWNLOAD_FAILED.
      return w;
    }
    if (progress) {
      // Capped at 0.99 because a complete body is not yet a verified one: 40 of 40 MiB still
      // reports 0.99, and 1.0 is sent only after the record is made.
      const double fraction =
          content_length > 0 ? std::clamp(static_cast<double>(total) / content_length, 0.0, 0.99) : 0.0;
      progress({fraction, total, content_length});
    }
    return OkStatus();
  };
  Result<support::BackendResponseHead> got =
      support::GetFromBackend(ctx, info.url(), headers, http, head, body);
  // Asked before got, because a sink that refuses also makes the request fail, and the general
  // error would hide the specific code.
  if (refused) return cleanup(*refused);
  if (!got) {
    if (got.error().Is(std::string_view(support::kBackendTimeout))) {
      return cleanup(Fail("DOWNLOAD_TIMEOUT", "Истекло время загрузки установщика", got.error()));
    }
    return cleanup(Fail("DOWNLOAD_FAILED", "Не удалось загрузить установщик", got.error()));
  }
  // Both calls run before either result is judged, and handle is reset in between, so cleanup
  // cannot close it a second time.
  Status flushed = fs::Ops().flush(handle, current);
  Status closed = fs::Ops().close(handle, current);
  handle = fs::kNoHandle;
  if (!flushed || !closed) {
    return cleanup(Fail("DOWNLOAD_FAILED", "Не удалось загрузить установщик",
                        !flushed ? flushed.error() : closed.error()));
  }

  // 12: what arrived is what the manifest signed.
  if (total == 0) return cleanup(Fail("EMPTY_INSTALLER", "Пустой установщик"));
  // Catches a body shorter than announced, for example 60 bytes of 100.
  if (content_length >= 0 && content_length != total) {
    return cleanup(Fail("INCOMPLETE_DOWNLOAD", "Загрузка не завершена"));
  }
  // Hashes the file read back from disk, so the digest covers what was written and not only what
  // arrived.
  Result<std::string> digest = Sha256Digest::computeFile(ctx, current);
  if (!digest || *digest != expected) {
    return cleanup(Fail("HASH_MISMATCH", "Контрольная сумма SHA-256 не совпадает",
                        digest ? std::nullopt : std::optional<Error>(digest.error())));
  }
  if (info.size() && *info.size() != total) {
    return cleanup(Fail("INSTALLER_SIZE_MISMATCH", "Размер установщика не совпадает с подписанным манифестом"));
  }
  // The clock is read again because streaming may have taken minutes; a manifest that ran out
  // meanwhile is refused like one that was stale at the start.
  if (auto still = ensureManifestCurrent(info, options_.clock()); !still) return cleanup(still.error());

  // 13: setup.exe, recorded as verified.
  const stdfs::path installer = attempt / "setup.exe";
  // The name setup.exe appears only once each check has passed, and an existing file of that name
  // makes this step fail instead of being replaced.
  if (Status renamed = fs::PublishNoReplace(current, installer); !renamed) {
    return cleanup(Fail("DOWNLOAD_FAILED", "Не удалось загрузить установщик", renamed.error()));
  }
  current = installer;
  Record record{expected, info.size(), std::nullopt, info.expiresAt()};
  // The version is kept only for a description with an expiry, so installInstaller skips the
  // newer-version check for the others, as it does the publisher check.
  if (info.expiresAt()) record.version = info.version();
  verified_[AbsolutePathKey(installer)] = record;
  if (progress) progress({1.0, total, total});
  return installer;
}

// Checks the file again, claims its record, then blocks until the launcher ends. Before the claim
// a refusal costs the record and a new download is needed; after it a failure keeps the download
// for a retry.
WindowsUpdateResult<bool> WindowsAppUpdater::installInstaller(const Context& ctx,
                                                              const stdfs::path& file) {
  const std::string path = AbsolutePathKey(file);
  // 1-2: only a recorded download.
  auto found = verified_.find(path);
  if (found == verified_.end()) {
    return std::unexpected(Fail("UNVERIFIED_INSTALLER", "Установщик не прошёл проверенную загрузку"));
  }
  // A copy, because forget and the claim erase the map entry while its values are still needed,
  // also for putting it back.
  const Record record = found->second;
  const auto forget = [&](WindowsUpdateException failure) -> WindowsUpdateResult<bool> {
    // Only the record goes; the file itself stays on disk.
    forgetVerifiedInstaller(path);
    return std::unexpected(std::move(failure));
  };
  // 3-6: still current, still newer, still the same file.
  if (record.expiresAt && !(*record.expiresAt > options_.clock() - kExpiryGrace)) {
    return forget(Fail("MANIFEST_EXPIRED", "Срок подписанного манифеста истёк; проверьте обновление ещё раз"));
  }
  // The UpdateInfo exists just to compare versions, and "-" fills its URL argument.
  if (record.version &&
      !UpdateInfo(*record.version, "-").isNewerThan(options_.currentVersion)) {
    return forget(Fail("UPDATE_NO_LONGER_NEWER",
                       "Установленная версия уже не ниже доступного обновления"));
  }
  const std::optional<int64_t> length = RegularFileLength(path);
  if (!length) return forget(Fail("FILE_NOT_FOUND", "Проверенный файл отсутствует"));
  // Run before and after the publisher check. The length is compared first because that is cheaper
  // than hashing the whole file.
  const auto same_file = [&] {
    const std::optional<int64_t> now_length = RegularFileLength(path);
    if (!now_length || *now_length != *length) return false;
    Result<std::string> digest = Sha256Digest::computeFile(ctx, path);
    return digest && *digest == record.sha256;
  };
  // The size tests stand before same_file so that an empty, oversized or resized file is refused
  // without being hashed.
  if (!(*length > 0 && *length <= kMaxInstallerBytes && (!record.size || *record.size == *length) &&
        same_file())) {
    return forget(Fail("HASH_MISMATCH", "Установщик изменён после загрузки; скачайте повторно"));
  }
  // 7: the publisher, for an installer that came from a signed manifest.
  if (record.expiresAt) {
    if (on_publisher_verification_) on_publisher_verification_(true);
    // Without a verifier the result is a failure, so a missing setting blocks the launch and does
    // not skip the check.
    PublisherVerificationResult publisher =
        options_.publisherVerifier ? options_.publisherVerifier(path)
                                   : PublisherVerificationResult{false, "process_error", 0, {}, {}};
    // Sent before the result is judged, so a refusal also ends the phase that the first call
    // announced.
    if (on_publisher_verification_) on_publisher_verification_(false);
    if (!publisher.ok) {
      // A timeout changes only the text; the code is the same, and the record is dropped in both
      // cases.
      WindowsUpdateException failure = Fail(
          "PUBLISHER_UNTRUSTED",
          publisher.reason == "timeout"
              ? "Проверка подписи заняла слишком долго, попробуйте ещё раз"
              : "Не удалось подтвердить цифровую подпись издателя установщика Vantora");
      failure.publisherResult = publisher;
      return forget(std::move(failure));
    }
    // The publisher check takes time and reads the file by its path. Hashing again ties its
    // verdict to the bytes that were downloaded.
    if (!same_file()) return forget(Fail("HASH_MISMATCH", "Установщик изменён после проверки"));
  }
  // 8: claim it; a second launch of the same download stops here.
  auto claimed = verified_.find(path);
  // Looked up again because the callback and the verifier ran since the first lookup and may have
  // led to a change of the map.
  if (claimed == verified_.end() || claimed->second.sha256 != record.sha256) {
    return forget(Fail("UNVERIFIED_INSTALLER", "Установщик уже передан на запуск"));
  }
  // Erased before the launcher starts, so a call for the same path during the launch finds no
  // record.
  verified_.erase(claimed);
  // 9-12: the elevated launch; a failure puts the record back so a retry can launch it.
  const auto restore = [&](WindowsUpdateException failure) -> WindowsUpdateResult<bool> {
    verified_[path] = record;
    return std::unexpected(std::move(failure));
  };
  // The launcher receives the recorded digest, not one computed now, so its own comparison still
  // goes back to the digest of the update description.
  Result<LaunchOutcome> launched = options_.launcher
                                        ? options_.launcher(ctx, path, record.sha256)
                                        : RunLauncher(ctx, path, record.sha256, options_.installerPin);
  if (!launched) {
    return restore(Fail("INSTALL_FAILED", "Не удалось запустить установщик", launched.error()));
  }
  if (launched->exitCode == 0) {
    forgetVerifiedInstaller(path);
    return true;
  }
  const std::string err(strings::TrimAsciiWhitespace(launched->errorOutput));
  // 1223 is the Windows code ERROR_CANCELLED, which a declined elevation prompt gives. The word in
  // the error output counts as well, for a launcher that ends with another code.
  if (launched->exitCode == 1223 || err.find("CANCELLED") != std::string::npos) {
    return restore(Fail("INSTALL_CANCELLED", "Запуск установщика отменён пользователем"));
  }
  return restore(Fail("INSTALL_FAILED",
                      err.empty() ? "Не удалось запустить установщик" : "Не удалось запустить установщик: " + err));
}

}  // namespace vantora::ui::update
