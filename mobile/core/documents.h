// How the mobile client reads JSON from outside (subscription answers, its own cache, the host's
// events) and copies configuration trees: through the project's one scanner, with the gateway's
// leniency and a nesting cap, so that no later walk over a tree can exhaust the stack.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "mobile/core/model.h"

namespace vantora::mobile {

// A document nested deeper than the readers allow.
inline constexpr std::string_view kDocumentTooDeep = "document_too_deep";
inline constexpr std::string_view kDocumentTooDeepText =
    "Ответ шлюза подписок слишком сложен: данные вложены глубже допустимого";

// The value of `text` read as the gateway's documents are read (a repeated key takes its last
// value, member order kept, a byte order mark skipped), nested at most `max_depth` deep.
// kDocumentTooDeep (with kDocumentTooDeepText) for a deeper document; the scanner's error for
// anything else that is not one JSON value.
Result<Json> ReadDocument(std::string_view text, int max_depth);

// A copy of `value` that shares nothing with it, made through its JSON text: text that is not
// well-formed UTF-8 comes back with U+FFFD in its place. kDocumentTooDeep past the readers'
// nesting cap.
Result<Json> CopyThroughText(const Json& value);

// CopyThroughText(value) for a value the caller gives up: a tree the round trip would not
// change but for its integer kinds is kept, not copied.
Result<Json> ThroughText(Json value);

// True when CopyThroughText(value) succeeds and gives `value` back but for the kind of its
// non-negative integers (read back as unsigned).
bool CopiesAsIs(const Json& value);

// For an object `object` that CopiesAsIs: CopyThroughText(object), but the members named in
// `left_empty` are null in their places (for a caller that replaces them), so their contents
// are not copied.
Json CopyMembersAsIs(const Json& object, std::initializer_list<std::string_view> left_empty);

// JSON text that never fails: text that is not well-formed UTF-8 is written with U+FFFD.
std::string DumpText(const Json& value, int indent = -1);

}  // namespace vantora::mobile
