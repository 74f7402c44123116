#include "client/runtime/cmd/vantora-core/request_input.h"

#include <algorithm>
#include <cstring>

#include "client/runtime/internal/json/strict.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::core {
namespace {

constexpr std::string_view kInvalidProfile = "invalid_profile";

// Strict, so that a document relayed byte for byte is one that every strict reader accepts.
bool Document(std::string_view bytes) {
  return !bytes.empty() && bytes.size() <= kMaxDocumentBytes && json::CheckStrict(bytes);
}

}  // namespace

Result<std::string> ReadUpTo(platform::StreamHandle fd, size_t max) {
  // The buffer grows with what arrives and is never zero-filled: a request's parameters are
  // mostly a few hundred bytes, far below the cap.
  constexpr size_t kFirstChunk = 4096;
  std::string data;
  size_t chunk = kFirstChunk;
  while (data.size() < max) {
    const size_t have = data.size();
    const size_t want = std::min(chunk, max - have);
    Result<size_t> n = size_t{0};
    data.resize_and_overwrite(have + want, [&](char* buffer, size_t) {
      n = platform::ReadSome(fd, std::span<char>(buffer + have, want));
      return have + (n ? std::min(*n, want) : 0);
    });
    if (!n) return Error("read standard input: " + n.error().Text());
    if (*n == 0) break;
    chunk = std::min(chunk * 2, max);
  }
  return data;
}

Result<std::string> readProfileInput(platform::StreamHandle fd) {
  Result<std::string> input = ReadUpTo(fd, kMaxDocumentBytes + 1);
  if (!input) return input.error();
  if (!Document(*input)) return Error(kInvalidProfile);
  return input;
}

std::string ReadOptionalDocument(platform::StreamHandle fd) {
  Result<std::string> input = ReadUpTo(fd, kMaxDocumentBytes + 1);
  if (input && Document(*input)) return *input;
  return "{}";
}

bool updateInputAllowed(platform::StreamHandle fd) {
  Result<std::string> input = ReadUpTo(fd, kMaxUpdateInputBytes + 1);
  if (!input || input->size() > kMaxUpdateInputBytes) return false;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::string_view text(*input);
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return true;
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1) == "null";
}

}  // namespace vantora::core
