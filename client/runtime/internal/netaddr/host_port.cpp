#include "client/runtime/internal/netaddr/host_port.h"

namespace vantora::netaddr {

std::optional<HostPort> SplitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t host_from = 0;  // where a stray '[' may not appear
  size_t port_from = 0;  // where a stray ']' may not appear
  if (text[0] == '[') {
    const size_t end = text.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != colon) return std::nullopt;  // "]" must be followed by the last colon
    host = text.substr(1, end - 1);
    host_from = 1;
    port_from = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (text.find('[', host_from) != std::string_view::npos) return std::nullopt;
  if (text.find(']', port_from) != std::string_view::npos) return std::nullopt;
  return HostPort{host, text.substr(colon + 1)};
}

}  // namespace vantora::netaddr
