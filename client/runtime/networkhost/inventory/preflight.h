// The network preflight: whether this process may change the machine's network and whether the
// lab address range is free. It never fails; every failure becomes a blocker.
#pragma once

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

// The address range of the lab and managed tunnels, as configured (198.18.97.0/30 once masked).
inline constexpr std::string_view kLabRange = "198.18.97.1/30";

struct Report {
  int Schema = 1;
  std::string Platform = "windows";
  bool Elevated = false;
  bool Ready = false;  // no blockers
  std::vector<std::string> Blockers{};
};

// {"schema","platform","elevated","ready","blockers"}; "blockers" is [] when ready.
vantora::json::Writer ReportJSON(const Report& report);

// No error when no local address, in prefix form with its on-link length, overlaps the lab
// range; ErrLabAddressConflict, or the error of listing interfaces or addresses, otherwise.
Status CheckLabRangeFree(const Context& ctx);

// The report for a process with the given rights, the lab range checked under `ctx`.
Report PreflightFor(const Context& ctx, bool elevated);

// The report for this process.
Report Preflight();

}  // namespace vantora::networkhost::inventory
