/*
 * Each lookup asks the one method table afresh and keeps no state; the functions differ in what
 * they answer for a name the table lacks.
 */
#include "client/runtime/host/methods.h"

namespace vantora::host {

std::optional<MethodFamily> FamilyOf(std::string_view method) {
  const controlpipe::Method* m = controlpipe::FindMethod(method);
  if (m == nullptr) return std::nullopt;
  return m->family;
}

// An empty optional equals no family, so an unknown name gives false.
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
