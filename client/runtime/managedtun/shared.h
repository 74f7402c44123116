// Small helpers the managed tunnel's files share: the address classes its checks name, and the
// wiping of secret text (configuration payloads, passwords) once it is no longer needed.
#pragma once

#include <span>
#include <string>

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/netaddr/address.h"

namespace vantora::managedtun {

// An IPv4 address that is global unicast: not unspecified, loopback, link-local, multicast or
// the limited broadcast address. An IPv4-mapped IPv6 address is not IPv4 here.
inline bool IsGlobalUnicastIPv4(const netaddr::Address& a) {
  if (!a.Is4() || a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() || a.IsLinkLocal()) {
    return false;
  }
  return a != netaddr::Address::FromV4(0xffffffffu);
}

// Global unicast IPv4 and not private (10/8, 172.16/12, 192.168/16).
inline bool IsPublicIPv4(const netaddr::Address& a) {
  return IsGlobalUnicastIPv4(a) && !a.IsPrivate();
}

// Sets every byte of `text` to zero; its length stays.
inline void WipeText(std::string& text) {
  crypto::SecureWipe(std::span<char>(text.data(), text.size()));
}

}  // namespace vantora::managedtun
