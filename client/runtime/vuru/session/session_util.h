// Small helpers shared by the controller's files: coded errors that keep their cause, the
// wiping of request and configuration copies, and the holder of the operation lease.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "client/runtime/engine/core/lease.h"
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

// Gives the operation lease back when a leased operation ends, however it ends.
class LeaseHold {
 public:
  explicit LeaseHold(engine::OneSlotLease& lease) : lease_(lease) {}
  ~LeaseHold() { lease_.Release(); }
  LeaseHold(const LeaseHold&) = delete;
  LeaseHold& operator=(const LeaseHold&) = delete;

 private:
  engine::OneSlotLease& lease_;
};

}  // namespace vantora::vuru::detail
