// The mobile client's own subscription fetch and store. There is no network host on the phone:
// the UI normalises the pasted or deep-linked link, fetches it over HTTPS, reads the gateway's
// status header, turns the answer (an Xray document, a list of them, plain or base64 share
// links) into a profile, picks its best node, prepares the configuration for it and keeps the
// result as the current profile, published to its listeners and, when configured, cached.
//
// The device's identity headers (those the Android host supplies) go only to links that pass
// the service's link policy, the one the desktop client applies; any other link is fetched with
// the generic headers alone. The cache holds the whole profile, subscription link and node
// credentials included, so it is written only through the account's protected storage.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "mobile/core/model.h"

namespace vantora::mobile {

// Failures of a save, each with its own code; the texts are what the screens show.
inline constexpr std::string_view kSubscriptionExpired = "subscription_expired";
inline constexpr std::string_view kSubscriptionRevoked = "subscription_revoked";
inline constexpr std::string_view kSubscriptionLimit = "subscription_limit";
inline constexpr std::string_view kSubscriptionUnavailable = "subscription_unavailable";
inline constexpr std::string_view kSubscriptionArgument = "subscription_argument";
inline constexpr std::string_view kSubscriptionState = "subscription_state";
inline constexpr std::string_view kSubscriptionHttp = "subscription_http";
inline constexpr std::string_view kSubscriptionFormat = "subscription_format";
// A redirect that would leave the service's links, or lead to a plain http address.
inline constexpr std::string_view kSubscriptionRedirect = "subscription_redirect";
// The exchange failed in a way with no text of its own for the phone (its own words kept).
inline constexpr std::string_view kSubscriptionTransport = "subscription_transport";

inline constexpr std::string_view kExpiredText = "Подписка истекла — продлите в боте";
inline constexpr std::string_view kEmptyLinkText = "Ссылка подписки не может быть пустой";
inline constexpr std::string_view kBadFormatText =
    "Неверный формат ссылки. Вставьте URL (https://...) или код подписки";
inline constexpr std::string_view kInsecureAddressText =
    "Незащищённый адрес разрешён только для локального узла. Используйте защищённый адрес "
    "(https://)";
inline constexpr std::string_view kNoActiveNodesText =
    "Подписка не содержит доступных серверов (0 активных узлов)";
inline constexpr std::string_view kNoNodesOrExpiredText =
    "Подписка не содержит доступных серверов или истекла (0 активных узлов)";
inline constexpr std::string_view kOffServiceRedirectText =
    "Шлюз подписок перенаправил запрос на адрес вне сервиса Vantora. Запрос остановлен.";
inline constexpr std::string_view kInsecureRedirectText =
    "Шлюз подписок перенаправил запрос на незащищённый адрес. Запрос остановлен.";
// A save that failed for a reason with no words of its own for the phone (a library's failure,
// an answer that is not text): the card's general words; the reason stays in the error's cause.
inline constexpr std::string_view kFetchFailedText =
    "Не удалось получить подписку. Проверьте интернет и попробуйте ещё раз.";
inline constexpr std::string_view kBodyTooLargeText =
    "Ответ шлюза подписок слишком велик. Обратитесь в поддержку.";

// Response header names with their first values, in the order they arrived.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SubscriptionFetchResult {
  std::string body;
  HeaderList headers;
};

// The Android host's subscription request headers (the bridge's getSubscriptionHeaders).
using HeadersProvider = std::function<Result<HeaderList>(const Context&)>;

struct SubscriptionUserInfo {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  std::optional<WallTime> expire;
};

struct MobileSubscriptionOptions {
  // The protected cache of the current profile; none keeps nothing on disk.
  std::optional<std::filesystem::path> cacheFile;
  HeadersProvider headersProvider;
  // The wait before the second fetch of an expired or revoked subscription, and how it is
  // waited (SleepFor on the context's clock unless replaced).
  Duration confirmDelay = std::chrono::seconds(10);
  std::function<Status(const Context&, Duration)> wait;
  // The application's own version for the client header; empty: the build's.
  std::string appVersion;
  // The service's messenger bot, quoted in the device-limit and expiry texts.
  std::string botHandle = "@VantoraBot";
  // For tests: the CA to trust instead of the machine's store, and "HOST:PORT:ADDR:PORT"
  // redirections so a loopback server answers under a service name.
  std::optional<std::string> trustedCaPem;
  std::vector<std::string> connectTo;
  // The time source of `lastUpdated`; the system clock when unset.
  std::function<WallTime()> now;
};

class MobileSubscriptionManager {
 public:
  using Listener = std::function<void(const std::optional<MobileSubscriptionProfile>&)>;

  explicit MobileSubscriptionManager(MobileSubscriptionOptions options = {});

  // Normalises, fetches, parses and prepares the link; the new current profile.
  Result<MobileSubscriptionProfile> saveSubscription(const Context& ctx, std::string_view link);
  Result<SubscriptionFetchResult> fetchSubscriptionPayload(const Context& ctx,
                                                           const std::string& url);
  // A profile without selected node or configuration.
  Result<MobileSubscriptionProfile> parseSubscriptionPayload(std::string_view body,
                                                             const HeaderList& headers,
                                                             std::string_view url) const;

  static Status checkXVantoraStatus(const HeaderList& headers, std::optional<int> status,
                                    std::string_view url);
  static SubscriptionUserInfo parseUserInfo(std::string_view header);
  static std::string parseProfileTitle(std::string_view header);
  // Deep links to the link they carry; a link wrapped in further deep links is unwrapped at
  // most 8 levels deep, as the desktop does.
  static std::string normalizeSubscriptionUrl(std::string_view link);
  // A subscription link of the service: the desktop's link policy.
  static bool isValidVantoraSubscriptionUrl(std::string_view link);
  static bool isLoopbackHost(std::string_view host);

  // The cache: written through the account's protected storage; a failure is ignored.
  void saveToCache() const;
  std::optional<MobileSubscriptionProfile> loadFromCache();

  const std::optional<MobileSubscriptionProfile>& currentProfile() const { return current_; }
  // Every new current profile is passed to each listener, in the order they were added.
  void listen(Listener listener) { listeners_.push_back(std::move(listener)); }
  // Ends publishing: listeners are dropped.
  void dispose() { listeners_.clear(); }

 private:
  void Publish(MobileSubscriptionProfile profile);
  // The cache's sealed bytes for `profile`; none without a cache file or when sealing fails.
  std::optional<std::string> SealedCache(const MobileSubscriptionProfile& profile) const;
  void WriteCache(const std::optional<std::string>& sealed) const;
  WallTime Now() const;

  MobileSubscriptionOptions options_;
  std::optional<MobileSubscriptionProfile> current_;
  std::vector<Listener> listeners_;
};

}  // namespace vantora::mobile
