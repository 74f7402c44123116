#include "client/runtime/cmd/vantora-core/request_input.h"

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

Result<std::string> ReadUpTo(int fd, size_t max) {
  std::string data;
  data.resize(max);
  size_t have = 0;
  while (have < max) {
    Result<size_t> n = platform::ReadSome(fd, std::span<char>(data.data() + have, max - have));
    if (!n) return Error("read standard input: " + n.error().Text());
    if (*n == 0) break;
    have += *n;
  }
  data.resize(have);
  return data;
}

Result<std::string> readProfileInput(int fd) {
  Result<std::string> input = ReadUpTo(fd, kMaxDocumentBytes + 1);
  if (!input) return input.error();
  if (!Document(*input)) return Error(kInvalidProfile);
  return input;
}

std::string ReadOptionalDocument(int fd) {
  Result<std::string> input = ReadUpTo(fd, kMaxDocumentBytes + 1);
  if (input && Document(*input)) return *input;
  return "{}";
}

bool updateInputAllowed(int fd) {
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
