// The emulated management service's answers (<machine root>/wmi/dns.json): what tests and the
// machine tool seed so that the NRPT call and the adapter query answer as they choose.
//
// The table:
//   {"nrpt": {"fail": "connect"|"class"|"method"|"input"|"effective"|"exec", "hresult": N,
//             "output": null | OBJECT},                  absent: ReturnValue 0, cmdletOutput null
//    "adapters": {"fail": N, "rows": [OBJECT, ...]}}     fail: the query's HRESULT
// OBJECT is {"properties": [PROPERTY, ...], "late": true} ("late": the enumerator times out
// instead of delivering it) and PROPERTY is {"name": text, "cim": N, "vt": N, "value": V,
// "dims": N}; V is text for VT_BSTR, a number (the stored bits) or true/false for scalars, null,
// or a list of values or OBJECTs for arrays.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::wmi {

// Replaces the table after checking that it reads.
Status SeedEmulatedTable(const nlohmann::json& table);
// The table as JSON text ("{}" when there is none).
Result<std::string> DumpEmulatedTable();

}  // namespace vantora::platform::wmi
