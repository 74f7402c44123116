/*
 * Collects diagnostic texts, packs them into a zip held in memory and writes that zip in one go to
 * a report file created beforehand. collectSupportReport passes each text to EntryWriter, which
 * masks it, charges it to a size budget and records the outcome. The diagnosis, the summary and
 * the manifest are built from those records and from a shared list of notes, so they have to come
 * last and in that order. The writer keeps its first error, which is checked once before the
 * archive is closed.
 */
#include "client/runtime/vuru/report/bundle.h"

#include <zip.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/json/strict.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/logmask/sanitize.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/impersonation.h"
#include "client/runtime/vuru/report/archive_json.h"
#include "client/runtime/vuru/report/diagnosis.h"

namespace vantora::vuru {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kPrivacy =
    "No packet payloads, raw destinations, profile credentials or full process paths in routing "
    "evidence; per-engine-session destination aliases.";

// Parsing runs without exceptions; text that is not valid JSON is returned as it came. The ordered
// type keeps the members in their original order.
std::string Reindent(const std::string& compact) {
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(compact, nullptr, false);
  return j.is_discarded() ? compact : ArchiveJson(j);
}

// UTC with a resolution of one second, so two reports started within the same second get the same
// file name.
std::string Stamp(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// One row of the manifest. Collected entries carry a hash and a size, skipped ones a code;
// ManifestJson leaves out the fields that are empty or zero.
struct Artifact {
  std::string name, status, sha256, code;
  int64_t bytes = 0;
};

// The zip writer and its entry budget. Entries are built in memory (the archive never exceeds
// 4 MiB) and the finished archive is written through the report file's own handle.
class EntryWriter {
 public:
  EntryWriter() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (source_ != nullptr) {
      // On success the archive takes over one reference to the source and drops it when closed.
      // This extra reference keeps the buffer alive so that Close can read the finished bytes.
      zip_source_keep(source_);
      archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
    }
    // A constructor cannot return the failure, so it is stored: Add then does nothing, and error()
    // must be checked before Close uses the null archive.
    if (archive_ == nullptr) error_ = Error("zip_open_failed");
    zip_error_fini(&error);
  }
  ~EntryWriter() {
    // The archive is still set only if Close was not called or failed; discarding it drops the
    // changes without writing them.
    if (archive_ != nullptr) zip_discard(archive_);
    if (source_ != nullptr) zip_source_free(source_);
  }

  // Masking comes first, so the budget, the recorded size and the hash all refer to the text that
  // is stored, not to the input.
  void Add(const std::string& name, std::string_view content) {
    if (error_) return;
    std::string masked = logmask::sanitizeVuruLogText(content);
    const int64_t n = static_cast<int64_t>(masked.size());
    // The name selects the limit, but each limit is compared with the same running total. With a
    // limit of 100 and 90 bytes written, an entry of 10 bytes fits and one of 11 does not.
    int64_t budget = kReportOrdinaryBudget;
    if (name == "diagnostic-manifest.json") budget = kReportMaxBytes;
    if (name == "diagnosis.txt" || name == "diagnosis.json" || name == "collection-summary.txt") {
      budget = kReportDiagnosisBudget;
    }
    if (written_ + n > budget) {
      // The manifest accounts for all the other entries, so a report without it is a failure.
      // Other entries that do not fit are recorded as skipped, and a later, smaller one may still
      // go in because the total has not grown.
      if (name == "diagnostic-manifest.json") {
        error_ = Error("report_manifest_size_limit");
        return;
      }
      artifacts.push_back({name, "skipped", "", "archive_size_limit", 0});
      notes->push_back("Warning: Skipped entry " + name + " (archive size limit reached)");
      return;
    }
    // libzip keeps a pointer to these bytes and reads them only in zip_close. A deque does not
    // move its elements on push_back; a vector could, and short strings would then change address.
    contents_.push_back(std::move(masked));
    const std::string& stored = contents_.back();
    zip_source_t* data = zip_source_buffer(archive_, stored.data(), stored.size(), 0);
    const zip_int64_t index =
        data == nullptr ? -1 : zip_file_add(archive_, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes ownership of the source only when it succeeds, so after a failure it
      // has to be freed here.
      if (data != nullptr) zip_source_free(data);
      error_ = Error("zip_add_failed");
      return;
    }
    // All entries get the same zero DOS time and date in place of the time they were added.
    if (zip_set_file_compression(archive_, index, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive_, index, 0, 0, 0) != 0) {
      error_ = Error("zip_add_failed");
      return;
    }
    written_ += n;
    files.push_back({name, n});
    artifacts.push_back({name, "collected", crypto::HexEncode(crypto::Sha256(stored)), "", n});
  }

  // The finished archive's bytes.
  Result<std::string> Close() {
    // Compression and writing happen in this call. On failure the archive stays open and the
    // destructor discards it; on success libzip has freed it, so the pointer is cleared to prevent
    // a second release.
    if (zip_close(archive_) != 0) {
      return Error::WithText("close_zip_failed", std::string("close_zip_failed: ") +
                                                     zip_strerror(archive_));
    }
    archive_ = nullptr;
    zip_stat_t st;
    if (zip_source_stat(source_, &st) != 0 || zip_source_open(source_) != 0) {
      return Error("close_zip_failed: archive unreadable");
    }
    std::string bytes(static_cast<size_t>(st.size), '\0');
    const zip_int64_t n = zip_source_read(source_, bytes.data(), bytes.size());
    zip_source_close(source_);
    // A short read counts as a failure, so a truncated archive is not returned.
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
      return Error("close_zip_failed: archive unreadable");
    }
    return bytes;
  }

  // Once set, the error stays, and later Add calls return without effect.
  const std::optional<Error>& error() const { return error_; }

  struct File {
    std::string name;
    int64_t size;
  };
  // Holds stored entries only, while `artifacts` also lists the skipped ones.
  std::vector<File> files;
  std::vector<Artifact> artifacts;
  // Not owned. It must be set before the first Add, which writes through it when an entry is
  // skipped.
  std::vector<std::string>* notes = nullptr;

 private:
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  std::deque<std::string> contents_;  // alive until the archive is closed
  // Bytes after masking and before compression.
  int64_t written_ = 0;
  std::optional<Error> error_;
};

// Lists what has been stored at the time of the call, so the summary names neither itself nor the
// manifest. Names are padded to 35 characters to line up the sizes.
std::string Summary(const std::vector<std::string>& notes,
                    const std::vector<EntryWriter::File>& files) {
  const std::string rule(60, '=');
  std::string out = rule + "\nVANTORA WINDOWS VURU DIAGNOSTIC REPORT SUMMARY\n" + rule + "\n";
  for (const std::string& n : notes) out += n + "\n";
  out += "\nCollected Files in this Archive:\n";
  for (const EntryWriter::File& f : files) {
    char line[512];
    std::snprintf(line, sizeof(line), "- %-35s (%8lld bytes)\n", f.name.c_str(),
                  static_cast<long long>(f.size));
    out += line;
  }
  return out;
}

nlohmann::ordered_json ManifestJson(const std::string& capture_id, WallTime started,
                                    WallTime finished, const std::vector<Artifact>& artifacts,
                                    const std::vector<vuruDiagnosticCollectionCheck>& checks) {
  nlohmann::ordered_json j;
  j["schema"] = 1;
  j["captureId"] = capture_id;
  j["startedAt"] = timefmt::FormatRFC3339Nano(started);
  j["finishedAt"] = timefmt::FormatRFC3339Nano(finished);
  j["artifacts"] = nlohmann::ordered_json::array();
  for (const Artifact& a : artifacts) {
    nlohmann::ordered_json o;
    o["name"] = a.name;
    o["status"] = a.status;
    // An empty entry that was collected therefore has a hash but no "bytes" member.
    if (a.bytes != 0) o["bytes"] = a.bytes;
    if (!a.sha256.empty()) o["sha256"] = a.sha256;
    if (!a.code.empty()) o["code"] = a.code;
    j["artifacts"].push_back(std::move(o));
  }
  j["privacy"] = kPrivacy;
  j["collection"] = nlohmann::ordered_json::array();
  for (const vuruDiagnosticCollectionCheck& c : checks) {
    nlohmann::ordered_json o;
    o["artifact"] = c.artifact;
    o["status"] = c.status;
    if (!c.code.empty()) o["code"] = c.code;
    o["elapsedMs"] = c.elapsed_ms;
    j["collection"].push_back(std::move(o));
  }
  return j;
}

// The client diagnostics of the parameters, as received; empty when there are none. The
// parameters are an object whose other members, from a newer client, are none of the report's
// business; JSON null is no value.
std::string ClientDiagnostics(std::string_view params) {
  if (strings::TrimAsciiWhitespace(params).empty()) return {};
  Result<std::vector<json::Member>> members = json::TopLevelMembers(params);
  // Malformed parameters are treated like absent ones, so they cost the report this one entry and
  // do not stop it.
  if (!members) return {};
  for (const json::Member& m : *members) {
    if (m.key == "clientDiagnostics" && m.raw != "null") return std::string(m.raw);
  }
  return {};
}

// The SID whose Downloads folder is looked for: the caller's, else the installation owner's.
std::string CallerSid(const ReportCaller& caller, const stdfs::path& exe_dir) {
  // An error and an empty result both lead to the owner's SID. The impersonation lasts until this
  // function returns.
  Result<std::optional<platform::ThreadImpersonation>> as = ImpersonateReportCaller(caller);
  if (as && *as) return (*as)->client().ToString();
  return resolveUserSID(exe_dir);
}

}  // namespace

std::string ReportResultJson(const ReportResult& r) {
  nlohmann::ordered_json j;
  j["zipPath"] = r.zip_path.string();
  j["fileName"] = r.file_name;
  j["sizeBytes"] = r.size_bytes;
  return j.dump();
}

Result<ReportResult> collectSupportReport(const Context& ctx, const ReportRequest& req) {
  Clock& clock = req.clock != nullptr ? *req.clock : Clock::System();
  const WallTime started = clock.Now();
  Result<std::string> capture_id = ids::RandomHex(16);
  // Drawn before the target file is created, so a failure here leaves no file behind.
  if (!capture_id) return Error("report_capture_id_failed");
  const std::string file_name = "Vantora-report-" + Stamp(started) + ".zip";
  const stdfs::path data_root = req.work_root.parent_path();

  // Where the archive goes: the caller's Downloads, else the caller's folder in `reports`.
  std::optional<SafeReportFile> target;
  // Failing to find Downloads and failing to create the file there are not reported; both lead to
  // the fallback below.
  if (Result<stdfs::path> downloads =
          resolveDownloadsDir(req.caller, CallerSid(req.caller, req.exe_dir))) {
    if (Result<SafeReportFile> made =
            createSafeReportFile(req.caller, *downloads, file_name, req.exe_dir)) {
      target.emplace(std::move(*made));
    }
  }
  if (!target) {
    Result<stdfs::path> reports = callerReportsDir(req.caller, data_root);
    Result<SafeReportFile> made =
        reports ? createSafeReportFile(req.caller, *reports, file_name, req.exe_dir)
                : Result<SafeReportFile>(reports.error());
    // Without a second location to write to, nothing can be delivered, so collection does not
    // start.
    if (!made) {
      return Error::WithCause("create_report_file_failed",
                              "create_report_file_failed: " + made.error().Text(), made.error());
    }
    target.emplace(std::move(*made));
  }

  // The order in which notes are added is the order of the lines in the summary.
  std::vector<std::string> notes;
  EntryWriter w;
  w.notes = &notes;
  notes.push_back("Collection Timestamp: " + timefmt::FormatRFC3339(clock.Now()));
  notes.push_back("Host Machine:         " +
                  platform::GetEnvironmentVariable("COMPUTERNAME").value_or(""));
  notes.push_back("Connection State:     " + req.status.state + " (healthy=" +
                  (req.status.healthy ? "true" : "false") + ", session=" + req.status.session_id +
                  ")");

  w.Add("manifest-info.json", collectManifestData(req.exe_dir, data_root, notes));
  w.Add("service-status.txt", collectServiceStatusData(ctx, req.env, notes, req.status));
  if (req.status.diagnostics) {
    Result<std::string> diag = DiagnosticsJson(*req.status.diagnostics).Dump();
    // An empty or failed serialization leaves out both the note and the entry, so the summary does
    // not announce something that is not there.
    if (diag && !diag->empty()) {
      notes.push_back("Path Probe Diagnostics: attached from service runtime");
      w.Add("connection-diagnostics.json", Reindent(*diag));
    }
  }
  if (std::string client = ClientDiagnostics(req.raw_params); !client.empty()) {
    notes.push_back("Client Diagnostics: attached from UI observation");
    w.Add("client-diagnostics.json", client);
  }
  // Taken once and used for both routing entries and the diagnosis, so that the three describe the
  // same decisions.
  const VuruRoutingReport routing =
      VuruRoutingTrace::Snapshot(req.trace, req.status.state, clock.Now());
  w.Add("application-routing.json", ArchiveJson(RoutingReportJson(routing)));
  w.Add("application-routing.txt", vuruRoutingSummary(routing));
  notes.push_back("Application Routing: " + std::to_string(routing.events.size()) +
                  " observed decisions; see application-routing.txt; health latency is not game "
                  "RTT");
  notes.push_back("Diagnosis: see diagnosis.txt; captureId=" + *capture_id);

  networkDiagnostics net = collectNetworkDiagnostics(ctx, req.env);
  // A copy, because the log check below is appended to it before the findings and the manifest use
  // it.
  std::vector<vuruDiagnosticCollectionCheck> checks = net.Checks;
  for (const auto& [name, text] : {std::pair<const char*, const std::string*>{"ipconfig.txt", &net.IPConfig},
                                   {"route-print.txt", &net.RoutePrint},
                                   {"dns-servers.txt", &net.DNSServers},
                                   {"wintun-adapter.txt", &net.WintunState}}) {
    // Empty output creates no entry; the outcome of the checks still reaches the manifest through
    // `checks`.
    if (!text->empty()) w.Add(name, *text);
  }
  if (std::string events = collectEventLogs(ctx, req.env, notes); !events.empty()) {
    w.Add("service-events.txt", events);
  }
  w.Add("self-test.txt", collectSelfTestData(ctx, req.env, req.exe_dir));
  const bool complete = collectLogFiles(
      req.work_root,
      [&](const std::string& name, const std::string& bytes) {
        // Zip entry names use forward slashes, so a name like old\a.log becomes logs/old/a.log.
        std::string entry = (stdfs::path("logs") / name).generic_string();
        std::replace(entry.begin(), entry.end(), '\\', '/');
        w.Add(entry, bytes);
      },
      notes, req.log_folders);
  // An incomplete log collection is recorded as a check of its own, next to the network ones; no
  // time was measured, hence the zero.
  if (!complete) checks.push_back({"logs/", "partial", "log_sources_incomplete_or_limited", 0});

  vuruDiagnosis diagnosis = buildVuruDiagnosis(*capture_id, started, req.status, routing);
  int skipped = 0;
  // Counted before the four closing entries are added, so the findings cover only the collected
  // material.
  for (const Artifact& a : w.artifacts) skipped += a.status != "collected" ? 1 : 0;
  addArchiveFindings(diagnosis, skipped, checks);
  w.Add("diagnosis.json", DiagnosisJson(diagnosis));
  w.Add("diagnosis.txt", renderVuruDiagnosis(diagnosis));
  w.Add("collection-summary.txt", Summary(notes, w.files));
  // The manifest text is built before Add runs. It therefore lists the diagnosis and the summary,
  // including their hashes, but not itself.
  w.Add("diagnostic-manifest.json",
        ArchiveJson(ManifestJson(*capture_id, started, clock.Now(), w.artifacts, checks)));

  // Finish: any failure removes the file, as the caller would.
  auto discard = [&](Error e) -> Error {
    // The handle is given up before the removal, since an open handle can keep Windows from
    // deleting the file.
    target->file = platform::FileHandle();
    // Removed as the caller, or not at all when the switch cannot be made.
    if (Result<std::optional<platform::ThreadImpersonation>> acting =
            ImpersonateReportCaller(req.caller)) {
      // The file is removed by name within a parent folder opened without following links. A
      // failed removal is ignored so that the caller gets the error that led here.
      if (Result<platform::ParentAndName> parent = platform::OpenParentNoFollow(target->path)) {
        IgnoreError(platform::RemoveFileInFolder(parent->parent, parent->name));
      }
    }
    return e;
  };
  // This has to precede Close, which needs an archive that was opened. The writer's own code is
  // replaced by a general one.
  if (w.error()) return discard(Error("report_archive_write_failed"));
  Result<std::string> archive = w.Close();
  if (!archive) return discard(archive.error());
  // The budgets counted uncompressed text; this tests the real size, including the zip's own
  // headers.
  if (static_cast<int64_t>(archive->size()) > kReportMaxBytes) {
    return discard(Error("report_size_limit_exceeded"));
  }
  if (Status s = platform::WriteFile(target->file, *archive); !s) {
    return discard(Error::WithText("close_file_failed", "close_file_failed: " + s.error().Text()));
  }
  // Flushing brings delayed write errors to light before success is reported; they share a code
  // with failed writes.
  if (Status s = platform::FlushFile(target->file); !s) {
    return discard(Error::WithText("close_file_failed", "close_file_failed: " + s.error().Text()));
  }
  Result<platform::FileInfo> info = platform::Info(target->file);
  if (!info) return Error::WithText("stat_zip_failed", "stat_zip_failed: " + info.error().Text());
  return ReportResult{target->path, file_name, static_cast<int64_t>(info->size)};
}

}  // namespace vantora::vuru
