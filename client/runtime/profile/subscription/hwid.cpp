#include "client/runtime/profile/subscription/hwid.h"

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/registry/machine_guid.h"

namespace vantora::profile::subscription {

Result<std::string> defaultDeviceHWID() {
  if (Result<std::string> guid = platform::MachineGuid()) {
    std::string id = strings::LowerUnicode(strings::TrimUnicodeSpace(*guid));
    if (!id.empty()) return id;
  }
  return fallbackHWID(platform::PhysicalDnsHostName());
}

std::string fallbackHWID(std::string_view host_name) {
  std::string_view host = strings::TrimUnicodeSpace(host_name);
  if (host.empty()) host = kFallbackHostName;
  const crypto::Sha256Digest digest =
      crypto::Sha256("vantora-device-fallback:" + std::string(host));
  return crypto::HexEncode(crypto::ByteView(digest.data(), 16));
}

}  // namespace vantora::profile::subscription
