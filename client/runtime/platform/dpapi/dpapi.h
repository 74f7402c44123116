// Data protection bound to the calling account (the DPAPI stand-in): blobs that only the
// account that made them can open. AES-256-GCM under a 32-byte per-account key kept in the
// account's own key folder <machine root>/dpapi/<uid>/key (folder owned by that uid and closed to
// everyone else, key 0600); the blob names its account.
//
// dpapi/ itself is shared: each account adds its folder there. Only folders the account owns and
// nobody else can enter count as its key folders, so an entry another account planted under its
// name is never used; the account then keeps its key in a spare folder "<uid>.<random>" of its
// own, and opening tries each of its keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "client/runtime/internal/crypto/bytes.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform {

// Failures: win::kErrorInvalidData when the blob is damaged, win::kNteBadKeyState when it
// belongs to another account (or this account has no key).

// Bytes that are wiped when they go away. Move-only, so no stray copy outlives the original.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(crypto::Bytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  crypto::ByteView view() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  void Wipe();
  crypto::Bytes bytes_;
};

// Seals `plaintext` for the effective account, creating its key on first use.
Result<crypto::Bytes> Protect(crypto::ByteView plaintext);

// Opens a blob made by Protect under the effective account. Another account's blob (or no key
// for this account) fails with win::kNteBadKeyState; a damaged or truncated blob with
// win::kErrorInvalidData; an unusable key file (wrong owner, mode or size, a link) with 5.
Result<SecretBytes> Unprotect(crypto::ByteView blob);

}  // namespace vantora::platform
