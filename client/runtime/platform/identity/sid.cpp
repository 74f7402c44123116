/*
 * Turns SID text into a Sid value and back into one canonical spelling. ParseSid splits the text
 * at its dashes, checks each part with the digit parsers and builds a Sid, whose constructor
 * enforces the same size limits by throwing. Malformed text comes back as an InvalidSid error
 * instead. IsValidSid and CanonicalSid are thin layers over ParseSid, and the well-known SIDs are
 * built directly from numbers.
 */
#include "client/runtime/platform/identity/sid.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform {
namespace {

// Quotes at most the first 80 characters, so that very long input cannot swell the message.
Error InvalidSid(std::string_view text) {
  std::string shown(text.substr(0, 80));
  return Error::Win(win::kErrorInvalidSid, "invalid SID \"" + shown + "\"");
}

// Parses a non-empty run of decimal digits (leading zeros allowed) that fits in `max`.
bool ParseDecimal(std::string_view part, uint64_t max, uint64_t& out) {
  if (part.empty()) return false;
  uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With max 255, "256" reaches value 25 and digit 6, and
    // 25 > (255 - 6) / 10 = 24 refuses it, while "255" passes since 25 is not above 25. The
    // subtraction is unsigned, so max must be at least 9.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

bool ParseHex(std::string_view part, uint64_t max, uint64_t& out) {
  // Sixteen hex digits fill exactly 64 bits, so a longer run is refused even when its extra digits
  // are zeros.
  if (part.empty() || part.size() > 16) return false;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
  // from_chars stops quietly at the first character that is no digit, so the end pointer is
  // compared to refuse text such as "5g".
  if (ec != std::errc() || ptr != part.data() + part.size() || value > max) return false;
  out = value;
  return true;
}

}  // namespace

Sid::Sid(uint64_t authority, std::vector<uint32_t> sub_authorities)
    : authority_(authority), subs_(std::move(sub_authorities)) {
  // Checks the members, because the vector parameter has already been moved from.
  if (authority_ > kMaxAuthority || subs_.size() > kMaxSubAuthorities) {
    throw std::invalid_argument("SID out of range");
  }
}

std::string Sid::ToString() const {
  std::string out = "S-" + std::to_string(revision_) + "-";
  if (authority_ <= 0xFFFFFFFFu) {
    out += std::to_string(authority_);
  } else {
    // The constructor caps the authority at 48 bits, so the text is at most 14 characters plus the
    // terminator.
    char buf[20];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority_));
    out += buf;
  }
  for (uint32_t sub : subs_) {
    out += '-';
    out += std::to_string(sub);
  }
  return out;
}

Result<Sid> ParseSid(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') {
    return InvalidSid(text);
  }
  std::vector<std::string_view> parts;
  size_t start = 2;
  while (true) {
    size_t dash = text.find('-', start);
    // "S-1-5-18" gives "1", "5" and "18". A doubled or trailing dash gives an empty part, which
    // the digit parsers refuse later.
    parts.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // revision, authority, then sub-authorities.
  if (parts.size() < 2 || parts.size() - 2 > Sid::kMaxSubAuthorities) return InvalidSid(text);
  uint64_t revision = 0;
  if (!ParseDecimal(parts[0], 255, revision) || revision != 1) return InvalidSid(text);
  uint64_t authority = 0;
  std::string_view auth = parts[1];
  // A bare "0x" is too short for this branch and fails as decimal at the 'x'. Decimal authorities
  // stop at 32 bits, so larger ones must be written in hex.
  if (auth.size() > 2 && auth[0] == '0' && (auth[1] == 'x' || auth[1] == 'X')) {
    if (!ParseHex(auth.substr(2), Sid::kMaxAuthority, authority)) return InvalidSid(text);
  } else if (!ParseDecimal(auth, 0xFFFFFFFFu, authority)) {
    return InvalidSid(text);
  }
  std::vector<uint32_t> subs;
  subs.reserve(parts.size() - 2);
  for (size_t i = 2; i < parts.size(); ++i) {
    uint64_t sub = 0;
    if (!ParseDecimal(parts[i], 0xFFFFFFFFu, sub)) return InvalidSid(text);
    subs.push_back(static_cast<uint32_t>(sub));
  }
  // Both limits were checked above, so the constructor cannot throw here.
  return Sid(authority, std::move(subs));
}

bool IsValidSid(std::string_view text) { return ParseSid(text).has_value(); }

Result<std::string> CanonicalSid(std::string_view text) {
  Result<Sid> sid = ParseSid(text);
  if (!sid) return sid.error();
  return sid->ToString();
}

// The inner braces list the sub-authorities themselves: {18} is one element of value 18, not 18
// zeros.
Sid LocalSystemSid() { return Sid(5, {18}); }
Sid AdministratorsSid() { return Sid(5, {32, 544}); }
Sid UsersSid() { return Sid(5, {32, 545}); }
Sid EveryoneSid() { return Sid(1, {0}); }
Sid AuthenticatedUsersSid() { return Sid(5, {11}); }
Sid CreatorOwnerSid() { return Sid(3, {0}); }
Sid CreatorGroupSid() { return Sid(3, {1}); }
Sid LocalServiceSid() { return Sid(5, {19}); }
Sid NetworkServiceSid() { return Sid(5, {20}); }

}  // namespace vantora::platform
