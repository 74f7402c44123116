// A stand-in for the proxy cores Debian does not ship (sing-box, mihomo, the Nimbar core). Its
// personality is its file name, as it is installed into an engines folder. It takes the command
// line and the configuration exactly as the real core does, runs the same test mode, and serves
// an authenticated HTTP proxy (sing-box, mihomo) or a SOCKS5 proxy (Nimbar) that connects
// straight out, or through the SOCKS5 outbound a sing-box bridge names. Further HTTP inbounds
// (the owned DNS ingress: mihomo's under "listeners", sing-box's after its first inbound) are
// served beside it, each with its own user, and connect straight out even with a real tun: their
// traffic is the server's to send.
//
// A managed TUN configuration (sing-box's "tun" inbound, mihomo's "tun" section with the address
// in "dns"."fake-ip-range") brings up the adapter it names, when "<program>.double.json" gives
// the machine root: rows in the emulated machine's tables, which a watcher takes away again when
// the double dies (as an adapter goes with its engine), or a real tun device when the machine's
// IP helper runs on the kernel's tables, its packets carried to the configuration's server (for a
// bridge, through the upstream's SOCKS5 proxy, which carries them to its own server). With a
// real tun, the proxy's own connections go through the tunnel as well. A mihomo configuration
// with an adapter and no port of its own (the network labs') serves the adapter alone, and an
// empty "inet6-address" list leaves the real link without any IPv6 address. The Nimbar double
// answers the SOCKS5 target "vantora-tunnel.invalid" with a stream to its server.
//
// Misbehaviour on demand, from the member "vantora_double" of the configuration (for Nimbar,
// from a session context "double-<run>"), or for every run from the file "<program>.double.json"
// beside the installed program (for configurations the test does not write itself):
//   "check": "ok" | "exit1" | "hang" | "flood" (100000 bytes of output, then success)
//   "run":   "serve" | "exit1" | "no_listen" | "no_auth"
//   "listen_delay_ms": n   (serve only after n milliseconds)
//   "exit_after_ms": n     (serve for n milliseconds, then exit)
//   "env_file": path       (write the environment, one variable a line, in both modes)
//   "run_file": path       (created when the serving run begins; holds the process id)
//   "record_file": path    (every HTTP request head the proxy reads is appended to it)
//   "logs": "silent"       (mihomo: the controller's log stream never sends a line)
// and, from "<program>.double.json" only:
//   "machine_root": path   (the emulated machine whose adapter tables it changes)
//   "record_dir": path     (receives "pid" and, once the adapter is there, "up")
//   "hosts": {name: address}   (names its connections resolve without a resolver)
//   "cgroup": path         (a cgroup v2 folder it joins first of all, for the leak lab)
//   "link_up_gate": path   (a FIFO: a real tun link has its address but stays down until a
//                           writer opens it)
// The Nimbar double's session context "double-refuse_socks" answers every SOCKS5 greeting with
// "05 FF" (no acceptable method).
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/runtime/internal/crypto/encoding.h"
#include "testing/engines/double_adapter.h"
#include "testing/engines/http_inbound.h"
#include "testing/engines/mihomo_lab.h"

extern char** environ;

namespace vantora::testing {
namespace {

using nlohmann::json;

struct Behaviour {
  std::string check = "ok";
  std::string run = "serve";
  int listen_delay_ms = 0;
  int exit_after_ms = 0;
  std::string env_file;
  std::string run_file;
  std::string record_file;
  std::string logs;  // "silent": the controller's log stream never sends a line
};

struct Listener {
  std::string host = "127.0.0.1";
  int port = 0;
  bool socks = false;
  std::string user;  // empty: no authentication
  std::string pass;
  // Dials its targets as the server would, never through the double's own tunnel link.
  bool direct = false;
};

// Where the double's own connections go.
struct Outbound {
  int socks_port = 0;        // a bridge: through the upstream's SOCKS5 proxy on 127.0.0.1
  std::string server;        // the Nimbar core: the server the tunnel target reaches
  int server_port = 0;
};

// The adapter a managed TUN configuration names, and where its packets go.
struct TunPlan {
  std::string name;
  std::string address;  // "198.18.97.1/30"
  std::string server;
  int server_port = 0;
  int socks_port = 0;
  bool no_ipv6 = false;  // the configuration gives the adapter no IPv6 address
  bool local_stack = false;  // no server: the engine handles the adapter's packets itself
};

struct Control {
  std::string machine_root;
  std::string record_dir;
  std::string cgroup;
  std::string link_up_gate;
  std::map<std::string, std::string> hosts;
};
Control g_control;
Outbound g_outbound;
// The tun link the proxy's connections are bound to, when the adapter is a real device.
std::string g_tun_link;

[[noreturn]] void HangForever() {
  for (;;) pause();
}

void WriteEnvironment(const std::string& path) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::trunc);
  for (char** e = environ; *e != nullptr; ++e) out << *e << "\n";
}

// Defaults from "<program>.double.json", read once at start.
Behaviour g_defaults;

void Apply(const json& d, Behaviour& b) {
  if (d.contains("check")) b.check = d["check"].get<std::string>();
  if (d.contains("run")) b.run = d["run"].get<std::string>();
  if (d.contains("listen_delay_ms")) b.listen_delay_ms = d["listen_delay_ms"].get<int>();
  if (d.contains("exit_after_ms")) b.exit_after_ms = d["exit_after_ms"].get<int>();
  if (d.contains("env_file")) b.env_file = d["env_file"].get<std::string>();
  if (d.contains("run_file")) b.run_file = d["run_file"].get<std::string>();
  if (d.contains("record_file")) b.record_file = d["record_file"].get<std::string>();
  if (d.contains("logs")) b.logs = d["logs"].get<std::string>();
}

Behaviour ReadBehaviour(const json& config) {
  Behaviour b = g_defaults;
  if (config.is_object() && config.contains("vantora_double")) Apply(config["vantora_double"], b);
  return b;
}

void LoadDefaults(const std::string& program) {
  std::ifstream in(program + ".double.json");
  if (!in) return;
  json d = json::parse(in, nullptr, false);
  if (!d.is_object()) return;
  Apply(d, g_defaults);
  g_control.machine_root = d.value("machine_root", "");
  g_control.record_dir = d.value("record_dir", "");
  g_control.cgroup = d.value("cgroup", "");
  g_control.link_up_gate = d.value("link_up_gate", "");
  // Held by name: the items of a temporary would outlive it in the loop.
  const json hosts = d.value("hosts", json::object());
  for (const auto& [name, address] : hosts.items()) {
    if (address.is_string()) g_control.hosts[name] = address.get<std::string>();
  }
}

void WriteRecord(const std::string& name, const std::string& text) {
  if (g_control.record_dir.empty()) return;
  const std::string path = g_control.record_dir + "/" + name;
  { std::ofstream(path + ".part") << text; }
  std::rename((path + ".part").c_str(), path.c_str());
}

// A child that takes the emulated adapter away once this process is gone, however it ends: it
// waits for the end of a pipe only this process writes to.
void WatchAdapter(uint32_t index) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  const pid_t watcher = ::fork();
  if (watcher != 0) {
    ::close(pipe_fds[0]);
    return;  // the write end stays open until this process ends
  }
  // Only the pipe's read end stays: a descriptor this process shares (a table lock another thread
  // holds at the fork) would otherwise be held for as long as the watcher lives.
  if (pipe_fds[0] > 3) ::close_range(3, static_cast<unsigned>(pipe_fds[0]) - 1, 0);
  ::close_range(static_cast<unsigned>(pipe_fds[0]) + 1, ~0U, 0);
  char byte;
  while (::read(pipe_fds[0], &byte, 1) < 0 && errno == EINTR) {
  }
  RemoveEmulatedAdapter(index);
  std::_Exit(0);
}

// A connection to host:port: a name the control file maps goes to its address; with a real tun
// the connection goes through the tunnel.
int DialDirect(const std::string& host, int port, bool through_tunnel = true) {
  auto mapped = g_control.hosts.find(host);
  const std::string target = mapped != g_control.hosts.end() ? mapped->second : host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(target.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (through_tunnel && !g_tun_link.empty()) {
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, g_tun_link.c_str(),
                   static_cast<socklen_t>(g_tun_link.size()));
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// A connection to host:port through the SOCKS5 proxy on 127.0.0.1:`proxy_port`.
int DialSocks(int proxy_port, const std::string& host, int port) {
  const int fd = DialDirect("127.0.0.1", proxy_port);
  if (fd < 0) return -1;
  std::string request("\x05\x01\x00\x05\x01\x00\x03", 7);
  request += static_cast<char>(host.size());
  request += host;
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  char reply[10];
  if (!WriteAll(fd, request) || !ReadExact(fd, reply, 2) || reply[0] != 5 || reply[1] != 0 ||
      !ReadExact(fd, reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Dial(const std::string& host, int port, bool direct = false) {
  if (direct) return DialDirect(host, port, /*through_tunnel=*/false);
  if (g_outbound.socks_port != 0) return DialSocks(g_outbound.socks_port, host, port);
  if (host == kUpstreamServerTarget && !g_outbound.server.empty()) {
    return DialDirect(g_outbound.server, g_outbound.server_port);
  }
  return DialDirect(host, port);
}

// Appends one request head to the record file, whole, even when connections run side by side.
void Record(const std::string& path, const std::string& head) {
  if (path.empty()) return;
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ofstream(path, std::ios::app) << head << "\n";
}

void ServeHttp(int client, const Listener& l, const std::string& record_file) {
  HttpInbound inbound;
  if (!l.user.empty()) inbound.accounts.push_back({l.user, l.pass});
  ServeHttpInbound(
      client, inbound,
      [&](const std::string& host, int port) { return Dial(host, port, l.direct); },
      [&](const std::string& head) { Record(record_file, head); });
}

void ServeSocks(int client, bool refuse) {
  unsigned char b[262];
  if (!ReadExact(client, reinterpret_cast<char*>(b), 2)) return;
  if (b[0] != 5 || !ReadExact(client, reinterpret_cast<char*>(b) + 2, b[1])) return;
  if (refuse) {
    WriteAll(client, std::string("\x05\xff", 2));
    return;
  }
  WriteAll(client, std::string("\x05\x00", 2));
  if (!ReadExact(client, reinterpret_cast<char*>(b), 4) || b[1] != 1) return;
  std::string host;
  if (b[3] == 1) {
    if (!ReadExact(client, reinterpret_cast<char*>(b), 4)) return;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b, text, sizeof(text));
    host = text;
  } else if (b[3] == 4) {
    if (!ReadExact(client, reinterpret_cast<char*>(b), 16)) return;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, b, text, sizeof(text));
    host = text;
  } else if (b[3] == 3) {
    if (!ReadExact(client, reinterpret_cast<char*>(b), 1)) return;
    size_t len = b[0];
    if (!ReadExact(client, reinterpret_cast<char*>(b), len)) return;
    host.assign(reinterpret_cast<char*>(b), len);
  } else {
    return;
  }
  if (!ReadExact(client, reinterpret_cast<char*>(b), 2)) return;
  int port = (b[0] << 8) | b[1];
  int up = Dial(host, port);
  if (up < 0) {
    WriteAll(client, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return;
  }
  WriteAll(client, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  Relay(client, up);
  ::close(up);
}

// What holds a real tun link down until the gate FIFO has a writer; nothing without a gate.
std::function<void()> LinkUpGate() {
  if (g_control.link_up_gate.empty()) return nullptr;
  return [gate = g_control.link_up_gate] {
    // Opening a FIFO to read returns once a writer opens it.
    int fd;
    while ((fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd >= 0) ::close(fd);
  };
}

// Brings the adapter of `tun` up (when the machine root is known) and records it.
std::unique_ptr<DoubleAdapter> BringUpAdapter(const TunPlan& tun, const std::string& description) {
  if (tun.name.empty() || g_control.machine_root.empty()) return nullptr;
  ::setenv("VANTORA_MACHINE_ROOT", g_control.machine_root.c_str(), 1);
  Result<std::unique_ptr<DoubleAdapter>> adapter =
      DoubleAdapter::Start({.name = tun.name,
                            .addresses = {tun.address},
                            .routes = {},
                            .no_ipv6 = tun.no_ipv6,
                            .server_address = tun.server,
                            .server_port = static_cast<uint16_t>(tun.server_port),
                            .socks_port = static_cast<uint16_t>(tun.socks_port),
                            .local_stack = tun.local_stack ? ServeLabStack : nullptr,
                            .before_link_up = LinkUpGate()},
                           description);
  if (!adapter) {
    std::fprintf(stderr, "engine double: %s\n", adapter.error().Text().c_str());
    return nullptr;
  }
  if ((*adapter)->link().empty()) {
    WatchAdapter((*adapter)->index());
  } else if (tun.socks_port == 0) {
    g_tun_link = (*adapter)->link();
  }
  WriteRecord("up", std::to_string((*adapter)->index()));
  return std::move(*adapter);
}

// A listening socket on the listener's address; the process ends when it cannot have one.
int ListenOn(const Listener& l) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(l.port));
  inet_pton(AF_INET, l.host.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// Serves every connection `fd` accepts, each on a thread of its own; never returns. The process
// runs until it is killed; connection threads are never joined.
[[noreturn]] void AcceptLoop(int fd, const Listener& served, bool refuse_socks,
                             const std::string& record) {
  std::vector<std::jthread> connections;
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    connections.emplace_back([c, served, refuse_socks, record] {
      if (served.socks) {
        ServeSocks(c, refuse_socks);
      } else {
        ServeHttp(c, served, record);
      }
      ::close(c);
    });
  }
}

// Serves `l` and, beside it, the further inbounds `extra` (opened together with it).
[[noreturn]] void Serve(const Listener& l, const Behaviour& b, const TunPlan& tun = {},
                        const std::vector<Listener>& extra = {}) {
  WriteRecord("pid", std::to_string(::getpid()));
  if (!b.run_file.empty()) std::ofstream(b.run_file) << ::getpid() << '\n';
  if (b.run == "exit1") std::exit(1);
  // Kept until the process ends; the adapter goes with it. A core that starts normally opens
  // its proxy inbound before its adapter is up; a core told to listen late or never brings the
  // adapter up first.
  static std::unique_ptr<DoubleAdapter> adapter;
  const bool adapter_first = b.run == "no_listen" || b.listen_delay_ms > 0 || l.port == 0;
  if (adapter_first) adapter = BringUpAdapter(tun, "engine double");
  if (b.run == "no_listen") HangForever();
  if (b.listen_delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(b.listen_delay_ms));
  }
  if (l.port == 0) HangForever();  // an engine with only its adapter
  const int fd = ListenOn(l);
  for (const Listener& inbound : extra) {
    std::thread([listening = ListenOn(inbound), inbound, record = b.record_file] {
      AcceptLoop(listening, inbound, false, record);
    }).detach();
  }
  if (!adapter_first) adapter = BringUpAdapter(tun, "engine double");
  Listener served = l;
  if (b.run == "no_auth") served.user.clear();
  std::jthread exit_timer;
  if (b.exit_after_ms > 0) {
    exit_timer = std::jthread([ms = b.exit_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(0);
    });
  }
  AcceptLoop(fd, served, b.run == "refuse_socks", b.record_file);
}

int RunCheck(const Behaviour& b, std::string_view success_line) {
  WriteEnvironment(b.env_file);
  if (b.check == "exit1") return 1;
  if (b.check == "hang") HangForever();
  if (b.check == "flood") {
    std::string line(1000, 'x');
    line.back() = '\n';
    for (int i = 0; i < 100; ++i) std::fwrite(line.data(), 1, line.size(), stdout);
  }
  if (!success_line.empty()) std::printf("%s\n", std::string(success_line).c_str());
  std::fflush(stdout);
  return 0;
}

std::optional<json> ReadConfig() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json config = json::parse(text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return std::nullopt;
  return config;
}

// The first IPv4 prefix of a list of address texts.
std::string FirstIPv4(const json& list) {
  for (const json& a : list) {
    if (a.is_string() && a.get<std::string>().find(':') == std::string::npos) return a;
  }
  return "";
}

int SingBox(const std::vector<std::string>& args) {
  // -D <dir> run|check -c stdin
  if (args.size() != 5 || args[0] != "-D" || (args[2] != "run" && args[2] != "check") ||
      args[3] != "-c" || args[4] != "stdin") {
    return 2;
  }
  std::optional<json> config = ReadConfig();
  if (!config || !config->contains("inbounds") || !(*config)["inbounds"].is_array() ||
      (*config)["inbounds"].empty()) {
    std::fprintf(stderr, "FATAL decode config\n");
    return 1;
  }
  Behaviour b = ReadBehaviour(*config);
  if (args[2] == "check") return RunCheck(b, "");
  WriteEnvironment(b.env_file);
  Listener l;
  TunPlan tun;
  std::vector<Listener> extra;
  for (const json& in : (*config)["inbounds"]) {
    const std::string type = in.value("type", "http");
    if (type == "tun") {
      tun.name = in.value("interface_name", "");
      tun.address = FirstIPv4(in.value("address", json::array()));
      continue;
    }
    Listener read;
    read.host = in.value("listen", "127.0.0.1");
    read.port = in.value("listen_port", 0);
    read.socks = type == "socks";
    if (in.contains("users") && !in["users"].empty()) {
      read.user = in["users"][0].value("username", "");
      read.pass = in["users"][0].value("password", "");
    }
    if (l.port == 0) {
      l = std::move(read);  // the first proxy inbound serves
    } else if (type == "http" && read.port > 0) {
      // A further HTTP inbound (the owned DNS ingress): its traffic is the server's to send.
      read.direct = true;
      extra.push_back(std::move(read));
    }
  }
  const json outbounds = config->value("outbounds", json::array());
  if (!outbounds.empty() && outbounds[0].is_object()) {
    const json& out = outbounds[0];
    if (out.value("type", "") == "socks") {
      g_outbound.socks_port = out.value("server_port", 0);
      tun.socks_port = g_outbound.socks_port;
    } else {
      tun.server = out.value("server", "");
      tun.server_port = out.value("server_port", 0);
    }
  }
  Serve(l, b, tun, extra);
}

// The labs' rule and proxy: true when a rule routes a prefix by "IP-CIDR" to a SOCKS5 or HTTP
// proxy, which the double then serves itself behind the adapter.
bool ReadLabPlan(const json& config) {
  MihomoLabPlan plan;
  for (const json& rule : config.value("rules", json::array())) {
    const std::string text = rule.is_string() ? rule.get<std::string>() : "";
    if (!text.starts_with("IP-CIDR,")) continue;
    const size_t end = text.find(',', 8);
    plan.routed_prefix = text.substr(8, end - 8);
  }
  const json proxies = config.value("proxies", json::array());
  if (plan.routed_prefix.empty() || proxies.empty()) return false;
  plan.proxy_type = proxies[0].value("type", "");
  if (plan.proxy_type != "socks5" && plan.proxy_type != "http") return false;
  plan.proxy_server = proxies[0].value("server", "");
  plan.proxy_port = proxies[0].value("port", 0);
  plan.user = proxies[0].value("username", "");
  plan.password = proxies[0].value("password", "");
  const json hijack = config.value("tun", json::object()).value("dns-hijack", json::array());
  const json dns = config.value("dns", json::object());
  plan.hijack_dns = dns.value("enable", false) &&
                    std::find(hijack.begin(), hijack.end(), json("any:53")) != hijack.end();
  const json nameservers = dns.value("nameserver", json::array());
  if (plan.hijack_dns && !nameservers.empty()) {
    // "udp://<address>:<port>#<proxy>"
    std::string server = nameservers[0].get<std::string>();
    server = server.substr(server.find("://") + 3);
    server = server.substr(0, server.find('#'));
    plan.nameserver = server.substr(0, server.rfind(':'));
    plan.nameserver_port = std::stoi(server.substr(server.rfind(':') + 1));
  }
  SetMihomoLabPlan(plan);
  return true;
}

// The HTTP inbounds of mihomo's "listeners" (such as the owned DNS ingress), each with its first
// user. Their traffic goes to the proxy the listener names, that is to the server, which the
// double plays by dialling the target itself.
std::vector<Listener> MihomoListeners(const json& config) {
  std::vector<Listener> out;
  for (const json& in : config.value("listeners", json::array())) {
    if (!in.is_object() || in.value("type", "") != "http") continue;
    Listener l;
    l.host = in.value("listen", "127.0.0.1");
    const json port = in.value("port", json(0));
    l.port = port.is_string() ? std::atoi(port.get<std::string>().c_str()) : port.get<int>();
    const json users = in.value("users", json::array());
    if (!users.empty() && users[0].is_object()) {
      l.user = users[0].value("username", "");
      l.pass = users[0].value("password", "");
    }
    l.direct = true;
    if (l.port > 0) out.push_back(std::move(l));
  }
  return out;
}

int Mihomo(const std::vector<std::string>& args) {
  // -d <dir> -f - [-t]
  bool test = args.size() == 5 && args[4] == "-t";
  if ((args.size() != 4 && !test) || args[0] != "-d" || args[2] != "-f" || args[3] != "-") {
    return 2;
  }
  std::optional<json> config = ReadConfig();
  // A configuration without a port of its own is a sound one (the host's validator tests the
  // profile before any port is chosen); only serving needs one, unless the configuration is an
  // adapter alone (the network labs' engine, which serves no proxy).
  const bool tun_only = config && !config->contains("port") &&
                        config->value("tun", json::object()).is_object() &&
                        config->value("tun", json::object()).value("enable", false);
  if (!config || (!test && !config->contains("port") && !tun_only)) {
    std::fprintf(stderr, "configuration file - test failed\n");
    return 1;
  }
  Behaviour b = ReadBehaviour(*config);
  if (test) return RunCheck(b, "configuration file - test is successful");
  if (config->contains("external-controller") &&
      !StartMihomoController({.address = config->value("external-controller", ""),
                              .secret = config->value("secret", ""),
                              .level = config->value("log-level", ""),
                              .silent = b.logs == "silent"})) {
    std::fprintf(stderr, "controller: cannot listen\n");
    return 1;
  }
  WriteEnvironment(b.env_file);
  Listener l;
  l.host = config->value("bind-address", "127.0.0.1");
  l.port = config->value("port", 0);
  if (config->contains("authentication") && !(*config)["authentication"].empty()) {
    std::string pair = (*config)["authentication"][0].get<std::string>();
    l.user = pair.substr(0, pair.find(':'));
    l.pass = pair.substr(pair.find(':') + 1);
  }
  TunPlan tun;
  const json tun_section = config->value("tun", json::object());
  if (tun_section.is_object() && tun_section.value("enable", false)) {
    tun.name = tun_section.value("device", "");
    tun.address = config->value("dns", json::object()).value("fake-ip-range", "");
    const json v6 = tun_section.value("inet6-address", json(nullptr));
    tun.no_ipv6 = v6.is_array() && v6.empty();
    // Only a configuration that is an adapter alone (no proxy port of its own, as the labs
    // write) is served behind the adapter by the double itself.
    tun.local_stack =
        !config->contains("port") && (!config->contains("proxies") || ReadLabPlan(*config));
    const json proxies = config->value("proxies", json::array());
    if (!proxies.empty() && proxies[0].is_object()) {
      tun.server = proxies[0].value("server", "");
      tun.server_port = proxies[0].value("port", 0);
    }
  }
  Serve(l, b, tun, MihomoListeners(*config));
}

int Nimbar(const std::vector<std::string>& args) {
  std::vector<std::string> expected_prefix = {"--role=client", "--inbound=socks5"};
  if (args.size() != 9 || args[0] != expected_prefix[0] || args[1] != expected_prefix[1]) {
    return 2;
  }
  auto value = [&](std::string_view flag) -> std::optional<std::string> {
    for (const std::string& a : args) {
      if (a.rfind(flag, 0) == 0) return a.substr(flag.size());
    }
    return std::nullopt;
  };
  auto socks = value("--socks5=127.0.0.1:");
  auto context = value("--session-context=");
  auto key_file = value("--encryption-key-file=");
  auto server = value("--direct-dial=");
  if (!socks || !context || !key_file || !server) return 2;
  std::ifstream key_in(*key_file);
  std::string key_text((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  auto key = crypto::Base64Decode(key_text);
  if (!key || key->size() < 32 || key->size() > 128) {
    std::fprintf(stderr, "bad key file\n");
    return 1;
  }
  Behaviour b = g_defaults;
  if (context->rfind("double-", 0) == 0) b.run = context->substr(7);
  // The tunnel target reaches the core's own server.
  SplitHostPort(*server, &g_outbound.server, &g_outbound.server_port);
  Listener l;
  l.port = std::atoi(socks->c_str());
  l.socks = true;
  Serve(l, b);
}

// Joins the cgroup v2 folder `dir`; false when it cannot.
bool JoinCgroup(const std::string& dir) {
  std::ofstream procs(dir + "/cgroup.procs");
  procs << "0" << std::flush;
  return static_cast<bool>(procs);
}

}  // namespace
}  // namespace vantora::testing

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  vantora::testing::LoadDefaults(argv[0]);
  // First of all: a socket belongs to the cgroup its process was in when it was made.
  const std::string& cgroup = vantora::testing::g_control.cgroup;
  if (!cgroup.empty() && !vantora::testing::JoinCgroup(cgroup)) {
    std::fprintf(stderr, "engine double: cannot join %s\n", cgroup.c_str());
    return 24;
  }
  if (name == "sing-box") return vantora::testing::SingBox(args);
  if (name == "mihomo") return vantora::testing::Mihomo(args);
  if (name == "nimbar") return vantora::testing::Nimbar(args);
  std::fprintf(stderr, "engine double: unknown personality %s\n", name.c_str());
  return 2;
}
