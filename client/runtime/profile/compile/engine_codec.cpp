/*
 * Turns profile documents into the view the engine manager keeps, and such a view back into a
 * native configuration. The view carries the canonical encoding, so compiling parses that text
 * again and needs no Profile kept alongside. Failures to parse or encode all become ErrInvalid,
 * without the underlying error.
 */
#include "client/runtime/profile/compile/engine_codec.h"

#include <string>
#include <utility>

#include "client/runtime/profile/compile/native.h"
#include "client/runtime/profile/parse.h"

namespace vantora::profile {
namespace {

class EngineCodec : public engine::ProfileCodec {
 public:
  Result<engine::EngineProfile> Parse(std::string_view document) const override {
    Result<Profile> parsed = profile::Parse(document);
    if (!parsed) return ErrInvalid();
    return EngineProfileView(*parsed);
  }
  Result<engine::Config> CompileRuntime(const engine::EngineProfile& view,
                                        int port) const override {
    // The encoding is the profile's own canonical document, so it parses back to the profile.
    Result<Profile> parsed = profile::Parse(view.encoding);
    if (!parsed) return ErrInvalid();
    // Qualified, as in the other two methods, because the bare name would find the member
    // function.
    return profile::CompileRuntime(*parsed, port);
  }
  Result<std::string> HealthHost(std::string_view url) const override {
    return profile::HealthHost(url);
  }
};

}  // namespace

Result<engine::EngineProfile> EngineProfileView(const Profile& parsed) {
  Result<std::string> encoding = EncodeProfile(parsed);
  if (!encoding) return ErrInvalid();
  engine::EngineProfile view;
  view.engine = parsed.Engine;
  view.health_url = parsed.HealthURL;
  // Without an Auth section the password keeps the view's default.
  if (parsed.Auth) view.auth_password = parsed.Auth->Password;
  // A Tun section that is present but disabled counts as off.
  view.tun_enabled = parsed.Tun.has_value() && parsed.Tun->Enabled;
  view.encoding = std::move(*encoding);
  return view;
}

std::shared_ptr<const engine::ProfileCodec> NewEngineProfileCodec() {
  // The codec has no state of its own, so one instance can serve several holders.
  return std::make_shared<EngineCodec>();
}

}  // namespace vantora::profile
