// The protected assembly: turns the service's five factories (authorise, seal, acquire the
// network owner, prove the firewall baseline, prepare host and token) into the seven bootstrap
// dependencies, and wraps what they make so that every use is tested against one shared state.
// The seal is taken once and re-proven around every step, and one failed proof poisons the
// assembly for good; the owner is acquired once and must stay held; host and token are prepared
// once, the token is published once and revoked once; serving starts once; and the owner can be
// closed only after host and token were closed and the baseline was proven again after that.
// Every refusal is ErrProtectedAssembly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/protected/bootstrap.h"

namespace vantora::protecteddeploy {

// What the configuration seal offers: a proof that what was sealed is unchanged.
class ProtectedAssemblySeal {
 public:
  virtual ~ProtectedAssemblySeal() = default;
  virtual Status Unchanged(const Context& ctx) = 0;
};

// The host token as the assembly publishes and revokes it; VerifyPublication is offered by the
// token publication and refused by anything that does not have one.
class ProtectedAssemblyToken {
 public:
  virtual ~ProtectedAssemblyToken() = default;
  virtual Status Publish(const Context& ctx) = 0;
  virtual Status Revoke(const Context& ctx) = 0;
  virtual Status VerifyPublication(const Context& ctx, std::string_view expected);
};

// A host that can prove which token it was prepared with, by the host epoch it answers.
class ProtectedIdentityHost : public ProtectedBootstrapHost {
 public:
  virtual Result<std::string> PreparedIdentity(const Context& ctx, std::string_view expected) = 0;
};

struct ProtectedAssemblyPrepared {
  std::shared_ptr<ProtectedBootstrapHost> host;
  std::shared_ptr<ProtectedAssemblyToken> token;
  Status status = OkStatus();
};

struct ProtectedAssemblyFactories {
  std::function<Status(const Context&)> authorize;
  std::function<ProtectedAcquired<ProtectedAssemblySeal>(const Context&)> seal;
  std::function<ProtectedAcquired<ProtectedBootstrapOwner>(const Context&)> acquire_owner;
  std::function<Status(const Context&, ProtectedBootstrapOwner&)> verify_baseline;
  std::function<ProtectedAssemblyPrepared(const Context&, ProtectedBootstrapOwner&,
                                          ProtectedAssemblySeal&)>
      prepare;
};

// The prepared host and token as the bootstrap and the child see them. Besides serving and
// closing, they prove the host's identity and the token's publication against the shared state.
class AssembledProtectedResources : public ProtectedIdentityHost {
 public:
  // PreparedIdentity answers the host epoch for `expected` while the token is published and
  // neither serving, closing nor revocation was attempted.
  // The host answers `epoch` for `expected` before and after the token proves its publication.
  virtual Status VerifyPublication(const Context& ctx, std::string_view expected,
                                   std::string_view epoch) = 0;
  // True while these are their assembly's resources and `owner` is that assembly's owner.
  virtual bool AssembledWith(const ProtectedBootstrapOwner& owner) = 0;
};

// The seven dependencies bound to a new assembly; any factory missing fails.
Result<std::shared_ptr<const ProtectedBootstrapDependencies>> AssemblePreparedProtectedBootstrap(
    ProtectedAssemblyFactories f);

// True when `owner` is present and answers held (a fault in it answers false).
bool AssemblyHeld(ProtectedBootstrapOwner* owner);

}  // namespace vantora::protecteddeploy
