// Lenient JSON reader for subscription configurations: one value, a repeated member name
// keeps its last value, bytes that are not UTF-8 (and lone surrogate escapes) become U+FFFD,
// every number is a double. Its messages are the generator's own (they reach the caller in
// "invalid_profile_json: ..."), so it keeps its own parser; the depth cap and the conversion
// of numbers are the shared reader's.
//
// A caller that reads only some parts of a large document gives the reader a shape: an object
// or array the shape marks as passed through is checked exactly as any other part (the same
// errors at the same offsets) but kept as its source text instead of a tree, and the writer
// (json_writer.h) writes that text just as it would write the tree the reader would have made.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/engine/xraytun/config_json.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/strict.h"

namespace vantora::engine {

// Nesting deeper than this is refused, so walking a decoded tree can never exhaust the stack:
// the cap of every lenient reader of outside documents.
inline constexpr int kMaxJsonDepth = vantora::json::kLenientMaxDepth;

struct LenientShape;
struct LenientMember {
  std::string_view name;
  const LenientShape* shape;
};

// Which parts of a value the caller reads. A null shape pointer means "decode all of it".
struct LenientShape {
  // An object or array with this shape is kept as its source text (scalars are always decoded,
  // so a caller can still tell null, texts and numbers apart).
  bool pass_through = false;
  // The shapes of an object's members by exact name; members not named take `other_members`.
  std::span<const LenientMember> members = {};
  const LenientShape* other_members = nullptr;
  // The shapes of an array's first element and of the elements after it.
  const LenientShape* first_element = nullptr;
  const LenientShape* other_elements = nullptr;
};

// The shape that keeps a whole object or array as its source text.
extern const LenientShape kPassThroughShape;

// The tag in the low bits of the subtype of the binary values that hold passed-through source
// text in a decoded tree (the bits above it say what form the text is in).
inline constexpr std::uint64_t kPassedThroughSubtype = 0x4a53;

// True when `value` is an object or array kept as its source text.
bool IsPassedThrough(const ConfigJson& value);

// The member `name` of `value` when it is an object that has one, else null. Looked up by the
// name's bytes: a C string would be measured again at every comparison on the way.
const ConfigJson* FindMember(const ConfigJson& value, std::string_view name);
// The text of the member `name` of `value` when there is one and it is a text, else null.
const ConfigText* FindText(const ConfigJson& value, std::string_view name);

// The error's text is the reader's message (no code prefix); callers wrap it.
Result<ConfigJson> ReadLenientJson(std::string_view text, const LenientShape* shape = nullptr);

// Appends values whose source text this reader accepted as the writer writes the trees the
// reader makes of them: members sorted by name with repeated names keeping their last value,
// texts re-escaped, numbers as doubles. One writer serves every passed-through value of a
// document, keeping its working buffers from one value to the next.
class PassedThroughWriter {
 public:
  PassedThroughWriter();
  ~PassedThroughWriter();
  PassedThroughWriter(const PassedThroughWriter&) = delete;
  PassedThroughWriter& operator=(const PassedThroughWriter&) = delete;

  // Appends `value`, a passed-through value (IsPassedThrough), indented by two blanks per level
  // from `level` when `indent`.
  void Append(std::string& out, const ConfigJson& value, bool indent, int level);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantora::engine
