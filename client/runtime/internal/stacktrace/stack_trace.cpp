/*
 * Captures return addresses with backtrace and turns them into readable lines in a separate step.
 * CaptureStack only collects pointers; SymbolizeStack looks up their symbols later and passes each
 * line through FrameText. When a lookup or demangling fails, the output falls back to less
 * detailed text.
 */
#include "client/runtime/internal/stacktrace/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace vantora::stacktrace {
namespace {

// Skipped frames count towards this limit too, so a capture returns at most 63 addresses.
constexpr int kMaxFrames = 64;

// "module(mangled+0x12) [0xaddr]" from backtrace_symbols, made readable.
std::string FrameText(std::string_view raw) {
  const size_t open = raw.find('(');
  const size_t close = raw.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(raw);
  const std::string_view module = raw.substr(0, open);
  std::string_view inner = raw.substr(open + 1, close - open - 1);
  const size_t plus = inner.rfind('+');
  const std::string_view offset = plus == std::string_view::npos ? "" : inner.substr(plus);
  const std::string mangled(inner.substr(0, plus));
  // No symbol name, as in "module(+0x12)": the result is "module+0x12".
  if (mangled.empty()) return fmt::format("{}{}", module, offset);
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  // A name that is not a mangled C++ one, such as a C function's, fails to demangle and is kept as
  // it is.
  const std::string name = status == 0 && demangled ? std::string(demangled.get()) : mangled;
  return fmt::format("{}{} ({})", name, offset, module);
}

}  // namespace

std::vector<void*> CaptureStack(int skip) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  // The 1 drops this function's own frame; a negative skip counts as 0.
  const int first = 1 + (skip > 0 ? skip : 0);
  if (n <= first) return {};
  return std::vector<void*>(frames + first, frames + n);
}

std::string SymbolizeStack(const std::vector<void*>& frames) {
  if (frames.empty()) return "(no stack trace)";
  // The strings live in the same malloc block as the array, so one free releases them all. Null
  // means failure, and raw addresses are printed.
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out += '\n';
    const std::string text = symbols ? FrameText(symbols.get()[i]) : fmt::format("{}", frames[i]);
    out += fmt::format("#{} {}", i, text);
  }
  return out;
}

}  // namespace vantora::stacktrace
