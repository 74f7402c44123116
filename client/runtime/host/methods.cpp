#include "client/runtime/host/methods.h"

namespace vantora::host {

MethodFamily FamilyOf(std::string_view method) {
  const controlpipe::Method* m = controlpipe::FindMethod(method);
  if (m == nullptr) return MethodFamily::kUnknown;
  switch (m->family) {
    case controlpipe::Family::kServer:
      return MethodFamily::kServer;
    case controlpipe::Family::kNetwork:
      return MethodFamily::kNetwork;
    case controlpipe::Family::kVuruVPN:
      return MethodFamily::kVuruVPN;
    case controlpipe::Family::kTracked:
      return MethodFamily::kTracked;
    case controlpipe::Family::kManaged:
      return MethodFamily::kManaged;
  }
  return MethodFamily::kUnknown;
}

bool vuruVPNMethod(std::string_view method) { return FamilyOf(method) == MethodFamily::kVuruVPN; }

bool trackedLegacyMutation(std::string_view method) {
  const controlpipe::Method* m = controlpipe::FindMethod(method);
  if (m == nullptr) return method.starts_with("network_");
  return m->legacy_mutation;
}

std::chrono::seconds RaisedWatchdog(std::string_view method) {
  const controlpipe::Method* m = controlpipe::FindMethod(method);
  return m == nullptr ? kDefaultWatchdog : m->watchdog;
}

}  // namespace vantora::host
