// One POST to the service's HTTPS backend, for the UI's support clients: the host name resolved
// through the platform's name lookup, TLS 1.2 or newer checked against that name, no proxy, no
// redirects, a 5 s connect, 5 s for the answer's head and 5 s for its body (read and dropped),
// and the caller's context able to end it at any point. The answer is the HTTP status.
//
// Failures carry the codes of domain_fallback.h for the socket, TLS, time-out and HTTP-exchange
// kinds, so a caller can tell which are worth a try on the other backend domain.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::ui::support {

struct BackendHttpOptions {
  // PEM of the one certificate authority to trust instead of the system's store. Set only by
  // tests in-process (a CA made at test time); never read from the environment or a file the
  // program is told about. Where the platform has a certificate store port, its emulated half
  // takes this place.
  std::optional<std::string> trusted_ca_pem = std::nullopt;
  // Tests only: every connection goes to this port of the resolved address in place of the
  // URL's, while TLS still checks the URL's host name.
  std::optional<uint16_t> connect_port = std::nullopt;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds body_timeout{5000};
};

using BackendHeaders = std::vector<std::pair<std::string, std::string>>;

// POSTs `body` to the absolute https `url` with `headers` (each replaces any default of its
// name); the answer's status.
Result<int> PostToBackend(const Context& ctx, const std::string& url,
                          const BackendHeaders& headers, const std::string& body,
                          const BackendHttpOptions& options = {});

}  // namespace vantora::ui::support
