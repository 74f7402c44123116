#include "client/runtime/cmd/vantora-core/network_verbs.h"

#include "client/runtime/networkhost/inventory/preflight.h"

namespace vantora::core {

int RunNetworkPreflightVerb(std::ostream& out) {
  // The report holds only fixed texts and flags, so it always encodes.
  auto doc = networkhost::inventory::ReportJSON(networkhost::inventory::Preflight()).Dump();
  if (doc) out << *doc << '\n';
  out.flush();
  return 0;
}

}  // namespace vantora::core
