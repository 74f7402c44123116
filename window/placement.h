// The main window's saved placement (HKCU "Software\Vantora\Window", REG_BINARY "placement.v1",
// the system's 44-byte little-endian window placement record).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vantora::window {

inline constexpr char kPlacementKey[] = "Software\\Vantora\\Window";
inline constexpr char kPlacementValue[] = "placement.v1";

inline constexpr uint32_t kPlacementBytes = 44;
inline constexpr uint32_t kRestoreToMaximized = 2;  // flags bit
inline constexpr uint32_t kShowNormal = 1;
inline constexpr uint32_t kShowMinimized = 2;
inline constexpr uint32_t kShowMaximized = 3;
// A normal frame wider or taller than this is not a placement the program made.
inline constexpr int32_t kMaxPlacementExtent = 32000;

struct WindowPlacement {
  uint32_t length = kPlacementBytes;
  uint32_t flags = 0;
  uint32_t show_command = kShowNormal;
  int32_t min_x = -1;
  int32_t min_y = -1;
  int32_t max_x = -1;
  int32_t max_y = -1;
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool RestoresMaximized() const {
    return show_command == kShowMaximized || (flags & kRestoreToMaximized) != 0;
  }
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

std::array<uint8_t, kPlacementBytes> EncodePlacement(const WindowPlacement& placement);
// Nothing unless exactly 44 bytes whose length field is 44.
std::optional<WindowPlacement> DecodePlacement(std::span<const uint8_t> bytes);
// Both normal extents greater than 0 and at most 32000.
bool PlacementUsable(const WindowPlacement& placement);

// The saved placement when it is a REG_BINARY of 44 bytes, decodes and is usable.
std::optional<WindowPlacement> ReadSavedPlacement();
// Creates the key when needed and writes the value; failures change nothing and are dropped.
void WriteSavedPlacement(const WindowPlacement& placement);

// The process-wide start-maximised flag: set by the placement restore, taken by the first show.
void SetStartMaximized(bool value);
bool TakeStartMaximized();

}  // namespace vantora::window
