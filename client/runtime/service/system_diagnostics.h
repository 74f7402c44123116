// The machine facts a crash record carries: processor name, processor extensions that are
// usable, and the system version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantora::service {

struct SystemDiagnostics {
  std::string cpu_model;
  std::string cpu_features;
  std::string windows_build;
};

SystemDiagnostics getSystemDiagnostics();

// The extensions, in the order crash records list them.
inline constexpr std::string_view kCpuFeatureOrder[] = {
    "AVX",        "AVX2",       "AVX512",   "AVX512F",  "AVX512BW",   "AVX512DQ",
    "AVX512VL",   "AVX512CD",   "AVX512ER", "AVX512PF", "AVX512VBMI", "AVX512IFMA",
    "AVX512VNNI", "AVX512BF16", "AMXTile",  "AMXInt8",  "AMXBF16"};

// The names in `usable` that appear in kCpuFeatureOrder, in that order, joined by ","; "none"
// when there is none.
std::string FormatCpuFeatures(const std::vector<std::string_view>& usable);

// "%d.%d.%d (%s)" with the display version, or "%d.%d.%d" without one.
std::string FormatSystemVersion(int major, int minor, int build, std::string_view display_version);

// This machine's facts behind getSystemDiagnostics (platform code).
struct SystemVersion {
  int major = 0;
  int minor = 0;
  int build = 0;
};
SystemVersion QuerySystemVersion();
std::vector<std::string_view> UsableCpuFeatures();

}  // namespace vantora::service
