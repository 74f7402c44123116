/*
 * Collects processor and system facts as display text for a crash record. getSystemDiagnostics
 * reads two registry texts and combines them with the platform's feature list and version query
 * through the two formatters. A registry value that cannot be read becomes empty text, so
 * collecting never reports an error.
 */
#include "client/runtime/service/system_diagnostics.h"

#include <algorithm>

#include "client/runtime/platform/registry/registry.h"

namespace vantora::service {
namespace {

std::string RegistryText(std::string_view key, std::string_view value) {
  Result<platform::RegKey> k = platform::OpenKey(platform::Hive::kLocalMachine, key);
  if (!k) return {};
  Result<platform::RegValue> v = platform::QueryValue(*k, value);
  // The key is closed before the query result is examined, so the early returns below cannot leave
  // it open.
  platform::RegKey closing = std::move(*k);
  // The value is already read; a failed close of a read-only key loses nothing.
  (void)platform::CloseKey(closing);
  if (!v) return {};
  Result<std::string> text = v->AsString();
  if (!text) return {};
  constexpr std::string_view kSpace = " \t\r\n";
  // Text of blanks alone counts as empty; the check also keeps npos out of the substr below.
  const size_t first = text->find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text->substr(first, text->find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string FormatCpuFeatures(const std::vector<std::string_view>& usable) {
  std::string out;
  // Walking the fixed order, not `usable`, makes the output independent of the input's order:
  // {"AVX2", "AVX"} gives "AVX,AVX2". Duplicates collapse and unlisted names drop out.
  for (std::string_view name : kCpuFeatureOrder) {
    if (std::find(usable.begin(), usable.end(), name) == usable.end()) continue;
    if (!out.empty()) out += ',';
    out.append(name);
  }
  return out.empty() ? "none" : out;
}

std::string FormatSystemVersion(int major, int minor, int build, std::string_view display) {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
  if (!display.empty()) out += " (" + std::string(display) + ")";
  return out;
}

SystemDiagnostics getSystemDiagnostics() {
  SystemDiagnostics out;
  out.cpu_model =
      RegistryText("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString");
  out.cpu_features = FormatCpuFeatures(UsableCpuFeatures());
  const SystemVersion version = QuerySystemVersion();
  // Without a readable DisplayVersion the text is just the three numbers, with no parentheses.
  out.windows_build = FormatSystemVersion(
      version.major, version.minor, version.build,
      RegistryText("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "DisplayVersion"));
  return out;
}

}  // namespace vantora::service
