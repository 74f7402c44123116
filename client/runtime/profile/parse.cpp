/*
 * Turns profile text into a Profile in three stages: a strict JSON parse, a decode that checks
 * keys and value kinds, and Validate for the rules on the values themselves. Decode hands nested
 * objects to small helpers, which use a json::Binder of their own so that unknown keys are caught
 * at that level too. Parse folds a failure at any stage into ErrInvalid, so the Status of a helper
 * does not reach its caller.
 */
#include "client/runtime/profile/parse.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/profile/rules.h"

namespace vantora::profile {
namespace {

using Json = nlohmann::json;

// Writes straight into the profile's Server, which is not optional; if decoding fails, Parse drops
// the whole profile, so a partly filled endpoint is not seen.
Status DecodeEndpoint(const Json& value, Endpoint* out) {
  json::Binder b(value);
  b.Optional("host", &out->Host).Optional("port", &out->Port);
  return b.Finish();
}

// Fills a local first and sets *out only after Finish succeeds, so an engaged optional holds a
// fully decoded object. The TLS, routing and TUN helpers work the same way.
Status DecodeAuth(const Json& value, std::optional<Auth>* out) {
  Auth auth;
  json::Binder b(value);
  b.Optional("username", &auth.Username).Optional("password", &auth.Password);
  if (Status s = b.Finish(); !s) return s;
  *out = std::move(auth);
  return OkStatus();
}

Status DecodeTLS(const Json& value, std::optional<TLS>* out) {
  TLS tls;
  json::Binder b(value);
  b.Optional("serverName", &tls.ServerName)
      .Optional("certSha256", &tls.CertificateHash)
      .Optional("spkiSha256", &tls.SPKIHash)
      .Optional("realityPublicKey", &tls.RealityKey)
      .Optional("shortId", &tls.ShortID);
  if (Status s = b.Finish(); !s) return s;
  *out = std::move(tls);
  return OkStatus();
}

Status DecodeRouting(const Json& value, std::optional<Routing>* out) {
  Routing routing;
  json::Binder b(value);
  b.Optional("mode", &routing.Mode)
      .Optional("domains", &routing.Domains)
      .Optional("cidrs", &routing.CIDRs);
  if (Status s = b.Finish(); !s) return s;
  *out = std::move(routing);
  return OkStatus();
}

Status DecodeTun(const Json& value, std::optional<Tun>* out) {
  Tun tun;
  json::Binder b(value);
  b.Optional("enabled", &tun.Enabled)
      .Optional("autoRoute", &tun.AutoRoute)
      .Optional("strictRoute", &tun.StrictRoute)
      .Optional("dns", &tun.DNS);
  if (Status s = b.Finish(); !s) return s;
  *out = std::move(tun);
  return OkStatus();
}

// Keys are matched exactly as spelt; a member whose value is null is refused like any other
// value of the wrong kind.
Status Decode(const Json& doc, Profile* p) {
  json::Binder b(doc);
  b.Optional("schema", &p->Schema)
      .Optional("id", &p->ID)
      .Optional("engine", &p->Engine)
      .Optional("transport", &p->Transport)
      .Optional("server", [p](const Json& v) { return DecodeEndpoint(v, &p->Server); })
      .Optional("auth", [p](const Json& v) { return DecodeAuth(v, &p->Auth); })
      .Optional("tls", [p](const Json& v) { return DecodeTLS(v, &p->TLS); })
      .Optional("uuid", &p->UUID)
      .Optional("healthUrl", &p->HealthURL)
      .Optional("path", &p->Path)
      .Optional("sessionContext", &p->SessionContext)
      .Optional("routing", [p](const Json& v) { return DecodeRouting(v, &p->Routing); })
      .Optional("tun", [p](const Json& v) { return DecodeTun(v, &p->Tun); });
  return b.Finish();
}

}  // namespace

Result<Profile> Parse(std::string_view document) {
  if (document.empty() || document.size() > kMaxProfileBytes) return ErrInvalid();
  Result<Json> doc = json::ParseStrict(document, {.max_bytes = kMaxProfileBytes});
  // Refuses an array or a bare value here, before a Binder looks for members.
  if (!doc || !doc->is_object()) return ErrInvalid();
  Profile profile;
  if (!Decode(*doc, &profile)) return ErrInvalid();
  // Runs last because the rules work on typed fields, which exist only after Decode.
  if (!Validate(profile)) return ErrInvalid();
  return profile;
}

}  // namespace vantora::profile
