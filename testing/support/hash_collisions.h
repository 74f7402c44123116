// Keys that the standard library's string hash maps to one value, for tests and benchmarks of
// the indexes that take keys from outside.
//
// libstdc++'s std::hash<std::string> is std::_Hash_bytes with a fixed seed: 64-bit words taken
// through an invertible mix, folded into the state by xor and a multiplication. For any state and
// any first word there is a second word that brings the state to a chosen value, so a pair of
// two-word blocks that both lead from one state to the same next state is easy to find; k such
// pairs give 2^k keys of 16k bytes with one hash. The blocks are kept to printable ASCII other
// than the quote, the backslash and the small letters, so each key is valid UTF-8, its own JSON
// text, and the same after a reader folds its letters to capitals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vantora::test_keys {

namespace hash_collisions_internal {

inline constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
inline constexpr uint64_t kSeed = 0xc70f6907ULL;

constexpr uint64_t Inverse(uint64_t odd) {
  uint64_t inv = odd;  // correct to 3 bits; each step doubles that
  for (int i = 0; i < 6; ++i) inv *= 2 - odd * inv;
  return inv;
}
inline constexpr uint64_t kMulInverse = Inverse(kMul);

// x ^ (x >> 47) undoes itself: the shifted part has no bits left to shift again.
constexpr uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }
// What one word adds to the state, and the word that adds a given value.
constexpr uint64_t Mix(uint64_t word) { return ShiftMix(word * kMul) * kMul; }
constexpr uint64_t Unmix(uint64_t mixed) { return ShiftMix(mixed * kMulInverse) * kMulInverse; }
constexpr uint64_t Step(uint64_t state, uint64_t word) { return (state ^ Mix(word)) * kMul; }

inline uint64_t Load(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline void Append(std::string& out, uint64_t word) {
  char bytes[sizeof word];
  std::memcpy(bytes, &word, sizeof word);
  out.append(bytes, sizeof bytes);
}

inline bool Plain(uint64_t word) {
  for (int i = 0; i < 8; ++i) {
    const unsigned char c = static_cast<unsigned char>(word >> (8 * i));
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || (c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

// Eight characters spelling `n`: a word that is always plain.
inline uint64_t Spelled(uint64_t n) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.:;!#$%&()*+,/<=>?@[]^{|}~";
  std::string word;
  for (int i = 0; i < 8; ++i, n >>= 6) word += kDigits[n & 63];
  return Load(word.data());
}

}  // namespace hash_collisions_internal

// libstdc++'s string hash, written out: tests compare it with std::hash before they rely on it.
inline uint64_t LibstdcxxStringHash(const std::string& text) {
  namespace h = hash_collisions_internal;
  const size_t whole = text.size() & ~size_t{7};
  uint64_t state = h::kSeed ^ (text.size() * h::kMul);
  for (size_t i = 0; i < whole; i += 8) state = h::Step(state, h::Load(text.data() + i));
  if (const size_t tail = text.size() - whole; tail != 0) {
    uint64_t word = 0;
    for (size_t i = tail; i-- > 0;) word = (word << 8) | static_cast<unsigned char>(text[whole + i]);
    state = (state ^ word) * h::kMul;
  }
  return h::ShiftMix(h::ShiftMix(state) * h::kMul);
}

// `count` distinct keys of printable ASCII with one libstdc++ string hash, each 16 bytes for
// every doubling of `count` (16,384 keys of 224 bytes).
inline std::vector<std::string> CollidingKeys(size_t count) {
  namespace h = hash_collisions_internal;
  size_t pairs = 0;
  while ((size_t{1} << pairs) < count) ++pairs;
  const size_t size = 16 * pairs;
  // Each pair's two blocks: (first[j], second[j]) and (other_first[j], other_second[j]).
  std::vector<uint64_t> first, second, other_first, other_second;
  uint64_t state = h::kSeed ^ (size * h::kMul);
  uint64_t tried = 0;
  for (size_t j = 0; j < pairs; ++j) {
    const uint64_t a = h::Spelled(tried++);
    const uint64_t b = h::Spelled(tried++);
    const uint64_t next = h::Step(h::Step(state, a), b);
    for (;;) {
      const uint64_t c = h::Spelled(tried++);
      const uint64_t d = h::Unmix(h::Step(state, c) ^ (next * h::kMulInverse));
      if (!h::Plain(d)) continue;
      first.push_back(a);
      second.push_back(b);
      other_first.push_back(c);
      other_second.push_back(d);
      break;
    }
    state = next;
  }
  std::vector<std::string> keys;
  keys.reserve(count);
  for (size_t n = 0; n < count; ++n) {
    std::string key;
    key.reserve(size);
    for (size_t j = 0; j < pairs; ++j) {
      const bool other = ((n >> j) & 1) != 0;
      h::Append(key, other ? other_first[j] : first[j]);
      h::Append(key, other ? other_second[j] : second[j]);
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// Keys as long as `keys`, each of random capital letters: the ordinary case to set beside them.
inline std::vector<std::string> RandomKeysLike(std::vector<std::string> keys) {
  std::mt19937_64 random(1);
  for (std::string& key : keys) {
    for (char& c : key) c = static_cast<char>('A' + random() % 26);
  }
  return keys;
}

}  // namespace vantora::test_keys
