// The deployment switch: the one constant of the build that every entry point of the protected
// deployment tests before it does anything. Product programs link deployment_switch_set.cpp, so
// every entry answers with its package error; only test drivers under testing/ link the cleared
// switch. Nothing the product reads at run time (a flag, a variable, a file) can change it.
#pragma once

namespace vantora::protecteddeploy {

// True while the deployment is switched off.
bool DeploymentSwitchSet();

}  // namespace vantora::protecteddeploy
