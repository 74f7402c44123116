// A stand-in for the Xray core in TUN mode, which Debian does not ship. It takes Xray's command
// line (`version`; `run -config stdin: -format json [-test]`), reads its configuration from
// standard input as Xray does, brings up the adapter that the configuration's TUN inbound names
// in the emulated IP helper tables (alias, the GUID that follows from the alias, a fresh index,
// status up, the gateway address), and takes it away again when it ends on a console break
// (SIGINT) or a termination request.
//
// The engine starts a core with nothing but SystemRoot, WINDIR, TEMP and TMP in its environment,
// so the double takes its instructions from the file "<program>.double.json" beside the
// installed program, read at start:
//   "machine_root": path   (the emulated machine whose tables it changes; required for an
//                           adapter)
//   "record_dir": path     (receives "stdin" with the exact configuration bytes, "environ" with
//                           the environment one variable a line, "pid", "up" once the
//                           adapter is in the tables, and "ended" with "break" or "terminate"
//                           when it ends on its own after taking the adapter away)
//   "adapter": bool        (default true: false never brings the adapter up)
//   "on_break": "exit" | "ignore"   (default "exit": "ignore" hangs until killed)
//   "exit_at_once": bool   (exit with code 3 right after recording)
//   "ca_cert", "ca_key": paths   (a test CA saved with TestCa::Save: once the adapter is up,
//                                 the double answers the health probes through it, DNS and
//                                 HTTPS 204, with certificates that CA signs; withdrawn before
//                                 the adapter goes)
//   "cgroup": path         (a cgroup v2 folder the double joins before anything else, so every
//                           socket it makes belongs to it: how the leak lab knows the engine's
//                           executable)
//
// Its "http" inbounds are served as Xray serves them: an HTTP proxy on the inbound's listen address
// and port, asking for one of the inbound's accounts ("settings"."accounts", each "user" and
// "pass") when it has any, and carrying each request out through the first outbound, as Xray's
// routing does without rules: "freedom" connects straight to the target, "blackhole" drops the
// request, and any other protocol (one this double does not speak) answers 502. A configuration
// without a TUN inbound (the engine self-test's, for one) is such a proxy alone: it brings up no
// adapter and leaves the record of the TUN run in "record_dir" as it was.
//
// When the machine's IP helper runs on the kernel's tables (net/backend.json says "netns"), the
// adapter is a real tun device instead (double_real_tun.h): its packets are carried to the
// server endpoint of the configuration's first outbound, and the probes go through it to
// whatever answers them at the far end; no responder is started.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/vuru/engine/xray_pin.h"
#include "testing/engines/double_adapter.h"
#include "testing/engines/http_inbound.h"
#include "testing/engines/tun_responder.h"
#include "testing/httpserver/test_ca.h"

extern char** environ;

namespace vantora::testing {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

struct Control {
  std::string machine_root;
  stdfs::path record_dir;
  bool adapter = true;
  bool ignore_break = false;
  bool exit_at_once = false;
  stdfs::path ca_cert;
  stdfs::path ca_key;
  stdfs::path cgroup;
};

Control ReadControl(const stdfs::path& self) {
  Control c;
  std::ifstream in(self.string() + ".double.json");
  if (!in) return c;
  json doc = json::parse(in, nullptr, false);
  if (!doc.is_object()) return c;
  c.machine_root = doc.value("machine_root", "");
  c.record_dir = doc.value("record_dir", "");
  c.adapter = doc.value("adapter", true);
  c.ignore_break = doc.value("on_break", "exit") == "ignore";
  c.exit_at_once = doc.value("exit_at_once", false);
  c.ca_cert = doc.value("ca_cert", "");
  c.ca_key = doc.value("ca_key", "");
  c.cgroup = doc.value("cgroup", "");
  return c;
}

void WriteFile(const stdfs::path& path, std::string_view bytes) {
  const stdfs::path temp = path.string() + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  stdfs::rename(temp, path);  // readers see the whole file or none
}

void Record(const Control& c, std::string_view config) {
  if (c.record_dir.empty()) return;
  std::string env;
  for (char** e = environ; *e != nullptr; ++e) env += std::string(*e) + "\n";
  WriteFile(c.record_dir / "stdin", config);
  WriteFile(c.record_dir / "environ", env);
  WriteFile(c.record_dir / "pid", std::to_string(::getpid()));
}

struct Tun {
  bool present = false;  // the configuration has a TUN inbound
  std::string name;
  std::vector<std::string> addresses;  // the IPv4 gateway prefixes
  std::vector<std::string> routes;     // the system routing table's prefixes
  int mtu = 1420;
};

Tun TunOf(const json& config) {
  Tun tun;
  for (const json& inbound : config.value("inbounds", json::array())) {
    if (!inbound.is_object() || inbound.value("protocol", "") != "tun") continue;
    const json settings = inbound.value("settings", json::object());
    tun.present = true;
    tun.name = settings.value("name", "");
    tun.mtu = settings.value("mtu", 1420);
    for (const json& r : settings.value("autoSystemRoutingTable", json::array())) {
      if (r.is_string()) tun.routes.push_back(r.get<std::string>());
    }
    for (const json& g : settings.value("gateway", json::array())) {
      if (g.is_string() && g.get<std::string>().find(':') == std::string::npos) {
        tun.addresses.push_back(g.get<std::string>());
      }
    }
  }
  return tun;
}

// The first server endpoint the outbounds name (in settings itself, as the flat form and
// hysteria do, or the first of vnext or servers), as address and port.
std::pair<std::string, uint16_t> ServerOf(const json& config) {
  auto endpoint = [](const json& entry) -> std::pair<std::string, uint16_t> {
    if (!entry.is_object()) return {"", 0};
    const json address = entry.value("address", json());
    const json port = entry.value("port", json());
    if (!address.is_string() || address.get<std::string>().empty() || !port.is_number_unsigned() ||
        port.get<uint64_t>() == 0 || port.get<uint64_t>() > 65535) {
      return {"", 0};
    }
    return {address.get<std::string>(), static_cast<uint16_t>(port.get<uint64_t>())};
  };
  for (const json& outbound : config.value("outbounds", json::array())) {
    if (!outbound.is_object()) continue;
    const json settings = outbound.value("settings", json::object());
    if (!settings.is_object()) continue;
    if (auto own = endpoint(settings); own.second != 0) return own;
    for (const char* list : {"vnext", "servers"}) {
      const json servers = settings.value(list, json::array());
      if (!servers.is_array() || servers.empty()) continue;
      if (auto first = endpoint(servers[0]); first.second != 0) return first;
    }
  }
  return {"", 0};
}

// One "http" inbound of the configuration.
struct Inbound {
  std::string listen = "0.0.0.0";
  uint16_t port = 0;
  HttpInbound proxy;
};

// The configuration's "http" inbounds; false when one of them is malformed, as Xray refuses such
// a configuration.
bool HttpInboundsOf(const json& config, std::vector<Inbound>& out) {
  for (const json& inbound : config.value("inbounds", json::array())) {
    if (!inbound.is_object() || inbound.value("protocol", "") != "http") continue;
    Inbound in;
    const json port = inbound.value("port", json());
    if (!port.is_number_unsigned() || port.get<uint64_t>() == 0 || port.get<uint64_t>() > 65535) {
      return false;
    }
    in.port = static_cast<uint16_t>(port.get<uint64_t>());
    const json listen = inbound.value("listen", json("0.0.0.0"));
    if (!listen.is_string()) return false;
    in.listen = listen.get<std::string>();
    const json settings = inbound.value("settings", json::object());
    if (!settings.is_object()) return false;
    for (const json& account : settings.value("accounts", json::array())) {
      if (!account.is_object() || !account.value("user", json()).is_string() ||
          !account.value("pass", json()).is_string()) {
        return false;
      }
      in.proxy.accounts.push_back({account["user"].get<std::string>(),
                                   account["pass"].get<std::string>()});
    }
    out.push_back(std::move(in));
  }
  return true;
}

// A connection to host:port straight from this machine, as the "freedom" outbound makes one.
int DialFreely(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// The protocol of the first outbound, the one Xray's routing takes without rules.
std::string FirstOutboundProtocol(const json& config) {
  const json outbounds = config.value("outbounds", json::array());
  if (!outbounds.is_array() || outbounds.empty() || !outbounds[0].is_object()) return "";
  return outbounds[0].value("protocol", "");
}

// A listening socket for the inbound; -1 when its address is taken or not this machine's.
int Listen(const Inbound& inbound) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(inbound.port);
  if (::inet_pton(AF_INET, inbound.listen.c_str(), &address.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Serves the inbound on `fd` until the process ends, each connection on a thread of its own; a
// "blackhole" outbound closes each request unanswered.
void Serve(int fd, const Inbound& inbound, const OutboundDial& dial, bool blackhole) {
  std::thread([fd, inbound, dial, blackhole] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread([client, inbound, dial, blackhole] {
        if (!blackhole) ServeHttpInbound(client, inbound.proxy, dial);
        ::close(client);
      }).detach();
    }
  }).detach();
}

// Joins the cgroup v2 folder `dir`; false when it cannot.
bool JoinCgroup(const stdfs::path& dir) {
  std::ofstream procs(dir / "cgroup.procs");
  procs << "0" << std::flush;
  return static_cast<bool>(procs);
}

int Run(const std::vector<std::string>& args) {
  // Breaks are taken synchronously, and blocked before anything else: one that comes while the
  // configuration is still being read waits for the loop below instead of ending the program
  // by the default action (a core told to ignore breaks ignores them from its first moment).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const bool test = std::ranges::find(args, "-test") != args.end();
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
  const Control control = ReadControl(self);
  // First of all: a socket belongs to the cgroup its process was in when it was made.
  if (!test && !control.cgroup.empty() && !JoinCgroup(control.cgroup)) {
    std::cerr << "xray double: cannot join " << control.cgroup << "\n";
    return 24;
  }
  std::string config((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json doc = json::parse(config, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::cerr << "Failed to start: invalid configuration\n";
    return 23;
  }
  std::vector<Inbound> inbounds;
  if (!HttpInboundsOf(doc, inbounds)) {
    std::cerr << "Failed to start: invalid http inbound\n";
    return 23;
  }
  if (test) {
    std::cout << "Configuration OK.\n";
    return 0;
  }

  const Tun tun = TunOf(doc);
  if (tun.present) Record(control, config);
  if (control.exit_at_once) return 3;
  // The inbounds listen before anything else runs, as Xray opens them at its start; one that
  // cannot listen fails the start.
  const std::string outbound = FirstOutboundProtocol(doc);
  const OutboundDial dial = outbound == "freedom"
                                ? OutboundDial(DialFreely)
                                : OutboundDial([](const std::string&, int) { return -1; });
  for (const Inbound& inbound : inbounds) {
    const int fd = Listen(inbound);
    if (fd < 0) {
      std::cerr << "Failed to start: failed to listen on " << inbound.listen << ":" << inbound.port
                << "\n";
      return 23;
    }
    Serve(fd, inbound, dial, outbound == "blackhole");
  }
  uint32_t index = 0;
  std::unique_ptr<DoubleAdapter> adapter;
  // The far side of the tunnel: the probes sent through the adapter are answered. Started
  // before the adapter appears (as a real core's tunnel carries traffic as soon as its adapter
  // is there), and "up" recorded then too: a host that found the tunnel healthy has had its
  // probes answered, so its test finds "up" already there.
  std::unique_ptr<TunResponder> responder;
  auto before_up = [&](uint32_t chosen) {
    if (!control.ca_cert.empty() && !control.ca_key.empty()) {
      Result<TestCa> ca = TestCa::Load(control.ca_cert, control.ca_key);
      if (!ca) {
        std::cerr << "xray double: " << ca.error().Text() << "\n";
      } else if (Result<std::unique_ptr<TunResponder>> started = TunResponder::Start(chosen, *ca);
                 !started) {
        std::cerr << "xray double: " << started.error().Text() << "\n";
      } else {
        responder = std::move(*started);
      }
    }
    if (!control.record_dir.empty()) WriteFile(control.record_dir / "up", std::to_string(chosen));
  };
  if (tun.present && control.adapter && !control.machine_root.empty()) {
    ::setenv("VANTORA_MACHINE_ROOT", control.machine_root.c_str(), 1);
    const auto [server, port] = ServerOf(doc);
    Result<std::unique_ptr<DoubleAdapter>> started = DoubleAdapter::Start(
        {.name = tun.name,
         .addresses = tun.addresses,
         .routes = tun.routes,
         .mtu = tun.mtu,
         .server_address = server,
         .server_port = port},
        "Xray TUN double", before_up);
    if (!started) {
      std::cerr << "xray double: " << started.error().Text() << "\n";
      if (responder) responder->Stop();
      responder.reset();
      std::error_code ignored;
      if (!control.record_dir.empty()) stdfs::remove(control.record_dir / "up", ignored);
    } else {
      adapter = std::move(*started);
      index = adapter->index();
      // A real tun device carries the probes to the far side itself.
      if (!adapter->link().empty() && !control.record_dir.empty()) {
        WriteFile(control.record_dir / "up", std::to_string(index));
      }
    }
  }
  int sig = 0;
  for (;;) {
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGINT && control.ignore_break) continue;
    break;
  }
  if (responder) responder->Stop();
  if (adapter) adapter->Stop();
  if (tun.present && !control.record_dir.empty()) {
    WriteFile(control.record_dir / "ended", sig == SIGINT ? "break" : "terminate");
  }
  return 0;
}

}  // namespace
}  // namespace vantora::testing

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "version") {
    std::cout << "Xray " << vantora::vuru::kVuruXrayVersion
              << " (Xray TUN double) Custom (go1.22 linux/amd64)\n"
                 "A unified platform for anti-censorship.\n";
    return 0;
  }
  if (args.size() >= 5 && args[0] == "run" && args[1] == "-config" && args[2] == "stdin:" &&
      args[3] == "-format" && args[4] == "json") {
    return vantora::testing::Run(args);
  }
  std::cerr << "usage: xray version | xray run -config stdin: -format json [-test]\n";
  return 2;
}
