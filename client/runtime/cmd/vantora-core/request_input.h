// The rules by which `vantora-core --request` reads a method's parameters from its standard
// input: a required document, an optional document, and the update methods' empty input.
#pragma once

#include <cstddef>
#include <string>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::core {

inline constexpr size_t kMaxDocumentBytes = 65536;
inline constexpr size_t kMaxUpdateInputBytes = 1024;

// Reads until end of input or until `max` bytes are in; the read error otherwise.
Result<std::string> ReadUpTo(platform::StreamHandle fd, size_t max);

// A required document: 1 to 65536 bytes that pass the strict JSON test, returned byte for
// byte. A failed read returns the read error; every other rejection is "invalid_profile".
Result<std::string> readProfileInput(platform::StreamHandle fd);

// An optional document: what was read when the read succeeded and it is non-empty strict JSON
// of at most 65536 bytes, else the two bytes "{}".
std::string ReadOptionalDocument(platform::StreamHandle fd);

// The update methods' input: accepted when the read succeeded, it is at most 1024 bytes and,
// with surrounding white space removed, empty or exactly "null".
bool updateInputAllowed(platform::StreamHandle fd);

}  // namespace vantora::core
