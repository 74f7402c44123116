// Parsing a document into a tree in one pass with the strict test, or with the test relaxed by
// ReadOption flags for documents that come from outside and are read leniently.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/json/strict.h"

namespace vantora::json {

// The value of a document that passes CheckStrict (limits included); else CheckStrict's error.
// Numbers follow nlohmann's rules (integer literals as int64 or uint64 when they fit, others
// as double), except that a number beyond the range of double is kept as an infinity instead
// of failing the whole document: binding it to an integer or double field refuses it there.
Result<nlohmann::json> ParseStrict(std::string_view doc, const StrictLimits& limits = {});

// The value of `doc` read with `options` (a set of ReadOption) and values nested at most
// `max_depth` deep; numbers as ParseStrict keeps them. Read(doc) is ParseStrict(doc).
//
//   Result<nlohmann::ordered_json> v =
//       ReadOrdered(body, kAllowDuplicateKeys | kSkipByteOrderMark, kLenientMaxDepth);
Result<nlohmann::json> Read(std::string_view doc, uint32_t options = kReadStrict,
                            int max_depth = kMaxDepth);
// The same into a tree that keeps member order.
Result<nlohmann::ordered_json> ReadOrdered(std::string_view doc, uint32_t options = kReadStrict,
                                           int max_depth = kMaxDepth);

// A value as its document wrote it: numbers keep their literal text (never converted), members
// their document order. For readers whose rules depend on how a number was written ("1" but not
// "1.0"), or that must read integers beyond any machine type exactly.
struct TextValue {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  // A string's decoded text, or a number's literal.
  std::string text;
  std::vector<TextValue> elements;
  std::vector<std::pair<std::string, TextValue>> members;

  bool IsString() const { return kind == Kind::kString; }
  bool IsNumber() const { return kind == Kind::kNumber; }
  bool IsObject() const { return kind == Kind::kObject; }
  // The member named exactly `key`, or null.
  const TextValue* Find(std::string_view key) const;
};

// `doc` read with `options` (a set of ReadOption) and values nested at most `max_depth` deep,
// into a TextValue; the errors are those of the strict test.
Result<TextValue> ReadText(std::string_view doc, uint32_t options = kReadStrict,
                           int max_depth = kMaxDepth);

}  // namespace vantora::json
