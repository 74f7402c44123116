// The protected TUN configuration: the one engine profile, endpoint, health probe and DNS probe
// an administrator fixes in advance, and its strict decoder and validator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::protectedtun {

// The whole text of every refusal of a configuration document.
inline constexpr std::string_view kConfigurationInvalid = "protected_tun_configuration_invalid";

// Largest accepted document in bytes.
inline constexpr size_t kMaxConfigurationBytes = 8192;

struct Configuration {
  int64_t schema = 0;
  std::string scope;
  std::string mode;
  std::string engine;
  std::string transport;
  std::string endpoint_ipv4;
  int64_t endpoint_port = 0;
  std::string health_url;
  std::string health_bootstrap_ipv4;
  std::string dns_url;
  std::string dns_bootstrap_ipv4;
  std::string dns_probe_name;
  std::vector<std::string> dns_probe_answers_ipv4;

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// Decodes and validates `bytes`: one JSON object of 1 to 8192 bytes holding each of the 13
// keys exactly once (matched case-sensitively) and nothing else. Every refusal is
// kConfigurationInvalid, so a caller learns only whether the document is acceptable.
Result<Configuration> Parse(std::string_view bytes);

// The record rules alone; OK or kConfigurationInvalid.
Status Validate(const Configuration& configuration);

// A plain dotted-quad IPv4 address in canonical form outside every special-purpose range.
bool PublicIPv4(std::string_view text);

}  // namespace vantora::protectedtun
