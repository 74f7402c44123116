// Windows images (PE files) for tests: a minimal, well-formed PE32+ image made on the spot, and
// its Authenticode signature made by osslsigncode (Debian's signing tool, a real peer of the
// signer check) with a certificate and key the test made. Test-only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/winsign/signing.h"

namespace vantora::testing {

// The bytes of a PE32+ image with one section. `head` is written at the start of the DOS stub
// area (after "MZ", before the header pointer, at most 56 bytes) and `payload` into the
// section, so two images can differ in content.
std::string MinimalPeImage(std::string_view payload = "installer", std::string_view head = "");

// True when osslsigncode can be run; tests that need it skip with a message otherwise.
bool HaveOsslsigncode();

// Signs the image at `in` with the signer's certificate and key (SHA-256 digests) into `out`.
Status SignImage(const std::filesystem::path& in, const std::filesystem::path& out,
                 const winsign::Signer& signer);

// Writes MinimalPeImage(payload, head) to `out`, signed by `signer`.
Status WriteSignedImage(const std::filesystem::path& out, const winsign::Signer& signer,
                        std::string_view payload = "installer", std::string_view head = "");

}  // namespace vantora::testing
