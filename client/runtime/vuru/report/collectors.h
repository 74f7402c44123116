// The raw material of the support report: the installation's build record, the service and
// process status, the system's network commands, recent event-log entries, the engine's
// self-test with a check of the log masking, and the log and state files of the data folders.
// None of them fails the report: each turns its own failures into text, a note or a collection
// check. Text from other programs is normalised to UTF-8 first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/vuru/session/status.h"

namespace vantora::vuru {

inline constexpr size_t kReportLogTailBytes = 524288;
inline constexpr int kReportMaxLogFiles = 64;

struct vuruDiagnosticCollectionCheck {
  std::string artifact;
  std::string status;  // collected, unavailable, failed, partial
  std::string code;
  int64_t elapsed_ms = 0;
};

struct networkDiagnostics {
  std::string IPConfig, RoutePrint, DNSServers, WintunState;
  std::vector<vuruDiagnosticCollectionCheck> Checks;
};

// How the collectors run outside programs and find the engine; tests replace them.
struct CollectorEnvironment {
  // Runs a system tool (a name such as "sc.exe") with `args` within `limit` of `ctx`, standard
  // output and error together: the output, or the failure.
  std::function<Result<std::string>(const Context& ctx, std::string_view tool,
                                    const std::vector<std::string>& args, Duration limit)>
      run_tool;
  // The engine self-test: success, stage, error text.
  std::function<void(const Context& ctx, const std::filesystem::path& engines, bool& success,
                     std::string& stage, std::string& error)>
      self_test;
};
CollectorEnvironment DefaultCollectorEnvironment();

std::string collectManifestData(const std::filesystem::path& exe_dir,
                                const std::filesystem::path& data_root,
                                std::vector<std::string>& notes);
std::string calcFileSha256(const std::filesystem::path& path);
std::string collectServiceStatusData(const Context& ctx, const CollectorEnvironment& env,
                                     std::vector<std::string>& notes,
                                     const VuruVPNStatus& status);
networkDiagnostics collectNetworkDiagnostics(const Context& ctx, const CollectorEnvironment& env);
std::string collectEventLogs(const Context& ctx, const CollectorEnvironment& env,
                             std::vector<std::string>& notes);
std::string collectSelfTestData(const Context& ctx, const CollectorEnvironment& env,
                                const std::filesystem::path& exe_dir);

// Calls `emit` (entry name, bytes) once per collected file; false when the collection was
// incomplete. `search` replaces the folders searched (tests); empty means the data root, the
// engine work root, the data root's logs and Vantora under LOCALAPPDATA, APPDATA and TEMP.
bool collectLogFiles(const std::filesystem::path& work_root,
                     const std::function<void(const std::string&, const std::string&)>& emit,
                     std::vector<std::string>& notes,
                     const std::vector<std::filesystem::path>& search = {});

// The last `max_bytes` of a file behind a line saying how many earlier bytes were left out. The
// cut is moved forward to the next line end when one lies in the tail, else to a character
// boundary (an even offset in a UTF-16 file, the start of a UTF-8 sequence otherwise), so no
// character arrives cut in half.
Result<std::string> readLogCapped(const std::filesystem::path& path, size_t max_bytes);

std::string normalizeToUTF8(std::string_view bytes);
std::string decodeUTF16(std::string_view bytes, bool big_endian);
std::string cleanOutput(std::string_view output, const Error* error);

}  // namespace vantora::vuru
