/*
 * Maps the engine helper's boolean result to an exit code, forwarding the arguments unchanged.
 */
#include "client/runtime/cmd/vantora-core/xray_signal_verb.h"

#include "client/runtime/vuru/engine/console_signal.h"

namespace vantora::core {

int RunXraySignalVerb(std::span<const std::string> args) {
  return vuru::runVuruXraySignal(args) ? 0 : 1;
}

}  // namespace vantora::core
