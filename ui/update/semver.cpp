/*
 * Turns version text into values that can be ordered, hashed and printed, and gives SHA-256
 * digests as text. tryParse cuts from the end, build first and then pre-release, so that only the
 * dotted core is left to read as numbers; parse adds an error to the same reading. compareTo stops
 * at the first core number that differs and asks ComparePreRelease only when all three agree.
 */
#include "ui/update/semver.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <vector>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/strings/ascii.h"

namespace vantora::ui::update {
namespace {

// A core part: a non-negative decimal that fits in 64 signed bits, nothing else.
std::optional<int64_t> CorePart(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  // The digit test above keeps out a minus sign, which from_chars would accept. Overflow shows in
  // ec: 9223372036854775808 is one more than int64_t holds, so it gives nothing. Leading zeros
  // pass: "01" reads as 1.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An empty identifier counts as text. Length has no limit here, so CompareNumeric works on the
// digits and never converts them.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Two numeric identifiers by value, whatever their length.
int CompareNumeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer number is the larger, and equal lengths compare as text: "2"
  // is below "11" because it has fewer digits.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Gives at least one part: empty text yields one empty part, and "1..2" yields "1", "" and "2", so
// CorePart can refuse both. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

int ComparePreRelease(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> left = SplitDots(a);
  const std::vector<std::string_view> right = SplitDots(b);
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool left_numeric = AllDigits(left[i]);
    const bool right_numeric = AllDigits(right[i]);
    int order;
    if (left_numeric && right_numeric) {
      order = CompareNumeric(left[i], right[i]);
    } else if (left_numeric != right_numeric) {
      // A numeric identifier ranks below a textual one, so "alpha.1" comes before "alpha.vuru".
      order = left_numeric ? -1 : 1;
    } else {
      order = left[i] < right[i] ? -1 : (left[i] == right[i] ? 0 : 1);
    }
    if (order != 0) return order;
  }
  // The shared identifiers are all equal here, so the shorter list ranks lower: "alpha" before
  // "alpha.1".
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace

SemVer::SemVer(int64_t major, int64_t minor, int64_t patch,
               std::optional<std::string> pre_release, std::optional<std::string> build)
    : major_(major),
      minor_(minor),
      patch_(patch),
      pre_release_(std::move(pre_release)),
      build_(std::move(build)) {}

std::optional<SemVer> SemVer::tryParse(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view rest = strings::TrimAsciiWhitespace(*text);
  if (rest.empty()) return std::nullopt;
  if (rest.front() == 'v' || rest.front() == 'V') rest = strings::TrimAsciiWhitespace(rest.substr(1));
  std::optional<std::string> build;
  // The build goes first because it may hold a hyphen: "1.0.0+a-b" has the build "a-b" and no
  // pre-release. Cutting at the hyphen first would leave the core "1.0.0+a", which CorePart
  // refuses.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  std::optional<std::string> pre;
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> parts = SplitDots(rest);
  if (parts.size() > 3) return std::nullopt;
  int64_t core[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::optional<int64_t> value = CorePart(parts[i]);
    if (!value) return std::nullopt;
    core[i] = *value;
  }
  return SemVer(core[0], core[1], core[2], std::move(pre), std::move(build));
}

Result<SemVer> SemVer::parse(std::string_view text) {
  std::optional<SemVer> version = tryParse(text);
  if (!version) {
    return Error::WithText(std::string(kSemVerFormatInvalid),
                           "Invalid SemVer format: " + std::string(text));
  }
  return *version;
}

int SemVer::compareTo(const SemVer& other) const {
  if (major_ != other.major_) return major_ < other.major_ ? -1 : 1;
  if (minor_ != other.minor_) return minor_ < other.minor_ ? -1 : 1;
  if (patch_ != other.patch_) return patch_ < other.patch_ ? -1 : 1;
  if (!pre_release_ && !other.pre_release_) return 0;
  // A pre-release comes before its release: 1.0.0-rc.1 is below 1.0.0.
  if (!pre_release_) return 1;
  if (!other.pre_release_) return -1;
  return ComparePreRelease(*pre_release_, *other.pre_release_);
}

// The build is left out because compareTo ignores it: versions that differ only there are equal
// and must hash alike.
size_t SemVer::hashCode() const {
  size_t h = std::hash<int64_t>{}(major_);
  const auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<int64_t>{}(minor_));
  mix(std::hash<int64_t>{}(patch_));
  mix(pre_release_ ? std::hash<std::string>{}(*pre_release_) : 0x51ed27u);
  return h;
}

std::string SemVer::toString() const {
  std::string out =
      std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
  if (pre_release_) out += "-" + *pre_release_;
  if (build_) out += "+" + *build_;
  return out;
}

std::string Sha256Digest::compute(std::string_view bytes) {
  return crypto::HexEncode(crypto::Sha256(bytes));
}

bool Sha256Digest::isDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::string> Sha256Digest::computeFile(const Context& ctx,
                                              const std::filesystem::path& file) {
  Result<crypto::Sha256Digest> digest = crypto::Sha256File(ctx, file);
  if (!digest) return digest.error();
  return crypto::HexEncode(*digest);
}

}  // namespace vantora::ui::update
