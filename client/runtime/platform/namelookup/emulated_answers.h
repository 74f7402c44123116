// The emulated resolver's table (<machine root>/net/resolver.json): what tests and the machine
// tool seed so that names resolve to the addresses they choose.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"

namespace vantora::platform::namelookup {

// Makes `name` (compared without case) answer `addresses` in this order, replacing what it
// answered before, and switches the port to the emulated table. An empty list makes the name
// known without an address (11004).
Status SetEmulatedAnswer(std::string_view name, const std::vector<netaddr::Address>& addresses);
// Forgets every answer; the port stays on the emulated table (every name is then unknown).
Status ClearEmulatedAnswers();
// Switches the port back to the operating system's resolver; the answers are kept.
Status UseSystemLookup();
// The table as JSON text ("{}" when there is none).
Result<std::string> DumpEmulatedTable();

}  // namespace vantora::platform::namelookup
