// The update code's strict JSON reader: the project's one strict scanner with each kind of
// syntax failure named by its code ("json_literal_invalid", "json_duplicate_key", ...), which
// the manifest verifier and the checkpoint store pass on unchanged. One value and nothing after
// it, no repeated key in one object, nesting at most 64 deep. An integer literal (no ".", "e"
// or "E") must fit in 64 signed bits; a member's value keeps its literal text, so a reader can
// tell 1 from 1.0.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/parse.h"

namespace vantora::ui::update {

inline constexpr std::string_view kJsonIntegerOutOfRange = "json_integer_out_of_range";

// The value of `text` (already decoded as strict UTF-8 by the caller), or the reader's code.
Result<json::TextValue> ParseStrictJson(std::string_view text);

// The value as a JSON integer (a number written without ".", "e" or "E"), or nothing.
std::optional<int64_t> JsonInteger(const json::TextValue& value);

}  // namespace vantora::ui::update
