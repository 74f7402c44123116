#include "client/runtime/cmd/vantora-core/network_verbs.h"

#include <nlohmann/json.hpp>

#include "client/runtime/cmd/vantora-core/request_input.h"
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
  ScopedContext deadline = WithTimeout(Context::Background(), kAdmissionBudget);
  const networkhost::managed::ManagedAdmissionReport report =
      networkhost::managed::InspectManagedAdmission(deadline.ctx);
  // Assembled from single values, so its keys come in ascending order.
  nlohmann::json doc = {{"blockers", report.Blockers},
                        {"ready", report.AdmissionReady},
                        {"schema", 1},
                        {"scope", "nimbar_tun_preflight"},
                        {"vpnEnabled", false}};
  out << doc.dump() << '\n';
  out.flush();
  return 0;
}

int RunCheckManagedProfileVerb(int in_fd, std::ostream& out) {
  Result<std::string> input = readProfileInput(in_fd);
  const bool valid = input && managedtun::managedProfileShapeReady(*input);
  out << managedtun::ManagedProfileCheckReport(valid) << '\n';
  out.flush();
  return valid ? 0 : 1;
}

}  // namespace vantora::core
