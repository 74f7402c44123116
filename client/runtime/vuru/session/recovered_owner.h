// The engine left by an earlier host run, as its owner marker `vuru-vpn.owner.json` in the engine
// work folder names it: which adapter to retire before the new host serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"

namespace vantora::vuru {

inline constexpr std::string_view kVuruOwnerMarkerFile = "vuru-vpn.owner.json";
inline constexpr std::string_view kVuruRecoveryMarkerUnreadable = "vuru_recovery_marker_unreadable";
inline constexpr std::string_view kVuruRecoveryMarkerInvalid = "vuru_recovery_marker_invalid";
// The cause under kVuruRecoveryMarkerInvalid when the marker is not a JSON object of the marker's
// members at all (as opposed to one that names a foreign adapter).
inline constexpr std::string_view kVuruOwnerMarkerUndecodable = "vuru_owner_marker_undecodable";
// A marker is a few dozen bytes.
inline constexpr size_t kVuruOwnerMarkerMaxBytes = 4096;

struct VuruRecoveredOwner {
  std::string name;
  uint32_t index = 0;
  uint64_t luid = 0;
  // A marker was found (it may still be the naming rule's stand-in for one that did not decode).
  bool marker_exists = false;
  friend bool operator==(const VuruRecoveredOwner&, const VuruRecoveredOwner&) = default;
};

// The marker's object {name, index, luid (optional)}, decoded leniently (other members ignored).
// Fails with kVuruRecoveryMarkerInvalid: caused by kVuruOwnerMarkerUndecodable when the text is
// not such an object, or when the name breaks the engine's adapter-name rule.
Result<VuruRecoveredOwner> DecodeVuruOwnerMarker(std::string_view text);

// Nothing when there is no marker; the owner it names; kVuruRecoveryMarkerUnreadable when
// something is at the name that cannot be read (or that the host did not write); the decoding
// errors of DecodeVuruOwnerMarker.
Result<std::optional<VuruRecoveredOwner>> readVuruOwnerMarkerAt(const fs::Folder& work_root);

}  // namespace vantora::vuru
