/*
 * Converts bytes to and from base64 and hexadecimal text. Both base64 directions pick an alphabet
 * from the encoding options and move data through a 24-bit group: three bytes on one side, four
 * 6-bit characters on the other. Decoding checks the length, fill and characters before it builds
 * output, and then needs no further checks except the strict one on spare bits. Refusals come back
 * as errors that give a byte offset, apart from odd-length hex.
 */
#include "client/runtime/internal/crypto/encoding.h"

#include <fmt/format.h>

#include <array>

#include "client/runtime/internal/crypto/codes.h"

namespace vantora::crypto {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Real entries are 0 to 63, so 0xff cannot be mistaken for one.
constexpr uint8_t kInvalid = 0xff;

using DecodeTable = std::array<uint8_t, 256>;

// Inverts an alphabet: the entry for a character is its 6-bit value, and the other entries stay
// kInvalid. All 256 byte values have an entry, so a lookup through uint8_t stays in range.
constexpr DecodeTable MakeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = MakeTable(kUrlAlphabet);

Error Base64Error(size_t at) {
  return Error::WithText(std::string(kInvalidBase64),
                         fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

std::string Base64Encode(ByteView data, Base64Encoding enc) {
  const char* alphabet = enc.url ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Unpadded output may be
  // shorter.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61 and 47, or "Zm9v".
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  // One byte left over gives two characters and two "=", two bytes give three and one. The unused
  // low bits are zero, so the output also passes strict decoding.
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (enc.padded) out.append(3 - rest, '=');
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text, Base64Encoding enc) {
  const DecodeTable& table = enc.url ? kUrlTable : kStdTable;
  // Split off the fill, then the text before it must be a run of alphabet characters whose
  // length fits the fill.
  size_t body = text.size();
  if (enc.padded) {
    // The offset is the start of the incomplete last block: 4 for the five characters of "Zg===".
    if (text.size() % 4 != 0) return Base64Error(text.size() - text.size() % 4);
    // At most two fill characters are removed. A third stays in the body and fails the alphabet
    // check, so "Z===" is refused at byte 1.
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
  }
  for (size_t i = 0; i < body; ++i) {
    if (table[static_cast<uint8_t>(text[i])] == kInvalid) return Base64Error(i);
  }
  const size_t tail = body % 4;
  // A single character carries 6 bits, too few for a byte.
  if (tail == 1) return Base64Error(body - 1);
  if (enc.padded && tail != 0 && body + (4 - tail) != text.size()) return Base64Error(body);
  if (enc.padded && tail == 0 && body != text.size()) return Base64Error(body);

  Bytes out;
  out.reserve(body / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= body; i += 4) {
    const uint32_t v = (uint32_t{table[static_cast<uint8_t>(text[i])]} << 18) |
                       (uint32_t{table[static_cast<uint8_t>(text[i + 1])]} << 12) |
                       (uint32_t{table[static_cast<uint8_t>(text[i + 2])]} << 6) |
                       table[static_cast<uint8_t>(text[i + 3])];
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  if (tail > 0) {
    // For "Zg" the values 25 and 32 give 0x660000, whose top byte is "f".
    uint32_t v = (uint32_t{table[static_cast<uint8_t>(text[i])]} << 18) |
                 (uint32_t{table[static_cast<uint8_t>(text[i + 1])]} << 12);
    if (tail == 3) v |= uint32_t{table[static_cast<uint8_t>(text[i + 2])]} << 6;
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (tail == 3) out.push_back(static_cast<uint8_t>(v >> 8));
    // Two characters carry 12 bits and use 8; three carry 18 and use 16. The 4 or 2 bits left over
    // sit just below the last output byte: "Zh" gives 0x661000, so its spare part is 0x1000.
    const uint32_t spare = tail == 2 ? (v & 0xffff) : (v & 0xff);
    if (enc.strict && spare != 0) return Base64Error(body - 1);
  }
  return out;
}

std::string HexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length is what keeps text[i + 1] in range in the loop below.
  if (text.size() % 2 != 0) {
    return Error::WithText(std::string(kInvalidHex), "odd length hex string");
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // If both digits of a pair are bad, the first is reported. "0g" gives offset 1.
      return Error::WithText(std::string(kInvalidHex),
                             fmt::format("invalid hex byte at offset {}", hi < 0 ? i : i + 1));
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace vantora::crypto
