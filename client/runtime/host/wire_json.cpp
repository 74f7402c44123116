#include "client/runtime/host/wire_json.h"

#include <nlohmann/json.hpp>
#include <set>

namespace vantora::host::wire {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

size_t SkipSpace(std::string_view d, size_t pos) {
  while (pos < d.size() && IsSpace(d[pos])) ++pos;
  return pos;
}

// One token's outcome: complete (with its end), incomplete or invalid.
struct Token {
  ScanState state;
  size_t end = 0;
};

Token ScanString(std::string_view d, size_t pos) {
  // d[pos] is the opening quote.
  for (size_t i = pos + 1; i < d.size(); ++i) {
    const auto c = static_cast<unsigned char>(d[i]);
    if (c == '"') return {ScanState::kComplete, i + 1};
    if (c < 0x20) return {ScanState::kInvalid};
    if (c != '\\') continue;
    if (++i >= d.size()) return {ScanState::kIncomplete};
    switch (d[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        for (int k = 0; k < 4; ++k) {
          if (++i >= d.size()) return {ScanState::kIncomplete};
          if (!IsHex(d[i])) return {ScanState::kInvalid};
        }
        break;
      default:
        return {ScanState::kInvalid};
    }
  }
  return {ScanState::kIncomplete};
}

Token ScanLiteral(std::string_view d, size_t pos, std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k) {
    if (pos + k >= d.size()) return {ScanState::kIncomplete};
    if (d[pos + k] != word[k]) return {ScanState::kInvalid};
  }
  return {ScanState::kComplete, pos + word.size()};
}

Token ScanNumber(std::string_view d, size_t pos) {
  size_t i = pos;
  auto at_end = [&] { return i >= d.size(); };
  if (d[i] == '-') {
    if (++i >= d.size()) return {ScanState::kIncomplete};
  }
  if (d[i] == '0') {
    ++i;
  } else if (IsDigit(d[i])) {
    while (!at_end() && IsDigit(d[i])) ++i;
  } else {
    return {ScanState::kInvalid};
  }
  if (at_end()) return {ScanState::kIncomplete};
  if (d[i] == '.') {
    if (++i >= d.size()) return {ScanState::kIncomplete};
    if (!IsDigit(d[i])) return {ScanState::kInvalid};
    while (!at_end() && IsDigit(d[i])) ++i;
    if (at_end()) return {ScanState::kIncomplete};
  }
  if (d[i] == 'e' || d[i] == 'E') {
    if (++i >= d.size()) return {ScanState::kIncomplete};
    if (d[i] == '+' || d[i] == '-') {
      if (++i >= d.size()) return {ScanState::kIncomplete};
    }
    if (!IsDigit(d[i])) return {ScanState::kInvalid};
    while (!at_end() && IsDigit(d[i])) ++i;
    if (at_end()) return {ScanState::kIncomplete};
  }
  return {ScanState::kComplete, i};
}

// A scalar value starting at d[pos] (which is not white space).
Token ScanScalar(std::string_view d, size_t pos) {
  switch (d[pos]) {
    case '"':
      return ScanString(d, pos);
    case 't':
      return ScanLiteral(d, pos, "true");
    case 'f':
      return ScanLiteral(d, pos, "false");
    case 'n':
      return ScanLiteral(d, pos, "null");
    default:
      if (d[pos] == '-' || IsDigit(d[pos])) return ScanNumber(d, pos);
      return {ScanState::kInvalid};
  }
}

}  // namespace

ScanResult ScanFirstValue(std::string_view d) {
  ScanResult result;
  size_t pos = SkipSpace(d, 0);
  result.begin = pos;
  std::vector<char> open;  // '{' or '[' per level
  auto fail = [&](ScanState state) {
    result.state = state;
    return result;
  };
  for (;;) {
    // A value starts here (after a key's colon, an array's comma or at the top).
    pos = SkipSpace(d, pos);
    if (pos >= d.size()) return fail(ScanState::kIncomplete);
    const char c = d[pos];
    bool awaits_key = false;
    if (c == '{' || c == '[') {
      if (open.size() >= kMaxNesting) return fail(ScanState::kInvalid);
      open.push_back(c);
      pos = SkipSpace(d, pos + 1);
      if (pos >= d.size()) return fail(ScanState::kIncomplete);
      if (d[pos] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++pos;
      } else if (c == '{') {
        awaits_key = true;
      } else {
        continue;  // the array's first value
      }
    } else {
      Token t = ScanScalar(d, pos);
      if (t.state != ScanState::kComplete) return fail(t.state);
      pos = t.end;
    }
    // After a complete value: close enclosing levels until a comma asks for more.
    while (!awaits_key) {
      if (open.empty()) {
        result.state = ScanState::kComplete;
        result.end = pos;
        return result;
      }
      pos = SkipSpace(d, pos);
      if (pos >= d.size()) return fail(ScanState::kIncomplete);
      if (d[pos] == ',') {
        ++pos;
        if (open.back() == '[') break;  // the next array value
        awaits_key = true;
      } else if (d[pos] == (open.back() == '{' ? '}' : ']')) {
        ++pos;
        open.pop_back();
      } else {
        return fail(ScanState::kInvalid);
      }
    }
    if (!awaits_key) continue;
    pos = SkipSpace(d, pos);
    if (pos >= d.size()) return fail(ScanState::kIncomplete);
    if (d[pos] != '"') return fail(ScanState::kInvalid);
    Token key = ScanString(d, pos);
    if (key.state != ScanState::kComplete) return fail(key.state);
    pos = SkipSpace(d, key.end);
    if (pos >= d.size()) return fail(ScanState::kIncomplete);
    if (d[pos] != ':') return fail(ScanState::kInvalid);
    ++pos;
  }
}

bool ValidDocument(std::string_view doc) {
  ScanResult r = ScanFirstValue(doc);
  if (r.state == ScanState::kIncomplete && !doc.empty()) {
    // A lone number is complete at the end of the document.
    ScanResult padded = ScanFirstValue(std::string(doc) + " ");
    if (padded.state != ScanState::kComplete || padded.end > doc.size()) return false;
    r = padded;
  }
  return r.state == ScanState::kComplete && SkipSpace(doc, r.end) == doc.size();
}

Result<std::string> DecodeString(std::string_view token) {
  if (token.size() < 2 || token.front() != '"') return Error("json string expected");
  nlohmann::json value = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_string()) return Error("json string invalid");
  return value.get<std::string>();
}

Result<std::vector<RawMember>> ObjectMembers(std::string_view object) {
  ScanResult whole = ScanFirstValue(object);
  if (whole.state != ScanState::kComplete || object[whole.begin] != '{' ||
      SkipSpace(object, whole.end) != object.size()) {
    return Error("json object expected");
  }
  std::string_view d = object.substr(0, whole.end);
  std::vector<RawMember> members;
  size_t pos = SkipSpace(d, whole.begin + 1);
  if (d[pos] == '}') return members;
  for (;;) {
    // The whole object scanned as valid, so every step below finds what it expects.
    Token key = ScanString(d, pos);
    Result<std::string> name = DecodeString(d.substr(pos, key.end - pos));
    if (!name) return name.error();
    pos = SkipSpace(d, key.end) + 1;  // past ':'
    ScanResult value = ScanFirstValue(d.substr(pos));
    if (value.state != ScanState::kComplete) {
      // A number right before the closing brace scans as incomplete on its own.
      value = ScanFirstValue(std::string(d.substr(pos)) + " ");
    }
    members.push_back({std::move(*name), d.substr(pos + value.begin, value.end - value.begin)});
    pos = SkipSpace(d, pos + value.end);
    if (d[pos] == '}') return members;
    pos = SkipSpace(d, pos + 1);  // past ','
  }
}

std::string Compact(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < json.size()) {
        out.push_back(json[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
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
