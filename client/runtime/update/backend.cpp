/*
 * The Windows side of the updater: it reads what is installed, keeps the update state and log,
 * fetches the release manifest and stages the installer. State travels through EncodeState and
 * DecodeState, which must agree on member names and on the text that stands for "no time". Stored
 * and downloaded input is checked against limits before it is used, and failures come back as
 * short error codes. StageArtifact gives the installer its final name only after length, digest,
 * flush and close have all succeeded.
 */
#include "client/runtime/update/backend.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/update/error_code.h"
#include "client/runtime/update/patterns.h"
#include "client/runtime/update/readers.h"
#include "client/runtime/update/staging.h"

namespace vantora::update {
namespace {

namespace sub = profile::subscription;

constexpr size_t kInstallManifestLimit = 4096;
constexpr size_t kOwnerSidLimit = 256;
constexpr size_t kStateLimit = 16384;
constexpr size_t kCopyBuffer = 262144;
// Limits the manifest request only; the artifact download runs under the caller's context alone.
constexpr Duration kManifestRequestLimit = std::chrono::seconds(15);
// Stands for "no time" in the state file: TimeText writes it and ReadTime turns it back into an
// empty optional.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::unique_ptr<sub::HttpClient> MakeClient(const BackendOptions& network) {
  sub::HttpClientOptions options;
  // A redirect therefore arrives as a status other than 200, which both downloads refuse, so the
  // host that was checked is the host that answers.
  options.follow_redirects = false;
  options.trusted_ca_pem = network.trusted_ca_pem;
  options.connect_to = network.connect_to;
  return std::make_unique<sub::HttpClient>(options);
}

std::string TimeText(const std::optional<WallTime>& t) {
  return t ? timefmt::FormatRFC3339Nano(*t) : std::string(kZeroTime);
}

// A stored time: the zero time reads as none.
Result<std::optional<WallTime>> ReadTime(const json::TextValue& v) {
  if (!v.IsString()) return CodeError("update_state_invalid");
  // Compared as text before parsing, so only this exact spelling means none.
  if (v.text == kZeroTime) return std::optional<WallTime>();
  Result<WallTime> t = timefmt::ParseRFC3339(v.text);
  if (!t) return CodeError("update_state_invalid");
  return std::optional<WallTime>(*t);
}

// Leaves *out untouched when the value is not an exact integer from min to max.
bool ReadInt(const json::TextValue& v, int64_t min, int64_t max, int64_t* out) {
  Result<int64_t> n = exactInteger(v, min, max);
  if (!n) return false;
  *out = *n;
  return true;
}

// Missing members are accepted, unknown ones are not; a value that is no object fails as well.
bool OnlyMembers(const json::TextValue& obj, std::initializer_list<std::string_view> names) {
  if (!obj.IsObject()) return false;
  for (const auto& [name, value] : obj.members) {
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  }
  return true;
}

// The allowed characters exclude blanks, "=" and line breaks, so an event name cannot add fields
// or lines to the log.
bool SafeEvent(std::string_view event) {
  if (event.empty() || event.size() > 80) return false;
  for (char c : event) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The owner is only required to be non-empty here; ReadInstallationAt also matches it against the
// SID pattern.
bool validInstallation(const Installation& i) {
  return FullMatch(i.Version, UpdatePatterns().semver) && i.Platform == "windows" &&
         i.Arch == "x64" && (i.Channel == "vuru" || i.Channel == "stable") &&
         !i.InstallRoot.empty() && !i.OwnerSID.empty();
}

// Exactly 32 lowercase hexadecimal digits; uppercase is refused.
bool validJobID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Empty text passes, so LogLine prints an empty version as "version=" and not as "-".
bool safeUpdateVersion(std::string_view version) {
  if (version.size() > 80) return false;
  for (char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty texts and a zero sequence are left out, and DecodeState restores them as defaults. State,
// progress and both times are always written. The ordered JSON type keeps members in the order
// they are assigned here.
std::string EncodeState(const StoredState& state) {
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  if (!state.Status.JobID.empty()) status["jobId"] = state.Status.JobID;
  status["state"] = state.Status.State;
  status["progress"] = state.Status.Progress;
  if (!state.Status.Version.empty()) status["version"] = state.Status.Version;
  if (!state.Status.ErrorCode.empty()) status["errorCode"] = state.Status.ErrorCode;
  nlohmann::ordered_json checkpoint = nlohmann::ordered_json::object();
  if (state.checkpoint.Sequence != 0) checkpoint["sequence"] = state.checkpoint.Sequence;
  if (!state.checkpoint.PayloadSHA256.empty()) {
    checkpoint["payloadSha256"] = state.checkpoint.PayloadSHA256;
  }
  checkpoint["acceptedAt"] = TimeText(state.checkpoint.AcceptedAt);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["status"] = std::move(status);
  doc["lastAttempt"] = TimeText(state.LastAttempt);
  doc["checkpoint"] = std::move(checkpoint);
  return doc.dump();
}

// Absent members keep their defaults, but one unknown member, wrong type or number out of range
// refuses the whole document, so a caller never gets a half-read state. A member added to
// EncodeState must be added to the name lists here too, or the state it writes will no longer
// load.
Result<StoredState> DecodeState(std::string_view bytes) {
  const Error invalid = CodeError("update_state_invalid");
  Result<json::TextValue> doc = parseStrictJSON(bytes);
  if (!doc || !OnlyMembers(*doc, {"status", "lastAttempt", "checkpoint"})) return invalid;
  StoredState out;
  if (const json::TextValue* status = doc->Find("status")) {
    if (!OnlyMembers(*status, {"jobId", "state", "progress", "version", "errorCode"})) {
      return invalid;
    }
    // Pairs each text member with the field it fills, so the four share one type check.
    for (auto [name, field] :
         {std::pair{"jobId", &out.Status.JobID}, std::pair{"state", &out.Status.State},
          std::pair{"version", &out.Status.Version},
          std::pair{"errorCode", &out.Status.ErrorCode}}) {
      if (const json::TextValue* v = status->Find(name)) {
        if (!v->IsString()) return invalid;
        *field = v->text;
      }
    }
    if (const json::TextValue* v = status->Find("progress")) {
      int64_t progress = 0;
      if (!ReadInt(*v, 0, 100, &progress)) return invalid;
      out.Status.Progress = static_cast<int>(progress);
    }
  }
  if (const json::TextValue* v = doc->Find("lastAttempt")) {
    Result<std::optional<WallTime>> t = ReadTime(*v);
    if (!t) return invalid;
    out.LastAttempt = *t;
  }
  if (const json::TextValue* cp = doc->Find("checkpoint")) {
    if (!OnlyMembers(*cp, {"sequence", "payloadSha256", "acceptedAt"})) return invalid;
    if (const json::TextValue* v = cp->Find("sequence")) {
      // A larger sequence is refused, not clamped.
      if (!ReadInt(*v, 0, maxSafeJSONInteger, &out.checkpoint.Sequence)) return invalid;
    }
    if (const json::TextValue* v = cp->Find("payloadSha256")) {
      if (!v->IsString()) return invalid;
      out.checkpoint.PayloadSHA256 = v->text;
    }
    if (const json::TextValue* v = cp->Find("acceptedAt")) {
      Result<std::optional<WallTime>> t = ReadTime(*v);
      if (!t) return invalid;
      out.checkpoint.AcceptedAt = *t;
    }
  }
  return out;
}

// An unfit event or version is replaced, not escaped: the event "Bad Event" is logged as
// "update_event" and the version "1 2" as "-". The line carries its own line end, so it can be
// appended as it is.
std::string LogLine(WallTime now, std::string_view event, std::string_view version,
                    int64_t sequence) {
  const std::string when = timefmt::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now));
  return when + " event=" + std::string(SafeEvent(event) ? event : "update_event") +
         " version=" + std::string(safeUpdateVersion(version) ? version : "-") +
         " sequence=" + std::to_string(sequence) + "\n";
}

Result<Installation> ReadInstallationAt(const std::filesystem::path& install_root) {
  Result<std::string> manifest =
      readBoundedFile(install_root / "build-manifest.json", kInstallManifestLimit);
  if (!manifest) return CodeError("installed_metadata_unavailable");
  Result<json::TextValue> doc = parseStrictJSON(*manifest);
  // Exactly four members are expected and four names are read below, so an extra member is refused
  // even when the rest is right.
  if (!doc || !doc->IsObject() || doc->members.size() != 4) {
    return CodeError("installed_metadata_invalid");
  }
  // A missing or non-text member reads as empty; for platform, arch and channel validInstallation
  // then refuses it.
  auto text = [&](std::string_view name) {
    const json::TextValue* v = doc->Find(name);
    return v != nullptr && v->IsString() ? v->text : std::string();
  };
  Installation out;
  out.Version = text("version");
  out.Platform = text("platform");
  out.Arch = text("arch");
  out.Channel = text("channel");
  out.InstallRoot = install_root.string();
  Result<std::string> owner = readBoundedFile(install_root / "owner.sid", kOwnerSidLimit);
  if (!owner) return CodeError("installed_owner_unavailable");
  // Trimming lets the file end with a line break without failing the SID pattern.
  out.OwnerSID = std::string(strings::TrimAsciiWhitespace(*owner));
  if (!validInstallation(out) || !FullMatch(out.OwnerSID, UpdatePatterns().sid)) {
    return CodeError("installed_metadata_invalid");
  }
  return out;
}

// The parameters are moved from, so updateRoot_ is built from dataRoot_ and the clients from
// options_. Members are initialised in the order the class declares them, so dataRoot_ and
// options_ must be declared before the members that read them.
WindowsBackend::WindowsBackend(std::filesystem::path install_root, std::filesystem::path data_root,
                               BackendOptions options)
    : installRoot_(std::move(install_root)),
      dataRoot_(std::move(data_root)),
      updateRoot_(dataRoot_ / kStagingFolderName),
      options_(std::move(options)),
      manifestHTTP_(MakeClient(options_)),
      artifactHTTP_(MakeClient(options_)) {
  // A pin given in the options wins; the built-in one only fills a gap.
  if (options_.signer_pin.empty()) options_.signer_pin = winsign::PinnedSignerSha256();
}

Result<Installation> WindowsBackend::ReadInstallation(const Context&) {
  return ReadInstallationAt(installRoot_);
}

Result<StoredState> WindowsBackend::ReadState(const Context&) {
  Result<std::string> bytes = readBoundedFile(In(kStateFile), kStateLimit);
  if (!bytes) {
    // A missing file means that nothing has been stored yet and yields the default state. Other
    // read failures stay errors, so an unreadable file is not mistaken for a first run.
    if (bytes.error().HasWinCode(win::kErrorFileNotFound)) return StoredState{};
    return CodeError("update_state_read_failed");
  }
  return DecodeState(*bytes);
}

Status WindowsBackend::WriteState(const Context&, const StoredState& state) {
  if (!writeAtomic(In(kStateFile), EncodeState(state))) {
    return CodeError("update_state_write_failed");
  }
  return {};
}

// Best effort: a log that cannot be opened or written is ignored, so logging never changes the
// outcome of an update.
void WindowsBackend::LogUpdate(std::string_view event, std::string_view version, int64_t sequence) {
  Result<platform::FileHandle> log = platform::OpenNoFollow(
      In(kLogFile),
      {.access = platform::FileAccess::kAppend, .create = platform::FileCreate::kOpenOrCreate});
  if (!log) return;
  IgnoreError(platform::WriteFile(
      *log, LogLine(std::chrono::system_clock::now(), event, version, sequence)));
}

Result<std::string> WindowsBackend::FetchManifest(const Context& ctx, std::string_view host,
                                                  std::string_view channel) {
  // Both parts go into the URL unescaped, so they are checked before it is built.
  if (!IsUpdateHost(host) || (channel != "vuru" && channel != "stable")) {
    return CodeError("manifest_endpoint_invalid");
  }
  sub::HttpRequest request;
  request.url = "https://" + std::string(host) + "/client/windows/updates/v1/" +
                std::string(channel) + ".json";
  request.headers = {{"Accept", "application/json"}};
  // One byte more than is allowed: a body that reaches this cap is known to be too long, while one
  // of exactly maxEnvelopeBytes is still accepted.
  request.max_body_bytes = maxEnvelopeBytes + 1;
  // Derived from ctx, so the caller's cancellation applies besides the 15 seconds; the scope must
  // live until Get returns.
  ScopedContext limited = WithTimeout(ctx, kManifestRequestLimit);
  auto response = manifestHTTP_->Get(limited.ctx, request);
  if (!response) return CodeError("manifest_transport_failed");
  if (response->status != 200) return CodeError("manifest_http_status");
  if (response->body_error || response->body.empty() ||
      response->body.size() >= maxEnvelopeBytes + 1) {
    return CodeError("manifest_response_invalid");
  }
  return std::move(response->body);
}

// Streams the installer into a part file while hashing it, then renames it to the artifact file.
// The request is checked first, because the later casts and the use of `file` rely on a size of at
// least 1.
Status WindowsBackend::StageArtifact(const Context& ctx, std::string_view url, int64_t size,
                                     std::string_view sha256) {
  if (!validArtifactURL(url, "windows") || size < 1 || size > maxArtifactBytes ||
      !FullMatch(sha256, UpdatePatterns().sha256)) {
    return CodeError("artifact_request_invalid");
  }
  // The part file: made exclusively with a random name, removed whatever happens unless it
  // became setup.exe.
  Result<std::string> random = ids::RandomHex(8);
  if (!random) return CodeError("artifact_staging_failed");
  const std::filesystem::path part = In("artifact-" + *random + ".part");
  // Holds a reference to `part`, which is declared earlier and so outlives it. Each early return
  // below runs the removal.
  struct RemovePart {
    const std::filesystem::path& path;
    bool keep = false;
    ~RemovePart() {
      if (!keep) IgnoreError(fs::RemoveFile(path, true));
    }
  } cleanup{part};

  // Declared after `cleanup`, so it is destroyed before the part file is removed. It stays empty
  // until the first accepted piece arrives.
  std::optional<platform::FileHandle> file;
  crypto::Sha256Hasher hasher;
  int64_t written = 0;
  // The body sink can only answer true or false, so these flags carry the reason for a stop to the
  // checks after Get.
  bool write_failed = false;
  bool staging_failed = false;
  bool acl_failed = false;

  sub::HttpRequest request;
  request.url = std::string(url);
  request.headers = {{"Accept", "application/octet-stream"}};
  // Leaves room for one surplus byte, so a body that is too long shows up as a length mismatch.
  request.max_body_bytes = static_cast<size_t>(size) + 1;
  // The body goes into the part file and the digest in one pass; the file is made only once an
  // answer with the right status and length arrives.
  // A declared length must be the expected size (a chunked answer declares none, whatever
  // length header it also carries).
  auto answer_refused = [&](int status, const sub::ResponseHeaders& headers) {
    // The length is compared as text: for a size of 1000, "1000" passes while "999" and "01000"
    // are refused. An answer without the header passes here and is measured by `written` instead.
    return status != 200 || (!headers.Has("Transfer-Encoding") && headers.Has("Content-Length") &&
                             headers.Get("Content-Length") != std::to_string(size));
  };
  request.body_sink = [&](int status, const sub::ResponseHeaders& headers, std::string_view piece) {
    // Nothing is written for an answer that is refused anyway.
    if (answer_refused(status, headers)) return false;
    if (!file) {
      Result<platform::FileHandle> made = platform::OpenNoFollow(
          part,
          {.access = platform::FileAccess::kWrite, .create = platform::FileCreate::kCreateNew});
      if (!made) {
        staging_failed = true;
        return false;
      }
      file.emplace(std::move(*made));
      // Access is restricted before the first byte is written.
      if (!protectPathDACL(part)) {
        acl_failed = true;
        return false;
      }
    }
    // A piece of 600000 bytes is written as 262144, 262144 and 75712 bytes.
    for (size_t at = 0; at < piece.size(); at += kCopyBuffer) {
      const std::string_view chunk = piece.substr(at, kCopyBuffer);
      if (!platform::WriteFile(*file, chunk)) {
        write_failed = true;
        return false;
      }
      // Hashed only after the write succeeded, so the digest covers the bytes handed to the file.
      hasher.Update(chunk);
    }
    written += static_cast<int64_t>(piece.size());
    return true;
  };
  // The order below decides which code is reported: Get's own error, then a refused answer, then
  // the sink's flags. The length check comes last and also catches an empty body; since size is at
  // least 1, passing it means the sink has created `file`, which the flush and close depend on.
  auto response = artifactHTTP_->Get(ctx, request);
  if (!response) return CodeError("artifact_transport_failed");
  if (answer_refused(response->status, response->headers)) return CodeError("artifact_http_status");
  if (staging_failed) return CodeError("artifact_staging_failed");
  if (acl_failed) return CodeError("artifact_staging_acl_failed");
  if (write_failed || response->body_error || written != size) {
    return CodeError("artifact_size_mismatch");
  }
  if (crypto::HexEncode(hasher.Finish()) != sha256) return CodeError("artifact_hash_mismatch");
  // Flush and close go through the file table, where the machine's fault rules reach them. A
  // close the system refuses may have lost what the flush could not vouch for: the part file is
  // then not published.
  if (!fs::Ops().flush(file->native(), part)) return CodeError("artifact_flush_failed");
  if (!fs::Ops().close(file->Release(), part)) return CodeError("artifact_close_failed");
  std::error_code ec;
  // The rename follows the close and replaces an earlier artifact file, so a failed download
  // leaves the previous one in place.
  std::filesystem::rename(part, In(kArtifactFile), ec);
  if (ec) return CodeError("artifact_publish_failed");
  // The part name no longer exists after the rename, so there is nothing left to remove.
  cleanup.keep = true;
  if (!protectPathDACL(In(kArtifactFile))) return CodeError("artifact_staging_acl_failed");
  return {};
}

}  // namespace vantora::update
