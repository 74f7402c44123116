/*
 * Checks the hash in two ways: its values against fixed vectors and OpenSSL, and its effect on a
 * hash set fed with keys that collide under the standard library's hash. The second part counts
 * equality calls instead of measuring time, so its outcome does not depend on the speed of the
 * machine.
 */
#include "client/runtime/internal/ids/keyed_hash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "testing/support/hash_collisions.h"

namespace vantora::ids {
namespace {

// OpenSSL's SipHash of `bytes` under (k0, k1), 64 bits out.
uint64_t OpenSslSipHash(uint64_t k0, uint64_t k1, const std::string& bytes, unsigned compression,
                        unsigned finalization) {
  unsigned char key[16];
  // Copies the words in the host's byte order, which on a little-endian machine is the key layout
  // SipHash expects.
  std::memcpy(key, &k0, 8);
  std::memcpy(key + 8, &k1, 8);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &compression),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &finalization),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[8] = {};
  size_t written = 0;
  // The && chain stops at the first failing step, and the context and MAC are freed either way
  // before the outcome is checked.
  const bool ok = EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &written, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok && written == 8);
  uint64_t value;
  std::memcpy(&value, out, 8);
  return value;
}

TEST(KeyedHashTest, SipHashMatchesThePublishedVectorsAndOpenSsl) {
  // The reference key 00 01 .. 0f and messages 00 01 .. (n-1).
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // Fifteen bytes make one whole word and a tail of seven, the longest tail there can be.
  std::string message;
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  EXPECT_EQ(SipHash(k0, k1, "", 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(SipHash(k0, k1, message, 2, 4), 0xa129ca6149be45e5ULL);

  // A fixed seed makes each run test the same inputs. Sizes 0 to 40 cover every tail length from 0
  // to 7 with up to four whole words, and the empty tail after five.
  std::mt19937_64 random(7);
  for (size_t size = 0; size <= 40; ++size) {
    const uint64_t a = random(), b = random();
    std::string bytes;
    for (size_t i = 0; i < size; ++i) bytes += static_cast<char>(random());
    // Leaves out the round counts, so it also pins the defaults to 1 and 3.
    EXPECT_EQ(SipHash(a, b, bytes), OpenSslSipHash(a, b, bytes, 1, 3)) << size;
    EXPECT_EQ(SipHash(a, b, bytes, 2, 4), OpenSslSipHash(a, b, bytes, 2, 4)) << size;
  }
}

// The calls of the equality a set of strings under `Hash` makes while `keys` go in.
template <typename Hash>
uint64_t EqualityCalls(const std::vector<std::string>& keys) {
  uint64_t calls = 0;
  auto equal = [&calls](const std::string& a, const std::string& b) {
    ++calls;
    return a == b;
  };
  // Starts from a bucket count hint of 0, so the set grows as keys go in.
  std::unordered_set<std::string, Hash, decltype(equal)> set(0, Hash{}, equal);
  for (const std::string& key : keys) set.insert(key);
  EXPECT_EQ(set.size(), keys.size());
  return calls;
}

TEST(KeyedHashTest, KeysMadeToCollideInTheStandardHashKeepASetLinear) {
  const std::vector<std::string> keys = test_keys::CollidingKeys(2048);
  const std::unordered_set<std::string> distinct(keys.begin(), keys.end());
  // Duplicates would shrink the sets and spoil both bounds below.
  ASSERT_EQ(distinct.size(), keys.size());
  for (const std::string& key : keys) {
    // Both checks establish the premise: the model matches this library's hash, and all keys share
    // one value under it. For 2048 keys the bounds below are then at least 2096128 comparisons
    // against at most 8192.
    ASSERT_EQ(test_keys::LibstdcxxStringHash(key), std::hash<std::string>{}(key))
        << "the standard library's string hash is not the one these keys are made for";
    ASSERT_EQ(std::hash<std::string>{}(key), std::hash<std::string>{}(keys[0]));
  }
  // Under the standard hash every key is compared with every one before it.
  EXPECT_GE(EqualityCalls<std::hash<std::string>>(keys), keys.size() * (keys.size() - 1) / 2);
  // Under the keyed hash a key meets a few others at most.
  EXPECT_LE(EqualityCalls<KeyedHash>(keys), 4 * keys.size());
  // Few comparisons could still hide equal hashes, so the full values must differ as well.
  std::unordered_set<size_t> hashes;
  for (const std::string& key : keys) hashes.insert(KeyedHash{}(key));
  EXPECT_EQ(hashes.size(), keys.size());
}

TEST(KeyedHashTest, ViewsAndStringsHashAlike) {
  const std::string text = "sub.example";
  EXPECT_EQ(KeyedHash{}(text), KeyedHash{}(std::string_view(text)));
  // The lookup by view needs both the transparent hash and std::equal_to<>.
  std::unordered_set<std::string, KeyedHash, std::equal_to<>> set{text};
  EXPECT_TRUE(set.contains(std::string_view("sub.example")));
}

}  // namespace
}  // namespace vantora::ids
