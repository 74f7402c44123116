#include "client/runtime/engine/xraytun/config_json.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

namespace vantora::engine {
namespace {

// Small configurations fit the first block; a larger first block is asked for by the caller.
constexpr std::size_t kFirstBlockBytes = 16 * 1024;

}  // namespace

ConfigArena::ConfigArena(std::size_t expected_bytes) : previous_(current_) {
  AddBlock(std::max(expected_bytes, kFirstBlockBytes));
  current_ = this;
}

ConfigArena::~ConfigArena() { current_ = previous_; }

bool ConfigArena::Holds(const void* p) const noexcept {
  const auto* byte = static_cast<const std::byte*>(p);
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& block) {
    // Compared as addresses: the blocks are unrelated arrays.
    return std::less_equal<>()(block.bytes.get(), byte) &&
           std::less<>()(byte, block.bytes.get() + block.size);
  });
}

bool ConfigArena::HoldsWithOuter(const void* p) const noexcept {
  for (const ConfigArena* arena = this; arena != nullptr; arena = arena->previous_) {
    if (arena->Holds(p)) return true;
  }
  return false;
}

void ConfigArena::AddBlock(std::size_t size) {
  // Left as it comes: every object is constructed in what it is given.
  blocks_.push_back(Block{std::unique_ptr<std::byte[]>(new std::byte[size]), size});
  next_ = blocks_.back().bytes.get();
  end_ = next_ + size;
}

void* ConfigArena::AllocateInNewBlock(std::size_t bytes) {
  // Each block at least twice the one before, so a tree of any size takes a few blocks; the
  // rest of the block before is left unused.
  AddBlock(std::max(blocks_.back().size * 2, bytes));
  // A block's start is aligned for any object.
  void* at = next_;
  next_ += bytes;
  return at;
}

void Abandon(ConfigJson& tree) noexcept {
  // The old value is not destroyed but written over: its storage is the arena's, and walking
  // the tree to give it back piece by piece is what the arena saves.
  std::construct_at(&tree);
}

}  // namespace vantora::engine
