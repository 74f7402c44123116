/*
 * Turns a command-line verb into a call of the function that carries it out and hands that
 * function's int back as the process exit code. One table pairs each verb with a small adapter
 * that picks out the arguments, streams or options its target wants. Running a verb and listing
 * the verbs both walk this table, so an entry added there shows up in both. Adapters index the
 * arguments without checking, so the count must already be right when they run.
 */
#include "client/runtime/cmd/vantora-core/module_verbs.h"

#include <unistd.h>

#include <functional>
#include <iostream>
#include <span>

#include "client/runtime/cmd/vantora-core/host_run.h"
#include "client/runtime/cmd/vantora-core/lab_verbs.h"
#include "client/runtime/cmd/vantora-core/local_profile.h"
#include "client/runtime/cmd/vantora-core/network_verbs.h"
#include "client/runtime/cmd/vantora-core/offline_cleanup.h"
#include "client/runtime/cmd/vantora-core/protected_tun_verb.h"
#include "client/runtime/cmd/vantora-core/request_client.h"
#include "client/runtime/cmd/vantora-core/update_worker_verb.h"
#include "client/runtime/cmd/vantora-core/verbs.h"
#include "client/runtime/cmd/vantora-core/xray_signal_verb.h"
#include "client/runtime/engine/selftest/selftest.h"
#include "client/runtime/profile/resume/verbs.h"
#include "client/runtime/protected/installed_parent.h"
#include "client/runtime/service/service_wrapper.h"

namespace vantora::core {
namespace {

// `name` is a view, so it must refer to text that outlives the table; the entries use string
// literals.
struct Handler {
  std::string_view name;
  std::function<int(const std::vector<std::string>& args)> run;
};

// The arguments behind the program path and the verb: three arguments give a span of one, two give
// an empty span. Needs at least two, which RunModuleVerb checks, and borrows from `args`, so it
// must not outlive them.
std::span<const std::string> After(const std::vector<std::string>& args) {
  return std::span<const std::string>(args).subspan(2);
}

// Maps the host's Status to an exit code: 0 on success, otherwise the error is reported first and
// 1 is returned.
int RunHostVerb(HostVerb verb) {
  Status result = runHost(verb);
  if (result) return 0;
  ReportRunHostFatal(result.error());
  return 1;
}

// Built on the first call and shared afterwards, so references and names taken from it stay valid
// between calls.
const std::vector<Handler>& Handlers() {
  static const std::vector<Handler> handlers = {
      {"--update-worker", [](auto& a) { return RunUpdateWorkerVerb(a[2]); }},
      {"--vuru-uninstall-cleanup", [](auto&) { return RunUninstallCleanupVerb(std::cout); }},
      {"--vuru-upgrade-cleanup", [](auto& a) { return RunUpgradeCleanupVerb(a[2], std::cout); }},
      {"--vuru-xray-signal", [](auto& a) { return RunXraySignalVerb(After(a)); }},
      {"--protected-service-host-launch",
       [](auto& a) {
         // Drops only the program path: unlike After, the verb itself stays as the first element.
         return RunProtectedChildEntryVerb(std::span<const std::string>(a).subspan(1));
       }},
      {"--check-protected-tun-configuration",
       [](auto&) {
         return RunCheckProtectedTunConfigurationVerb(platform::StandardInput(),
                                                      platform::StandardOutput());
       }},
      {"--managed-tun-resume",
       [](auto& a) { return profile::RunManagedTunResumeVerb(a[2], std::cin, std::cout); }},
      {"--resume-metadata",
       [](auto& a) { return profile::RunResumeMetadataVerb(a[2], std::cin, std::cout); }},
      {"--nimbar-tun-preflight", [](auto&) { return RunNimbarTunPreflightVerb(std::cout); }},
      {"--check-managed-profile",
       [](auto&) { return RunCheckManagedProfileVerb(platform::StandardInput(), std::cout); }},
      {"--network-interfaces", [](auto&) { return RunNetworkInterfacesVerb(std::cout); }},
      {"--tun-route-self-test", [](auto&) { return RunTunRouteSelfTestVerb(std::cout); }},
      {"--tun-packet-self-test", [](auto&) { return RunTunPacketSelfTestVerb(std::cout); }},
      {"--tun-lab-config", [](auto&) { return RunTunLabConfigVerb(std::cout); }},
      {"--network-preflight", [](auto&) { return RunNetworkPreflightVerb(std::cout); }},
      {"--tun-self-test", [](auto&) { return RunTunSelfTestVerb(std::cout); }},
      {"--route-self-test", [](auto&) { return RunRouteSelfTestVerb(std::cout); }},
      {"--host", [](auto&) { return RunHostVerb(HostVerb::kUser); }},
      {"--service-host", [](auto&) { return RunHostVerb(HostVerb::kService); }},
      {"--service",
       [](auto&) {
         // The protected mode is the installed protected parent's; without a native policy
         // acceptance the mode choice refuses it before anything of it is made.
         service::ServiceOptions options;
         options.protected_service = protecteddeploy::WindowsV1ProtectedServiceBranch();
         return service::RunServiceWrapper(options);
       }},
      {"--request",
       [](auto& a) {
         // The local profile handler is passed in as a function.
         return runRequest(a[2], platform::StandardInput(), platform::StandardOutput(),
                           runLocalProfileRequest);
       }},
      {"--self-test", [](auto&) { return engine::RunSelfTestVerb(std::cout); }},
  };
  return handlers;
}

}  // namespace

int RunModuleVerb(const std::vector<std::string>& args) {
  // Guards the read of args[1] below and the subspan(2) in After.
  if (args.size() < 2) return kExitUsage;
  for (const Handler& handler : Handlers()) {
    // Exact, case-sensitive match; the first entry with the name wins.
    if (handler.name == args[1]) return handler.run(args);
  }
  return kExitUsage;
}

// Names come in table order, and the views stay valid after the return because they point at
// literals.
std::vector<std::string_view> ModuleVerbNames() {
  std::vector<std::string_view> names;
  for (const Handler& handler : Handlers()) names.push_back(handler.name);
  return names;
}

}  // namespace vantora::core
