// Trusted reading of the small administrator-placed files of the protected deployment together
// with their on-disk identity, and the sealed copy of the protected TUN configuration that later
// stages prove unchanged before and after they act.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/protectedtun/configuration.h"

namespace vantora::protectedtun {

inline constexpr std::string_view kConfigurationUntrusted = "protected_tun_configuration_untrusted";
inline constexpr std::string_view kConfigurationUnconfirmed =
    "protected_tun_configuration_unconfirmed";

// True when the path may be read.
using TrustPredicate = std::function<bool(const std::filesystem::path&)>;

struct TrustedRead {
  std::string bytes;
  // The file's information as read through the open handle: identity (volume, index, birth
  // time), attributes, size, links and last-write time.
  platform::FileInfo identity;
};

// Volume, file index and creation time: what tells one file from a copy of it.
bool SameIdentity(const platform::FileInfo& a, const platform::FileInfo& b);

// Reads a regular file of 1 to 8192 bytes with one link that is not a link itself, opened without
// following links and shown unchanged (same file, size and last-write time) between the checks
// before and after the read; the trust predicate must accept the path before and after. Every
// refusal is kConfigurationUntrusted. A close the system refuses fails the read too.
Result<TrustedRead> ReadProtectedTunConfigurationIdentity(const std::filesystem::path& path,
                                                          const TrustPredicate& trusted);

// A configuration read, parsed and kept with its exact bytes and identity.
class SealedConfiguration {
 public:
  // Read with the trusted read (its kConfigurationUntrusted) and parsed (kConfigurationInvalid).
  static Result<SealedConfiguration> Seal(const std::filesystem::path& path,
                                          TrustPredicate trusted);

  const Configuration& value() const { return value_; }
  const platform::FileInfo& identity() const { return identity_; }

  // OK while the file on disk is still the sealed one (same identity and bytes) and `ctx` has not
  // ended around the check; else kConfigurationUnconfirmed.
  Status Unchanged(const Context& ctx) const;

 private:
  std::filesystem::path path_;
  std::string bytes_;
  Configuration value_;
  TrustPredicate trusted_;
  platform::FileInfo identity_;
};

}  // namespace vantora::protectedtun
