// Fuzzes the strict scanner and the lenient ordered reader against nlohmann's parsers, and the
// raw-span and writer round trip.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/fold.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/strict.h"
#include "client/runtime/internal/json/writer.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool HasInfinity(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isinf(value.get<double>());
  if (!value.is_structured()) return false;
  for (const auto& item : value) {
    if (HasInfinity(item)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantora::json;
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const vantora::Status check = CheckStrict(doc);
  const bool strict = check.has_value();
  Require(UnambiguousJournalJSON(doc) == strict);

  // Whatever a general parser takes is refused only for what the strict test adds: folded
  // duplicates and depth. Whatever passes the strict test parses to the same tree, except that
  // a general parser refuses numbers beyond double, which ParseStrict keeps as infinities.
  // A NUL byte is never valid JSON, yet nlohmann takes it for the end of the input; and nlohmann
  // skips a byte order mark, which the strict test refuses.
  const bool has_nul = doc.find('\0') != std::string_view::npos;
  if (has_nul) Require(!strict);
  const bool has_bom = doc.starts_with("\xEF\xBB\xBF");
  if (has_bom) Require(!strict);
  const bool accepted = !has_nul && !has_bom && nlohmann::json::accept(doc.begin(), doc.end());
  if (accepted && !strict) {
    const std::string& text = check.error().Text();
    Require(text.find("duplicate key") != std::string::npos ||
            text.find("nesting deeper") != std::string::npos);
  }
  auto parsed = ParseStrict(doc);
  Require(parsed.has_value() == strict);
  if (strict && accepted) Require(*parsed == nlohmann::json::parse(doc.begin(), doc.end()));
  if (strict && !accepted) Require(HasInfinity(*parsed));

  auto members = TopLevelMembers(doc);
  if (members) {
    Require(strict && parsed->is_object());
    Require(members->size() == parsed->size());
    Writer w;
    for (const Member& m : *members) {
      Require(CheckStrict(m.raw).has_value());
      Require(doc.substr(m.offset, m.raw.size()) == m.raw);
      Require(FoldKey(FoldKey(m.key)) == FoldKey(m.key));
      w.Raw(m.key, m.raw);
    }
    // Rebuilt from raw spans, the document has the same value.
    auto rebuilt = w.Dump();
    Require(rebuilt.has_value());
    auto again = ParseStrict(*rebuilt);
    Require(again.has_value() && *again == *parsed);
  } else if (strict) {
    Require(!parsed->is_object());
  }

  // The ordered reader as the subscription readers call it (repeated keys allowed, looked up
  // through its key index past a few members) gives the tree nlohmann's ordered parser gives:
  // each key once, in its first place, with its last value. Only its depth cap refuses more.
  constexpr uint32_t kAsSerialiser =
      kAllowDuplicateKeys | kSkipByteOrderMark | kRefuseNumberOverflow;
  auto ordered = ReadOrdered(doc, kAsSerialiser, kLenientMaxDepth);
  if (!has_nul) {
    const auto theirs = nlohmann::ordered_json::parse(doc.begin(), doc.end(), nullptr, false);
    if (ordered) {
      Require(!theirs.is_discarded() && ordered->dump() == theirs.dump());
    } else if (!theirs.is_discarded()) {
      Require(ordered.error().Text().find("nesting deeper") != std::string::npos);
    }
  }

  if (parsed) {
    // Binding never throws, whatever the document holds.
    Binder b(*parsed, {.fold_keys = true});
    int64_t i = 0;
    uint8_t u = 0;
    std::string s;
    double d = 0;
    b.Optional("schema", &i).Optional("id", &s).Optional("port", &u).Optional("ratio", &d);
    (void)b.Finish();
    Writer w;
    w.Field("value", *parsed);
    Require(w.Dump().has_value() == !HasInfinity(*parsed));
  }
  return 0;
}
