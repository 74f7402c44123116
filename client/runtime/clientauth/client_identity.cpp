/*
 * Compares the identity facts of a pipe client with the expected ones and names the first
 * mismatch. SIDs are compared without regard to case, image paths with their case kept.
 * clientImagePath first finds the admitted program that a reported image matches, and
 * clientIdentityMismatch later judges the full evidence with the same path comparison.
 */
#include "client/runtime/clientauth/client_identity.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::host {
namespace {

// Simple case folding of every code point; bytes that are not UTF-8 stay as they are.
std::u32string Folded(std::string_view text) {
  std::u32string out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    const int32_t at = i;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // Code points end at 0x10FFFF, so a stray byte 0xFF becomes 0x1100FF, which valid text
      // cannot produce.
      out.push_back(0x110000u + s[at]);  // outside Unicode: never equal to a real character
    } else {
      out.push_back(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    }
  }
  return out;
}

}  // namespace

std::string clientDenial::Text() const { return "unauthorized pipe client: " + Reason; }

Error clientDenial::AsError() const {
  return Error::WithText(std::string(kErrUnauthorized), Text());
}

std::string normalizeClientIdentity(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

bool SameClientImage(std::string_view a, std::string_view b) {
  // This has to come before normalising, which turns slashes into backslashes: otherwise a file
  // named "a\b" would equal the path "a/b".
  if (a.find('\\') != std::string_view::npos || b.find('\\') != std::string_view::npos) {
    return false;
  }
  return normalizeClientIdentity(a) == normalizeClientIdentity(b);
}

bool SameClientSid(std::string_view a, std::string_view b) {
  return Folded(normalizeClientIdentity(a)) == Folded(normalizeClientIdentity(b));
}

std::optional<std::filesystem::path> clientImagePath(std::string_view image,
                                                     const std::filesystem::path& install_folder) {
  for (std::string_view name : {kClientWindowImage, kClientRequestImage}) {
    std::filesystem::path candidate = install_folder / platform::ExecutableName(name);
    if (SameClientImage(candidate.native(), image)) return candidate;
  }
  return std::nullopt;
}

std::string clientIdentityMismatch(const clientIdentityEvidence& e) {
  // Missing facts are refused first, because two empty SIDs would compare as equal further down.
  if (e.PID <= 4 || e.CreationTime == 0 || e.SID.empty() || e.ExpectedSID.empty() ||
      e.ExpectedPath.empty()) {
    return std::string(kReasonIdentityIncomplete);
  }
  // The order decides which reason is given when several facts are wrong: a bad session hides a
  // bad signature, which in turn hides a wrong user.
  if (e.SessionID == 0 || !e.Interactive) return std::string(kReasonSessionNotInteractive);
  if (!e.SignatureTrusted) return std::string(kReasonSignatureUntrusted);
  if (!SameClientSid(e.SID, e.ExpectedSID)) return std::string(kReasonUserMismatch);
  if (!SameClientImage(e.ImagePath, e.ExpectedPath)) return std::string(kReasonImageMismatch);
  return {};
}

}  // namespace vantora::host
