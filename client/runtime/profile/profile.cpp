/*
 * Turns a filled Profile into one compact JSON text. Keys enter an ordered_json document as the
 * statements run, so moving a statement moves its key in the output. The optional objects are
 * built apart and then moved in, and values are written as they stand, without checks.
 */
#include "client/runtime/profile/profile.h"

#include <nlohmann/json.hpp>

#include "client/runtime/profile/json_text.h"

namespace vantora::profile {
namespace {

using nlohmann::ordered_json;

// Adds no key at all for an empty text, so a reader of the output cannot tell an empty field from
// one never set.
void PutIfNotEmpty(ordered_json& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

void PutIfNotEmpty(ordered_json& object, const char* key, const std::vector<std::string>& value) {
  if (!value.empty()) object[key] = value;
}

}  // namespace

Result<std::string> EncodeProfile(const Profile& p) {
  ordered_json doc = ordered_json::object();
  doc["schema"] = p.Schema;
  doc["id"] = p.ID;
  doc["engine"] = p.Engine;
  doc["transport"] = p.Transport;
  doc["server"] = ordered_json{{"host", p.Server.Host}, {"port", p.Server.Port}};
  if (p.Auth) {
    ordered_json auth = ordered_json::object();
    PutIfNotEmpty(auth, "username", p.Auth->Username);
    // Written even when empty, unlike the user name: an empty Username with the Password "x" gives
    // "auth":{"password":"x"}.
    auth["password"] = p.Auth->Password;
    doc["auth"] = std::move(auth);
  }
  if (p.TLS) {
    ordered_json tls = ordered_json::object();
    tls["serverName"] = p.TLS->ServerName;
    PutIfNotEmpty(tls, "certSha256", p.TLS->CertificateHash);
    PutIfNotEmpty(tls, "spkiSha256", p.TLS->SPKIHash);
    PutIfNotEmpty(tls, "realityPublicKey", p.TLS->RealityKey);
    PutIfNotEmpty(tls, "shortId", p.TLS->ShortID);
    doc["tls"] = std::move(tls);
  }
  PutIfNotEmpty(doc, "uuid", p.UUID);
  PutIfNotEmpty(doc, "healthUrl", p.HealthURL);
  PutIfNotEmpty(doc, "path", p.Path);
  PutIfNotEmpty(doc, "sessionContext", p.SessionContext);
  if (p.Routing) {
    ordered_json routing = ordered_json::object();
    routing["mode"] = p.Routing->Mode;
    PutIfNotEmpty(routing, "domains", p.Routing->Domains);
    PutIfNotEmpty(routing, "cidrs", p.Routing->CIDRs);
    doc["routing"] = std::move(routing);
  }
  if (p.Tun) {
    ordered_json tun = ordered_json::object();
    // The three switches are written even when false, so a present Tun never encodes as an empty
    // object.
    tun["enabled"] = p.Tun->Enabled;
    tun["autoRoute"] = p.Tun->AutoRoute;
    tun["strictRoute"] = p.Tun->StrictRoute;
    PutIfNotEmpty(tun, "dns", p.Tun->DNS);
    doc["tun"] = std::move(tun);
  }
  return DumpCompact(doc);
}

}  // namespace vantora::profile
