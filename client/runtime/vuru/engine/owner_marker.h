// The owner marker `vuru-vpn.owner.json`: which TUN adapter the running engine owns, written
// before the core starts so that a host that dies with it running can retire the adapter later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::vuru {

inline constexpr std::string_view kVuruOwnerMarkerName = "vuru-vpn.owner.json";
// Prefix of the temporary file a marker rewrite goes through, in the marker's folder.
inline constexpr std::string_view kVuruOwnerTempPrefix = ".vuru-owner-";

struct vuruOwner {
  std::string Name;
  uint32_t Index = 0;  // 0 until the adapter was seen
  uint64_t LUID = 0;   // 0 until the adapter was seen

  friend bool operator==(const vuruOwner&, const vuruOwner&) = default;
};

// {"name":…,"index":…,"luid":…} compact, `luid` left out when 0, and a line feed.
std::string vuruOwnerDocument(const vuruOwner& owner);

// Creates the marker exclusively (owner-only, no link followed) after creating its folder
// (0700) and writes the document: the file-exists error (80) when a marker is already there.
// `created` becomes true as soon as the file exists, even when the write then fails. Write and
// flush failures are joined into one error.
Status saveVuruOwner(const std::filesystem::path& marker, const vuruOwner& owner, bool* created);

// Replaces the marker through a temporary file in its folder: written and flushed, then renamed
// over it. A rename refused with a sharing violation or access denied is tried again after 50 ms
// on the context's clock, three attempts in all. The temporary file never outlives the call.
Status persistVuruOwner(const Context& ctx, const std::filesystem::path& marker,
                        const vuruOwner& owner);

}  // namespace vantora::vuru
