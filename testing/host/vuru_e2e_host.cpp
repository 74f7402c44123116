// A service host for the whole-connect tests, as a process of its own that a test can kill: owns
// its children as the service host does, builds the session with the test's parts, turns strict
// mode on (unless told not to), connects, prints the state it reached on standard output and then
// holds everything until it is killed or its standard input ends. A line "stop" on its standard
// input stops the session and prints "stopped" (or "failed"); a line "shutdown" shuts the session
// down as the service's stop does (a strict guard stays), prints "shut down" and ends; a line
// "update" records the session for the host after an update, as the service host does before it
// hands an update on, and prints "saved" (or "failed").
//
//   vantora-vuru-e2e-host <engines> <work folder> <signal helper> <probe CA PEM file>
//                         <backend CA PEM file> <backend port> [options]
//   --non-strict        connects without strict mode
//   --pause-at=<point>  holds at one of e2e::kPausePoints: prints "paused <point>" and waits there
//                       until its standard input ends (the test kills it first)
//   --recover           builds the session (the start-up recovery), prints the state it found,
//                       releases the protection, prints the state after, and ends
//   --await-connect     prints the state the start-up found and waits for a line "connect";
//                       then releases a protection left from before (as the user interface does
//                       before it connects) and connects
//   --resume            as the service host starts after an update: prints the state the
//                       start-up found, acts on the update resume record, prints the state the
//                       resume's connect reached (or the start-up's when there was none to make)
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/host/vuru_e2e_support.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/process/lifetime.h"
#include "client/runtime/vuru/session/status.h"
#include "client/runtime/vuru/session/update_resume.h"

namespace {

int Fail(std::string_view what, const vantora::Error& error) {
  std::cerr << "e2e host: " << what << ": " << error.Text() << "\n";
  std::cout << "failed" << std::endl;
  return 1;
}

// Tells the test where the host is held and waits until the test ends it (or goes away).
[[noreturn]] void HoldAt(std::string_view point) {
  std::cout << "paused " << point << std::endl;
  std::string ignored((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // Nothing is wound down: the point is a host that never got past here.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantora;
  if (argc < 7) {
    std::cerr << "usage: vantora-vuru-e2e-host <engines> <work> <signal helper> <probe CA> "
                 "<backend CA> <backend port> [--non-strict] [--pause-at=<point>] [--recover]\n";
    return 2;
  }
  bool strict = true;
  bool recover = false;
  bool await_connect = false;
  bool resume = false;
  std::string pause_at;
  for (int i = 7; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--non-strict") {
      strict = false;
    } else if (option == "--recover") {
      recover = true;
    } else if (option == "--await-connect") {
      await_connect = true;
    } else if (option == "--resume") {
      resume = true;
    } else if (constexpr std::string_view kPauseAt = "--pause-at=";
               option.starts_with(kPauseAt) &&
               std::ranges::find(host::e2e::kPausePoints, option.substr(kPauseAt.size())) !=
                   std::end(host::e2e::kPausePoints)) {
      pause_at = option.substr(kPauseAt.size());
    } else {
      std::cerr << "e2e host: unknown option " << option << "\n";
      return 2;
    }
  }
  // As the service host does: every child (the core) dies with this process, however it ends.
  if (Status owned = platform::OwnChildren(); !owned)
    return Fail("kill-on-close job", owned.error());
  Result<service::DataDir> work = service::DataDir::Open(argv[2]);
  if (!work) return Fail("work folder", work.error());
  host::e2e::TestHostSetup setup{.engines = argv[1],
                                 .work_root = *work,
                                 .signal_helper = argv[3],
                                 .probe_ca_pem = fs::TestTempDir::Read(argv[4]),
                                 .backend_ca_pem = fs::TestTempDir::Read(argv[5]),
                                 .backend_port = static_cast<uint16_t>(std::stoi(argv[6]))};
  host::VuruAssemblyOptions options = host::e2e::TestHostOptions(setup);
  if (!pause_at.empty()) host::e2e::PauseEnginesAt(options.parts, pause_at, HoldAt);
  Result<std::shared_ptr<host::VuruServiceSession>> session =
      host::newServiceVuruVPN(std::move(options));
  if (!session) return Fail("session", session.error());
  const std::shared_ptr<vuru::VuruVPN>& vpn = (*session)->vpn();

  if (recover) {
    std::cout << vpn->Status().state << std::endl;
    if (Status released = vpn->ReleaseProtection(Context::Background()); !released) {
      return Fail("release", released.error());
    }
    std::cout << vpn->Status().state << std::endl;
    if (Status down = vpn->Shutdown(Context::Background()); !down) {
      return Fail("shutdown", down.error());
    }
    return 0;
  }

  if (resume) {
    std::cout << vpn->Status().state << std::endl;
    vuru::startServiceVuruUpdateResume((*session)->resumer(), vpn, (*session)->work_root());
    (*session)->resumer().Join();
    std::cout << vpn->Status().state << std::endl;
  } else if (await_connect) {
    std::cout << vpn->Status().state << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "connect") {
    }
    if (line != "connect") return 0;
    if (vpn->Status().state != vuru::kStateIdle) {
      if (Status released = vpn->ReleaseProtection(Context::Background()); !released) {
        return Fail("release", released.error());
      }
    }
  }
  if (!resume) {
    if (Status strict_set = vpn->SetStrictMode(strict); !strict_set) {
      return Fail("strict mode", strict_set.error());
    }
    if (Status connected = vpn->Connect(Context::Background(), host::e2e::ConnectParams());
        !connected) {
      return Fail("connect", connected.error());
    }
    std::cout << vpn->Status().state << std::endl;
  }
  // Held until killed or told to stop: the test's point is often a host that dies without one.
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "shutdown") {
      if (Status down = vpn->Shutdown(Context::Background()); !down) {
        return Fail("shutdown", down.error());
      }
      (*session)->Close();
      std::cout << "shut down" << std::endl;
      return 0;
    }
    if (line == "update") {
      Status saved = vuru::saveVuruUpdateResume((*session)->work_root(), vpn.get());
      if (!saved) return Fail("update resume record", saved.error());
      std::cout << "saved" << std::endl;
      continue;
    }
    if (line != "stop") continue;
    Status stopped = vpn->Stop(Context::Background(), vpn->Status().session_id);
    if (!stopped) return Fail("stop", stopped.error());
    std::cout << "stopped" << std::endl;
  }
  return 0;
}
