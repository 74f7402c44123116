// Cryptographic randomness for identifiers, temporary names and keys (getrandom). Tests can swap
// the source for a failing or seeded one through ScopedRandomSource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::ids {

// Fills `out` from the system's cryptographic random source. A failing source returns its error
// (code "random_source_failed") and leaves `out` unspecified.
Status RandomBytes(std::span<uint8_t> out);

// `bytes` random bytes as 2*bytes lower-case hexadecimal digits, high nibble first.
Result<std::string> RandomHex(size_t bytes);

// Lower-case hexadecimal of `bytes`, two digits per byte, high nibble first.
std::string HexLower(std::span<const uint8_t> bytes);

// True when `text` has exactly `len` characters, each one of 0-9 or a-f.
bool IsLowerHex(std::string_view text, size_t len);

inline constexpr std::string_view kRandomSourceFailed = "random_source_failed";

// Replaces the random source for the lifetime of the object (tests: failure injection, seeded
// golden outputs). Overrides nest; the previous source comes back on destruction.
class ScopedRandomSource {
 public:
  using Source = std::function<Status(std::span<uint8_t>)>;
  explicit ScopedRandomSource(Source source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  std::shared_ptr<const Source> previous_;
};

}  // namespace vantora::ids
