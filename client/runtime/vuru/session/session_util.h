// Small helpers shared by the controller's files: coded errors that keep their cause and the
// wiping of request and configuration copies.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::vuru::detail {

// An error under `code` that keeps what caused it.
inline Error Coded(std::string_view code, const Error& cause) {
  return Error::WithCause(std::string(code), std::string(code), cause);
}

inline void Wipe(std::string& text) {
  crypto::SecureWipe(std::span<char>(text.data(), text.size()));
  text.clear();
}

}  // namespace vantora::vuru::detail
