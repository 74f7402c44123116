// The network preflight: whether this process may change the machine's network and whether the
// lab address range is free. It never fails; every failure becomes a blocker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/writer.h"

namespace vantora::networkhost::inventory {

inline constexpr std::string_view kBlockerAdministratorRequired = "administrator_required";
inline constexpr std::string_view kBlockerLabAddressConflict =
    "lab_address_conflict_or_inventory_failed";

// The codes of a failed lab range check: a local address in the range, or a listing of the
// interfaces or their addresses that could not be read (its error as the cause). The report's
// blocker is the same for both; the check's error says which.
inline constexpr std::string_view kLabAddressConflict = "lab_address_conflict";
inline constexpr std::string_view kLabInventoryFailed = "lab_inventory_failed";

// The address range of the lab and managed tunnels, as configured (198.18.97.0/30 once masked).
inline constexpr std::string_view kLabRange = "198.18.97.1/30";

struct Report {
  int Schema = 1;
  std::string Platform = "windows";
  bool Elevated = false;
  bool Ready = false;  // no blockers
  std::vector<std::string> Blockers{};
  // Not in the document: why the lab range check failed, when it did.
  std::optional<Error> LabCheck{};
};

// {"schema","platform","elevated","ready","blockers"}; "blockers" is [] when ready.
vantora::json::Writer ReportJSON(const Report& report);

// No error when no local address, in prefix form with its on-link length, overlaps the lab
// range; kLabAddressConflict naming the address, or kLabInventoryFailed naming the listing that
// failed (its error as the cause), otherwise.
Status CheckLabRangeFree(const Context& ctx);

// The report for a process with the given rights, the lab range checked under `ctx`.
Report PreflightFor(const Context& ctx, bool elevated);

// The report for this process.
Report Preflight();

// No error for a ready report; otherwise an error with the blockers and the lab check's error in
// its text (and chain), for a caller that refuses to go on.
Status ReadyStatus(const Report& report);

}  // namespace vantora::networkhost::inventory
