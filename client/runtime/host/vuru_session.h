// The VPN session as the control server serves it: the ten session methods run on the host's one
// VuruVPN, their replies copied onto the control reply, and the session shut down with the server.
#pragma once

#include <memory>

#include "client/runtime/host/controller.h"

namespace vantora::vuru {
class VuruVPN;
}  // namespace vantora::vuru

namespace vantora::host {

// The Controller's VuruVPN over `vpn`, which must not be null.
std::shared_ptr<VuruSession> NewVuruSession(std::shared_ptr<vuru::VuruVPN> vpn);

}  // namespace vantora::host
