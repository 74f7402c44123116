// Feeds compiled xray configurations to a real v2ray in its test mode. v2ray speaks the same
// configuration family as xray but predates the XHTTP transport, REALITY and the flat VLESS
// outbound settings, so the remote outbound of a VLESS profile is written in v2ray's "vnext" form
// from the same profile fields; everything else (log, loopback inbound, health and split-routing
// rules, the freedom outbound) reaches v2ray exactly as compiled. xray's hysteria outbound has no
// v2ray counterpart at all and is not checked here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/runtime/profile/compile/native.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/test_profiles.h"

extern char** environ;

namespace vantora::profile {
namespace {

namespace fsys = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kV2ray = "/usr/bin/v2ray";

struct V2rayRun {
  int exit_code = -1;
  std::string output;
};

// Runs `v2ray -test -config stdin:` with `config` on standard input.
V2rayRun V2rayTest(const std::string& config) {
  char dir_template[] = "/tmp/vantora-v2ray-XXXXXX";
  const fsys::path dir = ::mkdtemp(dir_template);
  const fsys::path in = dir / "config.json";
  const fsys::path out = dir / "output.txt";
  std::ofstream(in, std::ios::binary) << config;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const char* argv[] = {kV2ray, "-test", "-config", "stdin:", nullptr};
  pid_t pid = -1;
  V2rayRun run;
  if (posix_spawn(&pid, kV2ray, &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream text(out);
  std::ostringstream collected;
  collected << text.rdbuf();
  run.output = collected.str();
  fsys::remove_all(dir);
  return run;
}

// The compiled document with its VLESS outbound in v2ray's form.
std::string ForV2ray(const std::string& payload) {
  ordered_json doc = ordered_json::parse(payload);
  ordered_json& remote = doc["outbounds"][0];
  EXPECT_EQ(remote["protocol"], "vless");
  const ordered_json& s = remote["settings"];
  remote = {{"protocol", "vless"},
            {"tag", remote["tag"]},
            {"settings",
             {{"vnext",
               {{{"address", s["address"]},
                 {"port", s["port"]},
                 {"users", {{{"id", s["id"]}, {"encryption", s["encryption"]}}}}}}}}}};
  return doc.dump();
}

class V2rayCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fsys::exists(kV2ray)) {
      GTEST_SKIP() << "v2ray is not installed at " << kV2ray
                   << " (Debian package v2ray); compiled configurations were not checked";
    }
  }
};

TEST_F(V2rayCheck, AcceptsCompiledVlessConfigurations) {
  struct Case {
    const char* name;
    const char* health;
    ordered_json routing;
    int64_t port;
  };
  const Case cases[] = {
      {"plain", "", nullptr, 0},
      {"inbound_health_name_proxy_list",
       "https://health.example.com/204",
       {{"mode", "proxy_whitelist"},
        {"domains", {"*.corp.example.com", "intranet.example"}},
        {"cidrs", {"10.0.0.0/8", "2001:db8::/32"}}},
       20808},
      {"health_ipv4_direct_list",
       "http://198.51.100.20/",
       {{"mode", "direct_whitelist"}, {"domains", {"lan.example.net"}}},
       20809},
      {"health_ipv6_all_proxy", "http://[2001:db8::20]/", {{"mode", "all_proxy"}}, 20810},
  };
  for (const Case& c : cases) {
    ordered_json doc = testing::XrayReality();
    if (*c.health != '\0') doc["healthUrl"] = c.health;
    if (!c.routing.is_null()) doc["routing"] = c.routing;
    Result<Profile> p = Parse(doc.dump());
    ASSERT_TRUE(p.has_value()) << c.name;
    Result<engine::Config> config = CompileRuntime(*p, c.port);
    ASSERT_TRUE(config.has_value()) << c.name;
    const V2rayRun run = V2rayTest(ForV2ray(config->Payload));
    EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find("Configuration OK"), std::string::npos)
        << c.name << ": " << run.output;
  }
}

TEST_F(V2rayCheck, RefusesABrokenDocument) {
  // Shows that the check above can fail: an inbound protocol v2ray does not know.
  Result<engine::Config> config = CompileRuntime(*Parse(testing::XrayReality().dump()), 20811);
  ASSERT_TRUE(config.has_value());
  ordered_json doc = ordered_json::parse(ForV2ray(config->Payload));
  doc["inbounds"][0]["protocol"] = "no-such-protocol";
  EXPECT_NE(V2rayTest(doc.dump()).exit_code, 0);
}

}  // namespace
}  // namespace vantora::profile
