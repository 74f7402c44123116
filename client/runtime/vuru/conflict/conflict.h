// Closing a competing VPN application on the user's request: its Windows services are stopped,
// its processes get a moment to exit and the rest are ended, then its TUN adapters are awaited
// gone. Only the applications of the known table are ever touched, and never a process that
// runs an executable of this installation (its programs or its engines), whatever its name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::vuru {

inline constexpr std::string_view kConflictingAdapterStillPresent =
    "conflicting_adapter_still_present";

// The waits, on the context's clock.
inline constexpr Duration kConflictServiceStopBudget = std::chrono::seconds(8);
inline constexpr Duration kConflictServicePoll = std::chrono::milliseconds(200);
inline constexpr Duration kConflictProcessWait = std::chrono::seconds(3);
inline constexpr Duration kConflictProcessPoll = std::chrono::milliseconds(200);
inline constexpr Duration kConflictAdapterWait = std::chrono::seconds(6);
inline constexpr Duration kConflictAdapterPoll = std::chrono::milliseconds(250);

// One known application: its services in stop order, its process image names and fragments of
// its adapters' aliases or descriptions.
struct VuruConflictApp {
  std::string_view key;
  std::vector<std::string_view> services;
  std::vector<std::string_view> processes;
  std::vector<std::string_view> adapter_fragments;
};

// The row for a requested name: trimmed and lower-cased; an empty or unknown name is "happ".
const VuruConflictApp& vuruConflictApp(std::string_view name);

// Stops the application's services, waits up to 3 s for its processes, ends the remaining ones,
// and waits up to 6 s for its adapters to go: "conflicting_adapter_still_present" when one is
// still listed then; service and process failures are passed over. Executables inside
// `install_dir` are never ended; the first form takes the running program's folder.
Status resolveVuruConflictWindows(const Context& ctx, std::string_view app_name);
Status resolveVuruConflictWindows(const Context& ctx, std::string_view app_name,
                                  const std::filesystem::path& install_dir);

// Asks the service to stop and waits (every 200 ms) until it is stopped or cannot be queried;
// a service that does not exist or is stopped already succeeds at once; the context's error when
// it ends first.
Status stopWindowsService(const Context& ctx, std::string_view name);

// Whether a process with one of these image names runs (names compare without case).
bool anyTargetProcessRunning(const std::vector<std::string_view>& names);

// Ends every process with one of these image names whose executable, read from the process
// itself, carries that name and lies outside `install_dir`. Processes that cannot be opened or
// read are passed over.
void terminateTargetProcesses(const std::vector<std::string_view>& names,
                              const std::filesystem::path& install_dir);

// Whether an interface's alias or description contains one of the fragments (without case).
// No fragments: false without reading anything.
Result<bool> anyTargetAdapterPresent(const Context& ctx,
                                     const std::vector<std::string_view>& fragments);

}  // namespace vantora::vuru
