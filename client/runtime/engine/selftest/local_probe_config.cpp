#include "client/runtime/engine/selftest/local_probe_config.h"

#include <nlohmann/json.hpp>

#include "client/runtime/engine/core/errors.h"

namespace vantora::engine {

Result<Config> LocalProbeConfig(std::string_view id, int port, std::string_view user,
                                std::string_view password) {
  if (port < 1 || port > 65535 || user.empty() || password.empty()) {
    return ErrInvalidConfig;
  }
  // nlohmann::json keeps object members sorted by name.
  using nlohmann::json;
  json config;
  if (id == kXray) {
    // A brace list whose elements are all pairs starting with a string becomes an object, so real
    // lists are spelled json::array.
    json account = {{"user", user}, {"pass", password}};
    json inbound = {{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "http"}};
    inbound["settings"]["accounts"] = json::array({account});
    config["log"] = {{"loglevel", "none"}};
    config["inbounds"] = json::array({inbound});
    config["outbounds"] = json::array({json{{"protocol", "freedom"}, {"tag", "direct"}}});
  } else if (id == kSingBox) {
    json inbound = {
        {"type", "http"}, {"tag", "probe-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
    inbound["users"] = json::array({json{{"username", user}, {"password", password}}});
    config["inbounds"] = json::array({inbound});
    config["outbounds"] = json::array({json{{"type", "direct"}, {"tag", "direct"}}});
    // Traffic that no rule matches goes to the outbound tagged "direct", so this name must equal
    // the tag above.
    config["route"] = {{"final", "direct"}};
  } else if (id == kMihomo) {
    config["port"] = port;
    config["allow-lan"] = false;
    config["bind-address"] = "127.0.0.1";
    // One string per account, joined by a colon: "vantora" and "pw" give "vantora:pw".
    config["authentication"] = json::array({std::string(user) + ":" + std::string(password)});
    config["mode"] = "rule";
    config["log-level"] = "silent";
    config["ipv6"] = false;
    config["find-process-mode"] = "off";
    config["dns"] = {{"enable", false}};
    config["tun"] = {{"enable", false}};
    config["profile"] = {{"store-selected", false}, {"store-fake-ip", false}};
    // The only rule matches everything and sends it out directly.
    config["rules"] = json::array({"MATCH,DIRECT"});
  } else {
    return ErrUnavailable;
  }
  return Config{std::string(id), config.dump()};
}

}  // namespace vantora::engine
