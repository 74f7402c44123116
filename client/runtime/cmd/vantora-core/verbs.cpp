#include "client/runtime/cmd/vantora-core/verbs.h"

#include <unistd.h>

#include <functional>
#include <iostream>
#include <span>
#include <string_view>

#include "client/runtime/cmd/vantora-core/host_run.h"
#include "client/runtime/cmd/vantora-core/pending_verbs.h"
#include "client/runtime/cmd/vantora-core/request_client.h"
#include "client/runtime/engine/selftest/selftest.h"
#include "client/runtime/profile/resume/verbs.h"
#include "client/runtime/service/service_wrapper.h"

namespace vantora::core {
namespace {

// Argument counts include the program's own path.
constexpr int kVerbAlone = 2;
constexpr int kVerbAndOne = 3;
constexpr int kVerbAndAny = -1;  // two or more

struct Verb {
  std::string_view name;
  int count;
  std::function<int(const std::vector<std::string>& args)> run;
};

std::span<const std::string> After(const std::vector<std::string>& args) {
  return std::span<const std::string>(args).subspan(2);
}

int RunHostVerb(HostVerb verb) {
  Status result = runHost(verb);
  if (result) return 0;
  ReportRunHostFatal(result.error());
  return 1;
}

// In the order the verbs are tested; the first row matching verb and count wins.
const std::vector<Verb>& Table() {
  static const std::vector<Verb> table = {
      {"--update-worker", kVerbAndOne, [](auto& a) { return RunUpdateWorkerVerb(a[2]); }},
      {"--vuru-uninstall-cleanup", kVerbAlone, [](auto&) { return RunUninstallCleanupVerb(); }},
      {"--vuru-upgrade-cleanup", kVerbAndOne, [](auto& a) { return RunUpgradeCleanupVerb(a[2]); }},
      {"--vuru-xray-signal", kVerbAndAny, [](auto& a) { return RunXraySignalVerb(After(a)); }},
      {"--protected-service-host-launch", kVerbAndAny,
       [](auto& a) {
         return RunProtectedChildEntryVerb(std::span<const std::string>(a).subspan(1));
       }},
      {"--check-protected-tun-configuration", kVerbAlone,
       [](auto&) { return RunCheckProtectedTunConfigurationVerb(); }},
      {"--managed-tun-resume", kVerbAndOne,
       [](auto& a) { return profile::RunManagedTunResumeVerb(a[2], std::cin, std::cout); }},
      {"--resume-metadata", kVerbAndOne,
       [](auto& a) { return profile::RunResumeMetadataVerb(a[2], std::cin, std::cout); }},
      {"--nimbar-tun-preflight", kVerbAlone, [](auto&) { return RunNimbarTunPreflightVerb(); }},
      {"--check-managed-profile", kVerbAlone, [](auto&) { return RunCheckManagedProfileVerb(); }},
      {"--network-interfaces", kVerbAlone, [](auto&) { return RunNetworkInterfacesVerb(); }},
      {"--tun-route-self-test", kVerbAlone, [](auto&) { return RunTunRouteSelfTestVerb(); }},
      {"--tun-packet-self-test", kVerbAlone, [](auto&) { return RunTunPacketSelfTestVerb(); }},
      {"--tun-lab-config", kVerbAlone, [](auto&) { return RunTunLabConfigVerb(); }},
      {"--network-preflight", kVerbAlone, [](auto&) { return RunNetworkPreflightVerb(); }},
      {"--tun-self-test", kVerbAlone, [](auto&) { return RunTunSelfTestVerb(); }},
      {"--route-self-test", kVerbAlone, [](auto&) { return RunRouteSelfTestVerb(); }},
      {"--host", kVerbAlone, [](auto&) { return RunHostVerb(HostVerb::kUser); }},
      {"--service-host", kVerbAlone, [](auto&) { return RunHostVerb(HostVerb::kService); }},
      {"--service", kVerbAlone, [](auto&) { return service::RunServiceWrapper(); }},
      {"--request", kVerbAndOne,
       [](auto& a) { return runRequest(a[2], STDIN_FILENO, STDOUT_FILENO); }},
      {"--self-test", kVerbAlone, [](auto&) { return engine::RunSelfTestVerb(std::cout); }},
  };
  return table;
}

}  // namespace

int RunVerbs(const std::vector<std::string>& args) {
  const int count = static_cast<int>(args.size());
  if (count < kVerbAlone) return kExitUsage;
  for (const Verb& verb : Table()) {
    const bool fits = verb.count == kVerbAndAny ? count >= kVerbAlone : count == verb.count;
    if (fits && args[1] == verb.name) return verb.run(args);
  }
  return kExitUsage;
}

}  // namespace vantora::core
