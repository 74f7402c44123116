// The user's client settings as one immutable value, and the format of client_settings.json:
// every rule by which a file is read and the exact one-line document that is written.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::ui::settings {

enum class ClientMode { kSimple, kAdvanced };

// "simple" or "advanced".
std::string_view ClientModeText(ClientMode mode);
// kAdvanced when the text, trimmed and lower-cased, is "advanced"; kSimple otherwise.
ClientMode ClientModeFromString(const std::optional<std::string>& text);

// The fields copyWith may change; the others carry over.
struct ClientSettingsChange {
  std::optional<ClientMode> mode = std::nullopt;
  std::optional<std::string> transport_protocol = std::nullopt;
  std::optional<bool> strict_kill_switch = std::nullopt;
  std::optional<std::vector<std::string>> app_bypass_list = std::nullopt;
  std::optional<std::vector<std::string>> custom_bypass_domains = std::nullopt;
  std::optional<bool> lan_bypass = std::nullopt;
  std::optional<bool> block_ipv6 = std::nullopt;
  std::optional<bool> auto_launch = std::nullopt;
  std::optional<bool> auto_connect = std::nullopt;
  std::optional<bool> close_to_tray = std::nullopt;
  std::optional<std::string> update_channel = std::nullopt;
  std::optional<std::string> theme_mode = std::nullopt;
  std::optional<bool> send_crash_reports = std::nullopt;
};

class ClientSettings {
 public:
  // The defaults value.
  ClientSettings() = default;

  // Builds a value from a decoded JSON object; nothing when a list key holds neither an array
  // nor null. Keys outside the 17 are ignored.
  static std::optional<ClientSettings> FromJson(const nlohmann::json& object);
  // Never fails: text that is not JSON, not an object, or that FromJson refuses gives the
  // defaults value.
  static ClientSettings FromRawJson(std::string_view text);

  // The 17 keys in declaration order.
  nlohmann::ordered_json ToJson() const;
  // ToJson as one compact line without a trailing line feed.
  std::string ToRawJson() const;

  ClientSettings CopyWith(const ClientSettingsChange& change) const;

  bool HasAdvancedCustomizations() const;
  size_t Hash() const;
  friend bool operator==(const ClientSettings&, const ClientSettings&) = default;

  ClientMode mode() const { return mode_; }
  const std::string& node_selection() const { return node_selection_; }
  const std::string& transport_protocol() const { return transport_protocol_; }
  bool strict_kill_switch() const { return strict_kill_switch_; }
  const std::vector<std::string>& app_bypass_list() const { return app_bypass_list_; }
  const std::vector<std::string>& custom_bypass_domains() const { return custom_bypass_domains_; }
  bool lan_bypass() const { return lan_bypass_; }
  bool game_bypass() const { return game_bypass_; }
  const std::string& dns_provider() const { return dns_provider_; }
  const std::string& custom_dns() const { return custom_dns_; }
  bool block_ipv6() const { return block_ipv6_; }
  bool auto_launch() const { return auto_launch_; }
  bool auto_connect() const { return auto_connect_; }
  bool close_to_tray() const { return close_to_tray_; }
  const std::string& update_channel() const { return update_channel_; }
  const std::string& theme_mode() const { return theme_mode_; }
  bool send_crash_reports() const { return send_crash_reports_; }

 private:
  // Declaration order is the file's key order and the order equality and the hash visit.
  ClientMode mode_ = ClientMode::kSimple;
  std::string node_selection_ = "auto";
  std::string transport_protocol_ = "auto";
  bool strict_kill_switch_ = false;
  std::vector<std::string> app_bypass_list_;
  std::vector<std::string> custom_bypass_domains_;
  bool lan_bypass_ = true;
  bool game_bypass_ = true;
  std::string dns_provider_ = "secure";
  std::string custom_dns_;
  bool block_ipv6_ = true;
  bool auto_launch_ = true;
  bool auto_connect_ = false;
  bool close_to_tray_ = true;
  std::string update_channel_ = "vuru";
  std::string theme_mode_ = "system";
  bool send_crash_reports_ = true;
};

}  // namespace vantora::ui::settings

template <>
struct std::hash<vantora::ui::settings::ClientSettings> {
  size_t operator()(const vantora::ui::settings::ClientSettings& s) const { return s.Hash(); }
};
