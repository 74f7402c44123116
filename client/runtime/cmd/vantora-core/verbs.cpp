#include "client/runtime/cmd/vantora-core/verbs.h"

#include <unistd.h>

#include <array>

#include "client/runtime/cmd/vantora-core/request_client.h"
#include "client/runtime/cmd/vantora-core/verb_module.h"

namespace vantora::core {
namespace {

// Argument counts include the program's own path.
constexpr int kVerbAlone = 2;
constexpr int kVerbAndOne = 3;
constexpr int kVerbAndAny = -1;  // two or more

constexpr std::string_view kRequestVerb = "--request";

struct Verb {
  std::string_view name;
  int count;
};

// In the order the verbs are tested; the first row matching verb and count wins.
constexpr std::array<Verb, 22> kVerbs = {{
    {"--update-worker", kVerbAndOne},
    {"--vuru-uninstall-cleanup", kVerbAlone},
    {"--vuru-upgrade-cleanup", kVerbAndOne},
    {"--vuru-xray-signal", kVerbAndAny},
    {"--protected-service-host-launch", kVerbAndAny},
    {"--check-protected-tun-configuration", kVerbAlone},
    {"--managed-tun-resume", kVerbAndOne},
    {"--resume-metadata", kVerbAndOne},
    {"--nimbar-tun-preflight", kVerbAlone},
    {"--check-managed-profile", kVerbAlone},
    {"--network-interfaces", kVerbAlone},
    {"--tun-route-self-test", kVerbAlone},
    {"--tun-packet-self-test", kVerbAlone},
    {"--tun-lab-config", kVerbAlone},
    {"--network-preflight", kVerbAlone},
    {"--tun-self-test", kVerbAlone},
    {"--route-self-test", kVerbAlone},
    {"--host", kVerbAlone},
    {"--service-host", kVerbAlone},
    {"--service", kVerbAlone},
    {kRequestVerb, kVerbAndOne},
    {"--self-test", kVerbAlone},
}};

}  // namespace

int RunVerbs(const std::vector<std::string>& args) {
  const int count = static_cast<int>(args.size());
  if (count < kVerbAlone) return kExitUsage;
  for (const Verb& verb : kVerbs) {
    const bool fits = verb.count == kVerbAndAny ? count >= kVerbAlone : count == verb.count;
    if (!fits || args[1] != verb.name) continue;
    if (verb.name != kRequestVerb) return RunInVerbModule(args);
    // The methods the host answers are served here; the profile store's own methods need the
    // profile library, so the module serves them.
    return runRequest(args[2], platform::StandardInput(), platform::StandardOutput(),
                      [&args](std::string_view, platform::StreamHandle, platform::StreamHandle) {
                        return RunInVerbModule(args);
                      });
  }
  return kExitUsage;
}

std::vector<std::string_view> VerbNames() {
  std::vector<std::string_view> names;
  for (const Verb& verb : kVerbs) names.push_back(verb.name);
  return names;
}

}  // namespace vantora::core
