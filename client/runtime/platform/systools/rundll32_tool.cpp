/*
 * Checks a rundll32 command line and reports success without opening anything: the entry point
 * must be the URL handler and the target must begin with a URI scheme. Every refusal goes through
 * Refuse.
 */
#include "client/runtime/platform/systools/rundll32_tool.h"

#include <string_view>

#include "client/runtime/internal/strings/ascii.h"

namespace vantora::platform {
namespace {

constexpr std::string_view kProtocolHandler = "url.dll,FileProtocolHandler";

ToolOutput Refuse(const std::string& reason) { return ToolRefusal("rundll32", reason); }

constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A URI scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
bool HasScheme(std::string_view target) {
  // The colon must exist and not come first, which also keeps target[0] within bounds.
  // "ms-settings:dateandtime" passes; "1a:b" fails on its first character.
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsLetter(target[0])) return false;
  for (char c : target.substr(0, colon)) {
    if (!IsLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

ToolOutput RunRundll32(const std::vector<std::string>& args) {
  if (args.empty()) return Refuse("no library and entry point");
  if (!strings::EqualsIgnoreAsciiCase(args[0], kProtocolHandler)) {
    return Refuse("missing entry: " + args[0]);
  }
  // The handler takes the rest of the command line as its target.
  std::string target;
  // Arguments are rejoined with single blanks, so an unquoted target with blanks stays whole. With
  // no target the string is empty and HasScheme refuses it.
  for (size_t i = 1; i < args.size(); ++i) target += (i > 1 ? " " : "") + args[i];
  if (!HasScheme(target)) return Refuse("no handler for \"" + target + "\"");
  return {};
}

}  // namespace vantora::platform
