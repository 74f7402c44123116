/*
 * Hands parsing and formatting to the shared address library, adding only leave for host bits and
 * a full-length suffix by address family.
 */
#include "client/runtime/engine/xraytun/ip.h"

namespace vantora::engine {

Result<netaddr::Prefix> ParseConfigPrefix(std::string_view text) {
  return netaddr::Prefix::Parse(text, {.allow_host_bits = true});
}

std::string HostPrefixText(const netaddr::Address& address) {
  return address.ToString() + (address.Is6() ? "/128" : "/32");
}

}  // namespace vantora::engine
