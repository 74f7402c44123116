// The subscription record: what a gateway answer becomes and what the store keeps, with the UI
// summary (SubscriptionInfo) and the views the VPN session takes of it.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/engine/xraytun/process_bypass.h"
#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::profile::subscription {

// A point in time in UTC to the nanosecond, wide enough for the zero time (the first instant of
// year 1), which stands for "unknown". Default-constructed it is the zero time.
struct Instant {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  static constexpr int64_t kMaxUnixSeconds = 253402300799;   // 9999-12-31T23:59:59Z

  int64_t unix_seconds = kZeroUnixSeconds;
  uint32_t nanos = 0;

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  static Instant FromWall(WallTime t);
  static Instant FromUnix(int64_t seconds) { return Instant{seconds, 0}; }
  // RFC 3339 in UTC with a trailing Z and up to nine fraction digits, trailing zeros dropped.
  std::string ToRFC3339() const;
  // Seconds (with fraction) from `from` to this instant.
  double SecondsSince(const Instant& from) const;

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

inline constexpr Duration defaultUpdateInterval = std::chrono::hours(6);

struct UserInfo {
  int64_t UploadBytes = 0;
  int64_t DownloadBytes = 0;
  int64_t TotalBytes = 0;
  Instant ExpireAt;
  bool IsUnlimited = false;

  bool operator==(const UserInfo&) const = default;
};

struct OutboundInfo {
  std::string Tag;
  std::string Protocol;

  bool operator==(const OutboundInfo&) const = default;
};

struct SubscriptionInfo {
  std::string URL;  // masked
  std::string Title;
  std::string Status;  // "active" or "expired"
  Instant ExpireAt;
  int64_t DaysRemaining = 0;
  int64_t UploadBytes = 0;
  int64_t DownloadBytes = 0;
  int64_t TotalBytes = 0;
  int64_t UpdateIntervalHours = 0;
  Instant LastUpdated;
  int64_t OutboundCount = 0;
  std::string PrimaryOutbound;
  std::vector<OutboundInfo> ServerOutbounds;
};

struct Subscription {
  std::string URL;
  std::string Title;
  Duration UpdateInterval{0};
  subscription::UserInfo UserInfo;
  std::vector<std::string> ExcludeRoutes;
  std::vector<std::string> ProcessBypass;
  std::optional<engine::ProcessBypassPolicy> ProcessBypassPolicy;
  std::string RawConfig;  // the selected profile's JSON bytes; empty when there is none
  std::vector<std::string> OutboundTags;
  std::vector<OutboundInfo> Outbounds;
  Instant FetchedAt;
  std::map<std::string, std::string> Headers;  // canonical name to first value

  std::vector<std::string> ServerOutboundTags() const;
  std::vector<OutboundInfo> ServerOutbounds() const;
  void EvictServerConfig();
  SubscriptionInfo ToInfo(WallTime now) const;
  SubscriptionInfo ToInfo() const { return ToInfo(Clock::System().Now()); }
  // The stored policy, or the one the stored headers describe (records kept without a policy).
  std::optional<engine::ProcessBypassPolicy> WindowsProcessPolicy() const;
};

// The record as the store keeps it: members in the order of Subscription's fields.
Result<std::string> EncodeSubscription(const Subscription& sub);
// Member names match without regard to case; unknown members are ignored; a value of the wrong
// kind fails with "subscription_record_invalid".
Result<Subscription> DecodeSubscription(std::string_view doc);

// {"url", "title", "status", "expireAt", "daysRemaining", "uploadBytes", "downloadBytes",
// "totalBytes", "updateIntervalHours", "lastUpdated", "outboundCount", "primaryOutbound",
// "serverOutbounds" (left out when empty)}.
Result<std::string> EncodeSubscriptionInfo(const SubscriptionInfo& info);

inline constexpr std::string_view kRecordInvalid = "subscription_record_invalid";

}  // namespace vantora::profile::subscription
