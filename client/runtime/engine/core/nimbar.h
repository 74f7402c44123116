// The configuration the Nimbar core takes: decoding the payload of a Nimbar run, its rules, and
// the command line built from it. The key is secret: it never reaches a command line, a log or
// an error, and every decoded copy is wiped after use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/crypto/bytes.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

struct NimbarConfig {
  NimbarConfig() = default;
  NimbarConfig(NimbarConfig&& other) noexcept;
  NimbarConfig& operator=(NimbarConfig&& other) noexcept;
  NimbarConfig(const NimbarConfig&) = delete;
  NimbarConfig& operator=(const NimbarConfig&) = delete;
  ~NimbarConfig();  // wipes the key

  int64_t Schema = 0;
  std::string Server;           // host and port joined by a colon
  crypto::Bytes EncryptionKey;  // 32 to 128 bytes; base64 text in the payload
  std::string SessionContext;   // 1 to 256 bytes
  int64_t SocksPort = 0;        // loopback SOCKS5 port; 0 only for validation

  void WipeKey();
};

// Decodes the payload leniently (unknown members ignored, names without regard to case).
// Any failure is ErrInvalidConfig; the key text is wiped on every path.
Result<NimbarConfig> DecodeNimbarConfig(std::string_view payload);

// The payload rules; ErrInvalidConfig when one is broken. With `require_port` the socks port
// must be at least 1.
Status ValidateNimbarConfig(const NimbarConfig& config, bool require_port);

// The arguments of a Nimbar run (the key stays in `key_file`).
std::vector<std::string> NimbarArguments(const NimbarConfig& config,
                                         const std::filesystem::path& key_file);

}  // namespace vantora::engine
