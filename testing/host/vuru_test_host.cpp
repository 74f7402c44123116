// A service host for tests of its clients: the service host's own run (control server, pipe
// listener, client check, VPN session), serving a test install folder. Only what a test must
// change is given on the command line: the pinned signer certificate of the client programs,
// and the session's engine parts (the console break from the install folder's core program, a
// probe round that trusts the probe CA alone, a subscription client that reaches the loopback
// backend). It publishes its token file once it serves and stops on TERM (or when its standard
// input ends), as the service host does.
//
//   vantora-core <token file> <install folder> <signer certificate SHA-256>
//                <probe CA PEM file> <backend CA PEM file> <backend port>
//
// The program file is named as the core program, in a folder of its own: a client that cannot
// see a root process's path knows its host by that name.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "client/runtime/clientauth/authenticode_trust.h"
#include "client/runtime/cmd/vantora-core/host_run.h"
#include "client/runtime/host/vuru_assembly.h"
#include "testing/host/vuru_e2e_support.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/folders/known_folders.h"

int main(int argc, char** argv) {
  using namespace vantora;
  if (argc != 7) {
    std::cerr << "usage: vantora-core <token file> <install folder> <signer SHA-256> "
                 "<probe CA> <backend CA> <backend port>\n";
    return 2;
  }
  const std::filesystem::path install = argv[2];
  const std::filesystem::path core = install / platform::ExecutableName("vantora-core");
  const std::string probe_ca = fs::TestTempDir::Read(argv[4]);
  const std::string backend_ca = fs::TestTempDir::Read(argv[5]);
  const int backend_port = std::stoi(argv[6]);
  if (probe_ca.empty() || backend_ca.empty() || backend_port <= 0 || backend_port > 65535) {
    std::cerr << "test host: unusable CA file or backend port\n";
    return 2;
  }

  core::HostRunOptions options;
  options.token = argv[1];
  options.install = install;
  options.client_auth.verifier = host::AuthenticodeVerifier(argv[3]);
  options.client_auth.authorize.self_executable = [core]() -> Result<std::filesystem::path> {
    return core;
  };
  options.vuru = [&](host::VuruAssemblyOptions& vuru) {
    host::e2e::UseTestParts(vuru, core.string(), probe_ca, backend_ca,
                            static_cast<uint16_t>(backend_port));
    // The support report's folder in place of the caller's Downloads: this test program's
    // own setting, which the shipped host has no way to take.
    if (const char* downloads = std::getenv("VANTORA_TEST_DOWNLOADS_DIR");
        downloads != nullptr && *downloads != '\0') {
      vuru.report_downloads = std::filesystem::path(downloads);
    }
  };
  Status result = core::runHostWith(core::HostVerb::kService, std::move(options));
  if (result) return 0;
  core::ReportRunHostFatal(result.error());
  return 1;
}
