// The Android support report: assembled from the host's answers and the state, masked, packed
// by the host or written as text, and uploaded.
#include "mobile/support/android_support_report.h"

#include <chrono>
#include <cstdio>

#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "ui/support/log_sanitizer.h"

namespace vantora::mobile::support {
namespace {

namespace stdfs = std::filesystem;
using ui::support::SupportReportResult;

const std::string kRule(60, '=');

std::string Masked(const std::string& text) {
  return ui::support::LogSanitizer::sanitize(QString::fromStdString(text)).toStdString();
}

// A member of the host's device information as text; none when missing or null.
std::optional<std::string> Member(const Json& info, const char* name) {
  // An answer that is not an object counts as having no members, so the report keeps its defaults.
  if (!info.is_object()) return std::nullopt;
  auto it = info.find(name);
  if (it == info.end() || it->is_null()) return std::nullopt;
  return ChannelText(*it);
}

// Missing and empty are treated alike, so an empty answer from the host cannot replace a default.
bool Filled(const std::optional<std::string>& text) { return text && !text->empty(); }

// The text is still unmasked here; both callers pass the whole of it through Masked().
std::string Summary(const SupportReportData& d) {
  std::string out;
  for (const std::string& line :
       {kRule, std::string("VANTORA ANDROID VURU DIAGNOSTIC SUPPORT REPORT"), kRule,
        "Generated at: " + FormatReportTime(d.generatedAt), "Application Version: " + d.version,
        "Device Model: " + d.deviceModel, "OS: " + d.os, "Status: " + d.status,
        std::string("Sanitization: Active (UUIDs, subscriptions, keys, IPs masked)"), kRule}) {
    out += line + "\n";
  }
  return out;
}

// The account's own Vantora folder, checked as the account's.
Result<stdfs::path> OwnReportFolder() {
  const std::vector<stdfs::path> bases = platform::UserAppDataFolders();
  if (bases.empty()) return Error::WithText("report_folder_unavailable", "no application folder");
  return platform::UserFolderIn(bases.front(), "Vantora");
}

// How many reports of one second get a file of their own.
constexpr int kMaxReportsInOneSecond = 100;

// The UTC calendar fields of a time, and the microseconds past its second.
struct UtcFields {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t micros;
};

// Splits the time by rounding down, first to the day and then to the second, and keeps the rest as
// microseconds: 05:06:07.089 gives 5, 6, 7 and 89000. Rounding down instead of towards zero keeps
// the time of day non-negative for times before 1970 too.
UtcFields Fields(WallTime time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date(day);
  const hh_mm_ss clock(floor<seconds>(micros) - day);
  return {int(date.year()), unsigned(date.month()), unsigned(date.day()), unsigned(clock.hours().count()),
          unsigned(clock.minutes().count()), unsigned(clock.seconds().count()),
          (micros - floor<seconds>(micros)).count()};
}

// A pattern must print fewer than 64 characters, because snprintf returns the length it wanted to
// write, not the length it stored. The longest one used here gives 23 for a four-digit year.
std::string Printed(const char* pattern, auto... values) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, pattern, values...);
  return std::string(buffer, n > 0 ? size_t(n) : 0);
}

}  // namespace

std::string FormatReportTimestamp(WallTime time) {
  const UtcFields f = Fields(time);
  // Precision ends at the second, so two reports made within one second get the same stamp;
  // PrepareAndroidReport() numbers its fallback files for that reason.
  return Printed("%d%02u%02u-%02u%02u%02u", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::string FormatReportTime(WallTime time) {
  const UtcFields f = Fields(time);
  std::string out = Printed("%04d-%02u-%02uT%02u:%02u:%02u.%03d", f.year, f.month, f.day, f.hour,
                            f.minute, f.second, int(f.micros / 1000));
  // The last three digits appear only when they are not zero: 89000 microseconds print as ".089",
  // while 42 print as ".000" followed by "042".
  if (f.micros % 1000 != 0) out += Printed("%03d", int(f.micros % 1000));
  return out + "Z";
}


std::string ReportStatusLine(const MobileVpnState& state) {
  std::string line = state.displayText() + " [Узел: " + state.selectedNodeName + "]";
  if (Filled(state.errorMessage)) line += " [Ошибка: " + *state.errorMessage + "]";
  return line;
}

std::vector<std::pair<std::string, std::string>> SupportReportData::toSanitizedFiles() const {
  const std::string time = FormatReportTime(generatedAt);
  Json system = Json::object();
  system["version"] = version;
  system["deviceModel"] = deviceModel;
  system["os"] = os;
  system["generatedAt"] = time;
  // Data without network details still yields a file that names the status.
  Json network = networkInfo.empty() ? Json{{"status", status}} : networkInfo;
  Json probes = Json::object();
  probes["status"] = status;
  probes["probeChecks"] = probeChecks;
  probes["recentErrors"] = recentErrors;
  probes["timestamp"] = time;
  // Masking runs over the finished JSON text, so values nested in the network details, probes or
  // errors are covered without being visited one by one.
  return {{"report_summary.txt", Masked(Summary(*this))},
          {"system_info.json", Masked(system.dump())},
          {"network_info.json", Masked(network.dump())},
          {"path_probes.json", Masked(probes.dump())},
          {"service.log", Masked(serviceLogs.empty() ? "No service logs available" : serviceLogs)},
          {"xray.log", Masked("No core logs available")}};
}

std::string SupportReportData::toSanitizedCombinedText() const {
  return Masked(Summary(*this)) + "\n" + "\n--- SERVICE LOGS ---" + "\n" + Masked(serviceLogs) +
         "\n" + "\n--- XRAY LOGS ---" + "\n" + Masked(coreLogs) + "\n";
}

AndroidReportFile PrepareAndroidReport(const Context& ctx, MethodChannelMobilePlatformBridge* bridge,
                                       const MobileVpnState& state,
                                       const AndroidReportOptions& options) {
  // The debug callback is optional, and calling an empty std::function would throw.
  auto debug = [&](const std::string& line) {
    if (options.debug) options.debug(line);
  };
  // The name and `generatedAt` both come from `options.now`, so the file name and the time inside
  // the report agree.
  const std::string file_name = "vantora-android-report-" + FormatReportTimestamp(options.now) + ".zip";
  SupportReportData data;
  data.version = options.clientVersion;
  data.deviceModel = "Android Device";
  data.os = "Android";
  if (bridge != nullptr) {
    const Json info = bridge->getDeviceInfo(ctx);
    const std::optional<std::string> model = Member(info, "model");
    const std::optional<std::string> maker = Member(info, "manufacturer");
    const std::optional<std::string> release = Member(info, "androidRelease");
    // The device's version name replaces the client's in the report and, through `file.version`,
    // in the upload as well.
    if (std::optional<std::string> name = Member(info, "versionName"); Filled(name)) data.version = *name;
    if (Filled(model)) {
      data.deviceModel = *model;
      // The maker is put in front only when the model does not already contain it, ignoring ASCII
      // case: "samsung" and "Galaxy S24" give "samsung Galaxy S24", while "SAMSUNG SM-G991B" stays
      // as it is.
      if (Filled(maker) && !strings::AsciiLower(*model).contains(strings::AsciiLower(*maker))) {
        data.deviceModel = *maker + " " + *model;
      }
    }
    if (Filled(release)) {
      // The API level is written only next to a known release; without a release the plain
      // "Android" stays.
      data.os = "Android " + *release + " (API " + Member(info, "sdkInt").value_or("unknown") + ")";
    }
    data.serviceLogs = bridge->getServiceLogs(ctx);
  }
  data.status = ReportStatusLine(state);
  data.generatedAt = options.now;
  data.networkInfo["status"] = state.displayText();
  data.networkInfo["node"] = state.selectedNodeName;
  data.networkInfo["pingMs"] = state.pingMs ? Json(*state.pingMs) : Json(nullptr);
  // A present but empty message still counts as an error here, while `recentErrors` below takes
  // only a message with text.
  data.networkInfo["hasError"] =
      state.errorMessage.has_value() || state.status == MobileConnectionStatus::error;
  if (Filled(state.errorMessage)) data.recentErrors.push_back(*state.errorMessage);

  AndroidReportFile file{.version = data.version};
  if (bridge != nullptr) {
    std::map<std::string, std::string> files;
    // The map sorts the files by name, so the host does not receive them in the order of
    // toSanitizedFiles().
    for (auto& [name, text] : data.toSanitizedFiles()) files.emplace(name, std::move(text));
    file.path = bridge->createReportArchive(ctx, file_name, files);
  }
  std::error_code missing;
  // A path named by the host counts only if a regular file is really there. The error_code
  // overload reports a failed lookup as false instead of throwing.
  if (!file.path || !stdfs::is_regular_file(*file.path, missing)) {
    // Dropping the host's path first means that a failed fallback leaves no path at all, which
    // UploadAndroidReport() turns into its failure message.
    file.path.reset();
    Result<stdfs::path> folder =
        options.fallbackFolder.empty() ? OwnReportFolder() : Result<stdfs::path>(options.fallbackFolder);
    Status written = OkStatus();
    // With no folder the loop below is skipped, and this error is what reaches the debug line.
    if (!folder) written = folder.error();
    std::string written_name = file_name;
    if (folder) {
      // Reports of one second share the time in their name: a name another report holds gets
      // the next number before ".zip" ("-2", "-3", ...), and no report replaces another.
      const std::string text = data.toSanitizedCombinedText();
      // Cuts the four characters of ".zip" so that the number can go before the extension.
      const std::string stem = file_name.substr(0, file_name.size() - 4);
      for (int n = 1; n <= kMaxReportsInOneSecond; ++n) {
        written_name = n == 1 ? file_name : stem + "-" + std::to_string(n) + ".zip";
        written = fs::WriteOnceRecord(*folder, written_name, text);
        // Only a name already taken leads to the next number; success or another kind of error
        // ends the loop. After 100 taken names the last conflict remains in `written`, and no path
        // is returned.
        if (written || !written.error().Is(fs::kWriteOnceConflict)) break;
      }
    }
    if (written) {
      // `written_name` still holds the name of the attempt that succeeded, with its number if it
      // got one.
      file.path = (*folder / written_name).string();
    } else {
      debug("SupportReportService: temp fallback failed: " + written.error().Text());
    }
  }
  return file;
}

void UploadAndroidReport(ui::support::SupportReportService& service, const AndroidReportFile& file,
                         const std::optional<QString>& subId,
                         std::function<void(SupportReportResult)> done) {
  if (!file.path) {
    SupportReportResult failed;
    failed.message = QString::fromUtf8(kReportArchiveFailedText);
    // `done` runs here on the caller's thread, before this function returns, and the service is
    // not contacted.
    return done(failed);
  }
  service.uploadReportArchive(QString::fromStdString(*file.path), QStringLiteral("android"), subId,
                              QString::fromStdString(file.version), std::move(done));
}

}  // namespace vantora::mobile::support
