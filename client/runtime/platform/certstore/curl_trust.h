// The TLS trust of a libcurl transfer, one rule for every curl client of the product: the server's
// chain is verified against the machine's trusted roots from the certificate store port (or, in
// a test, one CA made at test time in their place) and against nothing else: neither the CA file
// nor the folder libcurl was built with, nor one named by the environment.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::certstore {

// The PEM text a transfer trusts: `test_ca_pem` when one is given, else TrustedRootsPem (its
// error as it is).
Result<std::string> CurlTrustedPem(const Context& ctx,
                                   const std::optional<std::string>& test_ca_pem = std::nullopt);

// Makes `easy` verify the server against `pem` alone (copied into the handle; none for a
// transfer without TLS when `pem` is empty), with peer and host name checks on.
void TrustOnly(CURL* easy, const std::string& pem);

}  // namespace vantora::platform::certstore
