// The subscription fetch client: one GET to the gateway that identifies the device and the
// build, with every way it can fail turned into a SubscriptionError with a stable code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/profile/subscription/http_client.h"
#include "client/runtime/profile/subscription/subscription.h"

namespace vantora::profile::subscription {

inline constexpr Duration defaultTimeout = std::chrono::seconds(15);
inline constexpr size_t kMaxBodyBytes = 4 << 20;
// Gateway bodies quoted in failure texts are cut to this many bytes.
inline constexpr size_t kMaxQuotedBodyBytes = 1024;

inline constexpr std::string_view kDefaultUserAgent = "Happ/3.3.6 (Windows NT 10.0; Win64; x64)";
inline constexpr std::string_view kDefaultDeviceOS = "Windows";
inline constexpr std::string_view kAcceptHeader = "application/json, text/plain, */*";
inline constexpr std::string_view kInsecureURLMessage =
    "незащищённый адрес разрешён только для локального узла; используйте безопасный адрес "
    "https://";

using HWIDProvider = std::function<Result<std::string>()>;

class Client;
using ClientOption = std::function<void(Client&)>;

// Replaces the HTTP client when `client` is not null. The redirect rule of Fetch (never from
// https to http, from http only to a loopback host; the device id and OS only to the link's own
// scheme, host and port) applies with any client.
ClientOption WithHTTPClient(std::shared_ptr<HttpClient> client);
// The deadline of one fetch; none when not positive.
ClientOption WithTimeout(Duration timeout);
ClientOption WithHWIDProvider(HWIDProvider provider);
ClientOption WithDeviceOS(std::string device_os);

class Client {
 public:
  // Success gives the parsed subscription; every failure is a SubscriptionError.
  Result<Subscription> Fetch(const Context& ctx, std::string_view link) const;

  // "windows/<version>" ("android/…" for an Android device), or "" when no version is known.
  std::string ClientHeader() const;

 private:
  friend Client NewClient(const std::vector<ClientOption>& options);
  friend ClientOption WithHTTPClient(std::shared_ptr<HttpClient> client);
  friend ClientOption WithTimeout(Duration timeout);
  friend ClientOption WithHWIDProvider(HWIDProvider provider);
  friend ClientOption WithDeviceOS(std::string device_os);
  Client() = default;

  std::shared_ptr<HttpClient> httpClient;
  Duration timeout{0};
  std::string userAgent;
  HWIDProvider hwidProvider;
  std::string deviceOS;
  std::string clientVersion;
};

// Defaults: its own HTTP client, 15 s, the User-Agent above, the machine's device id, "Windows"
// and ResolveClientVersion(); then the options in order.
Client NewClient(const std::vector<ClientOption>& options = {});

}  // namespace vantora::profile::subscription
