// Engine configurations for the tests of this folder: a TUN configuration that passes every
// rule, and edits addressed by JSON pointer.
#pragma once

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/vuru/prepare/gate.h"
#include "client/runtime/vuru/prepare/lan.h"

namespace vantora::vuru::testing {

inline nlohmann::ordered_json LanRuleJson() {
  return {
      {"type", "field"},
      {"ruleTag", kVuruLANRuleTag},
      {"ip", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16"}},
      {"outboundTag", "direct"}};
}

// One TUN inbound, a vless proxy over ws+tls at an address literal, direct and block outbounds,
// the LAN rule first.
inline nlohmann::ordered_json BaseConfig() {
  using nlohmann::ordered_json;
  ordered_json tun_settings = {{"name", "VantoraVuru-ui"},
                               {"gateway", {"172.31.255.1/30"}},
                               {"dns", {"1.1.1.1"}},
                               {"autoSystemRoutingTable", {"0.0.0.0/0"}},
                               {"autoSystemWfpBlockLeak", {"dns", "misconfigtun"}},
                               {"autoOutboundsInterface", "auto"},
                               {"mtu", 1420}};
  ordered_json proxy = {
      {"tag", "proxy"},
      {"protocol", "vless"},
      {"settings",
       {{"vnext",
         ordered_json::array(
             {{{"address", "203.0.113.10"}, {"port", 443}, {"users", {{{"id", "uuid"}}}}}})}}},
      {"streamSettings",
       {{"network", "ws"},
        {"security", "tls"},
        {"wsSettings", {{"path", "/ws?ed=2048"}}},
        {"tlsSettings", {{"serverName", "edge.example.com"}}}}}};
  return {
      {"log", {{"loglevel", "warning"}}},
      {"dns", {{"servers", {"1.1.1.1"}}}},
      {"inbounds",
       ordered_json::array({{{"tag", "tun-in"}, {"protocol", "tun"}, {"settings", tun_settings}}})},
      {"outbounds", ordered_json::array({proxy,
                                         {{"tag", "direct"}, {"protocol", "freedom"}},
                                         {{"tag", "block"}, {"protocol", "blackhole"}}})},
      {"routing",
       {{"domainStrategy", "AsIs"},
        {"rules", ordered_json::array(
                      {LanRuleJson(),
                       {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}}})}}}};
}

// One change to a configuration: set the value at a JSON pointer, or remove it (null value and
// `remove`).
struct Edit {
  std::string pointer;
  nlohmann::ordered_json value = nullptr;
  bool remove = false;
};

inline Edit Remove(std::string pointer) { return {std::move(pointer), nullptr, true}; }

inline nlohmann::ordered_json Apply(nlohmann::ordered_json config, const std::vector<Edit>& edits) {
  for (const Edit& edit : edits) {
    nlohmann::ordered_json::json_pointer pointer(edit.pointer);
    if (edit.remove) {
      nlohmann::ordered_json& parent = config[pointer.parent_pointer()];
      if (parent.is_array()) {
        parent.erase(std::stoul(pointer.back()));
      } else {
        parent.erase(pointer.back());
      }
    } else {
      config[pointer] = edit.value;
    }
  }
  return config;
}

inline std::string Dump(const std::vector<Edit>& edits) {
  return Apply(BaseConfig(), edits).dump();
}

// The name of a table case's test: its description with everything but letters and digits
// turned into '_'.
inline std::string CaseTestName(std::string_view description) {
  std::string name;
  for (char c : description) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace vantora::vuru::testing
