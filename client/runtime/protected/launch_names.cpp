/*
 * Decides which contexts, hexadecimal texts and pipe names the protected launch accepts, and makes
 * fresh names and secrets. Names are built from RandomNonZero32 and checked through NonZeroHex32,
 * so a name made here passes the check here.
 */
#include "client/runtime/protected/launch_names.h"

#include <algorithm>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/protected/errors.h"

namespace vantora::protecteddeploy {

bool ProtectedPipeContext(const Context& ctx) {
  if (ctx.Done()) return false;
  std::optional<Duration> remaining = ctx.Remaining();
  // Exactly 90 s still passes; a context without a deadline has no remaining time to report and is
  // refused.
  return remaining && *remaining <= kProtectedContextHorizon;
}

bool AllZero(std::span<const uint8_t> bytes) {
  // An empty span counts as all zero.
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::optional<Bytes32> NonZeroHex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Result<crypto::Bytes> decoded = crypto::HexDecode(text);
  if (!decoded || decoded->size() != 32) return std::nullopt;
  Bytes32 out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  // The text may be a token, so the decoded heap copy is wiped once `out` holds the bytes.
  crypto::SecureWipe(std::span<uint8_t>(*decoded));
  // Re-encoding must give the text back, so upper-case digits are refused.
  if (crypto::HexEncode(out) != text || AllZero(out)) return std::nullopt;
  return out;
}

bool ValidProtectedPipeName(std::string_view name) {
  for (std::string_view prefix : {kLaunchPipePrefix, kFixturePipePrefix}) {
    // The rest must be exactly 64 digits, so nothing may follow the suffix.
    if (name.starts_with(prefix)) return NonZeroHex32(name.substr(prefix.size())).has_value();
  }
  return false;
}

Result<Bytes32> RandomNonZero32() {
  Bytes32 out{};
  if (!ids::RandomBytes(out) || AllZero(out)) return ErrProtectedPipe;
  return out;
}

Result<std::string> ProtectedPipeName(bool fixture) {
  Result<Bytes32> suffix = RandomNonZero32();
  if (!suffix) return ErrProtectedPipe;
  return std::string(fixture ? kFixturePipePrefix : kLaunchPipePrefix) + crypto::HexEncode(*suffix);
}

}  // namespace vantora::protecteddeploy
