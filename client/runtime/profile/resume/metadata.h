// Resume handles: the small record that lets the UI find a tracked proxy operation or managed
// tunnel again after a restart, and the managed tunnel's compare-and-save request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::profile {

inline constexpr std::string_view kProxyResumeScope = "proxy_resume_handle";
inline constexpr std::string_view kManagedTunResumeScope = "managed_tun_resume_handle";

inline constexpr std::string_view kErrResumeStorePathRequired = "resume_store_path_required";
inline constexpr std::string_view kErrInvalidResumeMetadata = "invalid_resume_metadata";
inline constexpr std::string_view kErrResumeStoreUnreadable = "resume_store_unreadable";
inline constexpr std::string_view kErrResumeOwnerConflict = "resume_owner_conflict";
inline constexpr std::string_view kErrResumeProtectionUnavailable = "resume_protection_unavailable";

inline constexpr size_t kMaxResumeHandleBytes = 4096;

struct ProxyResumeMetadata {
  int64_t Schema = 0;
  std::string Scope;
  std::string HostEpoch;    // 32 lower-case hexadecimal digits
  std::string RequestKey;   // same form
  std::string OperationID;  // same form; empty when the handle has none

  friend bool operator==(const ProxyResumeMetadata&, const ProxyResumeMetadata&) = default;

  // {"schema":1,"scope":…,"hostEpoch":…,"requestKey":…[,"operationId":…]}
  Result<std::string> JSON() const;
};

// A handle text of 1 to 4096 bytes: one JSON object with only the five keys, each at most once,
// schema 1, the expected scope and well-formed identifiers (an "operationId" key, when present
// at all, must hold one). Any failure is "invalid_resume_metadata".
Result<ProxyResumeMetadata> parseResumeMetadata(std::string_view text, std::string_view scope);
Result<ProxyResumeMetadata> ParseProxyResumeMetadata(std::string_view text);
Result<ProxyResumeMetadata> ParseManagedTunResumeMetadata(std::string_view text);

// The raw texts of a managed save request {"handle": …, "expected": … or null}.
struct ManagedTunResumeWrite {
  std::string handle;
  std::optional<std::string> expected;
};
Result<ManagedTunResumeWrite> ParseManagedTunResumeWrite(std::string_view text);

}  // namespace vantora::profile
