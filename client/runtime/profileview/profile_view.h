// The engine side's vocabulary for a connection profile, kept below both the engine and the
// network probes so that each can use it without the other: the engine ids, the configuration of
// one core run, what the engine reads of a profile and the profile services it calls. The
// profile library supplies the codec; the engine never interprets a profile document itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

// Engine ids, compared byte for byte.
using ID = std::string;
inline constexpr std::string_view kXray = "xray";
inline constexpr std::string_view kMihomo = "mihomo";
inline constexpr std::string_view kSingBox = "sing-box";
inline constexpr std::string_view kNimbar = "nimbar";

// The configuration of one core run: the core it is meant for and its native document (for the
// Nimbar core, a NimbarConfig document).
struct Config {
  std::string Engine;
  std::string Payload;
};

inline constexpr std::string_view kInvalidProfile = "invalid_profile";

// What the engine reads of a profile.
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
