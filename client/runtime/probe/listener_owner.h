// Who listens on a loopback port: proxy credentials are sent to 127.0.0.1:<port> only when every
// socket listening there belongs to the core's own process, since a port the core released (or
// never took) can be taken by any other local program.
#pragma once

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"

namespace vantora::probe {

// Success when at least one socket listens on 127.0.0.1:`port` (or on any address of that port)
// and every such socket is held by process `pid`; kProxyListenerNotOwned otherwise.
Status CheckLoopbackListenerOwner(int port, platform::ProcessId pid);

// True when some socket listens on 127.0.0.1:`port` (or on any address of that port).
bool LoopbackListenerExists(int port);

}  // namespace vantora::probe
