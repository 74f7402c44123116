/*
 * Checks which error wins for bad arguments and compares each core's document, byte for byte, with
 * the expected text.
 */
#include "client/runtime/engine/selftest/local_probe_config.h"

#include <gtest/gtest.h>

namespace vantora::engine {
namespace {

// Ports 0 and 65536 lie just outside the range. The unknown id "nimbar" gets the argument error
// while its password is empty and the engine error once it is filled in, which shows the order of
// the checks. "Xray" shows that ids are case-sensitive.
TEST(LocalProbeConfigTest, ArgumentRulesComeFirst) {
  struct Case {
    std::string id;
    int port;
    std::string user, password, code;
  } cases[] = {
      {"xray", 0, "u", "p", "invalid_engine_config"},
      {"mihomo", 65536, "u", "p", "invalid_engine_config"},
      {"sing-box", 1, "", "p", "invalid_engine_config"},
      {"nimbar", 1, "u", "", "invalid_engine_config"},
      {"nimbar", 1, "u", "p", "engine_unavailable"},
      {"Xray", 1, "u", "p", "engine_unavailable"},
  };
  for (const Case& c : cases) {
    auto config = LocalProbeConfig(c.id, c.port, c.user, c.password);
    // Must stop the test on failure, because a result holding a value has no error to read.
    ASSERT_FALSE(config.has_value()) << c.id << c.port;
    EXPECT_EQ(config.error().Text(), c.code) << c.id << c.port;
  }
}

// Whole strings can be compared because the output is compact and sorted: "pass" comes before
// "user" although the code lists them the other way round.
TEST(LocalProbeConfigTest, DocumentsOfTheThreeCores) {
  struct Case {
    std::string id, payload;
  } cases[] = {
      {"xray",
       R"({"inbounds":[{"listen":"127.0.0.1","port":1080,"protocol":"http","settings":{"accounts":[{"pass":"pw","user":"vantora"}]}}],"log":{"loglevel":"none"},"outbounds":[{"protocol":"freedom","tag":"direct"}]})"},
      {"sing-box",
       R"({"inbounds":[{"listen":"127.0.0.1","listen_port":1080,"tag":"probe-in","type":"http","users":[{"password":"pw","username":"vantora"}]}],"outbounds":[{"tag":"direct","type":"direct"}],"route":{"final":"direct"}})"},
      {"mihomo",
       R"({"allow-lan":false,"authentication":["vantora:pw"],"bind-address":"127.0.0.1","dns":{"enable":false},"find-process-mode":"off","ipv6":false,"log-level":"silent","mode":"rule","port":1080,"profile":{"store-fake-ip":false,"store-selected":false},"rules":["MATCH,DIRECT"],"tun":{"enable":false}})"},
  };
  for (const Case& c : cases) {
    auto config = LocalProbeConfig(c.id, 1080, "vantora", "pw");
    ASSERT_TRUE(config.has_value()) << c.id;
    EXPECT_EQ(config->Engine, c.id);
    EXPECT_EQ(config->Payload, c.payload);
  }
}

}  // namespace
}  // namespace vantora::engine
