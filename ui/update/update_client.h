// The unsigned update client: the update description `latest.json` and the change list
// `changelog.json` beside it, read from the service's backend. The signed manifest decides what
// is installed; this client supplies what the manifest lacks (the change lines under an offered
// update, the manual check without a Windows controller, the legacy controller's check).
// `ChangelogResolver` picks from a change list covering many versions the lines between the
// installed and the offered version.
//
// No redirect is followed, so the bearer token never reaches another origin. Everything here
// blocks: callers run it off the UI thread. Neither fetch ever fails: every failure becomes the
// absence of a description or an empty list.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "ui/support/backend_http.h"
#include "ui/update/update_info.h"

namespace vantora::ui::update {

// The longest description or change list read; anything longer is no answer.
inline constexpr size_t kMaxUpdateDocumentBytes = 1024 * 1024;
inline constexpr std::string_view kChangelogVersionsInvalid = "changelog_versions_invalid";

struct UpdateClientOptions {
  // Absolute URL of latest.json; absent: resolveEndpoint().
  std::optional<std::string> endpointUrl = std::nullopt;
  // A loopback test server (host exactly 127.0.0.1 or localhost) may describe updates whose
  // download URL is outside the allow-list, and may answer over plain http.
  bool allowTestOverride = false;
  std::optional<std::string> clientVersion = std::nullopt;
  std::optional<std::string> platform = std::nullopt;
  // The bearer token, asked just before each request; an error or a blank token sends none.
  std::function<Result<std::optional<std::string>>(const Context&)> tokenProvider = nullptr;
  std::chrono::milliseconds timeout{10000};
  // The transport's test settings (a CA and port of a loopback backend); tests only.
  support::BackendHttpOptions transport = {};
};

class UpdateClient {
 public:
  explicit UpdateClient(UpdateClientOptions options = {});

  // https on the active backend domain with the Windows path, whatever the platform.
  static std::string resolveEndpoint();

  // The description on the active domain, once more on the other backend domain when that
  // fails; the domain that answered becomes active.
  std::optional<UpdateInfo> checkUpdate(const Context& ctx);
  // The lines between the two versions from changelog.json beside the endpoint; empty on any
  // failure.
  std::vector<std::string> fetchChangelogChanges(const Context& ctx, std::string_view installedVersion,
                                                 std::string_view targetVersion);

  const std::string& endpointUrl() const { return endpoint_; }
  const UpdateClientOptions& options() const { return options_; }

 private:
  // The body of a 200 answer, or an error.
  Result<std::string> Fetch(const Context& ctx, const std::string& url, const std::string& version);
  std::optional<UpdateInfo> FetchDescription(const Context& ctx, const std::string& url);

  UpdateClientOptions options_;
  std::string endpoint_;
};

class ChangelogResolver {
 public:
  ChangelogResolver() = delete;
  using Payload = std::variant<std::string, nlohmann::ordered_json>;
  // The lines of the entries with installed < version <= target (or, when a version does not
  // parse, of the entries naming the target's text), in file order, each line once. Fails only
  // for a `versions` member that is neither an array nor null (kChangelogVersionsInvalid).
  static Result<std::vector<std::string>> resolveChanges(const Payload& payload,
                                                         std::string_view installedVersion,
                                                         std::string_view targetVersion);
};

}  // namespace vantora::ui::update
