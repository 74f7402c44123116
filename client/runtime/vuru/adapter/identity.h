// Which network adapters belong to the Xray engine: the alias rule, the GUID that follows from
// an alias, the ownership test for one interface row and the candidates for retirement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/iphelper/iphelper.h"

namespace vantora::vuru {

inline constexpr std::string_view kVuruAdapterPrefix = "VantoraVuru-";

// "VantoraVuru-" and 1..20 characters of "-", "0"-"9" or "a"-"z" (13..32 bytes in all).
bool validVuruAdapterName(std::string_view name);

// The interface GUID of an engine adapter: the MD5 digest of the alias laid over the GUID's
// memory layout, as canonical text (36 lower-case characters, no braces).
std::string vuruAdapterGuid(std::string_view alias);

// True when the row's alias is a valid engine alias, equal to `expected` unless that is empty,
// and the row's GUID is the one that follows from the alias.
bool vuruOwnedAdapter(std::string_view expected, const platform::InterfaceRow& row);

// The engine adapters among `rows`, in row order: every engine adapter for an empty name, the
// adapter of that alias otherwise. A row that claims the name (by alias or by its GUID) without
// owning it, or two candidates with one GUID or one LUID, fail the call with
// "vuru_adapter_ownership_ambiguous".
Result<std::vector<platform::InterfaceRow>> vuruRetirementCandidates(
    const std::vector<platform::InterfaceRow>& rows, std::string_view name);

}  // namespace vantora::vuru
