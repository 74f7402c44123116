/*
 * Checks DNS queries and upstream answers byte by byte, and builds the short replies the relay
 * sends when it has no usable answer. parseQuery turns a query into a Question, which
 * validateResponse then holds an answer against and smallResponse uses to cut the query back to
 * its question. Both parsers read names through wireName, so names compare in one lower-case form.
 * Nothing is kept between calls.
 */
#include "client/runtime/resolver/wire.h"

#include <algorithm>

#include "client/runtime/resolver/errors.h"

namespace vantora::resolver {
namespace {

// Labels and pointers both count. 254 bytes hold at most 127 labels, so an uncompressed name never
// reaches this limit.
constexpr int kMaxHops = 128;
constexpr size_t kMaxEncodedName = 254;  // without the zero byte
constexpr uint16_t kTypeOPT = 41;
constexpr uint16_t kOptionClientSubnet = 8;

// Neither reader checks bounds: the caller must have compared the offset with the message size
// first.
uint8_t Byte(std::string_view m, size_t at) { return static_cast<uint8_t>(m[at]); }
uint16_t Word(std::string_view m, size_t at) {
  return static_cast<uint16_t>(Byte(m, at) << 8 | Byte(m, at + 1));
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<WireName> wireName(std::string_view m, size_t offset, bool compressed) {
  WireName out;
  bool jumped = false;
  int hops = 0;
  size_t encoded = 0;
  size_t at = offset;
  for (;;) {
    if (hops >= kMaxHops || at >= m.size()) return ErrMessage;
    const uint8_t length = Byte(m, at);
    if (length == 0) {
      // The end is where the name stops at its original place, so after a pointer it stays just
      // behind the first one.
      if (!jumped) out.end = at + 1;
      return out;
    }
    if ((length & 0xC0) == 0xC0) {
      if (!compressed || at + 1 >= m.size()) return ErrMessage;
      const size_t target = static_cast<size_t>(Word(m, at) & 0x3FFF);
      // Pointing backwards does not rule out a loop: label "a" at 12 followed by a pointer at 14
      // to 12 repeats until the hop limit stops it.
      if (target < 12 || target >= at) return ErrMessage;
      if (!jumped) out.end = at + 2;
      jumped = true;
      ++hops;
      at = target;
      continue;
    }
    if (length > 63 || at + 1 + length > m.size()) return ErrMessage;
    encoded += length + 1;
    if (encoded > kMaxEncodedName) return ErrMessage;
    // The length byte keeps a dot inside a label distinct from a label boundary. The root name
    // gives an empty key.
    if (!out.key.empty()) out.key.push_back('.');
    out.key.push_back(static_cast<char>(length));
    for (size_t i = 0; i < length; ++i) out.key.push_back(Lower(m[at + 1 + i]));
    ++hops;
    at += 1 + length;
  }
}

Result<Question> parseQuery(std::string_view m) {
  if (m.size() < kMinMessage || m.size() > kMaxQuery) return ErrMessage;
  // QR, OPCODE, AA, TC, Z and RCODE all zero; RD, AD and CD may be set.
  if ((Word(m, 2) & 0xFECF) != 0) return ErrMessage;
  const uint16_t qd = Word(m, 4), an = Word(m, 6), ns = Word(m, 8), ar = Word(m, 10);
  if (qd != 1 || an != 0 || ns != 0 || ar > 1) return ErrMessage;
  Result<WireName> name = wireName(m, 12, /*compressed=*/false);
  if (!name) return name.error();
  if (name->end + 4 > m.size()) return ErrMessage;
  Question q;
  q.id = Word(m, 0);
  q.name = std::move(name->key);
  q.kind = Word(m, name->end);
  q.klass = Word(m, name->end + 2);
  q.end = name->end + 4;
  if (q.klass != 1) return ErrMessage;
  if (q.kind == 0 || (q.kind >= 249 && q.kind <= 252)) return ErrMessage;
  if (ar == 0) {
    if (q.end != m.size()) return ErrMessage;
    q.udpSize = kClassicUdpSize;
    return q;
  }
  // One EDNS(0) OPT record: root owner, TYPE 41, CLASS the payload size, extended RCODE 0,
  // version 0, only DO among the flags, RDLENGTH to exactly the end of the message.
  const size_t opt = q.end;
  // Owner 1, type 2, class 2, TTL 4 and RDLENGTH 2 bytes make 11.
  if (m.size() < opt + 11) return ErrMessage;
  if (Byte(m, opt) != 0 || Word(m, opt + 1) != kTypeOPT) return ErrMessage;
  const size_t payload = Word(m, opt + 3);
  if (Byte(m, opt + 5) != 0 || Byte(m, opt + 6) != 0 || (Word(m, opt + 7) & 0x7FFF) != 0) {
    return ErrMessage;
  }
  const size_t rdlength = Word(m, opt + 9);
  if (opt + 11 + rdlength != m.size()) return ErrMessage;
  for (size_t at = opt + 11; at < m.size();) {
    if (at + 4 > m.size()) return ErrMessage;
    const uint16_t code = Word(m, at);
    const size_t length = Word(m, at + 2);
    if (at + 4 + length > m.size()) return ErrMessage;
    // The whole query is refused, not stripped of the option, because the relay forwards a query's
    // bytes unchanged.
    if (code == kOptionClientSubnet) return ErrMessage;
    at += 4 + length;
  }
  // A client announcing less than the classic size, even 0, is still given that size.
  q.udpSize = std::clamp(payload, kClassicUdpSize, kMaxUdpSize);
  return q;
}

Status validateResponse(std::string_view m, const Question& q) {
  if (m.size() < kMinMessage || m.size() > kMaxAnswer) return ErrMessage;
  if (Word(m, 0) != q.id) return ErrMessage;
  // QR set, OPCODE 0; AA, TC and RD may be anything, the second flags byte is not examined.
  if ((Byte(m, 2) & 0xF8) != 0x80) return ErrMessage;
  if (Word(m, 4) != 1) return ErrMessage;
  const size_t records = size_t{Word(m, 6)} + Word(m, 8) + Word(m, 10);
  Result<WireName> name = wireName(m, 12, /*compressed=*/true);
  if (!name) return name.error();
  if (name->key != q.name || name->end + 4 > m.size()) return ErrMessage;
  if (Word(m, name->end) != q.kind || Word(m, name->end + 2) != q.klass) return ErrMessage;
  // Bounds the walk below, as the three counts could add up to 196605.
  if (records > 512) return ErrMessage;
  size_t at = name->end + 4;
  for (size_t i = 0; i < records; ++i) {
    Result<WireName> owner = wireName(m, at, /*compressed=*/true);
    if (!owner) return owner.error();
    at = owner->end;
    if (at + 10 > m.size()) return ErrMessage;
    // Record data is skipped by its length, never interpreted.
    const size_t rdlength = Word(m, at + 8);
    at += 10;
    if (at + rdlength > m.size()) return ErrMessage;
    at += rdlength;
  }
  if (at != m.size()) return ErrMessage;
  return OkStatus();
}

// The query must be the one q was parsed from, so that q.end lies past the header bytes written
// here.
std::string smallResponse(std::string_view query, const Question& q, bool truncated) {
  std::string out(query.substr(0, q.end));
  // RD and CD are kept from the query. Flags 0x0130 without truncation give 0x0110 | 0x8082 =
  // 0x8192, which is SERVFAIL.
  const uint16_t flags =
      static_cast<uint16_t>((Word(query, 2) & 0x0110) | (truncated ? 0x8280 : 0x8082));
  out[2] = static_cast<char>(flags >> 8);
  out[3] = static_cast<char>(flags & 0xFF);
  // Clears the three record counts, since an OPT record was cut off with the tail; the question
  // count stays 1.
  for (size_t i = 6; i < 12; ++i) out[i] = '\0';
  return out;
}

}  // namespace vantora::resolver
