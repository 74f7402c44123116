// The publisher check of a downloaded installer, run as the user: Windows PowerShell from the
// system folder (never found through the search path or an environment variable) runs a fixed
// script that reads the file's Authenticode signature and compares the SHA-256 of its signer's
// certificate with the pinned digest. The path and the pin reach the script only through the
// environment variables VANTORA_VERIFY_FILE and VANTORA_VERIFY_PIN, never spliced into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"

namespace vantora::ui::update {

struct PublisherVerificationResult {
  bool ok = false;
  // ok, invalid_input, unavailable, not_authenticode, pin_mismatch, signature_status,
  // exit_code, timeout or process_error.
  std::string reason;
  int64_t durationMs = 0;
  std::optional<int> exitCode;
  std::optional<std::string> status;  // with signature_status only
};

// The publisher-check script, fixed in the program.
std::string_view PublisherCheckScript();

class WindowsAuthenticodeVerifier {
 public:
  static constexpr std::chrono::seconds kTimeout{120};

  explicit WindowsAuthenticodeVerifier(std::string pinnedCertificateSha256);

  // Never fails: every outcome is a result with its reason.
  PublisherVerificationResult verifyDetailed(const Context& ctx,
                                             const std::filesystem::path& file) const;

 private:
  std::string pin_;
};

}  // namespace vantora::ui::update
