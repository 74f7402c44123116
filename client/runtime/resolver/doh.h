// The DNS-over-HTTPS client of the loopback relay (RFC 8484 POST). The upstream is never reached
// directly: every connection goes to the proxy engine's authenticated loopback HTTP ingress and
// is tunnelled with CONNECT to a fixed bootstrap address on port 443, so reaching the DoH server
// never needs DNS. Inside the tunnel TLS 1.2 or newer checks the URL's host name.
//
// One client serves every relay task: Exchange keeps no state between calls and the pool of
// connections is shared. Failures are the package's four errors and carry no cause; nothing is
// logged here, the proxy password least of all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"

namespace vantora::resolver {

struct DoHConfiguration {
  std::string URL;             // https, a path, port 443 written or implied, no query or fragment
  netaddr::Address Bootstrap;  // global unicast, not private, not loopback, no zone
  netaddr::Address ProxyAddress;  // the engine's loopback ingress
  uint16_t ProxyPort = 0;
  std::string Username;
  std::string Password;
};

// For tests against a CA made at test time: the one certificate authority trusted instead of
// the machine's roots (which the client reads through the certificate store's port otherwise).
// Never read from the environment.
struct DoHOptions {
  std::optional<std::string> trusted_ca_pem{};
};

// Whole exchange, connect phase (TCP to the proxy, CONNECT and TLS), and headers after the
// request went out; all on the clock of the exchange's context.
inline constexpr Duration kDoHExchangeTimeout = std::chrono::seconds(8);
inline constexpr Duration kDoHConnectTimeout = std::chrono::seconds(5);
inline constexpr Duration kDoHHeaderTimeout = std::chrono::seconds(5);
inline constexpr size_t kDoHMaxHeaderBytes = 16384;
inline constexpr size_t kDoHMaxConnections = 16;
inline constexpr size_t kDoHIdleConnections = 4;
inline constexpr Duration kDoHIdleTimeout = std::chrono::seconds(30);

class DoH {
 public:
  struct Impl;
  explicit DoH(std::unique_ptr<Impl> impl);
  ~DoH();
  DoH(const DoH&) = delete;
  DoH& operator=(const DoH&) = delete;

  // Posts `query` (checked with parseQuery: ErrMessage) exactly as received and returns the
  // answer body unchanged once it passed every check: status 200, media type
  // application/dns-message (parameters ignored), no Content-Encoding, at most 65535 bytes, and
  // validateResponse against the query. Every other failure, the context's end included, is
  // ErrExchange.
  Result<std::string> Exchange(const Context& ctx, std::string_view query) const;

  // Closes the pooled connections no exchange is using.
  void CloseIdleConnections() const;

  // The request URL (the bootstrap address in place of the host, port 443) and the Host header.
  const std::string& target() const;
  const std::string& host() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Every refusal is ErrConfiguration; nothing is left behind.
Result<std::shared_ptr<DoH>> NewDoH(const DoHConfiguration& configuration, DoHOptions options = {});

}  // namespace vantora::resolver
