/*
 * Splits JSON text into values and members without converting the values. Scanning finds where a
 * value ends, and the document check builds on that by also looking at what follows it. Member
 * listing goes through the shared JSON parser and hands out views into the caller's text, while
 * the envelope check uses that list and copies the raw values out, so its result does not depend
 * on the input buffer.
 */
#include "client/runtime/host/wire_json.h"

#include <set>

#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/strict.h"

namespace vantora::host::wire {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view d, size_t pos) {
  while (pos < d.size() && IsJsonSpace(d[pos])) ++pos;
  return pos;
}

}  // namespace

ScanResult ScanFirstValue(std::string_view d) {
  ValueScanner scanner;
  scanner.Feed(d);
  return {scanner.state(), scanner.begin(), scanner.end()};
}

// Scans once and, if the value looks unfinished, once more with a space appended. For "12" the
// first scan is incomplete; "12 " completes with end 2, which is within the document. An open "{"
// stays incomplete and is refused.
bool ValidDocument(std::string_view doc) {
  ScanResult r = ScanFirstValue(doc);
  if (r.state == ScanState::kIncomplete && !doc.empty()) {
    // A lone number is complete at the end of the document.
    ScanResult padded = ScanFirstValue(std::string(doc) + " ");
    if (padded.state != ScanState::kComplete || padded.end > doc.size()) return false;
    r = padded;
  }
  // Only white space may follow the value: "{} {}" ends its first value at 2 and the skip stops at
  // 3, short of the size 5.
  return r.state == ScanState::kComplete && SkipSpace(doc, r.end) == doc.size();
}

Result<std::string> DecodeString(std::string_view token) {
  // The length check also refuses a lone quote, which is too short to hold both delimiters.
  if (token.size() < 2 || token.front() != '"') return Error("json string expected");
  Result<json::TextValue> value = json::ReadText(token);
  if (!value || !value->IsString()) return Error("json string invalid");
  return std::move(value->text);
}

Result<std::vector<RawMember>> ObjectMembers(std::string_view object) {
  // The shared scanner's member spans with the wire's leniency: repeated keys are all listed,
  // text inside values is not judged here (a value is decoded, and checked, when it is used),
  // and nesting is bounded as the message reader bounds it. A key must decode exactly.
  Result<std::vector<json::Member>> members = json::TopLevelMembers(
      object, json::kAllowDuplicateKeys | json::kReplaceInvalidText, static_cast<int>(kMaxNesting));
  if (!members) return Error("json object expected");
  std::vector<RawMember> out;
  out.reserve(members->size());
  for (json::Member& m : *members) {
    // The parser may replace invalid text instead of failing. A repaired key could pass for a
    // different name, so one such key refuses the whole object.
    if (m.key_repaired) return Error("json string invalid");
    // The raw text is a view, so the buffer behind `object` must outlive the returned members.
    out.push_back({std::move(m.key), m.raw});
  }
  return out;
}

std::string Compact(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out.push_back(c);
      // Copies the escaped character along with its backslash, so the quote in \" does not end the
      // string and later spaces are kept.
      if (c == '\\' && i + 1 < json.size()) {
        out.push_back(json[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsJsonSpace(c)) continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

Result<std::map<std::string, std::string>> connectEnvelope(std::string_view data,
                                                           const std::vector<std::string>& names) {
  const Error invalid{std::string(kInvalidOperationParams)};
  if (data.empty() || data.size() > 65536) return invalid;
  Result<std::vector<RawMember>> members = ObjectMembers(data);
  // Equal counts, together with the checks below for unknown and repeated keys, mean that no name
  // can be missing. `names` must itself hold no duplicates, or no object can match.
  if (!members || members->size() != names.size()) return invalid;
  const std::set<std::string> wanted(names.begin(), names.end());
  std::map<std::string, std::string> out;
  for (RawMember& m : *members) {
    if (!wanted.contains(m.key) || out.contains(m.key)) return invalid;
    out.emplace(std::move(m.key), std::string(m.raw));
  }
  return out;
}

}  // namespace vantora::host::wire
