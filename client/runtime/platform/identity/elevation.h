// Whether this process holds administrative rights (an elevated token on Windows).
#pragma once

namespace vantora::platform {

// True when the effective uid is 0 or CAP_NET_ADMIN is in the effective capability set.
bool IsElevated();

}  // namespace vantora::platform
