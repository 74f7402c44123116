// The fault point table of the Linux build: every point runs the machine's fault rules
// (faults.json under the machine root).
#include "client/runtime/platform/base/fault_points.h"
#include "client/runtime/platform/machine/faults.h"

namespace vantora::platform {

FaultPointOps& FaultPoints() {
  static FaultPointOps ops{
      .check = [](const Context* ctx, std::string_view op, std::string_view subject) -> Status {
        return ctx != nullptr ? FaultPoint(*ctx, op, subject) : FaultPoint(op, subject);
      }};
  return ops;
}

}  // namespace vantora::platform
