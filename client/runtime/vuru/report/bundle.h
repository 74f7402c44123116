// The support report bundle: one zip of masked diagnostics, Vantora-report-<YYYYMMDD-HHMMSS>.zip,
// in the Downloads folder of the user who asked (else that user's folder in the data root's
// `reports`), never larger than 4 MiB. Every entry passes through the log masking before it is
// written; the manifest lists every entry with the SHA-256 of what the archive holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/report/collectors.h"
#include "client/runtime/vuru/report/placement.h"
#include "client/runtime/vuru/report/routing_trace.h"
#include "client/runtime/vuru/session/status.h"

namespace vantora::vuru {

inline constexpr int64_t kReportMaxBytes = 4194304;
inline constexpr int64_t kReportOrdinaryBudget = 3932160;
inline constexpr int64_t kReportDiagnosisBudget = 4063232;

struct ReportResult {
  std::filesystem::path zip_path;
  std::string file_name;
  int64_t size_bytes = 0;
};

// {"zipPath":…,"fileName":…,"sizeBytes":…}, compact.
std::string ReportResultJson(const ReportResult& result);

struct ReportRequest {
  std::string raw_params;             // the request's parameters as received; may be empty
  std::filesystem::path exe_dir;      // the running program's folder
  std::filesystem::path work_root;    // the engine work root; its parent is the data root
  VuruVPNStatus status;               // the session's status now
  const VuruRoutingTrace* trace = nullptr;
  ReportCaller caller;
  CollectorEnvironment env = DefaultCollectorEnvironment();
  Clock* clock = nullptr;
  std::vector<std::filesystem::path> log_folders;  // empty: the usual search folders
};

Result<ReportResult> collectSupportReport(const Context& ctx, const ReportRequest& request);

}  // namespace vantora::vuru
