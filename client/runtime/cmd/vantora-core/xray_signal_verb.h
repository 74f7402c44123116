// `--vuru-xray-signal <pid>`: the console-break helper the Xray engine's stop runs.
#pragma once

#include <span>
#include <string>

namespace vantora::core {

// Exit code 0 when the break was delivered and confirmed, 1 otherwise; prints nothing.
int RunXraySignalVerb(std::span<const std::string> args);

}  // namespace vantora::core
