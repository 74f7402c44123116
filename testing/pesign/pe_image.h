// Windows images (PE files) for tests: a minimal, well-formed PE32+ image made on the spot, and
// its Authenticode signature made by osslsigncode (Debian's signing tool, a real peer of the
// signer check) with a certificate and key the test made. Test-only.
#pragma once

#include <cstdint>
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

// Where bytes nobody signed can be put in a signed image, as someone who holds only the file can
// put them: the image digest leaves out the certificate table and its directory entry.
enum class UnsignedTail : uint8_t {
  // After the table's one entry: the directory entry's size grows, the entry stays as it was.
  kAfterEntry,
  // Inside the entry, after its signed message: the entry's length grows to the table's end.
  kInsideEntry,
};

// The bytes of the signed image `image` with `extra` added to its certificate table at `where`;
// `image` itself when it has no table at the end of the file.
std::string WithUnsignedTail(std::string image, std::string_view extra, UnsignedTail where);

}  // namespace vantora::testing
