/*
 * Builds the callbacks from which a protected service start gets its network host, and wraps them
 * for the child bootstrap together with a proof of the result. The callbacks share one Cells
 * object: Seal stores the sealed configuration, the caller and the folders there, and
 * VerifyBaseline and Prepare refuse until it has done so. Both also need an owner that holds the
 * network lease, so Seal and AcquireOwner have to run before them. Prepare then builds the host
 * step by step. A failed step leaves its stage name in the start-up log unless the context has
 * ended.
 */
#include "client/runtime/protected/service_assembly.h"

#include <exception>
#include <optional>
#include <variant>

#include "client/runtime/engine/core/session_dir.h"
#include "client/runtime/host/pipe_listener.h"
#include "client/runtime/logging/recovered.h"
#include "client/runtime/networkhost/crashguard/journal.h"
#include "client/runtime/networkhost/crashguard/owned_backend.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/lifetime.h"
#include "client/runtime/protected/deployment_switch.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"
#include "client/runtime/protected/installed_parent.h"
#include "client/runtime/protected/launch_names.h"
#include "client/runtime/protected/launch_pipe.h"
#include "client/runtime/protected/lease_owner.h"
#include "client/runtime/protected/managed_tun_service_controller.h"
#include "client/runtime/protected/path_trust.h"
#include "client/runtime/protected/prepared_host.h"
#include "client/runtime/protected/token_publication.h"
#include "client/runtime/service/network_mode.h"
#include "client/runtime/service/service_log.h"

namespace vantora::protecteddeploy {
namespace {

namespace crashguard = networkhost::crashguard;

constexpr size_t kMaxStage = 64;

// The host token publication as the assembly publishes, proves and revokes it.
class PublicationToken : public ProtectedAssemblyToken {
 public:
  explicit PublicationToken(std::unique_ptr<ProtectedTokenPublication> p) : p_(std::move(p)) {}
  Status Publish(const Context& ctx) override { return p_->Publish(ctx); }
  Status Revoke(const Context& ctx) override { return p_->Revoke(ctx); }
  Status VerifyPublication(const Context& ctx, std::string_view expected) override {
    return p_->VerifyPublication(ctx, expected);
  }

 private:
  std::unique_ptr<ProtectedTokenPublication> p_;
};

// What one assembly's factories share. The protected assembly calls them under its own mutex,
// so the cells need no lock of their own.
struct Cells {
  std::function<Status(const Context&)> authorize;
  std::string token;
  // Any of these callables may be empty; each is tested just before its use, and an empty one
  // fails that step.
  WindowsV1ServiceAssemblyParts parts;
  // Null until Seal stores one; a later Seal replaces it. Prepare compares its address with the
  // seal it is given.
  std::shared_ptr<ProtectedServiceAssemblySeal> seal;
  // The crash guard baseline: remembers the first record it proved.
  std::shared_ptr<WindowsV1CrashGuardBaseline> baseline;

  // The admission: the authorisation through the assembly check, refused without asking it
  // while the switch is set.
  Status Admit(const Context& ctx) const {
    if (DeploymentSwitchSet()) return ErrProtectedAssembly;
    return AssemblyCheck(
        ctx, [&] { return authorize(ctx); }, ErrProtectedAssembly);
  }
};

// A failed factory leaves the stage it failed at in the start-up log. A factory whose context
// ended failed because the run was stopped (the parent's stop, or the parent gone), not at its
// stage, and leaves nothing.
void TraceFailure(const Context& ctx, std::string_view stage, const Status& result) {
  if (!result && !ctx.Done()) TraceWindowsV1ServiceFailure(stage);
}

// The held network owner lease behind an owner the owner factory made.
std::shared_ptr<networkhost::ownership::NetworkOwnerLease> HeldLease(ProtectedBootstrapOwner& o) {
  // Null stands for each refusal alike: an owner of another type, one without a lease, or one that
  // AssemblyHeld does not confirm. VerifyBaseline and Prepare both treat null as a failure.
  auto* owner = dynamic_cast<ProtectedLeaseOwner*>(&o);
  if (!owner || !owner->lease() || !AssemblyHeld(owner)) return nullptr;
  return owner->lease();
}

Result<std::filesystem::path> ServiceDataFolder() {
  Result<std::filesystem::path> data = platform::ServiceDataFolder();
  // Journals, the sealed configuration and the work folder are joined onto this path, and a
  // relative one would follow the current directory of the process.
  if (!data || !data->is_absolute()) return ErrProtectedAssembly;
  return data;
}

// Reads the deployment once and fixes it: the configuration, the caller and the folders used by
// later steps come from the object made here, not from a second lookup. The inner lambda gives all
// exits one place where a failure is traced.
ProtectedAcquired<ProtectedAssemblySeal> Seal(Cells& c, const Context& ctx) {
  auto seal = [&]() -> ProtectedAcquired<ProtectedAssemblySeal> {
    if (!c.Admit(ctx)) return {nullptr, ErrProtectedAssembly};
    Result<std::filesystem::path> executable =
        c.parts.executable ? c.parts.executable()
                           : Result<std::filesystem::path>(ErrProtectedAssembly);
    Result<std::filesystem::path> data = ServiceDataFolder();
    if (!executable || !executable->is_absolute() || !data) return {nullptr, ErrProtectedAssembly};
    const std::filesystem::path exe_dir = executable->parent_path();
    const std::filesystem::path folder = *data / kProtectedTunFolder;
    // The path check takes its folders by value, so it stays usable for as long as the sealed
    // configuration may keep it.
    Result<protectedtun::SealedConfiguration> configuration =
        protectedtun::SealedConfiguration::Seal(
            folder / kProtectedTunConfigurationFile,
            [root = *data, folder](const std::filesystem::path& p) {
              return TrustedProtectedProxyPath(root, folder, p, kProtectedTunFolder);
            });
    if (!configuration) return {nullptr, ErrProtectedAssembly};
    const WindowsV1ServiceControllerParts& controller = c.parts.controller;
    // Only success or failure counts here; no mapped relay configuration is kept. It must run
    // before the configuration is moved into the seal below.
    if (!controller.relay_configuration ||
        !ProtectedCall([&] { return controller.relay_configuration(configuration->value()); },
                       ErrProtectedAssembly)) {
      return {nullptr, ErrProtectedAssembly};
    }
    Result<std::shared_ptr<SealedProtectedAssemblyCaller>> caller =
        SealedProtectedAssemblyCaller::Seal(exe_dir, [exe_dir](const std::filesystem::path& p) {
          return service::trustedManagedOptInPath(exe_dir) && service::trustedManagedOptInPath(p);
        });
    if (!caller) return {nullptr, ErrProtectedAssembly};
    auto made = std::make_shared<ProtectedServiceAssemblySeal>();
    made->configuration =
        std::make_shared<const protectedtun::SealedConfiguration>(std::move(*configuration));
    made->engine_dir = exe_dir / "engines";
    made->work_root = *data / "engine-work";
    made->data_root = *data;
    made->executable_dir = exe_dir;
    // Has to be read before the caller is moved on the next line.
    made->caller_sid = (*caller)->sid();
    made->caller = std::move(*caller);
    // The seal goes into the cells before its final check and is returned even when that check
    // fails, so the status and not the pointer tells whether sealing succeeded.
    c.seal = made;
    return {made, made->Unchanged(ctx)};
  }();
  TraceFailure(ctx, "assembly_seal", seal.status);
  return seal;
}

ProtectedAcquired<ProtectedBootstrapOwner> AcquireOwner(Cells& c, const Context& ctx) {
  if (Status admitted = c.Admit(ctx); !admitted) {
    TraceFailure(ctx, "assembly_owner", admitted);
    return {nullptr, ErrProtectedAssembly};
  }
  networkhost::ownership::NetworkOwnerAcquisition got =
      networkhost::ownership::AcquireNetworkOwnerLeaseContext(ctx);
  ProtectedAcquired<ProtectedBootstrapOwner> out;
  // Lease and error are passed on independently: a lease that arrives together with an error still
  // reaches the caller, which then holds it, instead of being dropped here.
  if (got.lease) out.value = std::make_shared<ProtectedLeaseOwner>(got.lease);
  if (got.error) out.status = *got.error;
  TraceFailure(ctx, "assembly_owner", out.status);
  return out;
}

Status VerifyBaseline(Cells& c, const Context& ctx, ProtectedBootstrapOwner& owner) {
  Status proven = [&]() -> Status {
    if (!c.Admit(ctx)) return ErrProtectedAssembly;
    std::shared_ptr<networkhost::ownership::NetworkOwnerLease> lease = HeldLease(owner);
    if (!lease || !c.seal) return ErrProtectedAssembly;
    // Made on the first call that gets this far and then reused, because a new object would forget
    // the record it compares against. If the journal cannot be opened nothing is stored, and the
    // next call tries again.
    if (!c.baseline) {
      Result<std::unique_ptr<crashguard::CrashGuardJournal>> journal =
          crashguard::CrashGuardJournal::Open(c.seal->data_root /
                                              crashguard::kCrashGuardJournalName);
      if (!journal) return ErrProtectedAssembly;
      c.baseline = std::make_shared<WindowsV1CrashGuardBaseline>(
          c.seal->data_root, std::move(*journal),
          crashguard::NewOwnedNativeCrashGuardBackend(lease));
    }
    if (!c.baseline->Check(ctx)) return ErrProtectedAssembly;
    return OkStatus();
  }();
  TraceFailure(ctx, "assembly_baseline", proven);
  return proven;
}

// `cells` stay alive with the controller, whose admission is the assembly's for as long as the
// host serves, whoever still holds the factories.
ProtectedAssemblyPrepared Prepare(const std::shared_ptr<Cells>& cells, const Context& ctx,
                                  ProtectedBootstrapOwner& owner, ProtectedAssemblySeal& given) {
  Cells& c = *cells;
  // Updated ahead of each step and read after `run` returns or throws, so the trace names the step
  // that was under way.
  std::string_view stage = "assembly_authority";
  ProtectedAssemblyPrepared out;
  std::shared_ptr<NativeProtectedAssemblyHost> made;
  auto run = [&]() -> Status {
    std::shared_ptr<networkhost::ownership::NetworkOwnerLease> lease = HeldLease(owner);
    // The seal is compared by address: only the very object that Seal stored in these cells is
    // accepted, not another with equal contents. The test for a missing seal has to stand before
    // the Unchanged call, which dereferences it.
    if (!c.Admit(ctx) || !lease || !c.seal || &given != c.seal.get() ||
        !AssemblyCheck(
            ctx, [&] { return c.seal->Unchanged(ctx); }, ErrProtectedAssembly)) {
      return ErrProtectedAssembly;
    }
    const ProtectedServiceAssemblySeal& seal = *c.seal;
    made = std::make_shared<NativeProtectedAssemblyHost>();
    // Handed out before the remaining steps, so a failure further down still returns the partly
    // built host with whatever it already holds, such as the shutdown function or the listener.
    out.host = made;

    stage = "assembly_job";
    if (!platform::OwnChildren()) return ErrProtectedAssembly;

    stage = "assembly_secret_recovery";
    // Runs before the controller is given the same work folder, so the sweep meets only what
    // earlier runs left there.
    if (!engine::RecoverSecretSessions(seal.work_root).status) return ErrProtectedAssembly;

    stage = "assembly_controller";
    if (!c.parts.controller.prepare) return ErrProtectedAssembly;
    WindowsV1ServiceControllerInputs inputs{seal.engine_dir,
                                            seal.work_root,
                                            seal.data_root,
                                            lease,
                                            [cells](const Context& x) { return cells->Admit(x); },
                                            seal.configuration};
    Result<host::Controller> controller = c.parts.controller.prepare(ctx, inputs);
    if (!controller) return ErrProtectedAssembly;
    // Taken while the controller is still here, as it is moved into the prepared host below. A
    // controller in another mode leaves `shutdown` as it was.
    if (const auto* tunnel = std::get_if<host::ManagedTunnelMode>(&controller->Mode)) {
      made->shutdown = tunnel->ManagedTunnel.Shutdown.function();
    }

    stage = "assembly_token";
    Result<std::unique_ptr<ProtectedTokenPublication>> publication =
        PrepareServiceProtectedToken(seal.data_root, c.token, seal.caller_sid);
    if (!publication) return ErrProtectedAssembly;
    out.token = std::make_shared<PublicationToken>(std::move(*publication));

    stage = "assembly_listener";
    if (!c.parts.listener) return ErrProtectedAssembly;
    Result<std::unique_ptr<host::PipeListener>> listener = c.parts.listener(seal.caller_sid);
    if (!listener) return ErrProtectedAssembly;
    made->listener = std::move(*listener);

    stage = "assembly_host";
    Result<std::shared_ptr<PreparedProtectedHost>> prepared =
        PreparedProtectedHost::Make(ctx, c.token, made->listener, std::move(*controller));
    if (!prepared) return ErrProtectedAssembly;
    made->host = std::move(*prepared);

    // Reached only when all steps succeeded; after a failure or an exception the flag keeps its
    // initial value.
    made->initialization_unconfirmed = false;
    return OkStatus();
  };
  // The parts are supplied callables and may throw. An exception ends as the same fixed error,
  // with `stage` and the partly built host kept.
  try {
    out.status = run();
  } catch (...) {
    logging::CheckRecovered(std::current_exception(), "windowsV1ServiceAssembly");
    out.status = ErrProtectedAssembly;
  }
  TraceFailure(ctx, stage, out.status);
  return out;
}

}  // namespace

WindowsV1ServiceAssemblyParts ProductWindowsV1ServiceAssemblyParts() {
  WindowsV1ServiceAssemblyParts parts;
  parts.executable = [] { return platform::SelfExecutablePath(); };
  parts.controller.relay_configuration = [](const protectedtun::Configuration& c) -> Status {
    if (Result<managedtun::ManagedDNSRelayConfiguration> relay =
            WindowsV1ServiceDNSConfiguration(c);
        !relay) {
      return relay.error();
    }
    return OkStatus();
  };
  parts.controller.prepare =
      [](const Context& ctx,
         const WindowsV1ServiceControllerInputs& in) -> Result<host::Controller> {
    return PrepareWindowsV1ServiceController(ctx, in.engine_dir, in.work_root, in.data_root,
                                             in.lease, in.admit, in.configuration,
                                             TraceWindowsV1ServiceFailure);
  };
  parts.listener = [](std::string caller_sid) {
    return host::NewPipeListenerWithCallerSID(std::move(caller_sid));
  };
  return parts;
}

Result<ProtectedAssemblyFactories> WindowsV1ServiceAssemblyFactories(
    std::function<Status(const Context&)> authorize, std::string_view token,
    WindowsV1ServiceAssemblyParts parts) {
  if (!authorize || !NonZeroHex32(token)) return ErrProtectedAssembly;
  auto c = std::make_shared<Cells>();
  c->authorize = std::move(authorize);
  // `token` is only a view; the copy lets the factories outlive the caller's buffer.
  c->token = std::string(token);
  c->parts = std::move(parts);
  ProtectedAssemblyFactories f;
  // All five lambdas hold the same cells, so what one stores the next one finds, and the cells
  // live until the last holder is gone.
  f.authorize = [c](const Context& ctx) { return c->Admit(ctx); };
  f.seal = [c](const Context& ctx) { return Seal(*c, ctx); };
  f.acquire_owner = [c](const Context& ctx) { return AcquireOwner(*c, ctx); };
  f.verify_baseline = [c](const Context& ctx, ProtectedBootstrapOwner& owner) {
    return VerifyBaseline(*c, ctx, owner);
  };
  f.prepare = [c](const Context& ctx, ProtectedBootstrapOwner& owner, ProtectedAssemblySeal& seal) {
    return Prepare(c, ctx, owner, seal);
  };
  return f;
}

Result<std::shared_ptr<const ProtectedBootstrapDependencies>> PrepareWindowsV1ServiceAssembly(
    std::function<Status(const Context&)> authorize, std::string_view token,
    WindowsV1ServiceAssemblyParts parts) {
  Result<ProtectedAssemblyFactories> f =
      WindowsV1ServiceAssemblyFactories(std::move(authorize), token, std::move(parts));
  if (!f) return f.error();
  return AssemblePreparedProtectedBootstrap(std::move(*f));
}

Result<std::shared_ptr<ProtectedChildBootstrap>> PrepareWindowsV1ServiceChildBootstrapBound(
    std::shared_ptr<ProtectedChildHandoff> handoff, std::function<Status(const Context&)> authorize,
    std::function<Status(const Context&, std::string_view token, std::string_view epoch)> bind,
    WindowsV1ServiceAssemblyParts parts) {
  // `authorize` and `parts` are copied, not moved, so the factory can run more than once; each run
  // makes new cells and starts without a seal or baseline.
  auto factory = [authorize, parts](const Context&, std::string_view token) {
    return PrepareWindowsV1ServiceAssembly(authorize, token, parts);
  };
  auto proof = [bind](const Context& ctx, std::string_view token, std::string_view epoch,
                      ProtectedBootstrapOwner& owner, ProtectedBootstrapHost& host) -> Status {
    auto* resources = dynamic_cast<AssembledProtectedResources*>(&host);
    if (!resources || !resources->AssembledWith(owner)) return ErrProtectedAssembly;
    // This error is passed on as it is, and `bind` is not reached unless the publication was
    // proved.
    if (Status published = resources->VerifyPublication(ctx, token, epoch); !published) {
      return published;
    }
    if (!bind) return OkStatus();
    return AssemblyCheck(
        ctx, [&] { return bind(ctx, token, epoch); }, ErrProtectedAssembly);
  };
  return ProtectedChildBootstrap::Prepare(std::move(handoff), std::move(factory), std::move(proof));
}

void TraceWindowsV1ServiceFailure(std::string_view stage) {
  if (DeploymentSwitchSet()) return;
  if (!RunsAsLocalSystem()) return;
  if (stage.empty() || stage.size() > kMaxStage) return;
  for (char ch : stage) {
    // Restricting the characters keeps line breaks and paths out of the log: `assembly_seal`
    // passes, while `Assembly` stops at its first letter.
    if (ch != '_' && (ch < 'a' || ch > 'z')) return;
  }
  Result<std::filesystem::path> data = ServiceDataFolder();
  if (!data || !WindowsV1ServicePathTrusted(*data, *data)) return;
  service::logServiceFailure(*data, stage, Error(kServiceFailureText));
}

}  // namespace vantora::protecteddeploy
