// File-reference rules: geodata rules, external rule files, certificate and key files, key logs
// and Unix sockets are refused wherever they appear; URL paths only where transports need them,
// and executable paths only in the process lists of routing rules.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/engine/xraytun/process_bypass.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/vuru/prepare/gate_rules.h"

namespace vantora::vuru {
namespace {

constexpr std::array<std::string_view, 4> kUrlPathLocations = {
    "outbounds.*.streamSettings.xhttpSettings",
    "outbounds.*.streamSettings.wsSettings",
    "outbounds.*.streamSettings.httpupgradeSettings",
    "outbounds.*.streamSettings.httpSettings",
};

constexpr std::array<std::string_view, 6> kRefusedTextPrefixes = {
    "ext:", "ext-ip:", "geosite:", "geoip:", "file:", "unix:",
};

constexpr size_t kMaxUrlPathBytes = 4096;

// Where a routing rule lists the executables whose connections it matches.
constexpr std::string_view kProcessListEntry = "routing.rules.*.process.*";

bool IsUrlPathMember(std::string_view name, std::string_view location) {
  if (name == "path") {
    for (std::string_view allowed : kUrlPathLocations) {
      if (location == allowed) return true;
    }
    return false;
  }
  return name == "spiderX" && location == "outbounds.*.streamSettings.realitySettings";
}

// An empty spiderX asks for no crawl path of its own, as an absent one does.
bool UrlPathAcceptable(std::string_view name, const nlohmann::ordered_json& value) {
  if (!value.is_string()) return false;
  const std::string& path = value.get_ref<const std::string&>();
  if (path.empty() && name == "spiderX") return true;
  if (path.size() > kMaxUrlPathBytes || path.empty() || path.front() != '/') return false;
  return path.find_first_of(std::string_view("\\\r\n\0", 4)) == std::string::npos;
}

bool RefusedMemberName(std::string_view name) {
  std::string lower = strings::AsciiLower(name);
  return lower.find("file") != std::string::npos || lower.find("path") != std::string::npos ||
         lower == "masterkeylog";
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A drive or network path of an executable, as the per-application bypass writes it: the rule
// only matches connections of that program; the core never opens the file.
bool IsExecutablePath(const std::string& text) {
  return engine::sanitizeProcessBypass({text}) == std::vector<std::string>{text};
}

bool TextAcceptable(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return false;
  if (!text.empty() && text.front() == '/') return false;
  if (text.size() >= 2 && text[1] == ':' && IsAsciiLetter(text[0])) return false;
  std::string folded = strings::LowerUnicode(strings::TrimUnicodeSpace(text));
  for (std::string_view prefix : kRefusedTextPrefixes) {
    if (folded.starts_with(prefix)) return false;
  }
  return true;
}

}  // namespace

bool vuruNoFileReferencesAt(const nlohmann::ordered_json& value, const std::string& location) {
  if (value.is_object()) {
    for (const auto& item : value.items()) {
      const std::string& name = item.key();
      const nlohmann::ordered_json& member = item.value();
      if (IsUrlPathMember(name, location)) {
        if (!UrlPathAcceptable(name, member)) return false;
        continue;
      }
      if (RefusedMemberName(name)) return false;
      if (!vuruNoFileReferencesAt(member, location + "." + name)) return false;
    }
    return true;
  }
  if (value.is_array()) {
    const std::string element = location + ".*";
    for (const auto& element_value : value) {
      if (!vuruNoFileReferencesAt(element_value, element)) return false;
    }
    return true;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return TextAcceptable(text) || (location == kProcessListEntry && IsExecutablePath(text));
  }
  return true;
}

}  // namespace vantora::vuru
