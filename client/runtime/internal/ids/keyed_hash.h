// A string hash for indexes whose keys come from outside. The standard library's string hash is
// unkeyed (libstdc++'s has a fixed seed), so anyone can make many keys with one hash offline and
// turn a hash index into a list searched from end to end on every insert. This one is SipHash-1-3
// under a key drawn from the system's random source once per process, as language runtimes key
// their own tables.
//
//   std::unordered_set<std::string, ids::KeyedHash, std::equal_to<>> seen;
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantora::ids {

// SipHash with `compression` rounds per word and `finalization` rounds at the end, of `bytes`
// under the 128-bit key (k0, k1) (k0 from the key's first eight bytes, little-endian).
uint64_t SipHash(uint64_t k0, uint64_t k1, std::string_view bytes, int compression = 1,
                 int finalization = 3);

// SipHash-1-3 under the process's key. Transparent: a set of strings is searched with a view.
struct KeyedHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept;
};

}  // namespace vantora::ids
