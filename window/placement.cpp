/*
 * Stores the window placement as one binary registry value of the current user and reads it back.
 * A read passes through DecodePlacement and then PlacementUsable, and a failure at any step gives
 * no placement. EncodePlacement and DecodePlacement must agree on field order and offsets. The
 * start-maximised flag lives only in memory and is not part of the stored record.
 */
#include "window/placement.h"

#include <atomic>
#include <cstring>

#include "client/runtime/platform/registry/registry.h"

namespace vantora::window {
namespace {

std::atomic<bool> start_maximized{false};

// Shifts instead of copying memory, so the order is little-endian on any host: 44 becomes 2C 00 00
// 00.
void Put(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Get(const uint8_t* in) {
  uint32_t value = 0;
  // The byte is widened to unsigned first; shifted as a plain int, one of 0x80 or more would reach
  // the sign bit at 24.
  for (int i = 0; i < 4; ++i) value |= uint32_t{in[i]} << (8 * i);
  return value;
}

}  // namespace

std::array<uint8_t, kPlacementBytes> EncodePlacement(const WindowPlacement& p) {
  std::array<uint8_t, kPlacementBytes> out{};
  // The order here is the stored layout: entry i lands at byte 4 * i, and DecodePlacement reads
  // the same offsets. Eleven fields of four bytes fill the 44 exactly.
  const uint32_t fields[] = {p.length,
                             p.flags,
                             p.show_command,
                             static_cast<uint32_t>(p.min_x),
                             static_cast<uint32_t>(p.min_y),
                             static_cast<uint32_t>(p.max_x),
                             static_cast<uint32_t>(p.max_y),
                             static_cast<uint32_t>(p.left),
                             static_cast<uint32_t>(p.top),
                             static_cast<uint32_t>(p.right),
                             static_cast<uint32_t>(p.bottom)};
  for (size_t i = 0; i < std::size(fields); ++i) Put(out.data() + 4 * i, fields[i]);
  return out;
}

std::optional<WindowPlacement> DecodePlacement(std::span<const uint8_t> bytes) {
  // Must come before the reads: Get checks no bounds, and the last one ends at byte 43.
  if (bytes.size() != kPlacementBytes) return std::nullopt;
  const uint8_t* b = bytes.data();
  WindowPlacement p;
  p.length = Get(b);
  if (p.length != kPlacementBytes) return std::nullopt;
  p.flags = Get(b + 4);
  p.show_command = Get(b + 8);
  p.min_x = static_cast<int32_t>(Get(b + 12));
  p.min_y = static_cast<int32_t>(Get(b + 16));
  p.max_x = static_cast<int32_t>(Get(b + 20));
  p.max_y = static_cast<int32_t>(Get(b + 24));
  p.left = static_cast<int32_t>(Get(b + 28));
  p.top = static_cast<int32_t>(Get(b + 32));
  p.right = static_cast<int32_t>(Get(b + 36));
  p.bottom = static_cast<int32_t>(Get(b + 40));
  return p;
}

bool PlacementUsable(const WindowPlacement& p) {
  // Computed wide: a crafted record must not overflow the subtraction.
  int64_t width = int64_t{p.right} - p.left;
  int64_t height = int64_t{p.bottom} - p.top;
  // Passing these limits also means that width() and height(), which subtract in 32 bits, cannot
  // overflow for this placement.
  return width > 0 && height > 0 && width <= kMaxPlacementExtent && height <= kMaxPlacementExtent;
}

std::optional<WindowPlacement> ReadSavedPlacement() {
  auto key = platform::OpenKey(platform::Hive::kCurrentUser, kPlacementKey);
  if (!key) return std::nullopt;
  // A larger value fails the read (234) rather than being cut to size.
  auto value = platform::QueryValue(*key, kPlacementValue, kPlacementBytes);
  // The value is already read; a failed close of a read-only key loses nothing.
  (void)platform::CloseKey(*key);
  // The type is checked as well as the size, since 44 bytes of another registry type are not a
  // placement record.
  if (!value || value->type != platform::kRegBinary) return std::nullopt;
  auto placement = DecodePlacement(value->data);
  if (!placement || !PlacementUsable(*placement)) return std::nullopt;
  return placement;
}

void WriteSavedPlacement(const WindowPlacement& placement) {
  // An empty or inverted frame is not written, so the value saved earlier stays. The subtraction
  // is 64-bit for the same reason as in PlacementUsable.
  if (int64_t{placement.right} - placement.left <= 0 ||
      int64_t{placement.bottom} - placement.top <= 0) {
    return;
  }
  auto created = platform::CreateKey(platform::Hive::kCurrentUser, kPlacementKey,
                                     {.access = platform::kKeySetValue});
  if (!created) return;
  auto bytes = EncodePlacement(placement);
  // Placement is a convenience: the window opens where it may without it.
  (void)platform::SetValue(created->key, kPlacementValue,
                           platform::RegValue::Binary({bytes.begin(), bytes.end()}));
  // Nothing more is written through it.
  (void)platform::CloseKey(created->key);
}

void SetStartMaximized(bool value) { start_maximized = value; }
// Reads and clears in one atomic step, so one set gives true to a single caller.
bool TakeStartMaximized() { return start_maximized.exchange(false); }

}  // namespace vantora::window
