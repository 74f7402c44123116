// SDDL text ("O:SYG:SYD:P(A;OICI;FA;;;SY)(A;;GR;;;S-1-5-21-…)") to and from the security model.
// Covers owner, group and DACL with allow/deny entries; a SACL or object entries are refused.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/filesec/security_descriptor.h"

namespace vantora::platform {

// Malformed or unsupported SDDL fails with 87 (invalid parameter).
Result<SecurityDescriptor> ParseSddl(std::string_view text);

// Writes components in the order O, G, D; well-known SIDs as their two-letter names, masks as
// FA/FR/FW/FX/GA/GR/GW/GX/KA/KR/KW when they are exactly one of those, as concatenated
// two-letter rights when every bit has a name, else as "0x" + lower-case hex.
std::string FormatSddl(const SecurityDescriptor& sd);

// The SID for a two-letter SDDL name ("SY", "BA", "WD", …) or SID text.
Result<Sid> ParseSddlSid(std::string_view text);
std::string FormatSddlSid(const Sid& sid);

}  // namespace vantora::platform
