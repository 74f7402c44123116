// The tree the TUN generator decodes a subscription's configuration into, and the arena it is
// built in. A generation of a large subscription makes thousands of objects, members, arrays,
// texts and passed-through texts; taken one by one from the heap and given back one by one, they
// cost more than reading and writing the configuration. While a `ConfigArena` is open on a
// thread, every container and every text of a `ConfigJson` made there (members' names and string
// values are `ConfigText`s) is carved from the arena's few large blocks, and closing the arena
// gives all of them back at once: a tree made there need not be destroyed at all (`Abandon`).
//
// The rule that keeps this sound: a tree built while an arena is open is destroyed or abandoned
// before the arena closes (the generator keeps every tree of a run in the run's own scope). A
// tree built with no arena open takes its storage from the heap, as an ordinary JSON value does,
// and may be destroyed anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace vantora::engine {

class ConfigArena {
 public:
  // Opens the arena on this thread, its first block sized for about `expected_bytes` of tree.
  explicit ConfigArena(std::size_t expected_bytes = 0);
  // Gives every block back and reopens the arena that was open before, if any.
  ~ConfigArena();
  ConfigArena(const ConfigArena&) = delete;
  ConfigArena& operator=(const ConfigArena&) = delete;

  // The arena open on this thread, or null.
  static ConfigArena* Current() noexcept { return current_; }

  void* Allocate(std::size_t bytes, std::size_t alignment) {
    auto at = reinterpret_cast<std::uintptr_t>(next_);
    at = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    if (at + bytes > reinterpret_cast<std::uintptr_t>(end_)) return AllocateInNewBlock(bytes);
    next_ = reinterpret_cast<std::byte*>(at + bytes);
    return reinterpret_cast<void*>(at);
  }

  // Whether `p` lies in one of this arena's blocks.
  bool Holds(const void* p) const noexcept;
  // Whether `p` lies in this arena or one of the arenas open on this thread before it.
  bool HoldsWithOuter(const void* p) const noexcept;

 private:
  void AddBlock(std::size_t size);
  void* AllocateInNewBlock(std::size_t bytes);

  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  ConfigArena* previous_;
  static inline thread_local ConfigArena* current_ = nullptr;
};

// Allocates from the thread's open arena (freeing there is nothing: the arena frees its blocks
// when it closes), from the heap when none is open.
template <typename T>
class ConfigAllocator {
 public:
  using value_type = T;

  ConfigAllocator() noexcept = default;
  template <typename U>
  ConfigAllocator(const ConfigAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (ConfigArena* arena = ConfigArena::Current()) {
      return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T)));
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    // Storage of an inner arena's outer ones is theirs as well: they are still open.
    if (const ConfigArena* arena = ConfigArena::Current();
        arena != nullptr && arena->HoldsWithOuter(p)) {
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  bool operator==(const ConfigAllocator<U>&) const noexcept {
    return true;
  }
};

// A text of the tree: a member's name or a string value.
using ConfigText = std::basic_string<char, std::char_traits<char>, ConfigAllocator<char>>;

using ConfigJson =
    nlohmann::basic_json<std::map, std::vector, ConfigText, bool, std::int64_t, std::uint64_t,
                         double, ConfigAllocator, nlohmann::adl_serializer,
                         std::vector<std::uint8_t, ConfigAllocator<std::uint8_t>>>;

// Ends a tree whose every container and text lies in the open arena without destroying it: the
// arena frees it when it closes. `tree` is null afterwards.
void Abandon(ConfigJson& tree) noexcept;

}  // namespace vantora::engine
