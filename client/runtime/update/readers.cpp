/*
 * Reads JSON, base64, integers, timestamps and semantic versions, and refuses input that departs
 * from the strict form. exactInteger and strictUTC work on values such as parseStrictJSON yields,
 * using the text kept in them. Base64 and timestamps are proved by writing the decoded result out
 * again and comparing it with the input. compareSemVer parses both sides through parseSemVer,
 * which admits only what strictSemVer accepts.
 */
#include "client/runtime/update/readers.h"

#include <charconv>
#include <chrono>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/strings/split.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/update/patterns.h"

namespace vantora::update {
namespace {

// Whether `c` can begin a JSON value.
bool StartsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

// The strict scanner says why a document failed in its text; two of its reasons have codes of
// their own here. Data after the value is a second value only when a value begins there; a
// stray character is a syntax error like any other.
Error ReaderError(const Error& scan, std::string_view doc) {
  const std::string& text = scan.Text();
  // Both reasons are recognised by the scanner's wording, so a change to that wording would turn
  // them into json_syntax_invalid.
  if (text.find("duplicate key") != std::string::npos) return Error(kJsonDuplicateKey);
  if (const size_t at = text.find("data after the top-level value at offset ");
      at != std::string::npos) {
    size_t offset = 0;
    // 41 is the length of the phrase searched for above, so `digits` points at the first digit of
    // the offset.
    const char* digits = text.data() + at + 41;
    std::from_chars(digits, text.data() + text.size(), offset);
    // In "{}{}" the offset lands on '{', a second value; in "{} x" it lands on 'x', which falls
    // through to the syntax error.
    if (offset < doc.size() && StartsValue(doc[offset])) return Error(kJsonTrailingData);
  }
  return Error::WithText("json_syntax_invalid", text);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Two digit strings without leading zeros (or "0"), compared as numbers of any size.
int CompareNumeric(std::string_view a, std::string_view b) {
  // Without leading zeros the longer string is the larger number: "9" is below "10", though it
  // sorts after it as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareIdentifier(std::string_view a, std::string_view b) {
  const bool an = AllDigits(a);
  const bool bn = AllDigits(b);
  if (an && bn) return CompareNumeric(a, b);
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<json::TextValue> parseStrictJSON(std::string_view bytes) {
  if (!strings::IsValidUtf8(bytes)) return Error(kJsonUtf8Invalid);
  // The scanner counts the arrays and objects around a value; 63 around the innermost means
  // nothing nests deeper than 64.
  Result<json::TextValue> value = json::ReadText(bytes, json::kExactKeys, json::kMaxDepth - 1);
  if (!value) return ReaderError(value.error(), bytes);
  return value;
}

Result<crypto::Bytes> decodeCanonicalBase64(std::string_view text) {
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) return Error(kBase64Whitespace);
  Result<crypto::Bytes> bytes = crypto::Base64Decode(text, crypto::kStdBase64);
  if (!bytes) return Error(kBase64Noncanonical);
  // A decoder may overlook spare bits: "QR==" holds the same byte as "QQ==", and encoding that
  // byte gives "QQ==", so only the latter passes.
  if (crypto::Base64Encode(*bytes, crypto::kStdBase64) != text) return Error(kBase64Noncanonical);
  return bytes;
}

Result<int64_t> exactInteger(const json::TextValue& value, int64_t min, int64_t max) {
  if (!value.IsNumber()) return Error(kIntegerInvalid);
  const std::string& t = value.text;
  // This comes before from_chars, which would accept a minus sign and leading zeros.
  if (!AllDigits(t) || (t.size() > 1 && t[0] == '0')) return Error(kIntegerInvalid);
  int64_t n = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  // A number too large for int64_t fails here as invalid, before the caller's range is looked at.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return Error(kIntegerInvalid);
  if (n < min || n > max) return Error(kIntegerOutOfRange);
  return n;
}

Result<WallTime> strictUTC(const json::TextValue& value) {
  if (!value.IsString() || !FullMatch(value.text, UpdatePatterns().utc)) {
    return Error(kUtcFormatInvalid);
  }
  Result<WallTime> t = timefmt::ParseRFC3339(value.text);
  if (!t) return Error(kUtcValueInvalid);
  // The instant must format back to the same text, which catches a value the parser might have
  // adjusted.
  if (timefmt::FormatRFC3339(*t) != value.text) return Error(kUtcValueInvalid);
  return *t;
}

bool strictSemVer(std::string_view text) { return FullMatch(text, UpdatePatterns().semver); }

bool parseSemVer(std::string_view text, semanticVersion* out) {
  if (!strictSemVer(text)) return false;
  // Build metadata goes first because it may hold '-' itself: in "1.2.3+a-b" the dash starts no
  // pre-release.
  std::string_view v = text.substr(0, text.find('+'));
  std::string_view core = v;
  std::string_view pre;
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0--1" has the
  // pre-release "-1".
  if (const size_t dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    pre = v.substr(dash + 1);
  }
  const std::vector<std::string_view> parts = strings::Split(core, '.');
  if (parts.size() != 3) return false;
  semanticVersion parsed{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), {}};
  if (!pre.empty()) {
    for (std::string_view id : strings::Split(pre, '.')) parsed.pre.emplace_back(id);
  }
  // `out` may be null, and it is left untouched when parsing fails.
  if (out != nullptr) *out = std::move(parsed);
  return true;
}

int compareSemVer(std::string_view left, std::string_view right) {
  semanticVersion a;
  semanticVersion b;
  // 0 also stands for "not comparable", so a caller that must tell this from equality checks both
  // texts with strictSemVer.
  if (!parseSemVer(left, &a) || !parseSemVer(right, &b)) return 0;
  for (const auto& [x, y] :
       {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}}) {
    if (const int c = CompareNumeric(*x, *y); c != 0) return c;
  }
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a release ranks above its pre-releases
  }
  const size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (const int c = CompareIdentifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // With all shared identifiers equal, the longer list ranks higher: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace vantora::update
