// The admission check of a connection that runs without a crash guard: another product's
// top-weight tunnel sublayer blocking DNS would silently break name resolution in the tunnel,
// so such a connection is refused up front.
#pragma once

#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::filter {

inline constexpr std::string_view kSoftDnsSessionName = "Vantora Soft DNS admission";
inline constexpr std::string_view kSuspectSublayerName = "sing-tun";

// ErrVuruPriorityConflict when a weight-65535 "sing-tun" sublayer holds an enabled block on an
// ALE connect layer whose one condition is remote port == 53.
Status SoftDnsConflict(const std::vector<platform::WfpSublayer>& sublayers,
                       const std::vector<platform::WfpFilter>& filters);

// Lists sublayers and configured filters in a session of its own and runs SoftDnsConflict.
Status CheckSoftDnsConflict(const Context& ctx);

}  // namespace vantora::networkhost::filter
