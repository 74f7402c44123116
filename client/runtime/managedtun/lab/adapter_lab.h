// The adapter lab: brings one TUN adapter up through the mihomo engine in isolation from any
// traffic, sees it carry the lab address, runs an optional exercise while it is up, and takes it
// away again without leaving anything behind. Every TUN lab runs on top of it with an engine
// configuration of its own; with a route journal it also keeps the adapter intent journal beside
// that journal from before the adapter exists until it is proven gone.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/engine/core/runner.h"
#include "client/runtime/platform/base/process_id.h"

namespace vantora::managedtun::lab {

inline constexpr std::string_view kAdapterLabScope = "isolated_tun_adapter";
inline constexpr std::string_view kLabAddress = "198.18.97.1/30";
inline constexpr std::string_view kLabEngine = "mihomo";
inline constexpr std::string_view kValidationAdapterName = "VNLconfigcheck";
inline constexpr std::string_view kLabWorkPrefix = "vantora-tun-lab-";
// The lease a run holds locked in its work folder for as long as it runs; a killed run's lock
// goes with its process, which is how the next run knows the folder is left over.
inline constexpr std::string_view kLabLeaseName = "lab.lease";
// How long the cleanup may take to stop the engine and see the adapter gone, on a context of
// its own that the lab's context does not reach.
inline constexpr auto kAdapterCleanupBudget = std::chrono::seconds(10);

struct LabReport {
  int Schema = 1;
  std::string Scope{kAdapterLabScope};
  bool Success = false;
  bool Created = false;
  bool AddressReady = false;
  std::string ExpectedAddress{kLabAddress};
  std::vector<std::string> ObservedAddresses{};
  bool Removed = false;
  std::string Interface{};
  std::string InterfaceID{};
  std::string Error{};
};

// {"schema","scope","success","created","addressReady","expectedAddress","observedAddresses",
//  "removed","interface","interfaceId","error"}; the last four and "observedAddresses" left out
// when empty.
json::Writer LabReportJSON(const LabReport& report);

// Runs while the adapter is up, with the adapter's name and the process id of the engine behind
// it (so what it sends the engine's listeners goes only to that process's own).
using LabExercise = std::function<Status(const Context& ctx, const std::string& adapter,
                                         platform::ProcessId engine)>;
// The engine configuration for an adapter name.
using LabConfigMaker = std::function<engine::Config(const std::string& adapter)>;

// The base lab configuration: the adapter `adapter` with the lab address and no route, no DNS,
// every connection rejected.
engine::Config labConfig(const std::string& adapter);
// labConfig for "VNLconfigcheck".
engine::Config LabConfigForValidation();

// Removes the work folders of killed lab runs from the temporary folder `temp`: folders named
// kLabWorkPrefix and six characters, the caller's own and open to no one else, whose lease no
// run holds any more. A folder without a lease (a run that has only just made it), a held lease,
// a link or another account's folder is left alone. Works by handle from `temp` on, never
// following a link. Returns how many folders it removed.
int SweepKilledLabFolders(const std::filesystem::path& temp);

// The whole run: preflight, engine record, a random "VNL" name, collision check, the sweep of
// killed runs' work folders, its own work folder with its lease held, engine process, the
// adapter intent journal when `route_journal` is not empty, the engine's start, the wait for the
// adapter and its address, the identity checkpoint (with a journal), the exercise; then the
// cleanup on its own 10 s context. `success` only with an empty `error`.
LabReport runJournaledAdapterLabConfig(const Context& ctx, const std::filesystem::path& engines,
                                       const LabExercise& exercise,
                                       const std::filesystem::path& route_journal,
                                       const LabConfigMaker& make_config);
LabReport runJournaledAdapterLab(const Context& ctx, const std::filesystem::path& engines,
                                 const LabExercise& exercise,
                                 const std::filesystem::path& route_journal);
LabReport runAdapterLab(const Context& ctx, const std::filesystem::path& engines,
                        const LabExercise& exercise);
// The lab with labConfig, no exercise and no journal.
LabReport RunLab(const Context& ctx, const std::filesystem::path& engines);

}  // namespace vantora::managedtun::lab
