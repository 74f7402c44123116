/*
 * Answers true unconditionally, so entries that test it refuse.
 */
#include "client/runtime/protected/deployment_switch.h"

namespace vantora::protecteddeploy {

bool DeploymentSwitchSet() { return true; }

}  // namespace vantora::protecteddeploy
