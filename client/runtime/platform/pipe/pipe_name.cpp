/*
 * Turns a full pipe name into a file name for the pipe folder. The prefix is checked and cut off,
 * then one pass over the rest refuses bad characters, folds case and notes whether the name can be
 * used as it stands. Names that cannot are replaced by a hash of the folded text, so spellings
 * that differ only in ASCII case share one endpoint.
 */
#include "client/runtime/platform/pipe/pipe_name.h"

#include <openssl/sha.h>

#include <array>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/pipe/pipe_codes.h"

namespace vantora::platform {
namespace {

constexpr size_t kMaxPlainLeaf = 64;

bool PlainLeafChar(char c) {
  // The dot is left out, so no plain leaf can be "..", or match another pipe's "<leaf>.lock" or
  // "<leaf>.pipe".
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

Error InvalidName(std::string_view why) {
  return Error::Win(win::kErrorInvalidName, "invalid pipe name: " + std::string(why));
}

}  // namespace

Result<std::string> PipeEndpointName(std::string_view pipe_name) {
  if (pipe_name.size() < kPipeNamePrefix.size()) return InvalidName("missing \\\\.\\pipe\\ prefix");
  if (!strings::StartsWithIgnoreAsciiCase(pipe_name, kPipeNamePrefix)) {
    return InvalidName("missing \\\\.\\pipe\\ prefix");
  }
  std::string_view name = pipe_name.substr(kPipeNamePrefix.size());
  if (name.empty()) return InvalidName("empty name");
  if (name.size() > kMaxPipeNameLength) return InvalidName("longer than 256 characters");
  std::string folded;
  folded.reserve(name.size());
  bool plain = name.size() <= kMaxPlainLeaf;
  for (char c : name) {
    // With a signed char, UTF-8 bytes would be negative and fail the 0x20 test below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '/') return InvalidName("path separator in the name");
    if (byte < 0x20 || byte == 0x7f) return InvalidName("control character in the name");
    folded.push_back(strings::AsciiToLower(c));
    plain = plain && PlainLeafChar(folded.back());
  }
  if (plain) return folded;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(folded.data()), folded.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  // '~' is not a plain character, and this form is 1 + 64 = 65 bytes long.
  std::string leaf = "~";
  for (unsigned char b : digest) {
    leaf.push_back(kHex[b >> 4]);
    leaf.push_back(kHex[b & 0xf]);
  }
  return leaf;
}

}  // namespace vantora::platform
