// Masking of diagnostic text before it leaves the machine: subscription and share links,
// credentials, tokens, device identifiers and public IP addresses become "[MASKED…]" markers.
#pragma once

#include <string>
#include <string_view>

namespace vantora::logmask {

// Returns `text` with every sensitive shape replaced, through a fixed, ordered list of pattern
// passes, each on the output of the one before. Pure: no state, no I/O, no failure; safe on any
// number of threads at once. Empty text comes back empty.
std::string sanitizeVuruLogText(std::string_view text);

}  // namespace vantora::logmask
