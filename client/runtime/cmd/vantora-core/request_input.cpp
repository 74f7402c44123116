#include "client/runtime/cmd/vantora-core/request_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/runtime/internal/json/strict.h"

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
    const ssize_t n = ::read(fd, data.data() + have, max - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("read standard input: ") + std::strerror(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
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
