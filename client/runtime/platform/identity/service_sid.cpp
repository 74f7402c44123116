#include "client/runtime/platform/identity/service_sid.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace vantora::platform {
namespace {

constexpr uint32_t kWinInvalidParameter = 87;

// UTF-8 → upper-cased UTF-16LE bytes. Windows upper-cases service names code unit by code unit
// with a simple (one-to-one) mapping, so only BMP characters change case.
bool UpperUtf16Le(std::string_view name, std::vector<uint8_t>& out) {
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  int32_t length = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    auto put = [&out](uint16_t unit) {
      out.push_back(static_cast<uint8_t>(unit & 0xFF));
      out.push_back(static_cast<uint8_t>(unit >> 8));
    };
    if (c <= 0xFFFF) {
      UChar32 upper = u_toupper(c);
      if (upper > 0xFFFF) upper = c;
      put(static_cast<uint16_t>(upper));
    } else {
      put(static_cast<uint16_t>(0xD7C0 + (c >> 10)));
      put(static_cast<uint16_t>(0xDC00 | (c & 0x3FF)));
    }
  }
  return true;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<Sid> ServiceSid(std::string_view service_name) {
  std::vector<uint8_t> utf16;
  if (service_name.empty() || !UpperUtf16Le(service_name, utf16)) {
    return Error::Win(kWinInvalidParameter, "invalid service name");
  }
  std::array<uint8_t, 20> digest{};
  unsigned int digest_len = 0;
  if (EVP_Digest(utf16.data(), utf16.size(), digest.data(), &digest_len, EVP_sha1(), nullptr) !=
          1 ||
      digest_len != digest.size()) {
    return Error("service SID: SHA-1 failed");
  }
  std::vector<uint32_t> subs{80};
  for (size_t i = 0; i < 5; ++i) {
    subs.push_back(uint32_t{digest[4 * i]} | uint32_t{digest[4 * i + 1]} << 8 |
                   uint32_t{digest[4 * i + 2]} << 16 | uint32_t{digest[4 * i + 3]} << 24);
  }
  return Sid(5, std::move(subs));
}

Result<Sid> LookupAccount(std::string_view account_name) {
  const std::string name = AsciiLower(account_name);
  if (name == "nt service\\trustedinstaller") return ServiceSid("TrustedInstaller");
  struct Entry {
    std::string_view name;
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
  return Error::Win(kWinNoneMapped, "no account named \"" + std::string(account_name) + "\"");
}

}  // namespace vantora::platform
