/*
 * Converts the client settings to JSON text and back, and supplies the copying, hashing and
 * comparison with defaults that go with the value. Reading runs from FromRawJson through FromJson
 * to one small helper per kind of key: texts, switches that need an exact literal to leave their
 * default, and lists, which can refuse the whole document. Writing runs from ToJson to ToRawJson.
 * A new field has to be added in FromJson, ToJson and Hash alike, and in CopyWith if callers may
 * change it there.
 */
#include "ui/settings/client_settings.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "ui/settings/setting_text.h"

namespace vantora::ui::settings {
namespace {

using nlohmann::json;

// The text form of a JSON value where a text is expected: strings as they are, other values in
// their compact JSON form (5 → 5, true → true, null → null).
std::string TextForm(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // By default dump throws on a string that is not valid UTF-8; the replace handler avoids that
  // for strings nested in an array or object. An array [1,"a"] becomes the text [1,"a"].
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Absent or null gives nothing; anything else its text form.
std::optional<std::string> OptionalText(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return TextForm(*it);
}

// The fallback stands in for an absent or null key only. An empty string in the document is a text
// like any other and is kept.
std::string TextOr(const json& object, const char* key, const std::string& fallback) {
  return OptionalText(object, key).value_or(fallback);
}

// True only for the literal true.
bool TrueOnly(const json& object, const char* key) {
  auto it = object.find(key);
  // The type is checked before get<bool>, which throws on a value of another type. The string
  // "true" and the number 1 therefore read as false.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// False only for the literal false.
bool FalseOnly(const json& object, const char* key) {
  auto it = object.find(key);
  // Written as a negation so that an absent key, null, 0 and the string "false" read as true,
  // which suits the switches whose default is true.
  return !(it != object.end() && it->is_boolean() && !it->get<bool>());
}

// Absent or null: empty; an array: the text forms of its elements; anything else refuses.
std::optional<std::vector<std::string>> TextList(const json& object, const char* key) {
  auto it = object.find(key);
  // An empty list and no result are different answers: the first is a usable value, the second
  // makes FromJson refuse the document.
  if (it == object.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> list;
  list.reserve(it->size());
  for (const json& element : *it) list.push_back(TextForm(element));
  return list;
}

// The shifted seed takes part in the mix, so the order of the calls influences the result.
// Overflow wraps, as size_t is unsigned.
void HashCombine(size_t& seed, size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
void HashField(size_t& seed, const T& value) {
  HashCombine(seed, std::hash<T>{}(value));
}

void HashList(size_t& seed, const std::vector<std::string>& list) {
  // The length goes in first to mark where a list ends. For the lists ["a"] and [] the sequence is
  // 1, "a", 0; for [] and ["a"] it is 0, 1, "a". Without lengths both would feed just "a".
  HashField(seed, list.size());
  for (const std::string& item : list) HashField(seed, item);
}

}  // namespace

std::string_view ClientModeText(ClientMode mode) {
  return mode == ClientMode::kAdvanced ? "advanced" : "simple";
}

ClientMode ClientModeFromString(const std::optional<std::string>& text) {
  if (text && LowerText(TrimText(*text)) == "advanced") return ClientMode::kAdvanced;
  return ClientMode::kSimple;
}

std::optional<ClientSettings> ClientSettings::FromJson(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto app_bypass = TextList(object, "app_bypass_list");
  auto custom_domains = TextList(object, "custom_bypass_domains");
  // Both lists are checked before a value is built, so one bad list also discards the good keys
  // beside it.
  if (!app_bypass || !custom_domains) return std::nullopt;

  ClientSettings s;
  s.mode_ = ClientModeFromString(OptionalText(object, "mode"));
  // The fallback is the member's own initial value, so defaults are not repeated here. The text is
  // not checked against a set of known names.
  s.node_selection_ = TextOr(object, "node_selection", s.node_selection_);
  s.transport_protocol_ = TextOr(object, "transport_protocol", s.transport_protocol_);
  s.strict_kill_switch_ = TrueOnly(object, "strict_kill_switch");
  s.app_bypass_list_ = std::move(*app_bypass);
  s.custom_bypass_domains_ = std::move(*custom_domains);
  s.lan_bypass_ = FalseOnly(object, "lan_bypass");
  s.game_bypass_ = FalseOnly(object, "game_bypass");
  s.dns_provider_ = TextOr(object, "dns_provider", s.dns_provider_);
  s.custom_dns_ = TextOr(object, "custom_dns", s.custom_dns_);
  s.block_ipv6_ = FalseOnly(object, "block_ipv6");
  s.auto_launch_ = FalseOnly(object, "auto_launch");
  s.auto_connect_ = TrueOnly(object, "auto_connect");
  s.close_to_tray_ = FalseOnly(object, "close_to_tray");
  s.update_channel_ = TextOr(object, "update_channel", s.update_channel_);
  auto theme_text = OptionalText(object, "theme_mode");
  // The string_view points into theme_text, so that variable must live until the call returns.
  s.theme_mode_ = NormalizeThemeSetting(
      theme_text ? std::optional<std::string_view>(*theme_text) : std::nullopt);
  s.send_crash_reports_ = FalseOnly(object, "send_crash_reports");
  return s;
}

ClientSettings ClientSettings::FromRawJson(std::string_view text) {
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, parse reports malformed text as a discarded value instead of throwing.
  if (document.is_discarded() || !document.is_object()) return ClientSettings();
  return FromJson(document).value_or(ClientSettings());
}

nlohmann::ordered_json ClientSettings::ToJson() const {
  // ordered_json keeps keys as inserted, where plain json would sort them by name, so the order of
  // these statements is the order in the written text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = std::string(ClientModeText(mode_));
  out["node_selection"] = node_selection_;
  out["transport_protocol"] = transport_protocol_;
  out["strict_kill_switch"] = strict_kill_switch_;
  out["app_bypass_list"] = app_bypass_list_;
  out["custom_bypass_domains"] = custom_bypass_domains_;
  out["lan_bypass"] = lan_bypass_;
  out["game_bypass"] = game_bypass_;
  out["dns_provider"] = dns_provider_;
  out["custom_dns"] = custom_dns_;
  out["block_ipv6"] = block_ipv6_;
  out["auto_launch"] = auto_launch_;
  out["auto_connect"] = auto_connect_;
  out["close_to_tray"] = close_to_tray_;
  out["update_channel"] = update_channel_;
  out["theme_mode"] = theme_mode_;
  out["send_crash_reports"] = send_crash_reports_;
  return out;
}

std::string ClientSettings::ToRawJson() const {
  // Texts are stored as read; an ill-formed byte (never produced by the reader) is replaced
  // rather than ending the write.
  return ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Each test asks whether a field is present, not whether it is true: lan_bypass holding false is
// applied, an empty optional is skipped. The theme alone is normalised on the way in; other values
// are taken as given.
ClientSettings ClientSettings::CopyWith(const ClientSettingsChange& change) const {
  ClientSettings s = *this;
  if (change.mode) s.mode_ = *change.mode;
  if (change.transport_protocol) s.transport_protocol_ = *change.transport_protocol;
  if (change.strict_kill_switch) s.strict_kill_switch_ = *change.strict_kill_switch;
  if (change.app_bypass_list) s.app_bypass_list_ = *change.app_bypass_list;
  if (change.custom_bypass_domains) s.custom_bypass_domains_ = *change.custom_bypass_domains;
  if (change.lan_bypass) s.lan_bypass_ = *change.lan_bypass;
  if (change.block_ipv6) s.block_ipv6_ = *change.block_ipv6;
  if (change.auto_launch) s.auto_launch_ = *change.auto_launch;
  if (change.auto_connect) s.auto_connect_ = *change.auto_connect;
  if (change.close_to_tray) s.close_to_tray_ = *change.close_to_tray;
  if (change.update_channel) s.update_channel_ = *change.update_channel;
  if (change.theme_mode) s.theme_mode_ = NormalizeThemeSetting(*change.theme_mode);
  if (change.send_crash_reports) s.send_crash_reports_ = *change.send_crash_reports;
  return s;
}

bool ClientSettings::HasAdvancedCustomizations() const {
  return node_selection_ != "auto" || transport_protocol_ != "auto" || strict_kill_switch_ ||
         !game_bypass_ || !app_bypass_list_.empty() || !custom_bypass_domains_.empty() ||
         !lan_bypass_ || dns_provider_ != "secure" || !block_ipv6_;
}

// Covers the same fields as operator==, so equal values hash equally. The result rests on
// std::hash, which may differ between runs, so it must not be stored.
size_t ClientSettings::Hash() const {
  size_t seed = 0;
  HashField(seed, static_cast<int>(mode_));
  HashField(seed, node_selection_);
  HashField(seed, transport_protocol_);
  HashField(seed, strict_kill_switch_);
  HashList(seed, app_bypass_list_);
  HashList(seed, custom_bypass_domains_);
  HashField(seed, lan_bypass_);
  HashField(seed, game_bypass_);
  HashField(seed, dns_provider_);
  HashField(seed, custom_dns_);
  HashField(seed, block_ipv6_);
  HashField(seed, auto_launch_);
  HashField(seed, auto_connect_);
  HashField(seed, close_to_tray_);
  HashField(seed, update_channel_);
  HashField(seed, theme_mode_);
  HashField(seed, send_crash_reports_);
  return seed;
}

}  // namespace vantora::ui::settings
