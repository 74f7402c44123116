// The Xray engine of the VPN session: one object per connect attempt that validates the core,
// writes the owner marker, starts the core as a TUN VPN with the prepared configuration on its
// standard input, proves the tunnel through its adapter, stops the core with a console break
// (killing it 10 s later) and retires what it left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/vuru/engine/cleanup.h"
#include "client/runtime/vuru/engine/engine_protection.h"
#include "client/runtime/vuru/engine/owner_marker.h"
#include "client/runtime/vuru/engine/probe_round.h"
#include "client/runtime/vuru/engine/routing_trace.h"
#include "client/runtime/vuru/engine/validation_cache.h"
#include "client/runtime/vuru/prepare/endpoints.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "client/runtime/vuru/prepare/lan.h"
#include "client/runtime/vuru/session/connection_trace.h"
#include "client/runtime/vuru/session/engine.h"

namespace vantora::vuru {

// The verb of `vantora-core` that delivers the console break to a core (console_signal.h).
inline constexpr std::string_view kVuruXraySignalVerb = "--vuru-xray-signal";
// How long Stop gives a core to exit after the break before it is killed.
inline constexpr std::chrono::seconds kVuruXrayStopGrace{10};

class VuruXray final : public VuruVPNEngine {
 public:
  // Use newVuruXrayEngine or recoveredVuruXrayEngine.
  VuruXray(std::filesystem::path binary, std::filesystem::path work_root,
           std::filesystem::path marker, std::shared_ptr<VuruEngineProtection> protection);
  // Kills a core that is still running (a session always stops it first) and joins the waiter.
  ~VuruXray() override;
  VuruXray(const VuruXray&) = delete;
  VuruXray& operator=(const VuruXray&) = delete;

  Status Health(const Context& ctx) override;
  bool Running() const override;
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  std::optional<Context> Exited() const override;
  std::optional<std::vector<ConnectionCheck>> ConnectionChecks() const override;
  std::optional<int64_t> PingMs() const override;

  // What the engine factory attaches before Start.
  void SetValidationCache(std::shared_ptr<VuruValidationCache> cache);
  void SetProbeRound(VuruProbeRound round);
  void SetRoutingTrace(std::shared_ptr<VuruRoutingTraceSink> trace);
  void SetCleanup(std::shared_ptr<VuruEngineCleanup> cleanup);
  void SetCoexistence(VuruCoexistenceSource source);
  // The program Stop runs with kVuruXraySignalVerb; this program by default.
  void SetSignalHelper(std::filesystem::path program);
  // A seam for tests that hold a host at one stage of the start: called on the starting thread
  // with each stage's name as the start enters it ("binary_hash" … "process_pin"). The product
  // never sets it.
  void SetStageObserver(std::function<void(std::string_view stage)> observer);

  // The core's command for `args`, not yet started: the environment holds only SystemRoot,
  // WINDIR, TEMP and TMP (those present, in that order), working folder beside the binary, a
  // console group of its own, standard output discarded and standard error to the host's.
  platform::SpawnOptions command(const std::vector<std::string>& args) const;
  // The core's `version` run: its output must name the pinned version, else
  // "vuru_xray_version_unsupported". Not cached; the launch goes through the validation cache.
  Status RunVersionCheck(const Context& ctx) const;
  // The two writers of the owner marker (owner_marker.h).
  Status saveOwner();
  Status persistOwner(const Context& ctx);
  // Cleans up and verifies every 100 ms until the leftovers are proven gone, then deletes the
  // marker (when owned) and lets the process go; "vuru_cleanup_unconfirmed" when the context
  // ends first.
  Status retireResources(const Context& ctx);
  // Read-only: the cleanup's retirement check, then vuruRetiredResourcesAbsent over one look
  // at the interface and route tables.
  Status verifyAbsent(const Context& ctx);

  const std::filesystem::path& binary() const { return binary_; }
  vuruOwner owner() const;
  bool ownsMarker() const;
  // Whether the normalised configuration is still held (it is wiped when Start returns).
  bool holdsConfig() const;
  const vuruTunSettings& tun() const { return tun_; }

 private:
  friend Result<std::shared_ptr<VuruXray>> newVuruXrayEngine(std::string_view,
                                                             const std::filesystem::path&,
                                                             const std::filesystem::path&,
                                                             const std::filesystem::path&,
                                                             std::shared_ptr<VuruEngineProtection>);
  friend std::shared_ptr<VuruXray> recoveredVuruXrayEngine(const std::filesystem::path&,
                                                           const std::filesystem::path&, vuruOwner,
                                                           bool,
                                                           std::shared_ptr<VuruEngineProtection>);

  Status RunStages(const Context& ctx, std::string& stage);
  Status Launch(const Context& ctx, const std::function<void(std::string)>& advance);
  Status CheckVersion(const Context& ctx);
  std::string LaunchConfig(bool* traced);
  void WipeConfig();
  void CapErrorLog() const;
  Status WaitForExit(const Context& ctx);
  void RunSignalHelper(const Context& ctx, platform::ProcessId pid) const;
  void KillCore() const;
  // The protection overlay's close after the core exited (nothing without protection); a
  // failure is written to the debug log and handed on, and the retirement runs all the same.
  Status CloseOverlay(const Context& ctx);
  Result<platform::InterfaceRow> DiscoverAdapter(const Context& ctx, bool first_round);
  Status RefreshPermits(const Context& ctx, uint64_t luid);

  const std::filesystem::path binary_;
  std::string hash_;
  const std::filesystem::path work_root_;
  const std::filesystem::path marker_;
  std::string raw_;
  vuruTunSettings tun_;
  std::vector<VuruEndpoint> endpoints_;
  bool direct_ = false;
  std::shared_ptr<VuruEngineProtection> protection_;

  std::shared_ptr<VuruValidationCache> validation_cache_;
  VuruProbeRound probe_round_;
  std::shared_ptr<VuruRoutingTraceSink> routing_trace_;
  std::shared_ptr<VuruEngineCleanup> cleanup_;
  VuruCoexistenceSource coexistence_;
  VuruOccupiedNetworkSource occupied_;
  std::filesystem::path signal_helper_;
  std::function<void(std::string_view stage)> stage_observer_;

  // Guards the launch state, the owner's index and LUID, the marker flags and the ping.
  mutable std::mutex mu_;
  vuruOwner owner_;
  bool ownsMarker_ = false;
  bool ownerDirty_ = false;
  bool launched_ = false;
  platform::ProcessId pid_ = 0;
  DoneSignal done_;
  // Ends when the core has exited (Exited); made at launch.
  std::optional<ScopedContext> exited_;
  std::optional<int64_t> pingMs_;
  SteadyTime pingMeasuredAt_{};

  // Only Health touches these (the session calls it one round at a time).
  uint64_t permittedLUID_ = 0;
  std::string permittedCoexistenceKey_;
  bool healthReady_ = false;
  ConnectionTrace healthTrace_;

  // Held from launch until retirement; Stop kills through it, never by a reusable pid.
  platform::ProcessHandle processPin_;
  std::jthread waiter_;
};

// A new engine for the raw configuration: normalised by the safety gate (error log in
// `work_dir`), its TUN settings and server endpoints read, the build record `xray.build.json` in
// `engines_dir` checked against the pinned version and revision (engine::ErrBinary otherwise; a
// read failure as it is) and the identity accepted by the core runner.
Result<std::shared_ptr<VuruXray>> newVuruXrayEngine(
    std::string_view raw, const std::filesystem::path& engines_dir,
    const std::filesystem::path& work_dir, const std::filesystem::path& marker,
    std::shared_ptr<VuruEngineProtection> protection);

// The engine the host builds at start from an owner marker (an empty owner without one), or for
// an absence check alone: nothing to launch, only Stop, retireResources and verifyAbsent.
std::shared_ptr<VuruXray> recoveredVuruXrayEngine(const std::filesystem::path& engines_dir,
                                                  const std::filesystem::path& marker,
                                                  vuruOwner owner, bool owns_marker,
                                                  std::shared_ptr<VuruEngineProtection> protection);

}  // namespace vantora::vuru
