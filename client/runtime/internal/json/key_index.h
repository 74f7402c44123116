// Internal to vantora_json: the index of a wide ordered object's keys while the object is read.
// Its keys come from outside, so it hashes them under the process's keyed hash: keys made to
// share one value of an unkeyed hash would otherwise make every insert search all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/ids/keyed_hash.h"

namespace vantora::json::internal {

// What the indexes of one read did: keys looked up, slots looked at, keys compared in full.
struct KeyIndexStats {
  uint64_t lookups = 0;
  uint64_t probes = 0;
  uint64_t compares = 0;
};

// The positions of an object's members by key: an open-addressed table of (hash, position),
// at most half full. The keys stay in the members; the caller gives the key at a position.
class KeyIndex {
 public:
  bool empty() const { return slots_.empty(); }

  // The position of the member named `key` when one is indexed; else `position` is indexed
  // under `key` and returned. `key_at(p)` is the key of the member at p.
  template <typename KeyAt>
  size_t FindOrAdd(std::string_view key, size_t position, const KeyAt& key_at,
                   KeyIndexStats& stats) {
    if (2 * (used_ + 1) > slots_.size()) Grow();
    const uint64_t hash = ids::KeyedHash{}(key);
    const size_t mask = slots_.size() - 1;
    ++stats.lookups;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      ++stats.probes;
      Slot& slot = slots_[i];
      if (slot.position == kFree) {
        slot = Slot{hash, position};
        ++used_;
        return position;
      }
      if (slot.hash == hash) {
        ++stats.compares;
        if (key_at(slot.position) == key) return slot.position;
      }
    }
  }

 private:
  static constexpr size_t kFree = ~size_t{0};
  struct Slot {
    uint64_t hash = 0;
    size_t position = kFree;
  };

  // Twice the room (64 slots at first); the slots keep their hashes, so no key is hashed again.
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.position == kFree) continue;
      size_t i = slot.hash & mask;
      while (slots_[i].position != kFree) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// ReadOrdered, with what its key indexes did added to `*stats`.
Result<nlohmann::ordered_json> ReadOrderedCounted(std::string_view doc, uint32_t options,
                                                  int max_depth, KeyIndexStats* stats);

}  // namespace vantora::json::internal
