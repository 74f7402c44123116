// Test-only: the service host's own run serving a test install folder, its update methods over
// the parts a test made (the update hosts reached at a loopback server with the test's CA, the
// installer's signer, the manifest keys), and, copied by the update's hand-off to
// vn-update.exe, the elevated worker with the same keys and signer. Both roles read what the
// test made from "update-test-host.json" in the data folder: the host from its token file's
// folder, the worker from %ProgramData%\Vantora, the only place its fixed environment names.
//
//   vantora-core <token file> <install folder>   serve until TERM or the end of standard input
//   vantora-core --update-worker <jobId>          the worker
//
// The settings file: {"clientSigner": <SHA-256 of the client programs' certificate>,
//   "caPem": <the update hosts' CA>, "port": <their loopback port>,
//   "installerSigner": <SHA-256 of the installer's certificate>,
//   "keys": [{"keyId": ..., "publicKey": <base64>}, ...]}
//
// The program file is named as the core program, in a folder of its own: a client that cannot
// see a root process's path knows its host by that name.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "client/runtime/clientauth/authenticode_trust.h"
#include "client/runtime/cmd/vantora-core/host_run.h"
#include "client/runtime/cmd/vantora-core/update_worker_verb.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/update/handoff.h"
#include "client/runtime/update/manager.h"
#include "client/runtime/update/worker.h"

namespace {

using namespace vantora;

constexpr char kSettingsFile[] = "update-test-host.json";

struct Settings {
  std::string client_signer;
  std::string ca_pem;
  int port = 0;
  std::string installer_signer;
  std::vector<update::PublicKey> keys;
};

bool ReadSettings(const std::filesystem::path& data, Settings* out) {
  std::ifstream in(data / kSettingsFile);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!in || !doc.is_object()) return false;
  try {
    out->client_signer = doc.at("clientSigner").get<std::string>();
    out->ca_pem = doc.at("caPem").get<std::string>();
    out->port = doc.at("port").get<int>();
    out->installer_signer = doc.at("installerSigner").get<std::string>();
    for (const nlohmann::json& key : doc.at("keys")) {
      out->keys.push_back({key.at("keyId").get<std::string>(),
                           key.at("publicKey").get<std::string>(), "any", "any"});
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return out->port > 0 && out->port <= 65535;
}

int RunWorker(const std::string& job_id) {
  const char* program_data = std::getenv("ProgramData");
  Settings settings;
  if (program_data == nullptr ||
      !ReadSettings(std::filesystem::path(program_data) / "Vantora", &settings)) {
    std::cerr << "update test worker: no settings\n";
    return 2;
  }
  update::WorkerOptions options;
  options.keyring = settings.keys;
  options.backend.signer_pin = settings.installer_signer;
  return core::RunUpdateWorkerVerb(job_id, options);
}

int Serve(const std::filesystem::path& token, const std::filesystem::path& install) {
  Settings settings;
  if (!ReadSettings(token.parent_path(), &settings)) {
    std::cerr << "update test host: no settings\n";
    return 2;
  }
  const std::filesystem::path core = install / platform::ExecutableName("vantora-core");
  core::HostRunOptions options;
  options.token = token;
  options.install = install;
  options.client_auth.verifier = host::AuthenticodeVerifier(settings.client_signer);
  options.client_auth.authorize.self_executable = [core]() -> Result<std::filesystem::path> {
    return core;
  };
  options.update = [&settings](update::ServiceManagerOptions& manager) {
    manager.backend.trusted_ca_pem = settings.ca_pem;
    for (std::string_view host : update::UpdateHosts()) {
      manager.backend.connect_to.push_back(std::string(host) +
                                           ":443:127.0.0.1:" + std::to_string(settings.port));
    }
    manager.backend.signer_pin = settings.installer_signer;
    manager.keyring = settings.keys;
  };
  Status result = core::runHostWith(core::HostVerb::kService, std::move(options));
  if (result) return 0;
  core::ReportRunHostFatal(result.error());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == update::kWorkerVerb) return RunWorker(argv[2]);
  if (argc == 3) return Serve(argv[1], argv[2]);
  std::cerr << "usage: vantora-core <token file> <install folder> | --update-worker <jobId>\n";
  return 2;
}
