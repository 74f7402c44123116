/*
 * Derives a service's SID from a hash of its upper-cased UTF-16 name, and resolves a fixed set of
 * account names to SIDs. The lookup passes the one service name it knows to the same derivation
 * and takes the others from a table of functions.
 */
#include "client/runtime/platform/identity/service_sid.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>

#include <array>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/utf16.h"

namespace vantora::platform {
namespace {

// UTF-8 → upper-cased UTF-16LE bytes. Windows upper-cases service names code unit by code unit
// with a simple (one-to-one) mapping, so only BMP characters change case.
bool UpperUtf16Le(std::string_view name, std::vector<uint8_t>& out) {
  std::optional<std::u16string> units = strings::Utf8ToUtf16Exact(name);
  if (!units) return false;
  for (char16_t& unit : *units) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;  // supplementary characters keep their case
    const UChar32 upper = u_toupper(unit);
    // The change is made in place because one unit yields one unit: U+00E4 becomes U+00C4. A
    // result above 0xFFFF would not fit, and then the unit stays unchanged.
    if (upper <= 0xFFFF) unit = static_cast<char16_t>(upper);
  }
  strings::AppendUtf16Le(out, *units);
  return true;
}

}  // namespace

Result<Sid> ServiceSid(std::string_view service_name) {
  std::vector<uint8_t> utf16;
  if (service_name.empty() || !UpperUtf16Le(service_name, utf16)) {
    return Error::Win(win::kErrorInvalidParameter, "invalid service name");
  }
  std::array<uint8_t, 20> digest{};
  unsigned int digest_len = 0;
  if (EVP_Digest(utf16.data(), utf16.size(), digest.data(), &digest_len, EVP_sha1(), nullptr) !=
          1 ||
      digest_len != digest.size()) {
    return Error("service SID: SHA-1 failed");
  }
  // The fixed 80 comes first, then 20 digest bytes as five words, lowest byte first: bytes 01 02
  // 03 04 give 0x04030201. The result has six sub-authorities.
  std::vector<uint32_t> subs{80};
  for (size_t i = 0; i < 5; ++i) {
    subs.push_back(uint32_t{digest[4 * i]} | uint32_t{digest[4 * i + 1]} << 8 |
                   uint32_t{digest[4 * i + 2]} << 16 | uint32_t{digest[4 * i + 3]} << 24);
  }
  return Sid(5, std::move(subs));
}

Result<Sid> LookupAccount(std::string_view account_name) {
  // The literals compared below are all in lower case, so lowering the input once makes an exact
  // comparison enough. A new table entry must be in lower case too or it can never match.
  const std::string name = strings::AsciiLower(account_name);
  if (name == "nt service\\trustedinstaller") return ServiceSid("TrustedInstaller");
  struct Entry {
    std::string_view name;
    // A function instead of a Sid lets the table be constexpr; a Sid is made only for the matching
    // entry.
    Sid (*sid)();
  };
  static constexpr Entry kTable[] = {
      {"nt authority\\system", &LocalSystemSid},
      {"builtin\\administrators", &AdministratorsSid},
      {"builtin\\users", &UsersSid},
      {"everyone", &EveryoneSid},
      {"nt authority\\authenticated users", &AuthenticatedUsersSid},
      {"nt authority\\local service", &LocalServiceSid},
      {"nt authority\\network service", &NetworkServiceSid},
  };
  for (const Entry& entry : kTable) {
    if (entry.name == name) return entry.sid();
  }
  return Error::Win(win::kErrorNoneMapped,
                    "no account named \"" + std::string(account_name) + "\"");
}

}  // namespace vantora::platform
