/*
 * Installs and starts the programs that proxy tests run against, and turns small JSON test
 * profiles into engine configurations. Each helper process goes through SpawnServing, and its
 * owner object is handed back once WaitListening has seen the port accept a connection. The codec
 * works in two steps: Parse validates the document and keeps it as text in the profile, and
 * CompileRuntime reads that text again to reach `upstream` and `double`.
 */
#include "testing/engines/engines_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"

namespace vantora::testing {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

const Error ErrInvalidProfile{std::string(engine::kInvalidProfile)};

// A fixed Nimbar key for test profiles (32 bytes).
constexpr std::string_view kTestNimbarKey = "dGVzdC1uaW1iYXIta2V5LTAxMjM0NTY3ODlhYmNkZWY=";

// Starts a helper process that reads its configuration from standard input and prints nothing
// the test reads.
Result<platform::Child> SpawnServing(const stdfs::path& exe, std::vector<std::string> argv,
                                     std::string config, const stdfs::path& working_dir = {}) {
  // The configuration travels as bytes on standard input, so a caller that uses it needs no file.
  // Both outputs are discarded because nothing here drains them, and a full pipe would block the
  // child.
  platform::SpawnOptions options;
  options.exe = exe;
  options.argv = std::move(argv);
  options.working_dir = working_dir;
  options.stdin_mode = platform::StdinMode::kBytes;
  options.stdin_bytes = std::move(config);
  options.stdout_spec.mode = platform::OutputMode::kDiscard;
  options.stderr_spec.mode = platform::OutputMode::kDiscard;
  return platform::Spawn(Context::Background(), std::move(options));
}

void KillAndReap(platform::Child& child) {
  // Clean-up of a test core: one that has exited needs no kill.
  (void)child.Terminate();
  (void)platform::Wait(child, Context::Background());
}

constexpr char kTinyproxyPath[] = "/usr/bin/tinyproxy";

}  // namespace

stdfs::path EngineDoublePath() { return VANTORA_ENGINE_DOUBLE; }
stdfs::path V2rayWrapperPath() { return VANTORA_V2RAY_WRAPPER; }
bool V2rayAvailable() { return ::access(VANTORA_V2RAY_PATH, X_OK) == 0; }

Result<std::string> Sha256HexOfFile(const stdfs::path& path) {
  Result<crypto::Sha256Digest> digest = crypto::Sha256File(Context::Background(), path);
  if (!digest) return digest.error();
  return crypto::HexEncode(*digest);
}

// The record is written last, from the digest of the installed copy rather than of `program`, so a
// failure before that point leaves a program without a fresh record.
Status InstallEngine(const stdfs::path& engines_dir, std::string_view id,
                     const stdfs::path& program) {
  std::error_code ec;
  // The result is not looked at here, since copy_file resets `ec` and itself fails when the folder
  // does not exist.
  stdfs::create_directories(engines_dir, ec);
  stdfs::path target = engine::EngineExecutablePath(engines_dir, id);
  stdfs::copy_file(program, target, stdfs::copy_options::overwrite_existing, ec);
  if (ec) return Error::WithText("install_failed", ec.message());
  stdfs::permissions(target, stdfs::perms(0755), ec);
  Result<std::string> digest = Sha256HexOfFile(target);
  if (!digest) return digest.error();
  json record = {{"id", std::string(id)},
                 {"sha256", *digest},
                 {"version", "test"},
                 {"revision", std::string(40, '0')}};
  std::ofstream out(engine::BuildRecordPath(engines_dir, id), std::ios::trunc);
  out << record.dump();
  return out ? OkStatus() : Status(Error("install_failed"));
}

Status InstallTestEngines(const stdfs::path& engines_dir) {
  if (V2rayAvailable()) {
    if (Status s = InstallEngine(engines_dir, "xray", V2rayWrapperPath()); !s) return s;
  }
  for (std::string_view id : {"sing-box", "mihomo", "nimbar"}) {
    if (Status s = InstallEngine(engines_dir, id, EngineDoublePath()); !s) return s;
  }
  return OkStatus();
}

Result<int> PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // `sin_port` is still 0 here, which makes the kernel choose an unused port, and getsockname then
  // reads the choice back. The tests run left to right, so a failed socket call never reaches
  // bind.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return Error("no_free_port");
  }
  ::close(fd);
  // The kernel reports the port in network byte order: bytes 0x1f 0x90 come out as 8080.
  return static_cast<int>(ntohs(addr.sin_port));
}

bool WaitListening(int port, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt takes a new socket, since one whose connect failed cannot be relied on for
    // another try. A limit of 0 or less returns false without any attempt.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Result<engine::EngineProfile> TestProfileCodec::Parse(std::string_view document) const {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw. The
  // checks below run in order, so `engine` is looked up only in an object and read only as a
  // string.
  json doc = json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("engine") ||
      !doc["engine"].is_string() || !engine::IsEngineId(doc["engine"].get<std::string>())) {
    return ErrInvalidProfile;
  }
  engine::EngineProfile profile;
  profile.engine = doc["engine"].get<std::string>();
  profile.health_url = doc.value("healthUrl", "");
  // A document without `auth` leaves the password untouched, while `auth` without `password` sets
  // it to an empty string; CompileRuntime treats an unset and an empty password alike.
  if (doc.contains("auth")) profile.auth_password = doc["auth"].value("password", "");
  profile.tun_enabled = doc.contains("tun") && doc["tun"].value("enabled", false);
  profile.encoding = doc.dump();
  return profile;
}

Result<engine::Config> TestProfileCodec::CompileRuntime(const engine::EngineProfile& profile,
                                                        int port) const {
  json doc = json::parse(profile.encoding, nullptr, false);
  if (doc.is_discarded()) return ErrInvalidProfile;
  std::string password = profile.auth_password.value_or("");
  json control = doc.value("double", json::object());
  json config;
  if (profile.engine == "xray") {
    json outbound = {{"protocol", "freedom"}, {"tag", "direct"}};
    if (doc.contains("upstream")) {
      // `upstream` has to carry both `id` and `port`, because they are read without defaults. Its
      // `protocol` member is not consulted.
      const json& up = doc["upstream"];
      json user = {{"id", up["id"]}, {"alterId", 0}};
      json server = {{"address", "127.0.0.1"}, {"port", up["port"]}};
      server["users"] = json::array({user});
      outbound = {{"protocol", "vmess"}};
      outbound["settings"]["vnext"] = json::array({server});
    }
    // Brace depth decides the JSON shape: a list of pairs that each start with a string becomes an
    // object, and one more pair of braces makes an array holding that object, as for `accounts`.
    config = {{"log", {{"loglevel", "none"}}},
              {"inbounds",
               {{{"listen", "127.0.0.1"},
                 {"port", port},
                 {"protocol", "http"},
                 {"settings", {{"accounts", {{{"user", "vantora"}, {"pass", password}}}}}}}}},
              {"outbounds", {outbound}}};
  } else if (profile.engine == "sing-box") {
    config = {{"inbounds",
               {{{"type", "http"},
                 {"tag", "in"},
                 {"listen", "127.0.0.1"},
                 {"listen_port", port},
                 {"users", {{{"username", "vantora"}, {"password", password}}}}}}},
              {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
              {"route", {{"final", "direct"}}},
              {"vantora_double", control}};
  } else if (profile.engine == "mihomo") {
    config = {{"port", port},
              {"bind-address", "127.0.0.1"},
              {"allow-lan", false},
              {"authentication", {"vantora:" + password}},
              {"mode", "rule"},
              {"rules", {"MATCH,DIRECT"}},
              {"vantora_double", control}};
  } else {
    // This configuration has no `vantora_double` member, so the requested behaviour travels in the
    // session context: `run` set to `x` gives `double-x`, and without `run` it is `vantora-test`.
    // The password is not used.
    std::string context = control.contains("run") ? "double-" + control["run"].get<std::string>()
                                                  : std::string("vantora-test");
    config = {{"schema", 1},
              {"server", "127.0.0.1:9"},
              {"encryptionKey", kTestNimbarKey},
              {"sessionContext", context},
              {"socksPort", port}};
  }
  return engine::Config{profile.engine, config.dump()};
}

Result<std::string> TestProfileCodec::HealthHost(std::string_view url) const {
  // An empty URL is accepted and gives an empty host, which fits the empty `health_url` that Parse
  // stores when `healthUrl` is absent.
  if (url.empty()) return std::string();
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return ErrInvalidProfile;
  std::string scheme(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return ErrInvalidProfile;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return ErrInvalidProfile;
  std::string host(authority.substr(0, authority.rfind(':')));
  if (host.empty()) return ErrInvalidProfile;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

Result<std::unique_ptr<RemoteV2ray>> RemoteV2ray::StartVmess(std::string uuid) {
  Result<int> port = PickFreePort();
  if (!port) return port.error();
  json config = {{"log", {{"loglevel", "none"}}},
                 {"inbounds",
                  {{{"listen", "127.0.0.1"},
                    {"port", *port},
                    {"protocol", "vmess"},
                    {"settings", {{"clients", {{{"id", uuid}, {"alterId", 0}}}}}}}}},
                 {"outbounds", {{{"protocol", "freedom"}}}}};
  Result<platform::Child> child =
      SpawnServing(VANTORA_V2RAY_PATH, {VANTORA_V2RAY_PATH, "-config", "stdin:"}, config.dump());
  if (!child) return child.error();
  std::unique_ptr<RemoteV2ray> remote(new RemoteV2ray());
  // The object takes the child before the wait, so the early return below destroys it and with it
  // the process. The uuid is moved only now because the configuration above needed it.
  remote->child_ = std::move(*child);
  remote->port_ = *port;
  remote->uuid_ = std::move(uuid);
  if (!WaitListening(*port)) return Error("remote_v2ray_not_listening");
  return remote;
}

Result<std::unique_ptr<ForeignProxy>> ForeignProxy::Start(int port,
                                                          const stdfs::path& record_file) {
  json config = {{"port", port},
                 {"bind-address", "127.0.0.1"},
                 {"authentication", {"vantora:foreign"}},
                 {"vantora_double", {{"record_file", record_file.string()}}}};
  const stdfs::path dir = record_file.parent_path();
  // The double takes its personality from the name it runs under.
  Result<platform::Child> child = SpawnServing(
      EngineDoublePath(), {"mihomo", "-d", dir.string(), "-f", "-"}, config.dump(), dir);
  if (!child) return child.error();
  std::unique_ptr<ForeignProxy> proxy(new ForeignProxy());
  proxy->child_ = std::move(*child);
  proxy->record_file_ = record_file;
  // A bare connect sends no request head, so this wait leaves the record empty.
  if (!WaitListening(port)) return Error("foreign_proxy_not_listening");
  return proxy;
}

ForeignProxy::~ForeignProxy() { KillAndReap(child_); }

std::string ForeignProxy::Received() const {
  // The file is read afresh on each call, so later calls can return more. A file that cannot be
  // opened yields an empty string, the same as a record with no requests.
  std::ifstream in(record_file_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RemoteV2ray::~RemoteV2ray() { KillAndReap(child_); }

bool TinyproxyAvailable() { return ::access(kTinyproxyPath, X_OK) == 0; }

Result<std::unique_ptr<Tinyproxy>> Tinyproxy::Start(const stdfs::path& folder,
                                                    std::string_view user,
                                                    std::string_view password) {
  Result<int> port = PickFreePort();
  if (!port) return port.error();
  const stdfs::path config = folder / "tinyproxy.conf";
  {
    // The inner block closes the stream, and so flushes it, before the process starts and opens
    // the file.
    std::ofstream out(config, std::ios::trunc);
    out << "Port " << *port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\n"
        << "LogLevel Critical\nBasicAuth " << user << " " << password << "\n";
    if (!out) return Error("tinyproxy_config_unwritable");
  }
  // `-d` keeps tinyproxy in the foreground; if it went into the background, the child held here
  // would exit and the destructor would miss the real server.
  Result<platform::Child> child =
      SpawnServing(kTinyproxyPath, {kTinyproxyPath, "-d", "-c", config.string()}, "", folder);
  if (!child) return child.error();
  std::unique_ptr<Tinyproxy> proxy(new Tinyproxy());
  proxy->child_ = std::move(*child);
  proxy->port_ = *port;
  if (!WaitListening(*port)) return Error("tinyproxy_not_listening");
  return proxy;
}

Tinyproxy::~Tinyproxy() { KillAndReap(child_); }

}  // namespace vantora::testing
