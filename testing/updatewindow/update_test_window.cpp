// Test-only: the window program whose update check trusts what a test made: the signed
// manifest's keys (the release keyring of a product build is empty) and the backend's CA and
// loopback port, read from the settings file named by its first argument. Everything else is the
// window program's own start-up: the home with its update card over the core request transport
// to the service host. The product's window program has no way to take any of these.
//
//   vantora_client <settings file> [window arguments...]
//
// The settings file: {"caPem": <the backend's CA>, "port": <its loopback port>,
//   "version": <the running version>, "keys": [{"keyId": ..., "publicKey": <base64>}, ...],
//   "installerPin": <the installer signer's certificate SHA-256, optional>}: with a pin, the
//   program's own installer launch checks the installer's publisher against it.
//
// The program file is named as the window program, in a folder of its own, so the desktop knows
// its window by the program's class; a copy named "Vantora-Preview" runs as the preview program.
#include <QApplication>
#include <QGuiApplication>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ui/settings/settings_service.h"
#include "ui/startup/vantora_app.h"
#include "ui/update/windows_update_controller.h"
#include "ui/vuruipc/native_vuru_vpn_transport.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "window/client.h"
#include "window/launch.h"

namespace {

using namespace vantora;

struct Settings {
  std::string ca_pem;
  uint16_t port = 0;
  std::string version;
  std::vector<ui::update::ManifestPublicKey> keys;
  std::string installer_pin;
};

bool ReadSettings(const char* path, Settings* out) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!in || !doc.is_object()) return false;
  try {
    out->ca_pem = doc.at("caPem").get<std::string>();
    const int port = doc.at("port").get<int>();
    if (port <= 0 || port > 65535) return false;
    out->port = static_cast<uint16_t>(port);
    out->version = doc.at("version").get<std::string>();
    out->installer_pin = doc.value("installerPin", "");
    for (const nlohmann::json& key : doc.at("keys")) {
      out->keys.push_back({key.at("keyId").get<std::string>(), key.at("publicKey").get<std::string>(), "any",
                           "any"});
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

// The program's update stack with the test's keys and backend in place of the release ones.
std::unique_ptr<ui::update::WindowsUpdateController> UpdateStack(const Settings& settings) {
  const ui::support::BackendHttpOptions backend{.trusted_ca_pem = settings.ca_pem, .connect_port = settings.port};
  ui::update::WindowsAppUpdater::Options updater = ui::update::WindowsAppUpdater::DefaultOptions(settings.version);
  updater.transport = backend;
  if (!settings.installer_pin.empty()) {
    updater.installerPin = settings.installer_pin;
    updater.publisherVerifier =
        [verifier = ui::update::WindowsAuthenticodeVerifier(settings.installer_pin)](
            const std::filesystem::path& file) {
          return verifier.verifyDetailed(Context::Background(), file);
        };
  }
  updater.signedClient = [settings, backend] {
    ui::update::SignedUpdateClientOptions options =
        ui::update::defaultSignedUpdateClient(false, std::nullopt, "windows", "v1").options();
    options.keyring = settings.keys;
    options.transport = backend;
    return ui::update::SignedUpdateClient(std::move(options));
  };
  auto transport = std::make_unique<ui::vuru::NativeVuruVpnTransport>();
  ui::update::WindowsUpdateController::Options options;
  options.transport = transport.get();
  options.updater = std::make_shared<ui::update::WindowsAppUpdater>(std::move(updater));
  auto controller = std::make_unique<ui::update::WindowsUpdateController>(std::move(options));
  transport.release()->setParent(controller.get());
  // Unstarted: the window program starts the checks as it starts its own.
  return controller;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (argc < 2 || !ReadSettings(argv[1], &settings)) {
    std::cerr << "usage: vantora_client <settings file> [window arguments...]\n";
    return 2;
  }
  QApplication application(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  window::ClientInstance::Options options;
  for (int i = 2; i < argc; ++i) options.arguments.emplace_back(argv[i]);
  // Under the preview's file name it is the preview program, as the window program would be.
  if (Result<std::filesystem::path> self = platform::SelfExecutablePath()) {
    options.preview = window::IsPreviewExecutable(self->filename().string());
  }
  options.updates = [settings] { return UpdateStack(settings); };
  std::unique_ptr<window::ClientInstance> instance = window::ClientInstance::Start(std::move(options));
  if (!instance) return 1;
  QGuiApplication::exec();
  return 0;
}
