// vantora-elevation-service: the emulated machine's elevation service for a developer run
// (scripts/run starts it as root) and tests; never part of the product. It runs only the
// installer's elevated script of this build (its publisher pin is this build's, taken from
// nowhere else) for the user signed in to the caller's session (elevation_service.h).
//
//   vantora-elevation-service [--request-limit-ms <n>]
//     Serves the machine of VANTORA_MACHINE_ROOT until its standard input ends or it gets TERM
//     or INT. Prints "ready" on standard output once it serves, and one line per request on
//     standard error. The signed-in user's connection has <n> ms (default 10 s) to send its
//     request.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "client/runtime/internal/winsign/winsign.h"
#include "testing/elevation/elevation_service.h"
#include "ui/update/installer_launch_script.h"

namespace {

using vantora::testing::elevation::ServiceOptions;

}  // namespace

int main(int argc, char** argv) {
  ServiceOptions options;
  if (argc == 3 && std::string_view(argv[1]) == "--request-limit-ms") {
    char* end = nullptr;
    const unsigned long ms = std::strtoul(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || ms == 0) {
      std::cerr << "vantora-elevation-service: --request-limit-ms takes a positive number\n";
      return 2;
    }
    options.request_limit = std::chrono::milliseconds(ms);
  } else if (argc != 1) {
    std::cerr << "usage: vantora-elevation-service [--request-limit-ms <n>]\n";
    return 2;
  }
  if (::geteuid() != 0) {
    std::cerr << "vantora-elevation-service: runs as root, as the system's elevation does\n";
    return 2;
  }
  // TERM and INT end the service as the end of its input does.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  vantora::ScopedContext serving = vantora::WithCancel(vantora::Context::Background());
  std::thread watcher([&] {
    // Standard input's end, or a stop signal, cancels the service.
    std::thread input([&] {
      char byte;
      while (::read(0, &byte, 1) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    });
    input.detach();
    int signal = 0;
    sigwait(&stops, &signal);
    serving.cancel.Cancel();
  });

  options.elevated_script = vantora::ui::update::InstallerElevatedScript(
      vantora::winsign::PinnedSignerSha256());
  options.payload_marker = std::string(vantora::ui::update::kInstallerPayloadMarker);
  vantora::Status served = vantora::testing::elevation::Serve(
      serving.ctx, options, [] { std::cout << "ready" << std::endl; },
      [](const std::string& line) { std::cerr << "elevation: " << line << std::endl; });
  if (!served) std::cerr << "vantora-elevation-service: " << served.error().Text() << std::endl;
  ::kill(::getpid(), SIGTERM);
  watcher.join();
  return served ? 0 : 1;
}
