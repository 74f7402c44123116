// JSON writer for the generated configuration: members sorted by name, two-blank indentation
// (or compact), "<", ">", "&", U+2028 and U+2029 escaped, numbers in shortest round-trip form.
#pragma once

#include <string>

#include "client/runtime/engine/xraytun/config_json.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

// Fails (code "json_unsupported_value") on numbers that are not finite and on values that
// have no JSON text (discarded, binary other than text the reader passed through).
// Passed-through text (json_reader.h) is written as the tree it stands for would be.
// `expected_size` only sizes the output buffer up front.
Result<std::string> WriteIndentedJson(const ConfigJson& value, size_t expected_size = 0);
Result<std::string> WriteCompactJson(const ConfigJson& value);

// Appends `lead` unless it is 0, a line break and two blanks of indentation per level.
void AppendNewLine(std::string& out, int level, char lead = 0);

// Appends a number the way the writer writes it: shortest round-trip digits, plain decimal for
// ordinary magnitudes. Fails on infinities and NaN.
Status AppendJsonNumber(std::string& out, double value);

}  // namespace vantora::engine
