/*
 * Hashes strings with SipHash under a key that is drawn on first use and then shared by every
 * KeyedHash object. SipHash feeds the input to State as eight-byte little-endian words, ends with
 * a word that carries the leftover bytes and the length, and folds the four state words into one.
 */
#include "client/runtime/internal/ids/keyed_hash.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <span>

#include "client/runtime/internal/ids/system_random.h"

namespace vantora::ids {
namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // The word enters v3 before the rounds and v0 after them; swapping the order gives a different
  // hash.
  void Absorb(uint64_t word, int rounds) {
    v3 ^= word;
    for (int i = 0; i < rounds; ++i) Round();
    v0 ^= word;
  }
};

uint64_t LoadLittle(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  // Words are read as little-endian on every platform, so the same key and bytes give the same
  // hash.
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

struct Key {
  uint64_t k0, k1;
};

// Drawn straight from the system's source, not through RandomBytes: a test that replaces the
// source for its ids must not make this key predictable or failing. Should the system's source
// fail, the key still differs between processes and runs.
Key DrawKey() {
  Key key{};
  uint8_t bytes[16];
  if (ids_internal::SystemRandom(std::span<uint8_t>(bytes))) {
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
    return key;
  }
  // Only its address is used, which varies between runs where the system randomizes the address
  // space.
  static int anchor;
  key.k0 = static_cast<uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  key.k1 = reinterpret_cast<uintptr_t>(&anchor) ^
           static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  return key;
}

}  // namespace

uint64_t SipHash(uint64_t k0, uint64_t k1, std::string_view bytes, int compression,
                 int finalization) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // Rounds down to a multiple of eight: 13 bytes give 8, leaving 5 for the last word.
  const size_t whole = bytes.size() & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) s.Absorb(LoadLittle(bytes.data() + i), compression);
  // The low eight bits of the length take the top byte. At most seven leftover bytes fill the 56
  // bits below, so the two never overlap.
  uint64_t last = static_cast<uint64_t>(bytes.size()) << 56;
  for (size_t i = whole; i < bytes.size(); ++i) {
    // Without the unsigned char step, a byte such as 0x80 could be sign-extended and set all the
    // bits above it.
    last |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
  }
  s.Absorb(last, compression);
  s.v2 ^= 0xff;
  for (int i = 0; i < finalization; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

size_t KeyedHash::operator()(std::string_view text) const noexcept {
  // Initialized once, even when threads race to the first call. The key must not change
  // afterwards, or entries already in a table could no longer be found.
  static const Key key = DrawKey();
  return static_cast<size_t>(SipHash(key.k0, key.k1, text));
}

}  // namespace vantora::ids
