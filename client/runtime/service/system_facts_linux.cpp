// This machine's system version and processor extensions. The kernel release stands in for the
// system's own version query; the extensions are those the processor offers and the system has
// enabled (the compiler's run-time check consults both).
#include <sys/utsname.h>

#include <cstdio>

#include "client/runtime/service/system_diagnostics.h"

namespace vantora::service {

SystemVersion QuerySystemVersion() {
  SystemVersion v;
  utsname name{};
  if (::uname(&name) != 0) return v;
  std::sscanf(name.release, "%d.%d.%d", &v.major, &v.minor, &v.build);
  return v;
}

std::vector<std::string_view> UsableCpuFeatures() {
  std::vector<std::string_view> out;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) out.push_back("AVX");
  if (__builtin_cpu_supports("avx2")) out.push_back("AVX2");
  if (__builtin_cpu_supports("avx512f")) {
    out.push_back("AVX512");
    out.push_back("AVX512F");
  }
  if (__builtin_cpu_supports("avx512bw")) out.push_back("AVX512BW");
  if (__builtin_cpu_supports("avx512dq")) out.push_back("AVX512DQ");
  if (__builtin_cpu_supports("avx512vl")) out.push_back("AVX512VL");
  if (__builtin_cpu_supports("avx512cd")) out.push_back("AVX512CD");
  if (__builtin_cpu_supports("avx512er")) out.push_back("AVX512ER");
  if (__builtin_cpu_supports("avx512pf")) out.push_back("AVX512PF");
  if (__builtin_cpu_supports("avx512vbmi")) out.push_back("AVX512VBMI");
  if (__builtin_cpu_supports("avx512ifma")) out.push_back("AVX512IFMA");
  if (__builtin_cpu_supports("avx512vnni")) out.push_back("AVX512VNNI");
  if (__builtin_cpu_supports("avx512bf16")) out.push_back("AVX512BF16");
  if (__builtin_cpu_supports("amx-tile")) out.push_back("AMXTile");
  if (__builtin_cpu_supports("amx-int8")) out.push_back("AMXInt8");
  if (__builtin_cpu_supports("amx-bf16")) out.push_back("AMXBF16");
#endif
  return out;
}

}  // namespace vantora::service
