// The Android half of the support report: a masked report of the device, the host's service log
// and the connection state, packed by the Android host into an archive (or, when the host makes
// none, written as one text in the account's own folder), then uploaded through the support
// report service. The report is assembled where the host's channel may be called (the home's
// worker thread); the upload answers on the UI thread. Nothing here fails its caller: every
// outcome is a SupportReportResult.
#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "mobile/core/bridge.h"
#include "mobile/core/controller.h"
#include "ui/support/support_report_service.h"

namespace vantora::mobile::support {

inline constexpr char kReportArchiveFailedText[] = "Не удалось сформировать архив отчёта";

// What the report holds, before masking.
struct SupportReportData {
  std::string version;
  std::string deviceModel;
  std::string os;
  std::string status;
  std::string serviceLogs;
  std::string coreLogs;
  WallTime generatedAt{};
  Json networkInfo = Json::object();
  Json probeChecks = Json::array();
  std::vector<std::string> recentErrors;

  // "report_summary.txt", "system_info.json", "network_info.json", "path_probes.json",
  // "service.log" and "xray.log", in this order, each masked by the log sanitizer.
  std::vector<std::pair<std::string, std::string>> toSanitizedFiles() const;
  // The masked summary, service log and core log as one text.
  std::string toSanitizedCombinedText() const;
};

// "YYYYMMDD-HHMMSS" of the time in UTC.
std::string FormatReportTimestamp(WallTime time);
// The UTC time in ISO 8601 with milliseconds (and microseconds when there are any) and "Z".
std::string FormatReportTime(WallTime time);
// The connection state as the report names it: the status line, " [Узел: <node>]" and, with an
// error message, " [Ошибка: <message>]".
std::string ReportStatusLine(const MobileVpnState& state);

struct AndroidReportOptions {
  // The application version until the device names its own.
  std::string clientVersion = {};
  // Where the report's text goes when the host makes no archive; empty: the account's own
  // Vantora folder.
  std::filesystem::path fallbackFolder = {};
  WallTime now{};
  std::function<void(const std::string&)> debug = {};
};

// The report file made for one upload: its path (none when no file could be made) and the
// application version to send with it.
struct AndroidReportFile {
  std::optional<std::string> path = {};
  std::string version = {};
};

// Reads the device, the service log and the state, makes the archive through the host (`bridge`
// may be null: a host-less report) or the text fallback. Blocking: host calls and file writes.
AndroidReportFile PrepareAndroidReport(const Context& ctx, MethodChannelMobilePlatformBridge* bridge,
                                       const MobileVpnState& state, const AndroidReportOptions& options);

// Uploads a prepared report as the platform "android" with the device's version; `done` on the
// service's thread. No file: the failure "Не удалось сформировать архив отчёта" at once.
void UploadAndroidReport(ui::support::SupportReportService& service, const AndroidReportFile& file,
                         const std::optional<QString>& subId,
                         std::function<void(ui::support::SupportReportResult)> done);

}  // namespace vantora::mobile::support
