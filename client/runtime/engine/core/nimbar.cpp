/*
 * Turns a JSON payload into a NimbarConfig, checks it and builds the core's command line. Decoding
 * checks only form and types, so ValidateNimbarConfig must pass before NimbarArguments is used.
 * The key is wiped wherever it was held in text or in a config, and the command line carries only
 * the path of a key file.
 */
#include "client/runtime/engine/core/nimbar.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/lenient_json.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/netaddr/host_port.h"

namespace vantora::engine {
namespace {

constexpr size_t kMinKeyBytes = 32;
constexpr size_t kMaxKeyBytes = 128;
constexpr size_t kMaxSessionContextBytes = 256;

bool SessionContextChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

bool ValidServer(std::string_view server) {
  std::optional<netaddr::HostPort> split = netaddr::SplitHostPort(server);
  if (!split) return false;
  const std::string_view host = split->host, port = split->port;
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  // Five digits at most keep the value within 99999, so the conversion below cannot overflow:
  // "70000" converts and then fails the range check, while "00443" is accepted as 443.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  int value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value >= 1 && value <= 65535;
}

bool ValidSessionContext(std::string_view text) {
  if (text.empty() || text.size() > kMaxSessionContextBytes) return false;
  for (char c : text) {
    if (!SessionContextChar(c)) return false;  // also refuses leading and trailing blanks
  }
  return true;
}

}  // namespace

NimbarConfig::NimbarConfig(NimbarConfig&& other) noexcept
    : Schema(other.Schema),
      Server(std::move(other.Server)),
      EncryptionKey(std::move(other.EncryptionKey)),
      SessionContext(std::move(other.SessionContext)),
      SocksPort(other.SocksPort) {
  // Leaves the source without key bytes whatever state the move left it in.
  other.EncryptionKey.clear();
}

NimbarConfig& NimbarConfig::operator=(NimbarConfig&& other) noexcept {
  if (this != &other) {
    // The old key must be wiped before the assignment, which could free its buffer with the bytes
    // still in it. The self-assignment test above keeps this from destroying the key being moved.
    WipeKey();
    Schema = other.Schema;
    Server = std::move(other.Server);
    EncryptionKey = std::move(other.EncryptionKey);
    other.EncryptionKey.clear();
    SessionContext = std::move(other.SessionContext);
    SocksPort = other.SocksPort;
  }
  return *this;
}

NimbarConfig::~NimbarConfig() { WipeKey(); }

void NimbarConfig::WipeKey() {
  // Wiping comes before clear(), which only drops the size and leaves the bytes in memory.
  crypto::SecureWipe(std::span<uint8_t>(EncryptionKey.data(), EncryptionKey.size()));
  EncryptionKey.clear();
}

Result<NimbarConfig> DecodeNimbarConfig(std::string_view payload) {
  Result<nlohmann::ordered_json> doc = ParseLenientObject(payload);
  if (!doc) return ErrInvalidConfig;
  NimbarConfig config;
  std::string key_text;
  json::OrderedBinder binder(*doc, kLenientBind);
  binder.Optional("schema", &config.Schema)
      .Optional("server", &config.Server)
      .Optional("encryptionKey", &key_text)
      .Optional("sessionContext", &config.SessionContext)
      .Optional("socksPort", &config.SocksPort);
  bool ok = binder.Finish().has_value();
  // An absent or empty key is not an error here; it stays at zero bytes, which validation refuses
  // as shorter than 32.
  if (ok && !key_text.empty()) {
    Result<crypto::Bytes> key = crypto::Base64Decode(key_text, crypto::kStdBase64);
    if (key) {
      config.EncryptionKey = std::move(*key);
    } else {
      ok = false;
    }
  }
  // The key's text exists both here and in the parsed document. Both are wiped before the result
  // is looked at, so a failed decode leaves neither behind.
  crypto::SecureWipe(std::span<char>(key_text.data(), key_text.size()));
  WipeStrings(*doc);
  if (!ok) return ErrInvalidConfig;
  return config;
}

Status ValidateNimbarConfig(const NimbarConfig& config, bool require_port) {
  if (config.Schema != 1) return ErrInvalidConfig;
  // The limits count decoded bytes, not Base64 characters: the 32-byte minimum is 44 characters of
  // padded text.
  if (config.EncryptionKey.size() < kMinKeyBytes || config.EncryptionKey.size() > kMaxKeyBytes) {
    return ErrInvalidConfig;
  }
  if (!ValidSessionContext(config.SessionContext)) return ErrInvalidConfig;
  if (!ValidServer(config.Server)) return ErrInvalidConfig;
  if (config.SocksPort < 0 || config.SocksPort > 65535) return ErrInvalidConfig;
  // Port 0 passes the range check above and is refused only when the caller needs a definite port.
  if (require_port && config.SocksPort < 1) return ErrInvalidConfig;
  return OkStatus();
}

// Checks nothing itself and writes port, server and session context as they stand. The key stays
// out of the arguments because other processes can often read a command line.
std::vector<std::string> NimbarArguments(const NimbarConfig& config,
                                         const std::filesystem::path& key_file) {
  return {
      "--role=client",
      "--inbound=socks5",
      "--socks5=127.0.0.1:" + std::to_string(config.SocksPort),
      "--transport=direct",
      "--transports=direct:100",
      "--direct-dial=" + config.Server,
      "--negotiate",
      "--session-context=" + config.SessionContext,
      "--encryption-key-file=" + key_file.string(),
  };
}

}  // namespace vantora::engine
