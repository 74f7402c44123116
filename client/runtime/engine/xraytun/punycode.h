// Internationalised domain names in the ASCII form that Xray's domain rules match:
// RFC 3492 Punycode per label, without IDNA mapping (callers lower-case first).
#pragma once

#include <string>
#include <string_view>

namespace vantora::engine {

// The Punycode form of one UTF-8 label (without "xn--"). Bytes that are not UTF-8 count as
// U+FFFD. The "-" delimiter is written only when the label mixes basic and other code points.
std::string encodePunycode(std::string_view label);

// Replaces every dot-separated label holding a code point of 128 or above by "xn--" and its
// Punycode form; other labels, empty ones included, stay as they are.
std::string punycodeToASCII(std::string_view name);

}  // namespace vantora::engine
