// Security identifiers (SIDs): parsing, validation and the canonical text "S-1-<auth>-<subs…>".
// Pure code; the mapping to Linux accounts lives in account_map.h.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform {

// Failures: win::kErrorInvalidSid for a malformed SID, win::kErrorNoneMapped when no account
// has this SID or name.

class Sid {
 public:
  static constexpr size_t kMaxSubAuthorities = 15;
  static constexpr uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;

  Sid() = default;
  // Revision 1. `authority` must fit in 48 bits and at most 15 sub-authorities are allowed;
  // violations are faults (use ParseSid for outside text).
  Sid(uint64_t authority, std::vector<uint32_t> sub_authorities);

  uint8_t revision() const { return revision_; }
  uint64_t authority() const { return authority_; }
  const std::vector<uint32_t>& sub_authorities() const { return subs_; }

  // Canonical text: "S-1-", the authority in decimal (in "0x" + 12 upper-case hex digits when it
  // does not fit in 32 bits, as Windows writes it), then each sub-authority in decimal.
  std::string ToString() const;

  friend auto operator<=>(const Sid&, const Sid&) = default;
  friend bool operator==(const Sid&, const Sid&) = default;

 private:
  uint8_t revision_ = 1;
  uint64_t authority_ = 0;
  std::vector<uint32_t> subs_;
};

// Parses SID text ("S-1-5-21-…", also lower-case "s-", leading zeros and a "0x" hexadecimal
// authority). Anything else (other revisions, signs, blanks, empty or overflowing parts, more
// than 15 sub-authorities) fails with win::kErrorInvalidSid.
Result<Sid> ParseSid(std::string_view text);

// True when `text` parses; `CanonicalSid` gives its canonical text.
bool IsValidSid(std::string_view text);
Result<std::string> CanonicalSid(std::string_view text);

// Well-known SIDs used by the system.
Sid LocalSystemSid();         // S-1-5-18
Sid AdministratorsSid();      // S-1-5-32-544
Sid UsersSid();               // S-1-5-32-545
Sid EveryoneSid();            // S-1-1-0
Sid AuthenticatedUsersSid();  // S-1-5-11
Sid CreatorOwnerSid();        // S-1-3-0
Sid CreatorGroupSid();        // S-1-3-1
Sid LocalServiceSid();        // S-1-5-19
Sid NetworkServiceSid();      // S-1-5-20

}  // namespace vantora::platform
