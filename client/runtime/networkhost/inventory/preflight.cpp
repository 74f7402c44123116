/*
 * Decides whether the lab network may be set up, by combining the process's rights with a scan of
 * the machine's local addresses. Each problem found becomes a blocker in a report, and the scan's
 * own error is kept beside it. The report is then either written as JSON or turned into a single
 * status for callers that must stop.
 */
#include "client/runtime/networkhost/inventory/preflight.h"

#include <nlohmann/json.hpp>

#include "client/runtime/platform/identity/elevation.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::networkhost::inventory {
namespace {

// A listing the check could not read.
Error InventoryFailed(std::string_view listing, const Error& cause) {
  // The cause goes into the text for people and into the chain for code, so a caller can still
  // test for the underlying Windows error.
  return Error::WithCause(std::string(kLabInventoryFailed),
                          std::string(kLabInventoryFailed) + ": " + std::string(listing) + ": " +
                              cause.Text(),
                          cause);
}

// The address with its on-link length, or nothing for a row that is not an IPv4 or IPv6 address
// with a length its family allows.
std::optional<netaddr::Prefix> AddressPrefix(const platform::UnicastAddressRow& row) {
  if (row.address.family != platform::IpFamily::kIpv4 &&
      row.address.family != platform::IpFamily::kIpv6) {
    return std::nullopt;
  }
  auto address = row.address.ToAddress();
  if (!address) return std::nullopt;
  auto prefix = netaddr::Prefix::Make(address->WithoutZone(), row.on_link_prefix_length);
  if (!prefix) return std::nullopt;
  return *prefix;
}

}  // namespace

vantora::json::Writer ReportJSON(const Report& report) {
  vantora::json::Writer w;
  w.Field("schema", report.Schema)
      .Field("platform", report.Platform)
      .Field("elevated", report.Elevated)
      .Field("ready", report.Ready)
      .Field("blockers", nlohmann::json(report.Blockers));
  return w;
}

Status CheckLabRangeFree(const Context& ctx) {
  static const netaddr::Prefix kLab = *netaddr::Prefix::Parse(kLabRange, {.allow_host_bits = true});
  // Only the success of this read matters here; the overlap test below uses the address rows
  // alone.
  auto interfaces = platform::Interfaces(ctx);
  if (!interfaces) return InventoryFailed("listing interfaces", interfaces.error());
  auto addresses = platform::UnicastAddresses(ctx, platform::IpFamily::kUnspecified);
  if (!addresses) return InventoryFailed("listing addresses", addresses.error());
  for (const platform::UnicastAddressRow& row : *addresses) {
    std::optional<netaddr::Prefix> prefix = AddressPrefix(row);
    if (prefix && prefix->Overlaps(kLab)) {
      return Error::WithText(std::string(kLabAddressConflict),
                             "lab range overlaps local address " + prefix->ToString());
    }
  }
  return OkStatus();
}

Report PreflightFor(const Context& ctx, bool elevated) {
  Report report;
  report.Elevated = elevated;
  if (!elevated) report.Blockers.emplace_back(kBlockerAdministratorRequired);
  // Runs without elevation too, so one report can show both blockers, the administrator one first.
  if (Status free = CheckLabRangeFree(ctx); !free) {
    report.Blockers.emplace_back(kBlockerLabAddressConflict);
    report.LabCheck = free.error();
  }
  report.Ready = report.Blockers.empty();
  return report;
}

Report Preflight() { return PreflightFor(Context::Background(), platform::IsElevated()); }

Status ReadyStatus(const Report& report) {
  if (report.Ready) return OkStatus();
  std::string text = "preflight blockers:";
  for (const std::string& blocker : report.Blockers) text += " " + blocker;
  if (!report.LabCheck) return Error::WithText("preflight_not_ready", text);
  // Keeping the check's error as the cause lets Is(kLabAddressConflict) succeed although the outer
  // code is preflight_not_ready.
  return Error::WithCause("preflight_not_ready", text + " (" + report.LabCheck->Text() + ")",
                          *report.LabCheck);
}

}  // namespace vantora::networkhost::inventory
