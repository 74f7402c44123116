// What the engine side reads of a connection profile, and the profile services it calls. The
// profile library supplies the codec; the engine never interprets a profile document itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/engine/core/runner.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

inline constexpr std::string_view kInvalidProfile = "invalid_profile";

struct EngineProfile {
  std::string engine;      // "xray", "mihomo", "sing-box" or "nimbar"
  std::string health_url;  // empty when the profile has none
  // The password of the profile's `auth`; nothing when the profile has no `auth`.
  std::optional<std::string> auth_password;
  // A TUN profile: `tun` present with `enabled` true.
  bool tun_enabled = false;
  // The profile's deterministic JSON encoding: equal profiles encode to equal bytes.
  std::string encoding;
};

class ProfileCodec {
 public:
  virtual ~ProfileCodec() = default;
  // The strict profile parser; a refusal is "invalid_profile".
  virtual Result<EngineProfile> Parse(std::string_view document) const = 0;
  // The core configuration for the profile's engine with its local proxy on 127.0.0.1:`port`
  // (an authenticated HTTP proxy, user "vantora" and the auth password; SOCKS5 for Nimbar).
  virtual Result<Config> CompileRuntime(const EngineProfile& profile, int port) const = 0;
  // The lower-cased host of an http or https URL without user information; empty for an empty
  // URL; "invalid_profile" otherwise.
  virtual Result<std::string> HealthHost(std::string_view url) const = 0;
};

}  // namespace vantora::engine
