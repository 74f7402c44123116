// The geodata rule of the mobile configurations and the applications that bypass the tunnel.
// The Android host's core carries no geosite or geoip files, so a configuration handed to it
// must name none: `sanitizeConfig` removes geodata entries where subscriptions usually carry
// them (routing rules, DNS servers, DNS hosts) and `validateZeroGeodata` refuses whatever is
// left anywhere. `resolveDisallowedApplications` joins the service's, the user's and the
// built-in game packages into the list the host excludes from the tunnel.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "mobile/core/model.h"

namespace vantora::mobile {

inline constexpr std::string_view kGeodataViolation = "geodata_violation";
inline constexpr std::string_view kGeodataViolationMessage =
    "Конфигурация подключения содержит недопустимые правила маршрутизации";

// A geodata violation: code kGeodataViolation, text the message, one joined cause per finding.
Error GeodataViolationError(std::string message, const std::vector<std::string>& violations);
// The findings of such an error (empty for any other error).
std::vector<std::string> GeodataViolations(const Error& error);
// "GeodataViolationException: <message> -> <v1>, <v2>" (no arrow without findings).
std::string GeodataViolationDebugText(const Error& error);

// Every geodata reference in `value`, in document order: `path: "text"` for a text value,
// `key at path` for a key.
std::vector<std::string> findGeodataViolations(const Json& value, std::string_view prefix = {});
Status validateZeroGeodata(const Json& config);
// A cleaned copy; the input is never changed.
Result<Json> sanitizeConfig(const Json& config);
// The same, cleaning a configuration the caller gives up rather than a copy of it.
Result<Json> sanitizeConfig(Json&& config);

extern const std::array<std::string_view, 16> kGameBypassApplications;

// 1 to 255 characters after trimming, two or more dot-separated Java identifiers of ASCII.
bool isValidPackageName(std::string_view name);
// The profile's packages, then the user's, then (with game bypass) the built-in game packages;
// each trimmed and listed once, invalid names left out.
std::vector<std::string> resolveDisallowedApplications(bool gameBypass,
                                                       const MobileSubscriptionProfile& profile,
                                                       const std::vector<std::string>& user);

}  // namespace vantora::mobile
