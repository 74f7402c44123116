// The warning sink of a TUN configuration run: every repair of the subscription's
// configuration is reported through one of these.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::engine {

// An empty sink means the operation repairs silently.
using WarnFunc = std::function<void(const std::string&)>;

inline void Warn(const WarnFunc& warn, const std::string& message) {
  if (warn) warn(message);
}

// The tags of a warning as "[a b c]".
std::string FormatTagList(const std::vector<std::string>& tags);

// Writes "<date> <time> [xray_tun] <message>" as one line to the host log (standard error).
void LogXrayTunWarning(std::string_view message);

}  // namespace vantora::engine
