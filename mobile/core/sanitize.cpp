// Geodata cleaning and checking of mobile configurations; the excluded applications.
#include "mobile/core/sanitize.h"

#include <algorithm>
#include <regex>

#include "client/runtime/internal/strings/ascii.h"
#include "mobile/core/documents.h"

namespace vantora::mobile {
namespace {

// The text elements of a list that are not geodata patterns.
Json NonGeodataTexts(const Json& list) {
  Json out = Json::array();
  for (const Json& item : list) {
    if (item.is_string() && !isGeodataPattern(item.get_ref<const std::string&>())) {
      out.push_back(item);
    }
  }
  return out;
}

// Rebuilds the rule list without geodata. A rule that has lost its last condition is dropped,
// because it no longer says which traffic it is for.
void CleanRules(Json& routing) {
  // Asking with contains first matters: operator[] on a missing member would add a null to the
  // configuration.
  if (!routing.is_object() || !routing.contains("rules") || !routing["rules"].is_array()) return;
  Json rules = Json::array();
  for (const Json& rule : routing["rules"]) {
    if (!rule.is_object()) continue;
    Json copy = rule;
    for (const char* key : {"domain", "ip"}) {
      auto it = copy.find(key);
      // A condition written as a single text is left as it is; if it names geodata,
      // validateZeroGeodata refuses the configuration later.
      if (it == copy.end() || !it->is_array()) continue;
      Json kept = NonGeodataTexts(*it);
      // The key goes with its last entry, so that the test below does not count an empty list as a
      // condition. A list that was empty from the start goes the same way.
      if (kept.empty()) {
        copy.erase(key);
      } else {
        *it = std::move(kept);
      }
    }
    bool matches = false;
    // One of these keys must be left. A rule with geodata domains and an inboundTag stays on the
    // strength of the tag; a rule with nothing but source or balancerTag beside its outbound is
    // dropped, even if it never held geodata.
    for (const char* key : {"domain", "ip", "port", "network", "protocol", "inboundTag"}) {
      matches = matches || copy.contains(key);
    }
    if (matches) rules.push_back(std::move(copy));
  }
  // Assigned only after the loop, which still reads the old list.
  routing["rules"] = std::move(rules);
}

// Cleans the server list and the host names in place. Servers that are neither text nor object are
// dropped.
void CleanDns(Json& dns) {
  if (!dns.is_object()) return;
  if (dns.contains("servers") && dns["servers"].is_array()) {
    Json servers = Json::array();
    for (const Json& server : dns["servers"]) {
      if (server.is_string()) {
        if (!isGeodataPattern(server.get_ref<const std::string&>())) servers.push_back(server);
      } else if (server.is_object()) {
        Json copy = server;
        for (const char* key : {"domains", "expectIPs"}) {
          auto it = copy.find(key);
          // Unlike in the routing rules, an emptied list stays here as [], and the server itself
          // is kept.
          if (it != copy.end() && it->is_array()) *it = NonGeodataTexts(*it);
        }
        servers.push_back(std::move(copy));
      }
    }
    // Public resolvers stand in when no server is left, so {"servers": ["geosite:cn"]} becomes
    // these two addresses; an originally empty list is filled as well.
    if (servers.empty()) servers = Json::array({"1.1.1.1", "8.8.8.8"});
    dns["servers"] = std::move(servers);
  }
  if (dns.contains("hosts") && dns["hosts"].is_object()) {
    // The names of one object are each once already: they are appended, not looked up.
    Json hosts = Json::object();
    auto& kept = hosts.get_ref<Json::object_t&>();
    for (auto& [key, value] : dns["hosts"].get_ref<Json::object_t&>()) {
      if (!isGeodataPattern(key)) kept.emplace_back(key, std::move(value));
    }
    // The kept values were moved out of the old object, so it must be replaced here before
    // anything reads it. Only names were checked; geodata in a value is left for the validation to
    // refuse.
    dns["hosts"] = std::move(hosts);
  }
}

// `path` is the value's path; it is extended for each child and given back as it came, so a deep
// document is walked without a copy of its path at every level.
void Find(const Json& value, std::string& path, std::vector<std::string>& out) {
  // The length to cut the path back to after each child.
  const size_t length = path.size();
  if (value.is_string()) {
    if (isGeodataPattern(value.get_ref<const std::string&>())) {
      out.push_back(path + ": \"" + value.get<std::string>() + "\"");
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      path += "[" + std::to_string(i) + "]";
      Find(value[i], path, out);
      path.resize(length);
    }
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      // No dot at the root: the first key gives "routing", the next "routing.rules", and an index
      // is added without a dot as "routing.rules[0]".
      if (length != 0) path += '.';
      path += key;
      // A key is reported before what it holds, and the walk goes on below it, so one member can
      // give several findings.
      if (isGeodataPattern(key)) out.push_back("key at " + path);
      Find(item, path, out);
      path.resize(length);
    }
  }
}

// Whether `value` holds a geodata reference anywhere: the walk of Find without its paths, for
// the configurations (nearly all of them) that hold none.
bool HasGeodata(const Json& value) {
  // Must recognise exactly what Find does: validateZeroGeodata trusts a false here and never runs
  // Find, so a reference missed here would pass unreported. It stops at the first hit.
  if (value.is_string()) return isGeodataPattern(value.get_ref<const std::string&>());
  if (value.is_array()) {
    return std::ranges::any_of(value.get_ref<const Json::array_t&>(), HasGeodata);
  }
  if (value.is_object()) {
    return std::ranges::any_of(value.get_ref<const Json::object_t&>(), [](const auto& member) {
      return isGeodataPattern(member.first) || HasGeodata(member.second);
    });
  }
  return false;
}

}  // namespace

Error GeodataViolationError(std::string message, const std::vector<std::string>& violations) {
  std::vector<Error> findings;
  for (const std::string& v : violations) findings.push_back(Error::WithText("geodata_finding", v));
  // Without findings the error gets no cause, and GeodataViolations gives an empty list for it.
  if (findings.empty()) return Error::WithText(std::string(kGeodataViolation), std::move(message));
  return Error::WithCause(std::string(kGeodataViolation), std::move(message),
                          Error::Join(std::move(findings)));
}

std::vector<std::string> GeodataViolations(const Error& error) {
  std::vector<std::string> out;
  // Only the error's own code and direct cause are looked at.
  if (error.OwnCode() != kGeodataViolation || error.Cause() == nullptr) return out;
  const Error& cause = *error.Cause();
  // A cause with no joined errors is itself the one finding.
  if (cause.Joined().empty()) {
    out.push_back(cause.Text());
  } else {
    for (const Error& finding : cause.Joined()) out.push_back(finding.Text());
  }
  return out;
}

std::string GeodataViolationDebugText(const Error& error) {
  std::string text = "GeodataViolationException: " + error.Text();
  std::vector<std::string> violations = GeodataViolations(error);
  // The first finding follows an arrow, the others a comma: " -> a, b".
  for (size_t i = 0; i < violations.size(); ++i) text += (i == 0 ? " -> " : ", ") + violations[i];
  return text;
}

std::vector<std::string> findGeodataViolations(const Json& value, std::string_view prefix) {
  std::vector<std::string> out;
  // A non-empty prefix acts as the root's path: with "cfg" a finding starts "cfg.routing".
  std::string path(prefix);
  Find(value, path, out);
  return out;
}

Status validateZeroGeodata(const Json& config) {
  // The cheap walk comes first, so paths are built only for a configuration about to be refused.
  if (!HasGeodata(config)) return OkStatus();
  std::vector<std::string> findings = findGeodataViolations(config);
  if (findings.empty()) return OkStatus();
  return GeodataViolationError(std::string(kGeodataViolationMessage), findings);
}

// The explicit copy is a temporary and so selects the overload below; passing config itself would
// call this function again without end.
Result<Json> sanitizeConfig(const Json& config) { return sanitizeConfig(Json(config)); }

Result<Json> sanitizeConfig(Json&& config) {
  // Through the JSON text, so the result is what a reader of the text would get.
  Result<Json> copied = ThroughText(std::move(config));
  if (!copied) return copied.error();
  Json& copy = *copied;
  if (copy.is_object()) {
    if (copy.contains("routing")) CleanRules(copy["routing"]);
    if (copy.contains("dns")) CleanDns(copy["dns"]);
  }
  // Validation comes after the cleaning and covers the whole document, so geodata in outbounds,
  // for example, is refused and not removed.
  if (Status valid = validateZeroGeodata(copy); !valid) return valid.error();
  // The move is needed because copy is a reference; returning it plainly would duplicate the tree.
  return std::move(copy);
}

// The size is repeated in the header and in the count the test expects, so a change to the list
// touches all three.
const std::array<std::string_view, 16> kGameBypassApplications = {
    "com.roblox.client",       "com.tencent.ig",         "com.pubg.krmobile",
    "com.pubg.imobile",        "com.vng.pubgmobile",     "com.dts.freefireth",
    "com.dts.freefiremax",     "com.miHoYo.GenshinImpact", "com.miHoYo.Yuanshen",
    "com.HoYoverse.hkrpgoversea", "com.HoYoverse.Nap",   "com.lesta.tanks.blitz",
    "net.wargaming.wot.blitz", "com.axlebolt.standoff2", "com.mojang.minecraftpe",
    "com.my.warface.fps.shooter"};

bool isValidPackageName(std::string_view name) {
  // Built once, at the first call. At least one dot is required: "com.example" passes, "single"
  // does not.
  static const std::regex kPackage(R"(^[a-zA-Z_][a-zA-Z0-9_]*(\.[a-zA-Z_][a-zA-Z0-9_]*)+$)");
  std::string_view trimmed = strings::TrimAsciiWhitespace(name);
  // The length is tested before the pattern, so the regex never runs on more than 255 characters.
  return !trimmed.empty() && trimmed.size() <= 255 &&
         std::regex_match(trimmed.begin(), trimmed.end(), kPackage);
}

std::vector<std::string> resolveDisallowedApplications(bool gameBypass,
                                                       const MobileSubscriptionProfile& profile,
                                                       const std::vector<std::string>& user) {
  std::vector<std::string> ordered;
  // Names are trimmed before they enter the set: the host matches packages exactly, so a
  // padded name would exclude nothing, and a padded duplicate would be listed twice.
  auto add = [&ordered](std::string_view raw) {
    std::string_view name = strings::TrimAsciiWhitespace(raw);
    // The first mention fixes the place, so the service's order wins over the user's and the
    // built-in one. The names are stored as copies and do not depend on the arguments afterwards.
    if (std::ranges::find(ordered, name) == ordered.end()) ordered.emplace_back(name);
  };
  for (const std::string& name : profile.disallowedApplications) add(name);
  for (const std::string& name : user) add(name);
  if (gameBypass) {
    for (std::string_view name : kGameBypassApplications) add(name);
  }
  // Invalid names are removed at the end, in one pass for all three sources.
  std::erase_if(ordered, [](const std::string& name) { return !isValidPackageName(name); });
  return ordered;
}

}  // namespace vantora::mobile
