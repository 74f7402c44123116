/*
 * Checks that an explorer command line asks to select a file and names one, and refuses anything
 * else; it opens nothing itself.
 */
#include "client/runtime/platform/systools/explorer_tool.h"

#include <string_view>

#include "client/runtime/internal/strings/ascii.h"

namespace vantora::platform {
namespace {

constexpr std::string_view kSelect = "/select,";

ToolOutput ExplorerRefuses(const std::string& reason) { return ToolRefusal("explorer", reason); }

}  // namespace

ToolOutput RunExplorer(const std::vector<std::string>& args) {
  if (args.empty()) return ExplorerRefuses("no file to show");
  if (!strings::StartsWithIgnoreAsciiCase(args[0], kSelect)) {
    return ExplorerRefuses("unsupported switch: " + args[0]);
  }
  // The shell takes the rest of the command line as the file's path.
  std::string target = args[0].substr(kSelect.size());
  // Rejoins a path split at blanks: "/select,", "C:\My" and "file.txt" give "C:\My file.txt". No
  // blank is added while the target is still empty.
  for (size_t i = 1; i < args.size(); ++i) target += (target.empty() ? "" : " ") + args[i];
  if (target.empty()) return ExplorerRefuses("no file to show");
  return {};
}

}  // namespace vantora::platform
