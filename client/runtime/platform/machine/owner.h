// Objects owned by a live process: an owner is a pid plus the process start time, so a reused pid
// never keeps a dead owner's objects alive. Readers reap the objects of owners that are gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"

namespace vantora::platform {

// The calling process.
ProcessStamp SelfStamp();

// The start time of a running process; nothing when it does not exist or is a zombie.
std::optional<uint64_t> ProcessStartTicks(ProcessId pid);

// True when the process exists, is not a zombie and started at `stamp.start_ticks`.
bool IsAlive(const ProcessStamp& stamp);

// {"pid": n, "start": ticks}, the form stored in tables under the member "owner".
nlohmann::json OwnerJson(const ProcessStamp& stamp);
std::optional<ProcessStamp> OwnerFromJson(const nlohmann::json& owner);

// Removes from `table` (an object or an array) every element that is an object with an "owner"
// member naming a process that is gone. Elements without an owner are kept. Returns how many
// were removed.
size_t ReapDeadOwners(nlohmann::json& table);

// Reads a table and removes (under its lock, written back) the objects of dead owners.
Result<nlohmann::json> ReadLiveTable(const std::filesystem::path& path);

}  // namespace vantora::platform
