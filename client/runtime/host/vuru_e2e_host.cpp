// A service host for the whole-connect test, as a process of its own that the test can kill:
// owns its children as the service host does, builds the session with the test's parts, turns
// strict mode on, connects, prints the state it reached on standard output and then holds
// everything until it is killed (or its standard input ends).
//
//   vantora-vuru-e2e-host <engines> <work folder> <signal helper> <probe CA PEM file>
//                         <backend CA PEM file> <backend port>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "client/runtime/host/vuru_e2e_support.h"
#include "client/runtime/platform/process/lifetime.h"

namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Fail(std::string_view what, const vantora::Error& error) {
  std::cerr << "e2e host: " << what << ": " << error.Text() << "\n";
  std::cout << "failed" << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantora;
  if (argc != 7) {
    std::cerr << "usage: vantora-vuru-e2e-host <engines> <work> <signal helper> <probe CA> "
                 "<backend CA> <backend port>\n";
    return 2;
  }
  // As the service host does: every child (the core) dies with this process, however it ends.
  if (Status owned = platform::OwnChildren(); !owned)
    return Fail("kill-on-close job", owned.error());
  Result<service::DataDir> work = service::DataDir::Open(argv[2]);
  if (!work) return Fail("work folder", work.error());
  host::e2e::TestHostSetup setup{.engines = argv[1],
                                 .work_root = *work,
                                 .signal_helper = argv[3],
                                 .probe_ca_pem = ReadFile(argv[4]),
                                 .backend_ca_pem = ReadFile(argv[5]),
                                 .backend_port = static_cast<uint16_t>(std::stoi(argv[6]))};
  Result<std::shared_ptr<host::VuruServiceSession>> session =
      host::newServiceVuruVPN(host::e2e::TestHostOptions(setup));
  if (!session) return Fail("session", session.error());
  const std::shared_ptr<vuru::VuruVPN>& vpn = (*session)->vpn();
  if (Status strict = vpn->SetStrictMode(true); !strict) return Fail("strict mode", strict.error());
  if (Status connected = vpn->Connect(Context::Background(), host::e2e::ConnectParams());
      !connected) {
    return Fail("connect", connected.error());
  }
  std::cout << vpn->Status().state << std::endl;
  // Held until killed: the test's point is a host that dies without a stop.
  std::string ignored((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return 0;
}
