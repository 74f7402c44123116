// The cleared deployment switch, linked only by test drivers that exercise what lies behind the
// entry points of the protected deployment.
#include "client/runtime/protected/deployment_switch.h"

namespace vantora::protecteddeploy {

bool DeploymentSwitchSet() { return false; }

}  // namespace vantora::protecteddeploy
