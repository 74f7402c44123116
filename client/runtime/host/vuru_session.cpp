#include "client/runtime/host/vuru_session.h"

#include <stdexcept>
#include <utility>

#include "client/runtime/vuru/session/session_methods.h"
#include "client/runtime/vuru/session/vuru_vpn.h"

namespace vantora::host {
namespace {

class VuruVPNSession : public VuruSession {
 public:
  explicit VuruVPNSession(std::shared_ptr<vuru::VuruVPN> vpn) : vpn_(std::move(vpn)) {
    if (!vpn_) throw std::invalid_argument("a VPN session needs its controller");
  }

  void Dispatch(const Context& request_ctx, const RequestInfo& info, const Request& request,
                Response& reply) override {
    // The request context has no deadline of its own: the session lays the method's deadline
    // over it. The params go on as the request carried them, so the session can tell an absent
    // member from an empty or null one.
    vuru::SessionReply r =
        vuru::DispatchVuruVPN(request_ctx, *vpn_, request.method, request.params,
                              info.pipe_handle);
    reply.ok = r.ok;
    reply.error = std::move(r.error);
    reply.error_code = std::move(r.error_code);
    reply.error_message = std::move(r.error_message);
    reply.state = std::move(r.state);
    reply.session_id = std::move(r.session_id);
    reply.connected_since = std::move(r.connected_since);
    reply.diagnostic = std::move(r.diagnostic);
  }

  Status Shutdown(const Context& ctx) override { return vpn_->Shutdown(ctx); }

 private:
  const std::shared_ptr<vuru::VuruVPN> vpn_;
};

}  // namespace

std::shared_ptr<VuruSession> NewVuruSession(std::shared_ptr<vuru::VuruVPN> vpn) {
  return std::make_shared<VuruVPNSession>(std::move(vpn));
}

}  // namespace vantora::host
