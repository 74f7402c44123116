#include "client/runtime/cmd/vantora-core/pending_verbs.h"

namespace vantora::core {
namespace {

// The exit code of a handler that could not do its work.
constexpr int kFailed = 1;

}  // namespace

// The preflight and lab configuration verbs exit 0 whenever they print their document; without
// one they fail rather than report success on empty output.
int RunNetworkInterfacesVerb() { return kFailed; }
int RunTunRouteSelfTestVerb() { return kFailed; }
int RunTunPacketSelfTestVerb() { return kFailed; }
int RunTunLabConfigVerb() { return kFailed; }
int RunTunSelfTestVerb() { return kFailed; }
int RunRouteSelfTestVerb() { return kFailed; }

}  // namespace vantora::core
