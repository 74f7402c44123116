// The validity rules of a profile, shared by the strict parser and the configuration compilers.
// Every rule answers yes or no (or ErrInvalid); none says which part failed.
#pragma once

#include <optional>
#include <string_view>

#include "client/runtime/internal/crypto/bytes.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/profile.h"

namespace vantora::profile {

// A present `tls` with exactly one pin: a 64-digit hex certificate hash (xray and mihomo only)
// or a public-key pin of any form.
Status validateTLSPinKind(const Profile& profile);

// A routing domain: an optional leading "*.", then 1 to 253 bytes without surrounding white
// space, ",", "/" or "\", whose dot-separated labels are 1 to 63 bytes and neither begin nor end
// with "-".
bool validDomain(std::string_view domain);

// 1 to 256 bytes of ASCII letters, digits, ".", "_", ":" and "-".
bool validSessionContext(std::string_view context);

Status validateRouting(const std::optional<Routing>& routing);
Status validateTun(std::string_view engine, const std::optional<Tun>& tun);

// Every rule of the profile model in turn.
Status Validate(const Profile& profile);

// True when the text begins or ends with a Unicode white-space character.
bool HasSurroundingSpace(std::string_view text);
// True when nothing but Unicode white space is left after trimming.
bool IsBlank(std::string_view text);

// Strict standard base64 ("=" fill, spare bits zero) without surrounding white space: the form
// of a Nimbar key. The caller wipes the bytes once done with them.
Result<crypto::Bytes> DecodeStandardBase64(std::string_view text);

}  // namespace vantora::profile
