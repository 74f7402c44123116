/*
 * Answers the network questions of the command line by asking the inventory, admission or profile
 * check and writing its answer as a line of text, flushed before returning. The two preflights put
 * their findings in the document and return 0 whatever they found, while the profile check also
 * shows its verdict in the exit code.
 */
#include "client/runtime/cmd/vantora-core/network_verbs.h"

#include <nlohmann/json.hpp>

#include "client/runtime/cmd/vantora-core/request_input.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/managedtun/experiment.h"
#include "client/runtime/networkhost/inventory/preflight.h"
#include "client/runtime/networkhost/managed/admission.h"

namespace vantora::core {

int RunNetworkPreflightVerb(std::ostream& out) {
  // The report holds only fixed texts and flags, so it always encodes.
  auto doc = networkhost::inventory::ReportJSON(networkhost::inventory::Preflight()).Dump();
  if (doc) out << *doc << '\n';
  out.flush();
  return 0;
}

namespace {

constexpr auto kAdmissionBudget = std::chrono::seconds(8);

}  // namespace

int RunNimbarTunPreflightVerb(std::ostream& out) {
  // Lives until the function returns, so the deadline covers the whole inspection.
  ScopedContext deadline = WithTimeout(Context::Background(), kAdmissionBudget);
  const networkhost::managed::ManagedAdmissionReport report =
      networkhost::managed::InspectManagedAdmission(deadline.ctx);
  // The blockers are the admission's own codes, so the document always encodes.
  vantora::json::Writer doc;
  doc.Field("schema", 1)
      .Field("scope", "nimbar_tun_preflight")
      .Field("ready", report.AdmissionReady)
      .Field("vpnEnabled", false)
      .Field("blockers", nlohmann::json(report.Blockers));
  if (auto text = doc.Dump()) out << *text << '\n';
  out.flush();
  return 0;
}

int RunCheckManagedProfileVerb(platform::StreamHandle in_fd, std::ostream& out) {
  Result<std::string> input = readProfileInput(in_fd);
  // The read result is tested first, so a failed read is never dereferenced and counts as not
  // valid, just like a wrong shape; the report is printed either way.
  const bool valid = input && managedtun::managedProfileShapeReady(*input);
  out << managedtun::ManagedProfileCheckReport(valid) << '\n';
  out.flush();
  return valid ? 0 : 1;
}

}  // namespace vantora::core
