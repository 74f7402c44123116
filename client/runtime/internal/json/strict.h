// The strict JSON test every trusted document passes before it is decoded, in one pass without
// building a tree, and the raw byte spans of an object's members for carrying values verbatim.
//
// A document passes when it holds exactly one JSON value (white space around it allowed) and:
//  - no value is enclosed by more than kMaxDepth arrays or objects (a value read at depth
//    d > 64 fails, so a scalar or an empty array inside 64 arrays passes, inside 65 fails);
//  - no object holds two keys that are equal after FoldKey (escapes resolved first; exactly
//    equal with kExactKeys); keys in different objects never clash;
//  - every string is well-formed UTF-8 and every \u escape forms a scalar value: a high
//    surrogate must be followed by a \u low surrogate, and a lone surrogate of either kind is
//    refused. Decoders elsewhere would replace such text with U+FFFD, so two different byte
//    sequences could decode to the same key or value; refusing them keeps every accepted
//    document unambiguous;
//  - numbers are checked for syntax only: 1e999999 passes (binding it to a field is what
//    decides whether it fits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::json {

inline constexpr int kMaxDepth = 64;
// The nesting cap of the readers of outside documents that are not held to the strict test
// (subscription answers and records, TUN configurations): deep enough for any real document,
// shallow enough that a recursive walk over the tree cannot exhaust the stack.
inline constexpr int kLenientMaxDepth = 512;

// Deviations from the strict test, one flag each; a reader combines the ones its documents
// need. Depth is given apart (kMaxDepth for the strict test).
enum ReadOption : uint32_t {
  kReadStrict = 0,
  // Keys of one object may repeat, and are compared byte for byte (no folding). A tree keeps
  // the last value (an ordered tree at the place of the first); member spans list every one.
  kAllowDuplicateKeys = 1u << 0,
  // Ill-formed UTF-8 (one U+FFFD per byte) and lone surrogate escapes (one U+FFFD each) are
  // replaced in the decoded text instead of failing the document.
  kReplaceInvalidText = 1u << 1,
  // A UTF-8 byte order mark before the value is skipped.
  kSkipByteOrderMark = 1u << 2,
  // A number beyond the range of double fails the document instead of reading as an infinity.
  kRefuseNumberOverflow = 1u << 3,
  // A syntax failure carries the code of its kind (codes.h: kUnexpectedEnd, kLiteralInvalid,
  // kNumberInvalid, ...) in place of kInvalid, for readers whose callers tell the kinds apart.
  // A number is then read as its longest valid prefix, so "1." fails at the "." that follows
  // it rather than inside the number.
  kNameSyntaxFailures = 1u << 4,
  // Keys of one object are compared exactly, byte for byte after their escapes are resolved,
  // instead of after FoldKey: "build" and "Build" are two keys, "k\u0065y" and "key" one. For
  // signed documents whose format says keys are exact, so that every validly signed document
  // reads; repeated keys are still refused.
  kExactKeys = 1u << 5,
};

struct StrictLimits {
  // Largest accepted document in bytes; 0 means no cap. A longer document gives kTooLarge.
  size_t max_bytes = 0;
};

// OK when `doc` passes the strict test; else a kInvalid error naming the byte offset and the
// reason, or kTooLarge.
Status CheckStrict(std::string_view doc, const StrictLimits& limits = {});

// True when `doc` passes the strict test (no size cap: journal readers cap sizes themselves).
bool UnambiguousJournalJSON(std::string_view doc);

// One member of a top-level object: its decoded key and the exact bytes of its value.
struct Member {
  std::string key;
  bool key_repaired = false;  // kReplaceInvalidText replaced something in the key
  std::string_view raw;       // points into the scanned document; no surrounding white space
  size_t offset = 0;          // byte offset of `raw` in the document
};

// Checks `doc` like CheckStrict and returns the members of its top-level object in document
// order. A document whose value is not an object gives kMismatch. Each raw value is itself a
// strictly valid document, so it can be scanned again for the members of a nested object.
Result<std::vector<Member>> TopLevelMembers(std::string_view doc, const StrictLimits& limits = {});
// The same with the given deviations from the strict test and nesting cap. A raw value is then
// valid under the same options, not necessarily strictly valid.
Result<std::vector<Member>> TopLevelMembers(std::string_view doc, uint32_t options, int max_depth);

// The exact bytes of each element of a top-level array, checked as TopLevelMembers checks; a
// document whose value is not an array gives kMismatch.
Result<std::vector<std::string_view>> TopLevelElements(std::string_view doc, uint32_t options,
                                                       int max_depth);

}  // namespace vantora::json
