// Message digests (SHA-256, SHA-1, MD5) on OpenSSL: one-shot, streaming and file digests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/crypto/bytes.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;
using Md5Digest = std::array<uint8_t, 16>;

Sha256Digest Sha256(ByteView data);
inline Sha256Digest Sha256(std::string_view data) { return Sha256(AsBytes(data)); }
Sha1Digest Sha1(ByteView data);
inline Sha1Digest Sha1(std::string_view data) { return Sha1(AsBytes(data)); }
Md5Digest Md5(ByteView data);
inline Md5Digest Md5(std::string_view data) { return Md5(AsBytes(data)); }

// Streaming SHA-256. Finish ends the stream; Update or Finish after it is a fault.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(ByteView data);
  void Update(std::string_view data) { Update(AsBytes(data)); }
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of a file's content, read in 64 KiB pieces; checks `ctx` between pieces. Open and read
// failures carry the translated Windows code (2 missing, 5 access denied, ...).
Result<Sha256Digest> Sha256File(const Context& ctx, const std::filesystem::path& path);

}  // namespace vantora::crypto
