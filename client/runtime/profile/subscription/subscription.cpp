/*
 * Turns a subscription record into JSON text and back, and derives from it the summary shown to
 * the user. Decoding parses the text leniently, then hands each known member to a small decoder
 * that writes straight into the record being built; any failure drops that record and returns only
 * an error. Encoding adds members in a fixed order and leaves out most empty ones, which decode to
 * the same defaults. The summary is computed from the record and a given time, and has an encoder
 * of its own.
 */
#include "client/runtime/profile/subscription/subscription.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "client/runtime/engine/xraytun/sanitize.h"
#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/profile/subscription/lenient_json.h"
#include "client/runtime/profile/subscription/mask.h"

namespace vantora::profile::subscription {
namespace {

using nlohmann::ordered_json;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The reason follows the code in the text, as in "subscription_record_invalid: title is not a
// text".
Error RecordInvalid(std::string_view why) {
  return Error::WithText(std::string(kRecordInvalid),
                         std::string(kRecordInvalid) + ": " + std::string(why));
}

// Used for both the stored record and the summary, so a change of member names here alters both
// formats.
ordered_json OutboundsJson(const std::vector<OutboundInfo>& outbounds) {
  ordered_json list = ordered_json::array();
  for (const OutboundInfo& o : outbounds) {
    ordered_json item = ordered_json::object();
    item["tag"] = o.Tag;
    item["protocol"] = o.Protocol;
    list.push_back(std::move(item));
  }
  return list;
}

// Decoding of one object with the shared binder's lenient options: member names match without
// regard to case, a member named twice (in any case) takes its last value, unknown members are
// ignored, null leaves a field as it is.
using FieldDecoder = json::OrderedBinder::Decoder;

// The decoder holds a raw pointer to its target, so a Field must not be used after the record or
// local variable it fills is gone.
struct Field {
  std::string_view name;
  FieldDecoder decode;
  bool takes_null = false;  // a raw JSON value keeps null as the text "null"
};

Status DecodeMembers(const ordered_json& object, std::string_view what,
                     const std::vector<Field>& fields) {
  if (!object.is_object()) return RecordInvalid(std::string(what) + " is not an object");
  json::OrderedBinder binder(object, {.fold_keys = true,
                                      .last_duplicate_wins = true,
                                      .ignore_unknown = true,
                                      .null_is_absent = true});
  for (const Field& field : fields) {
    // With null_is_absent set, an Optional member skips null; the nullable form lets it reach the
    // decoder.
    if (field.takes_null) {
      binder.NullableOptional(field.name, field.decode);
    } else {
      binder.Optional(field.name, field.decode);
    }
  }
  return binder.Finish();
}

// The returned decoder keeps the pointer and the name as a view, so both must outlive it; the
// callers here pass string literals as names. A value of another kind leaves the target untouched.
FieldDecoder Text(std::string* out, std::string_view name) {
  return [out, name](const ordered_json& v) -> Status {
    if (!v.is_string()) return RecordInvalid(std::string(name) + " is not a text");
    *out = v.get<std::string>();
    return OkStatus();
  };
}

FieldDecoder Integer(int64_t* out, std::string_view name) {
  return [out, name](const ordered_json& v) -> Status {
    // is_number_integer() is also true for unsigned values, so those above INT64_MAX need a test
    // of their own: 9223372036854775807 passes, while 9223372036854775808 is refused instead of
    // turning negative. Numbers held as floating point are refused too.
    if (v.is_number_integer() &&
        !(v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      *out = v.get<int64_t>();
      return OkStatus();
    }
    return RecordInvalid(std::string(name) + " is not a 64-bit integer");
  };
}

FieldDecoder Boolean(bool* out, std::string_view name) {
  return [out, name](const ordered_json& v) -> Status {
    if (!v.is_boolean()) return RecordInvalid(std::string(name) + " is not a boolean");
    *out = v.get<bool>();
    return OkStatus();
  };
}

FieldDecoder Time(Instant* out, std::string_view name) {
  return [out, name](const ordered_json& v) -> Status {
    if (!v.is_string()) return RecordInvalid(std::string(name) + " is not a time");
    Result<timefmt::ParsedTime> t = timefmt::ParseRFC3339Parts(v.get<std::string>());
    if (!t) return RecordInvalid(std::string(name) + ": " + t.error().Text());
    *out = Instant{t->unix_seconds, t->nanos};
    return OkStatus();
  };
}

// Items gather in a local list that replaces the target only once all have passed. A null item is
// refused here, unlike in "outbounds" and "headers".
FieldDecoder TextList(std::vector<std::string>* out, std::string_view name) {
  return [out, name](const ordered_json& v) -> Status {
    if (!v.is_array()) return RecordInvalid(std::string(name) + " is not a list");
    std::vector<std::string> list;
    for (const ordered_json& item : v) {
      if (!item.is_string()) return RecordInvalid(std::string(name) + " holds a non-text");
      list.push_back(item.get<std::string>());
    }
    *out = std::move(list);
    return OkStatus();
  };
}

}  // namespace

// Splits the time so that nanos always lies in 0 to 999999999, also before 1970. Division
// truncates toward zero, so -1 ns first gives 0 seconds and -1 nanos; the correction makes it -1
// seconds and 999999999 nanos. Comparison of instants goes by seconds first and relies on this
// form.
Instant Instant::FromWall(WallTime t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = ns / kNanosPerSecond;
  int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return Instant{seconds, static_cast<uint32_t>(nanos)};
}

std::string Instant::ToRFC3339() const {
  return timefmt::FormatUnixRFC3339Nano(unix_seconds, nanos);
}

// Whole seconds are subtracted as integers, which keeps them exact. The nanos are converted first
// because their unsigned difference would wrap: from 10.9 s to 12.1 s this gives 2 + (0.1 - 0.9) =
// 1.2.
double Instant::SecondsSince(const Instant& from) const {
  return static_cast<double>(unix_seconds - from.unix_seconds) +
         (static_cast<double>(nanos) - static_cast<double>(from.nanos)) / 1e9;
}

// Keeps the order of OutboundTags, and ToInfo relies on it when it takes the first result as the
// primary outbound.
std::vector<std::string> Subscription::ServerOutboundTags() const {
  std::vector<std::string> tags;
  for (const std::string& tag : OutboundTags) {
    if (engine::IsServerOutboundTag(tag)) tags.push_back(tag);
  }
  return tags;
}

// Applies the same test to Outbounds, a separate list from OutboundTags; nothing here forces the
// two to agree, so their sizes may differ.
std::vector<OutboundInfo> Subscription::ServerOutbounds() const {
  std::vector<OutboundInfo> out;
  for (const OutboundInfo& o : Outbounds) {
    if (engine::IsServerOutboundTag(o.Tag)) out.push_back(o);
  }
  return out;
}

// The three fields describe one profile and are cleared together. The URL, headers and usage
// figures stay; ToInfo then reports "expired" and the encoder leaves the three members out.
void Subscription::EvictServerConfig() {
  RawConfig.clear();
  OutboundTags.clear();
  Outbounds.clear();
}

SubscriptionInfo Subscription::ToInfo(WallTime now_wall) const {
  const Instant now = Instant::FromWall(now_wall);
  SubscriptionInfo info;
  info.Status = "active";
  // An unlimited subscription or an unknown expiry is not compared with the clock, so it stays
  // active here with 0 days remaining.
  if (!UserInfo.IsUnlimited && !UserInfo.ExpireAt.IsZero()) {
    if (UserInfo.ExpireAt < now) {
      info.Status = "expired";
    } else {
      // Only whole days count: 129600 seconds left is 1.5 days and gives 1, and less than a day
      // gives 0 while the status is still "active".
      info.DaysRemaining = static_cast<int64_t>(UserInfo.ExpireAt.SecondsSince(now) / 3600 / 24);
    }
  }
  const std::vector<std::string> server_tags = ServerOutboundTags();
  const std::string_view raw = strings::TrimUnicodeSpace(RawConfig);
  // A record without server tags and without a profile counts as expired whatever its date says.
  // The text "null" is tested as well because a stored null rawConfig is decoded to exactly that.
  if (server_tags.empty() && (raw.empty() || raw == "null")) info.Status = "expired";
  info.OutboundCount = static_cast<int64_t>(server_tags.size());
  if (!server_tags.empty()) {
    info.PrimaryOutbound = server_tags.front();
  } else if (!OutboundTags.empty()) {
    // Without a server outbound the first tag of any kind is shown, while OutboundCount stays 0.
    info.PrimaryOutbound = OutboundTags.front();
  }
  // The cast drops part hours, so 90 minutes shows as 1. Anything below one hour, including the
  // unset 0, shows as 6.
  info.UpdateIntervalHours = std::chrono::duration_cast<std::chrono::hours>(UpdateInterval).count();
  if (info.UpdateIntervalHours < 1) info.UpdateIntervalHours = 6;
  info.URL = MaskSubscriptionURL(URL);
  info.ServerOutbounds = ServerOutbounds();
  info.LastUpdated = FetchedAt;
  info.Title = Title;
  info.ExpireAt = UserInfo.ExpireAt;
  info.UploadBytes = UserInfo.UploadBytes;
  info.DownloadBytes = UserInfo.DownloadBytes;
  info.TotalBytes = UserInfo.TotalBytes;
  return info;
}

// The policy read from the headers is worked out on each call and not kept in the record.
std::optional<engine::ProcessBypassPolicy> Subscription::WindowsProcessPolicy() const {
  if (ProcessBypassPolicy) return ProcessBypassPolicy;
  nlohmann::json values = nlohmann::json::object();
  for (const auto& [name, value] : Headers) values[name] = value;
  return engine::ParseWindowsProcessBypassPolicy(values);
}

Result<std::string> EncodeSubscription(const Subscription& s) {
  ordered_json doc = ordered_json::object();
  doc["url"] = s.URL;
  doc["title"] = s.Title;
  // Stored as a bare count of Duration's ticks, which DecodeSubscription turns back the same way;
  // a change of Duration's unit would misread existing records.
  doc["updateInterval"] = static_cast<int64_t>(s.UpdateInterval.count());
  ordered_json user = ordered_json::object();
  user["uploadBytes"] = s.UserInfo.UploadBytes;
  user["downloadBytes"] = s.UserInfo.DownloadBytes;
  user["totalBytes"] = s.UserInfo.TotalBytes;
  user["expireAt"] = s.UserInfo.ExpireAt.ToRFC3339();
  user["isUnlimited"] = s.UserInfo.IsUnlimited;
  doc["userInfo"] = std::move(user);
  // Written even when empty, as null; the decoder skips null, so the list comes back empty.
  doc["excludeRoutes"] =
      s.ExcludeRoutes.empty() ? ordered_json(nullptr) : ordered_json(s.ExcludeRoutes);
  if (!s.ProcessBypass.empty()) doc["processBypass"] = s.ProcessBypass;
  if (s.ProcessBypassPolicy) {
    // The policy's JSON passes through text to become an ordered_json. Invalid UTF-8 is replaced
    // during the dump, which would otherwise throw.
    doc["processBypassPolicy"] =
        ordered_json::parse(engine::ProcessBypassPolicyToJson(*s.ProcessBypassPolicy)
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            nullptr, false);
  }
  if (!s.RawConfig.empty()) {
    // The profile is embedded as a JSON value, not as a quoted string, so text that does not parse
    // fails the whole encoding.
    std::optional<ordered_json> raw = ParseLenient(s.RawConfig);
    if (!raw) return RecordInvalid("rawConfig is not a JSON value");
    doc["rawConfig"] = std::move(*raw);
  }
  if (!s.OutboundTags.empty()) doc["outboundTags"] = s.OutboundTags;
  if (!s.Outbounds.empty()) doc["outbounds"] = OutboundsJson(s.Outbounds);
  doc["fetchedAt"] = s.FetchedAt.ToRFC3339();
  if (!s.Headers.empty()) {
    ordered_json headers = ordered_json::object();
    for (const auto& [name, value] : s.Headers) headers[name] = value;
    doc["headers"] = std::move(headers);
  }
  return DumpCompact(doc);
}

// No member is required: "{}" gives a default record, and a missing URL is not an error at this
// level. Save is where a record without URL is refused.
Result<Subscription> DecodeSubscription(std::string_view text) {
  std::optional<ordered_json> doc = ParseLenient(text);
  if (!doc) return RecordInvalid("the record is not JSON");
  Subscription s;
  // A record that is just null decodes to an empty subscription instead of failing as a
  // non-object.
  if (doc->is_null()) return s;
  int64_t interval = 0;
  Status status = DecodeMembers(
      *doc, "the record",
      {
          {"url", Text(&s.URL, "url")},
          {"title", Text(&s.Title, "title")},
          {"updateInterval", Integer(&interval, "updateInterval")},
          {"userInfo",
           [&s](const ordered_json& v) {
             UserInfo& u = s.UserInfo;
             return DecodeMembers(v, "userInfo",
                                  {
                                      {"uploadBytes", Integer(&u.UploadBytes, "uploadBytes")},
                                      {"downloadBytes", Integer(&u.DownloadBytes, "downloadBytes")},
                                      {"totalBytes", Integer(&u.TotalBytes, "totalBytes")},
                                      {"expireAt", Time(&u.ExpireAt, "expireAt")},
                                      {"isUnlimited", Boolean(&u.IsUnlimited, "isUnlimited")},
                                  });
           }},
          {"excludeRoutes", TextList(&s.ExcludeRoutes, "excludeRoutes")},
          {"processBypass", TextList(&s.ProcessBypass, "processBypass")},
          {"processBypassPolicy",
           [&s](const ordered_json& v) -> Status {
             // Goes through text again, this time from ordered_json to the plain nlohmann::json
             // that the policy reader is given.
             const std::string dumped = DumpCompact(v);
             Result<engine::ProcessBypassPolicy> policy = engine::ProcessBypassPolicyFromJson(
                 nlohmann::json::parse(dumped, nullptr, /*allow_exceptions=*/false));
             if (!policy) return RecordInvalid("processBypassPolicy: " + policy.error().Text());
             s.ProcessBypassPolicy = std::move(*policy);
             return OkStatus();
           }},
          {"rawConfig",
           [&s](const ordered_json& v) {
             // The value is written out anew, so after a load RawConfig holds what DumpCompact
             // produces, not necessarily the bytes that were saved.
             s.RawConfig = DumpCompact(v);
             return OkStatus();
           },
           true},
          {"outboundTags", TextList(&s.OutboundTags, "outboundTags")},
          {"outbounds",
           [&s](const ordered_json& v) -> Status {
             if (!v.is_array()) return RecordInvalid("outbounds is not a list");
             std::vector<OutboundInfo> list;
             for (const ordered_json& item : v) {
               OutboundInfo o;
               // A null item becomes an outbound with empty tag and protocol, so later items keep
               // their positions.
               if (item.is_null()) {
                 list.push_back(o);
                 continue;
               }
               // The decoders point at this iteration's o, so the call must finish before o is
               // moved into the list.
               Status st = DecodeMembers(
                   item, "an outbound",
                   {{"tag", Text(&o.Tag, "tag")}, {"protocol", Text(&o.Protocol, "protocol")}});
               if (!st) return st;
               list.push_back(std::move(o));
             }
             s.Outbounds = std::move(list);
             return OkStatus();
           }},
          {"fetchedAt", Time(&s.FetchedAt, "fetchedAt")},
          {"headers",
           [&s](const ordered_json& v) -> Status {
             if (!v.is_object()) return RecordInvalid("headers is not an object");
             std::map<std::string, std::string> headers;
             // Header names are taken as written; the case folding of record members does not
             // apply to them.
             for (const auto& [name, value] : v.items()) {
               if (value.is_null()) {
                 // Indexing alone creates the entry with an empty text, so a null header stays
                 // present by name.
                 headers[name];
                 continue;
               }
               if (!value.is_string()) return RecordInvalid("headers holds a non-text");
               headers[name] = value.get<std::string>();
             }
             s.Headers = std::move(headers);
             return OkStatus();
           }},
      });
  if (!status) return status.error();
  // The integer decoder needs a plain int64_t, so the interval is converted only after all members
  // are read; it is 0 when the member was missing.
  s.UpdateInterval = Duration(interval);
  return s;
}

// Writes the values as given. The URL is masked in ToInfo, not here, so an info filled in by other
// means must already carry a masked one.
Result<std::string> EncodeSubscriptionInfo(const SubscriptionInfo& info) {
  ordered_json doc = ordered_json::object();
  doc["url"] = info.URL;
  doc["title"] = info.Title;
  doc["status"] = info.Status;
  doc["expireAt"] = info.ExpireAt.ToRFC3339();
  doc["daysRemaining"] = info.DaysRemaining;
  doc["uploadBytes"] = info.UploadBytes;
  doc["downloadBytes"] = info.DownloadBytes;
  doc["totalBytes"] = info.TotalBytes;
  doc["updateIntervalHours"] = info.UpdateIntervalHours;
  doc["lastUpdated"] = info.LastUpdated.ToRFC3339();
  doc["outboundCount"] = info.OutboundCount;
  doc["primaryOutbound"] = info.PrimaryOutbound;
  if (!info.ServerOutbounds.empty()) doc["serverOutbounds"] = OutboundsJson(info.ServerOutbounds);
  return DumpCompact(doc);
}

}  // namespace vantora::profile::subscription
