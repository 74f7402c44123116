// Stand-in system tools.
#include <iostream>
#include <nlohmann/json.hpp>

#include "client/runtime/cmd/vantora-machine/commands.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/systools/systools.h"

namespace vantora::platform::machine_tool {
namespace {

// Beside this tool when installed together; in a build tree, where the build put it.
std::filesystem::path DefaultProgram() {
  if (Result<std::filesystem::path> dir = InstallDir()) {
    std::filesystem::path beside = *dir / kSystoolsProgramName;
    std::error_code ec;
    // With an error code, a failed lookup counts as "not there" and falls through to the build
    // path instead of throwing.
    if (std::filesystem::exists(beside, ec)) return beside;
  }
#ifdef VANTORA_SYSTOOLS_BUILD_PATH
  return VANTORA_SYSTOOLS_BUILD_PATH;
#else
  // An empty path means no program was found; ToolsCommand tests for it before installing.
  return {};
#endif
}

}  // namespace

int ToolsCommand(const Args& args) {
  if (args.empty()) return Usage("tools needs a verb");
  if (args[0] == "install") {
    if (args.size() > 2) return Usage("tools install [PROGRAM]");
    std::filesystem::path program =
        args.size() == 2 ? std::filesystem::path(args[1]) : DefaultProgram();
    if (program.empty()) return Fail("no vantora-systools program found; give its path");
    // A relative PROGRAM is resolved against the current directory here, so "bin/x" given in /srv
    // is installed as /srv/bin/x and no longer depends on where the command was run.
    Status s = InstallSystemTools(std::filesystem::absolute(program));
    if (!s) return Fail(s.error().Text());
    for (const std::filesystem::path& path : SystemToolPaths()) std::cout << path.native() << "\n";
    return 0;
  }
  if (args[0] == "log" && args.size() <= 2) {
    // Without an account: the caller's own log; root may read any account's.
    const std::optional<uint32_t> uid =
        args.size() == 2 ? DecimalU32(args[1]) : std::optional<uint32_t>();
    // An empty uid can mean that no account was given or that the text did not parse, and only the
    // argument count tells them apart. Without this check a mistyped UID would show the caller's
    // own log.
    if (args.size() == 2 && !uid) return Usage("tools log [UID]");
    Result<std::vector<LaunchRecord>> records =
        uid ? ReadLaunchRecordsOf(*uid) : ReadLaunchRecords();
    if (!records) return Fail(records.error().Text());
    for (const LaunchRecord& r : *records) {
      // Writing the arguments as compact JSON keeps their boundaries visible, even when one
      // contains a space or a line break.
      std::cout << r.time << " " << r.pid << " " << r.tool << " " << nlohmann::json(r.args).dump()
                << "\n";
    }
    return 0;
  }
  return Usage("unknown tools verb \"" + args[0] + "\"");
}

}  // namespace vantora::platform::machine_tool
