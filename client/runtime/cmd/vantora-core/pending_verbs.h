// Handlers of the verbs whose subsystems are not part of this build yet. Each answers as the
// verb's handler does when it fails: no document, exit code 1. The issue that builds a verb's
// subsystem replaces its handler here.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantora::core {

int RunNetworkInterfacesVerb();
int RunTunRouteSelfTestVerb();
int RunTunPacketSelfTestVerb();
int RunTunLabConfigVerb();
int RunTunSelfTestVerb();
int RunRouteSelfTestVerb();

}  // namespace vantora::core
