#include "client/runtime/vuru/conflict/conflict.h"

#include <algorithm>
#include <array>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/platform/scm/service_table.h"

namespace vantora::vuru {
namespace {

const std::array<VuruConflictApp, 3>& ConflictTable() {
  static const std::array<VuruConflictApp, 3> table{{
      {"happ",
       {"HappService"},
       {"happd.exe", "sing-box.exe", "happ.exe"},
       {"happ-tun", "sing-tun"}},
      {"clash",
       {"clash_service", "clash-verge-service"},
       {"clash.exe", "clash-verge.exe", "clash-meta.exe", "cfw.exe"},
       {}},
      {"wireguard", {"WireGuardManager"}, {"wireguard.exe"}, {"wireguard"}},
  }};
  return table;
}

bool IsTarget(std::string_view image_name, const std::vector<std::string_view>& names) {
  return std::ranges::any_of(
      names, [&](std::string_view name) { return platform::SameExecutableName(image_name, name); });
}

// Whether `path` lies in `folder` or below, compared by cleaned components without case.
bool InsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path clean = path.lexically_normal();
  const std::filesystem::path base = folder.lexically_normal();
  auto it = clean.begin();
  for (const std::filesystem::path& part : base) {
    if (part.empty()) continue;  // the trailing separator of "a/b/"
    if (it == clean.end() || !strings::EqualsIgnoreAsciiCase(it->native(), part.native())) {
      return false;
    }
    ++it;
  }
  return true;
}

// Sleeps that do not watch the caller's context: the call's length is bounded by its own waits.
void Pause(const Context& ctx, Duration d) {
  IgnoreError(SleepFor(Context::Background(ctx.clock()), d));  // a background context never ends
}

}  // namespace

const VuruConflictApp& vuruConflictApp(std::string_view name) {
  const std::string key = strings::AsciiLower(strings::TrimAsciiWhitespace(name));
  for (const VuruConflictApp& app : ConflictTable()) {
    if (app.key == key) return app;
  }
  return ConflictTable().front();
}

Status stopWindowsService(const Context& ctx, std::string_view name) {
  Result<platform::ServiceRecord> record = platform::QueryService(name);
  if (!record) {
    if (record.error().HasWinCode(win::kErrorServiceDoesNotExist)) return OkStatus();
    return record.error();
  }
  if (record->status.state == platform::kServiceStopped) return OkStatus();
  // Whether the request was taken shows in the state that follows; its own result says nothing
  // more.
  IgnoreError(platform::RequestServiceStop(name));
  for (;;) {
    if (Status s = SleepFor(ctx, kConflictServicePoll); !s) return s;
    record = platform::QueryService(name);
    if (!record || record->status.state == platform::kServiceStopped) return OkStatus();
  }
}

bool anyTargetProcessRunning(const std::vector<std::string_view>& names) {
  auto processes = platform::Snapshot();
  if (!processes) return false;
  return std::ranges::any_of(*processes, [&](const platform::ProcessEntry& process) {
    return IsTarget(process.image_name, names);
  });
}

void terminateTargetProcesses(const std::vector<std::string_view>& names,
                              const std::filesystem::path& install_dir) {
  // Without the installation's own folder nothing can be told safe to end.
  if (install_dir.empty()) return;
  auto processes = platform::Snapshot();
  if (!processes) return;
  for (const platform::ProcessEntry& process : *processes) {
    if (!IsTarget(process.image_name, names)) continue;
    Result<platform::ProcessHandle> handle = platform::OpenProcess(process.pid);
    if (!handle) continue;
    // The name in the list is only a claim: the handle's own image must carry a target's name
    // (the pid may name another program by now) and must not be one of this installation's.
    Result<std::filesystem::path> image = handle->ImagePath();
    if (!image || !IsTarget(image->filename().string(), names) ||
        InsideFolder(*image, install_dir)) {
      continue;
    }
    IgnoreError(handle->Terminate());  // one that cannot be ended is left to the adapter wait
  }
}

Result<bool> anyTargetAdapterPresent(const Context& ctx,
                                     const std::vector<std::string_view>& fragments) {
  if (fragments.empty()) return false;
  auto interfaces = platform::Interfaces(ctx);
  if (!interfaces) return interfaces.error();
  return std::ranges::any_of(*interfaces, [&](const platform::InterfaceRow& row) {
    return std::ranges::any_of(fragments, [&](std::string_view fragment) {
      return strings::ContainsIgnoreAsciiCase(row.alias, fragment) ||
             strings::ContainsIgnoreAsciiCase(row.description, fragment);
    });
  });
}

Status resolveVuruConflictWindows(const Context& ctx, std::string_view app_name) {
  Result<std::filesystem::path> install_dir = platform::InstallDir();
  return resolveVuruConflictWindows(ctx, app_name,
                                    install_dir ? *install_dir : std::filesystem::path());
}

Status resolveVuruConflictWindows(const Context& ctx, std::string_view app_name,
                                  const std::filesystem::path& install_dir) {
  const VuruConflictApp& app = vuruConflictApp(app_name);
  Clock& clock = ctx.clock();
  for (std::string_view service : app.services) {
    ScopedContext bounded = WithTimeout(ctx, kConflictServiceStopBudget);
    IgnoreError(stopWindowsService(bounded.ctx, service));  // the adapter wait decides
  }
  const SteadyTime process_deadline = clock.Steady() + kConflictProcessWait;
  while (clock.Steady() < process_deadline && anyTargetProcessRunning(app.processes)) {
    Pause(ctx, kConflictProcessPoll);
  }
  terminateTargetProcesses(app.processes, install_dir);
  const SteadyTime adapter_deadline = clock.Steady() + kConflictAdapterWait;
  while (clock.Steady() < adapter_deadline) {
    Result<bool> present = anyTargetAdapterPresent(ctx, app.adapter_fragments);
    if (present && !*present) return OkStatus();
    Pause(ctx, kConflictAdapterPoll);
  }
  Result<bool> present = anyTargetAdapterPresent(ctx, app.adapter_fragments);
  if (present && *present) return Error(kConflictingAdapterStillPresent);
  return OkStatus();
}

}  // namespace vantora::vuru
