// vantora-demo-service: the service's side of a developer run (`make run`), so the window can
// connect on the emulated machine without the real service, and try each screen that asks the
// service's backend. Never part of the product.
//
//   vantora-demo-service serve <folder>
//     The service's gateway and backend. Run alone in a network namespace of its own
//     (scripts/run starts it under `unshare --user --map-root-user --net`): brings that
//     namespace's loopback up, makes a demo CA (<folder>/demo-ca.pem and demo-ca.key, the key for
//     its owner only) and answers HTTPS on port 443 of every address there for the service's
//     domains with a certificate of that CA: the demo subscription on its link, the backend's
//     feedback, support report, crash report and messenger login (backend_routes.h) and, in a
//     build with development signing, an update to the next patch version (update_offer.h, its
//     installer made in <folder>/update); 404 for anything else. With VANTORA_DEMO_REPORT_REFUSAL
//     set to an HTTP status (400 to 599), every support report is answered with it instead of
//     being taken (the desktop's report failure and its fallback). Prints "ready <deep link>" on
//     standard output once it listens, logs each request on standard error, and stops when its
//     standard input ends or on TERM or INT.
//
//   vantora-demo-service relay <demo pid> <account> [--max-connections <n>] [--idle-ms <n>]
//                              [--lifetime-ms <n>]
//     As root: the way from the machine's own network to the demo service of process <demo pid>
//     (relay.h), run as <account> once it listens. Prints "relay <address>". Carries at most
//     <n> connections at once (default 256), ends one idle for <n> ms (default 60 s) and ends
//     every one that has lasted <n> ms (default 30 s).
//
//   vantora-demo-service engine <engines folder> <machine root> <CA certificate> <CA key>
//     Installs the Xray TUN double as the engine: the program as "xray" with the build record the
//     engine checks ("xray.build.json") and the double's instructions ("xray.double.json": the
//     machine whose tables its adapter goes into, and the CA whose certificates answer the health
//     probes).
//
//   vantora-demo-service nimbar <engines folder>
//     Installs the Nimbar engine double as "nimbar" for a run in the tracked proxy mode, its
//     connections to the health address's host (the console's default, example.com) taken to the
//     loopback of the namespace it runs in, where the demo service answers that address.
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "testing/demo/backend_routes.h"
#include "testing/demo/input_end.h"
#include "testing/demo/relay.h"
#include "testing/demo/update_offer.h"
#include "testing/engines/engines_fixture.h"
#include "testing/host/vuru_e2e_support.h"
#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/vuru/engine/xray_pin.h"
#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"

namespace vantora::testing::demo {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// What the window imports: the deep link, and the link it stands for.
constexpr std::string_view kDeepLink = "vantora://sub.vantora.app/s/demo";
constexpr std::string_view kSubscriptionPath = "/s/demo";
constexpr std::string_view kSubscriptionUrl = "https://sub.vantora.app/s/demo";
// The host of the diagnostics console's default health address, answered for the tracked proxy.
constexpr std::string_view kHealthHost = "example.com";
// The service's two domains and their subdomains the gateway answers for, and the health host.
const std::vector<std::string> kGatewayNames = {"sub.vantora.app", "sub.vantora.net", "vantora.app",
                                                "vantora.net", std::string(kHealthHost)};
constexpr uint16_t kHttpsPort = 443;

int Fail(const std::string& what) {
  std::cerr << "vantora-demo-service: " << what << "\n";
  return 1;
}

std::string ReadFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The namespace's loopback starts down.
bool BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up && (request.ifr_flags & IFF_UP) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

// The plan the window shows: 100 GiB, nothing used, thirty days left.
std::string UserInfo() {
  const auto expire =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24 * 30))
          .count();
  return "upload=0; download=0; total=107374182400; expire=" + std::to_string(expire);
}

// The update to the version after the build's own, signed with the build's development keys;
// an error in a build without them.
Result<UpdateOffer> MakeUpdateOffer(const stdfs::path& folder) {
#ifdef VANTORA_DEV_UPDATE_KEY
  Result<std::string> version = NextPatchVersion(VANTORA_DEMO_APP_VERSION);
  if (!version) return version.error();
  return UpdateOffer::Make({.signer_cert = VANTORA_DEV_SIGNER_CERT,
                            .signer_key = VANTORA_DEV_SIGNER_KEY,
                            .manifest_key = VANTORA_DEV_UPDATE_KEY,
                            .manifest_key_id = VANTORA_DEV_UPDATE_KEY_ID},
                           folder, *version, std::chrono::system_clock::now());
#else
  (void)folder;
  return Error::WithText("demo_update_keys", "this build makes no development signing keys");
#endif
}

std::optional<long> Number(std::string_view text);

int Serve(const stdfs::path& folder) {
  // TERM and INT are read from a descriptor below, never delivered to a thread of the server.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return Fail("cannot hold signals");
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (signals < 0) return Fail(std::string("signalfd: ") + std::strerror(errno));

  if (!BringLoopbackUp()) {
    return Fail("cannot bring the loopback up: run in a network namespace of its own");
  }
  Result<TestCa> ca = TestCa::Create("Vantora Demo CA");
  if (!ca) return Fail(ca.error().Text());
  if (Status saved = ca->Save(folder / "demo-ca.pem", folder / "demo-ca.key"); !saved) {
    return Fail(saved.error().Text());
  }
  Result<ServerIdentity> identity = ca->Issue(kGatewayNames, {}, "Vantora Demo Gateway");
  if (!identity) return Fail(identity.error().Text());
  // Every address of the namespace: the run points the service's domains at the relay's, which
  // is a loopback address here too.
  Result<std::unique_ptr<HttpServer>> server = HttpServer::Start(
      HttpServerOptions{.tls = *identity, .bind_address = "0.0.0.0", .port = kHttpsPort});
  if (!server) return Fail(server.error().Text());
  // The health address of the console's Nimbar profiles: any answer below 400 is health.
  (*server)->Handle("GET", "/", Reply::Text(204, ""));
  std::optional<long> refusal = 0;
  if (const char* set = std::getenv("VANTORA_DEMO_REPORT_REFUSAL"); set != nullptr && *set != '\0') {
    refusal = Number(set);
    if (!refusal || *refusal < 400 || *refusal > 599) {
      return Fail("VANTORA_DEMO_REPORT_REFUSAL must be an HTTP status of 400 to 599");
    }
    std::cerr << "vantora-demo-service: refusing support reports with " << *refusal << "\n";
  }
  DemoBackend backend{std::string(kSubscriptionUrl), static_cast<int>(*refusal)};
  backend.Install(**server);
  std::optional<UpdateOffer> offer;
  if (Result<UpdateOffer> made = MakeUpdateOffer(folder / "update")) {
    offer.emplace(std::move(*made));
    offer->Install(**server);
    std::cerr << "vantora-demo-service: offering the update to " << offer->version() << "\n";
  } else {
    std::cerr << "vantora-demo-service: no update offered: " << made.error().Text() << "\n";
  }
  (*server)->Handle("GET", kSubscriptionPath, [](const RecordedRequest& request) {
    std::cerr << "vantora-demo-service: GET " << request.target << " for "
              << request.Header("Host").value_or("?") << "\n";
    // One VLESS server by name (host::e2e::kServerHost, which scripts/run makes the emulated
    // resolver answer), and the direct outbound: what a user's subscription holds.
    return Reply::Text(200, host::e2e::SubscriptionProfile(), "application/json")
        .WithHeader("Subscription-Userinfo", UserInfo())
        .WithHeader("Profile-Title", "Vantora Demo");
  });
  std::cout << "ready " << kDeepLink << std::endl;

  // Until standard input ends (the run that started it is gone) or a stop signal.
  WaitForInputEndOr(signals);
  (*server)->Stop();
  ::close(signals);
  return 0;
}

int InstallXrayEngine(const stdfs::path& engines, const std::string& machine_root,
                      const stdfs::path& ca_cert, const stdfs::path& ca_key) {
  std::error_code ec;
  stdfs::create_directories(engines, ec);
  const stdfs::path exe = engines / "xray";
  if (!ec)
    stdfs::copy_file(VANTORA_XRAY_TUN_DOUBLE, exe, stdfs::copy_options::overwrite_existing, ec);
  if (!ec) stdfs::permissions(exe, stdfs::perms(0755), ec);
  if (ec) return Fail("install " + exe.string() + ": " + ec.message());
  const std::string digest = crypto::HexEncode(crypto::Sha256(ReadFile(exe)));
  const json record = {{"id", "xray"},
                       {"sha256", digest},
                       {"version", std::string(vuru::kVuruXrayVersion)},
                       {"revision", std::string(vuru::kVuruXrayRevision)}};
  const json instructions = {
      {"machine_root", machine_root}, {"ca_cert", ca_cert.string()}, {"ca_key", ca_key.string()}};
  if (!WriteFile(engines / "xray.build.json", record.dump()) ||
      !WriteFile(engines / "xray.double.json", instructions.dump())) {
    return Fail("cannot write into " + engines.string());
  }
  return 0;
}

// A decimal number of 0 or more, and nothing else.
std::optional<long> Number(std::string_view text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

int InstallNimbar(const stdfs::path& engines) {
  std::error_code ec;
  stdfs::create_directories(engines, ec);
  if (Status installed = vantora::testing::InstallEngine(engines, "nimbar", EngineDoublePath());
      !installed) {
    return Fail(installed.error().Text());
  }
  const json instructions = {{"hosts", {{std::string(kHealthHost), "127.0.0.1"}}}};
  if (!WriteFile(engines / "nimbar.double.json", instructions.dump())) {
    return Fail("cannot write into " + engines.string());
  }
  return 0;
}

int Usage() {
  std::cerr << "usage: vantora-demo-service serve <folder>\n"
               "       vantora-demo-service relay <demo pid> <account> [--max-connections <n>] "
               "[--idle-ms <n>] [--lifetime-ms <n>]\n"
               "       vantora-demo-service nimbar <engines folder>\n"
               "       vantora-demo-service engine <engines folder> <machine root> <CA cert> "
               "<CA key>\n";
  return 2;
}

}  // namespace
}  // namespace vantora::testing::demo

int main(int argc, char** argv) {
  using namespace vantora::testing::demo;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "serve" && argc == 3) return Serve(argv[2]);
  if (command == "relay" && argc >= 4 && argc % 2 == 0) {
    const std::optional<long> demo = Number(argv[2]);
    const std::optional<long> account = Number(argv[3]);
    if (!demo || *demo <= 0 || !account) return Usage();
    RelayLimits limits;
    for (int i = 4; i < argc; i += 2) {
      const std::string_view option = argv[i];
      const std::optional<long> value = Number(argv[i + 1]);
      if (!value || *value <= 0) return Usage();
      if (option == "--max-connections") {
        limits.max_connections = static_cast<size_t>(*value);
      } else if (option == "--idle-ms") {
        limits.idle = std::chrono::milliseconds(*value);
      } else if (option == "--lifetime-ms") {
        limits.lifetime = std::chrono::milliseconds(*value);
      } else {
        return Usage();
      }
    }
    return RunRelay(static_cast<pid_t>(*demo), static_cast<uid_t>(*account), limits);
  }
  if (command == "nimbar" && argc == 3) return InstallNimbar(argv[2]);
  if (command == "engine" && argc == 6) {
    return InstallXrayEngine(argv[2], argv[3], argv[4], argv[5]);
  }
  return Usage();
}
