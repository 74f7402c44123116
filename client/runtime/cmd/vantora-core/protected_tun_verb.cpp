#include "client/runtime/cmd/vantora-core/protected_tun_verb.h"

#include <string>

#include "client/runtime/cmd/vantora-core/request_input.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/protected/entries.h"
#include "client/runtime/protectedtun/configuration.h"

namespace vantora::core {

int RunCheckProtectedTunConfigurationVerb(platform::StreamHandle in, platform::StreamHandle out) {
  // One byte past the cap, so that an oversized document reaches the parser and is refused
  // there rather than being cut to a size that might parse.
  Result<std::string> input = ReadUpTo(in, protectedtun::kMaxConfigurationBytes + 1);
  const bool valid = input && protectedtun::Parse(*input);
  vantora::json::Writer report;
  report.Field("schema", 1)
      .Field("scope", "protected_tun_configuration_check")
      .Field("configurationValid", valid)
      .Field("activationAllowed", false)
      .Field("vpnVerified", false);
  Result<std::string> line = report.Dump();
  if (!line || !platform::WriteAll(out, *line + "\n")) return 1;
  return valid ? 0 : 1;
}

int RunProtectedChildEntryVerb(std::span<const std::string> args) {
  return protecteddeploy::RunWindowsV1ChildEntry(args) ? 0 : 1;
}

}  // namespace vantora::core
