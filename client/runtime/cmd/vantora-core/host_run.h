// runHost: builds the resident host, publishes its token file, serves the control pipe until it
// is told to stop, and takes everything down again in a fixed order.
#pragma once

#include <filesystem>
#include <functional>

#include "client/runtime/clientauth/client_authorizer.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {
struct VuruAssemblyOptions;
}  // namespace vantora::host
namespace vantora::update {
struct ServiceManagerOptions;
}  // namespace vantora::update

namespace vantora::core {

enum class HostVerb {
  kUser,     // --host: a user-level host, always in the legacy network mode
  kService,  // --service-host: the service wrapper's child; stops when its standard input ends
};

inline constexpr std::string_view kHostTokenPathRequired = "host_token_path_required";
inline constexpr std::string_view kHostExecutableUnavailable = "host_executable_unavailable";
inline constexpr std::string_view kHostListenerJoinUnconfirmed = "host_listener_join_unconfirmed";

// What a host runs with besides its verb. The shipped program takes it from its environment and
// its own place (runHost); a test program builds it to serve a test install folder with its own
// signer and engine parts.
struct HostRunOptions {
  std::filesystem::path token;    // absolute: the token file; its folder is the data folder
  std::filesystem::path install;  // the install folder: the client programs and engines/
  // The client check of a host on the local system account, whichever its verb. Default: the
  // build's pinned publisher, and the install folder of the running program.
  host::ClientAuthorizerOptions client_auth = {};
  // Adjusts the VPN session's assembly before it is built; none: the host's own parts.
  std::function<void(host::VuruAssemblyOptions&)> vuru = nullptr;
  // Adjusts the service host's update manager before it is built; none: the update hosts, this
  // build's signer pin, the built-in manifest keys and the running program as the worker.
  std::function<void(update::ServiceManagerOptions&)> update = nullptr;
};

// Runs until stopped. Nothing after a clean stop; otherwise every failure of start or stop,
// joined into one error with one line per failure. The stop has 100 s in all: when a step of it
// is still running then (or the accept loop does not return after the server's close), the
// failures are reported as by ReportRunHostFatal and the process ends with exit code 1 without
// waiting for it.
Status runHost(HostVerb verb);

// The same with the token file, install folder and parts given (runHost reads the token file
// from VANTORA_HOST_TOKEN_FILE and takes the running program's folder as the install folder).
Status runHostWith(HostVerb verb, HostRunOptions options);

// Writes "<time> runHost fatal: <error text>" and a line feed to standard error in one write.
void ReportRunHostFatal(const Error& error);

}  // namespace vantora::core
