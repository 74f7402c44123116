// Test fixtures for proxy cores: an engines folder filled with real v2ray (as the Xray engine,
// behind a small wrapper) and the engine doubles, a profile codec for test profiles, and a
// second v2ray acting as a remote VMess server on loopback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/profileview/profile_view.h"

namespace vantora::testing {

// The built programs.
std::filesystem::path EngineDoublePath();
std::filesystem::path V2rayWrapperPath();
// True when Debian's v2ray is installed.
bool V2rayAvailable();

// Copies `program` into `engines_dir` as the executable of `id` (mode 0755) and writes its build
// record with the copy's digest.
Status InstallEngine(const std::filesystem::path& engines_dir, std::string_view id,
                     const std::filesystem::path& program);
// v2ray as "xray" (skipped when v2ray is missing), the doubles as "sing-box", "mihomo" and
// "nimbar".
Status InstallTestEngines(const std::filesystem::path& engines_dir);

Result<std::string> Sha256HexOfFile(const std::filesystem::path& path);

// A loopback TCP port that was free a moment ago.
Result<int> PickFreePort();
// Polls until 127.0.0.1:`port` accepts a connection or `limit_ms` passes. The limit only ends a
// wait for a program that never listens; a busy machine can take seconds to start one.
bool WaitListening(int port, int limit_ms = 60'000);

// Test profiles: a JSON object with `engine`, optional `healthUrl`, `auth` {`password`},
// `tun` {`enabled`}, `upstream` {`protocol`: "vmess", `port`, `id`} (Xray only; without it the
// core sends traffic straight out) and `double` (misbehaviour for the doubles, copied into
// their configuration). The encoding is the document with its members sorted.
// A test profile of the sing-box double with its tunnel enabled.
inline constexpr std::string_view kTunDoc =
    R"({"engine":"sing-box","auth":{"password":"p"},"healthUrl":"http://h/","tun":{"enabled":true}})";

// "ok", or the error's text: a failure's text in a test's expectation.
inline std::string Code(const Status& s) { return s ? std::string("ok") : s.error().Text(); }
template <typename T>
std::string Code(const Result<T>& r) {
  return r ? std::string("ok") : r.error().Text();
}

class TestProfileCodec : public engine::ProfileCodec {
 public:
  Result<engine::EngineProfile> Parse(std::string_view document) const override;
  Result<engine::Config> CompileRuntime(const engine::EngineProfile& profile,
                                        int port) const override;
  Result<std::string> HealthHost(std::string_view url) const override;
};

// A v2ray process serving VMess on 127.0.0.1 and sending everything straight out. Killed when
// destroyed.
class RemoteV2ray {
 public:
  static Result<std::unique_ptr<RemoteV2ray>> StartVmess(std::string uuid);
  ~RemoteV2ray();
  int port() const { return port_; }
  const std::string& uuid() const { return uuid_; }

 private:
  RemoteV2ray() = default;
  platform::Child child_;
  int port_ = 0;
  std::string uuid_;
};

// A program other than the core holding a loopback port: the engine double, as mihomo, in a
// process of its own, serving an authenticated HTTP proxy on 127.0.0.1:`port` and writing every
// request head it reads (Proxy-Authorization included) to a record file. Killed when destroyed.
class ForeignProxy {
 public:
  static Result<std::unique_ptr<ForeignProxy>> Start(int port,
                                                     const std::filesystem::path& record_file);
  ~ForeignProxy();
  int pid() const { return child_.Pid(); }
  // Every request head it has read; empty when none reached it.
  std::string Received() const;

 private:
  ForeignProxy() = default;
  platform::Child child_;
  std::filesystem::path record_file_;
};

// Debian's tinyproxy serving an HTTP proxy with Basic credentials on 127.0.0.1 (the hop an
// engine's local proxy stands for in the health checks). Killed when destroyed; skipped by the
// caller when the program is missing (TinyproxyAvailable).
class Tinyproxy {
 public:
  static Result<std::unique_ptr<Tinyproxy>> Start(const std::filesystem::path& folder,
                                                  std::string_view user,
                                                  std::string_view password);
  ~Tinyproxy();
  int port() const { return port_; }
  int pid() const { return child_.Pid(); }

 private:
  Tinyproxy() = default;
  platform::Child child_;
  int port_ = 0;
};
bool TinyproxyAvailable();

}  // namespace vantora::testing
