/*
 * Fetches the update manifest, has it verified against the last accepted one, and records each
 * newer one on disk. check chooses the domain, CheckAtUri the path on it, and FetchAndVerify does
 * one attempt: download, read the checkpoint, verify, write the new checkpoint. Errors travel up
 * as codes as far as CheckAtUri, which logs them and returns nothing so that the next address can
 * be tried. The state that lasts between runs is the checkpoint folder, which other processes may
 * write too, so the store reads it afresh for each decision.
 */
#include "ui/update/signed_update_client.h"

#include <QDebug>
#include <QString>
#include <QUrl>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "ui/support/domain_fallback.h"
#include "ui/support/iso_time.h"
#include "ui/update/semver.h"
#include "ui/update/strict_json.h"
#include "ui/update/update_info.h"

namespace vantora::ui::update {
namespace {

namespace stdfs = std::filesystem;
using json::TextValue;
using support::DomainFallbackManager;

Error Refusal(std::string_view code) { return Error(std::string(code)); }

// The scope becomes a folder name, so the whole text must match: no separator or ".." can get into
// the path. A new platform, channel or architecture has to be added here as well, or reading and
// writing its checkpoints fails with "manifest_scope_invalid".
bool ValidScope(std::string_view scope) {
  static const RE2 re("^(windows|android)-(vuru|stable)-(x64|arm64|universal)$");
  return RE2::FullMatch(scope, re);
}

// One checkpoint file's content, or why it cannot be trusted.
Result<ManifestCheckpoint> DecodeCheckpoint(const std::string& bytes) {
  if (!strings::IsValidUtf8(bytes)) return Refusal("manifest_utf8_invalid");
  Result<TextValue> doc = ParseStrictJson(bytes);
  if (!doc) return doc.error();
  const TextValue* sequence = doc->IsObject() ? doc->Find("sequence") : nullptr;
  const TextValue* digest = doc->IsObject() ? doc->Find("payloadSha256") : nullptr;
  const TextValue* accepted = doc->IsObject() ? doc->Find("acceptedAt") : nullptr;
  // Three members and all three names found means that no other field is present. A field added to
  // Encode must be added here too, or the store refuses its own files.
  if (!doc->IsObject() || doc->members.size() != 3 || sequence == nullptr || digest == nullptr ||
      accepted == nullptr) {
    return Refusal("manifest_checkpoint_corrupt");
  }
  std::optional<int64_t> n = JsonInteger(*sequence);
  // Sequences start at 1. The digest must be in the lower-case form of Sha256Digest, because
  // digests are later compared as plain text.
  if (!n || *n < 1 || !digest->IsString() || !Sha256Digest::isDigest(digest->text) ||
      !accepted->IsString()) {
    return Refusal("manifest_checkpoint_corrupt");
  }
  // A UTC time: "Z" or an offset; a time without a zone is refused.
  const QString text = QString::fromStdString(accepted->text);
  std::optional<QDateTime> at = support::ParseIsoDateTime(text);
  if (!at || at->timeSpec() == Qt::LocalTime) return Refusal("manifest_checkpoint_corrupt");
  // Stored as a moment in time, so the offset no longer matters: 02:00+02:00 and 00:00Z give the
  // same value.
  return ManifestCheckpoint{*n, digest->text,
                            WallTime(std::chrono::milliseconds(at->toMSecsSinceEpoch()))};
}

// Strict mode makes a malformed address an invalid QUrl instead of repairing it, so isValid is a
// real test for the callers.
QUrl Parse(const std::string& uri) {
  return QUrl(QString::fromStdString(uri), QUrl::StrictMode);
}

// Replaces the whole path and keeps the scheme, host and port, so a fallback file is asked of the
// same server.
std::string WithPath(const QUrl& url, const std::string& path) {
  QUrl copy = url;
  copy.setPath(QString::fromStdString(path));
  return copy.toString(QUrl::FullyEncoded).toStdString();
}

void LogRejected(const std::string& why) {
  qDebug().noquote() << QStringLiteral("[SignedUpdateClient] Manifest verification rejected: ") +
                            QString::fromStdString(why);
}

}  // namespace

FileManifestCheckpointStore::FileManifestCheckpointStore(stdfs::path root) : root_(std::move(root)) {}

// ordered_json keeps the fields in the order written here, where plain nlohmann::json would sort
// them by name.
std::string FileManifestCheckpointStore::Encode(const ManifestCheckpoint& checkpoint) {
  nlohmann::ordered_json doc = {{"sequence", checkpoint.sequence},
                                {"payloadSha256", checkpoint.payloadSha256},
                                {"acceptedAt", FormatIsoUtc(checkpoint.acceptedAt)}};
  return doc.dump();
}

Result<stdfs::path> FileManifestCheckpointStore::ScopeDirectory(std::string_view scope,
                                                                bool create) const {
  if (!ValidScope(scope)) return Refusal("manifest_scope_invalid");
  const stdfs::path folder = root_ / kCheckpointFolder / std::string(scope);
  // A read only needs the path and must not create folders for a scope that has never been stored.
  if (!create) return folder;
  // Folders of the account's own, checked as they are made: nobody else can plant a file
  // or a link where the checkpoints are read and written.
  Result<stdfs::path> versioned = platform::UserFolderIn(root_, kCheckpointFolder);
  if (!versioned) return versioned.error();
  return platform::UserFolderIn(*versioned, scope);
}

// Goes through every checkpoint file of the scope and keeps the highest sequence. A bad file ends
// the read with an error instead of being skipped, since skipping it could bring back an older
// checkpoint as the newest.
Result<std::optional<ManifestCheckpoint>> FileManifestCheckpointStore::read(
    std::string_view scope) const {
  Result<stdfs::path> folder = ScopeDirectory(scope, /*create=*/false);
  if (!folder) return folder.error();
  std::error_code ec;
  if (!stdfs::is_directory(*folder, ec)) return std::optional<ManifestCheckpoint>();
  std::optional<ManifestCheckpoint> kept;
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(*folder, ec)) {
    // is_regular_file follows links, so a link to a regular file passes it; is_symlink is what
    // excludes links.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec) ||
        !entry.path().filename().string().ends_with(".json")) {
      continue;
    }
    Result<fs::CappedRead> file = fs::ReadCapped(entry.path(), kMaxCheckpointFile);
    if (!file) return file.error();
    if (file->too_large) return Refusal("manifest_checkpoint_corrupt");
    Result<ManifestCheckpoint> checkpoint = DecodeCheckpoint(file->data);
    if (!checkpoint) return checkpoint.error();
    // The same sequence with another payload leaves no way to tell which one was accepted. With 5
    // and digest A kept, a file with 5 and digest B ends the read; a second file with 5 and A
    // changes nothing.
    if (kept && checkpoint->sequence == kept->sequence &&
        checkpoint->payloadSha256 != kept->payloadSha256) {
      return Refusal("manifest_checkpoint_conflict");
    }
    if (!kept || checkpoint->sequence > kept->sequence) kept = *checkpoint;
  }
  // A folder that cannot be opened gives a loop without entries and sets ec. Without this test it
  // would look like a scope that has no checkpoint.
  if (ec) return Error::WithText("manifest_checkpoint_unreadable", folder->string() + ": " + ec.message());
  return kept;
}

// Adds a file for each new checkpoint and leaves the older ones in place; read finds the newest
// among them. Since it calls read first, a corrupt file in the folder also blocks writing.
Status FileManifestCheckpointStore::write(std::string_view scope,
                                          const ManifestCheckpoint& checkpoint) const {
  Result<stdfs::path> folder = ScopeDirectory(scope, /*create=*/true);
  if (!folder) return folder.error();
  const std::string name =
      std::to_string(checkpoint.sequence) + "_" + checkpoint.payloadSha256 + ".json";
  std::error_code ec;
  // The name holds the sequence and the digest, so an existing file already records this
  // checkpoint. This comes before the rollback test: storing an older checkpoint again succeeds
  // and changes nothing as long as its file is there.
  if (stdfs::exists(*folder / name, ec)) return OkStatus();
  Result<std::optional<ManifestCheckpoint>> stored = read(scope);
  if (!stored) return stored.error();
  if (*stored) {
    // With 7 stored, 6 is refused as a rollback, 7 with another digest as a conflict, and 8 goes
    // on to be written.
    if (checkpoint.sequence < (*stored)->sequence) return Refusal("manifest_checkpoint_rollback");
    if (checkpoint.sequence == (*stored)->sequence &&
        checkpoint.payloadSha256 != (*stored)->payloadSha256) {
      return Refusal("manifest_checkpoint_conflict");
    }
  }
  Status published = fs::WriteOnceRecord(*folder, name, Encode(checkpoint), ".pending-");
  // Another check stored the same checkpoint first (its acceptance time may differ): the same
  // name is the same sequence and payload.
  if (!published && published.error().Is(fs::kWriteOnceConflict)) return OkStatus();
  return published;
}

Result<stdfs::path> DefaultCheckpointRoot() {
  const std::vector<stdfs::path> bases = platform::UserAppDataFolders();
  if (bases.empty()) return Error("no_application_data_folder");
  // Uses only the first folder; a failure there is returned and the other folders are not tried.
  return platform::UserFolderIn(bases.front(), "Vantora");
}

// The members are built in the order the class declares them, so options_ must stay declared
// before verifier_ and store_, which read from it. The parameter has been moved from by then and
// must not be used for them.
SignedUpdateClient::SignedUpdateClient(SignedUpdateClientOptions options)
    : options_(std::move(options)),
      verifier_(options_.keyring, options_.clock),
      store_(options_.checkpointRoot) {}

// Makes at most four attempts: the manifest and its fallback file on the active domain, then both
// on the other domain. Each attempt has its own time budget, so with the default 10 s a caller may
// wait about 40 s.
std::optional<VerifiedUpdateManifest> SignedUpdateClient::check(const Context& ctx,
                                                                std::string_view runningVersion) {
  std::string uri = options_.endpoint;
  const QString active = DomainFallbackManager::applyActiveDomain(QString::fromStdString(uri));
  // If switching the domain gives no valid address, the configured endpoint is used as it stands.
  if (Parse(active.toStdString()).isValid()) uri = active.toStdString();
  if (std::optional<VerifiedUpdateManifest> m = CheckAtUri(ctx, uri, runningVersion)) {
    DomainFallbackManager::markSuccess(Parse(uri).host());
    return m;
  }
  const QUrl parsed = Parse(uri);
  // The other domain stands in only for one of the program's own. A test endpoint must stay on its
  // own server, or a failing test would reach a real backend.
  if (options_.allowInsecureTestUrl || !DomainFallbackManager::isVantoraDomain(parsed.host())) {
    return std::nullopt;
  }
  const QString other = DomainFallbackManager::alternativeDomainFor(parsed);
  const std::string second =
      DomainFallbackManager::replaceDomainInUrl(QString::fromStdString(uri), other).toStdString();
  if (std::optional<VerifiedUpdateManifest> m = CheckAtUri(ctx, second, runningVersion)) {
    // Remembers the domain that answered with a good manifest, not merely one that could be
    // reached.
    DomainFallbackManager::markSuccess(other);
    return m;
  }
  return std::nullopt;
}

std::optional<VerifiedUpdateManifest> SignedUpdateClient::CheckAtUri(
    const Context& ctx, const std::string& uri, std::string_view runningVersion) {
  // Tested once, before any request. The fallback addresses below are built from an address that
  // passed and go straight to attempt, so their paths need not be listed in ValidEndpoint.
  if (!ValidEndpoint(uri)) return std::nullopt;
  const auto attempt = [&](const std::string& at) -> std::optional<VerifiedUpdateManifest> {
    Result<VerifiedUpdateManifest> m = FetchAndVerify(ctx, at, runningVersion);
    if (!m) {
      LogRejected(m.error().Text());
      return std::nullopt;
    }
    return *m;
  };
  if (std::optional<VerifiedUpdateManifest> m = attempt(uri)) return m;
  const QUrl parsed = Parse(uri);
  const std::string path = parsed.path().toStdString();
  const std::string client = "/client/" + options_.platform;
  // "/client/windows/updates/v1/vuru.json" falls back to "/client/windows/latest.json.sig", and
  // the v2 path to "/client/windows/latest-abi.json.sig". An endpoint that already names a latest
  // file has no fallback.
  if (path.ends_with("/updates/v1/" + options_.channel + ".json")) {
    return attempt(WithPath(parsed, client + "/latest.json.sig"));
  }
  if (path.ends_with("/updates/v2/" + options_.channel + ".json")) {
    return attempt(WithPath(parsed, client + "/latest-abi.json.sig"));
  }
  return std::nullopt;
}

// Decides which addresses may be asked at all. Platform and architecture are checked first because
// they also form the path and the checkpoint scope.
bool SignedUpdateClient::ValidEndpoint(const std::string& uri) const {
  if (options_.platform != "windows" && options_.platform != "android") return false;
  if (options_.arch != "x64" && options_.arch != "arm64" && options_.arch != "universal") {
    return false;
  }
  const QUrl url = Parse(uri);
  if (!url.isValid()) return false;
  const std::string host = url.host().toLower().toStdString();
  const QString scheme = url.scheme().toLower();
  // A loopback test server may use any path and plain http. Other hosts still go through the full
  // rules below, even with the test option on.
  if (options_.allowInsecureTestUrl && support::IsLoopbackTestHost(host)) {
    return scheme == QStringLiteral("http") || scheme == QStringLiteral("https");
  }
  if (scheme != QStringLiteral("https")) return false;
  // The host must equal one of the two domains, so a subdomain is refused.
  if (host != DomainFallbackManager::primaryDomain().toStdString() &&
      host != DomainFallbackManager::secondaryDomain().toStdString()) {
    return false;
  }
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return false;
  const std::string path = url.path(QUrl::FullyEncoded).toStdString();
  const std::string client = "/client/" + options_.platform;
  return path == client + "/updates/v1/" + options_.channel + ".json" ||
         path == client + "/updates/v2/" + options_.channel + ".json" ||
         path == client + "/latest.json.sig" || path == client + "/latest.json";
}

Result<VerifiedUpdateManifest> SignedUpdateClient::FetchAndVerify(const Context& ctx,
                                                                  const std::string& uri,
                                                                  std::string_view runningVersion) {
  // A copy, so the settings of one attempt do not change the options kept for the next.
  support::BackendHttpOptions http = options_.transport;
  // One budget for the whole attempt: connecting, the head and the body together.
  http.connect_timeout = options_.timeout;
  http.head_timeout = std::chrono::milliseconds(0);
  http.body_timeout = std::chrono::milliseconds(0);
  http.allow_loopback_http = options_.allowInsecureTestUrl;
  http.accept_encoding = "gzip";
  const support::BackendHeaders headers = {
      {"accept", "application/json"},
      {"user-agent", "Vantora-UpdateManifest/1 (" + std::string(runningVersion) + "; windows)"}};
  Result<support::BackendReply> got = support::GetCapped(
      ctx, uri, headers, http,
      {.limit = kMaxManifestBody,
       .too_large = Error::WithText("manifest_body_too_large", "manifest body too long"),
       .check_status = [](int status) -> Status {
         // Only 200 counts; any other status, even another 2xx, becomes an error, such as
         // "manifest answer 204".
         if (status == 200) return OkStatus();
         return Error::WithText("manifest_http_status",
                                "manifest answer " + std::to_string(status));
       }});
  if (!got) return got.error();
  const std::string& body = got->body;

  // For example "windows-vuru-x64". Each combination has its own checkpoints, so accepting a
  // manifest for one does not block a lower sequence for another.
  const std::string scope = options_.platform + "-" + options_.channel + "-" + options_.arch;
  Result<std::optional<ManifestCheckpoint>> stored = store_.read(scope);
  if (!stored) return stored.error();
  std::optional<ManifestCheckpointView> view;
  // The view lists its fields in another order than ManifestCheckpoint, which begins with the
  // sequence. It stays empty when no manifest has been accepted yet.
  if (*stored) view = ManifestCheckpointView{(*stored)->acceptedAt, (*stored)->payloadSha256,
                                             (*stored)->sequence};
  Result<VerifiedUpdateManifest> manifest =
      verifier_.verify(body, options_.arch, runningVersion, options_.platform, view);
  if (!manifest) return manifest.error();
  // With 7 stored, manifest 8 is recorded, while 7 verified again is returned without a write and
  // keeps its first acceptance time.
  if (!*stored || manifest->sequence > (*stored)->sequence) {
    Status written = store_.write(
        scope, {manifest->sequence, manifest->payloadSha256, manifest->acceptedAt});
    // A newer manifest that cannot be recorded is not returned, since the next check would not
    // know it had been accepted. write reads the folder again, so if another process has stored 9
    // in the meantime, 8 is refused here.
    if (!written) return written.error();
  }
  return manifest;
}

SignedUpdateClient defaultSignedUpdateClient(bool allowInsecureTestUrl,
                                             const std::optional<std::string>& endpointOverride,
                                             std::string_view platform,
                                             std::string_view manifestVersion) {
  SignedUpdateClientOptions options;
  // The override is taken without a test; ValidEndpoint judges it at each check. The default
  // address is built even when an override is given, because value_or evaluates its argument
  // first.
  options.endpoint = endpointOverride.value_or(
      "https://" + DomainFallbackManager::activeDomain().toStdString() + "/client/" +
      std::string(platform) + "/updates/" + std::string(manifestVersion) + "/" +
      std::string(kUpdateChannel) + ".json");
  options.platform = std::string(platform);
  // An unknown platform also gets "universal" here and is refused later by ValidEndpoint.
  options.arch = platform == "windows" ? "x64" : "universal";
  options.keyring = resolveUpdateKeyring();
  options.clock = [] { return std::chrono::system_clock::now(); };
  Result<std::filesystem::path> root = DefaultCheckpointRoot();
  // Without an application folder of its own nothing can be checked: an empty root makes every
  // checkpoint read fail, so every check gives nothing.
  if (root) options.checkpointRoot = *root;
  options.allowInsecureTestUrl = allowInsecureTestUrl;
  return SignedUpdateClient(std::move(options));
}

}  // namespace vantora::ui::update
