/*
 * Turns a raw configuration into a checked engine object and brings the Xray core up from it.
 * newVuruXrayEngine normalizes and parses the configuration and holds the build record against the
 * pin, while recoveredVuruXrayEngine makes an object without a configuration, which can run the
 * version check but not Start. Start goes through the stages in order, from proving that no core
 * runs to launching the process, and then wipes the held configuration whatever the outcome. mu_
 * guards the configuration, the owner and the launch state; a waiter thread reports the core's
 * exit through done_ and exited_.
 */
#include "client/runtime/vuru/engine/xray.h"

#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/engine/core/runner.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/logging/log_cap.h"
#include "client/runtime/logging/xray_log.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "client/runtime/profileview/profile_view.h"
#include "client/runtime/vuru/adapter/debug_log.h"
#include "client/runtime/vuru/engine/version.h"
#include "client/runtime/vuru/engine/xray_pin.h"
#include "client/runtime/vuru/import/connect_timing.h"
#include "client/runtime/vuru/prepare/occupied.h"

namespace vantora::vuru {
namespace {

namespace stdfs = std::filesystem;

// The version run prints one line; a core that hangs on it is not the pinned one.
constexpr auto kVersionRunLimit = std::chrono::seconds(30);

// The bytes are overwritten before clear(): with the size already zero the span would cover
// nothing.
void Wipe(std::string& s) {
  crypto::SecureWipe(std::span<char>(s.data(), s.size()));
  s.clear();
}

// Overwrites a string with zeros when it goes away.
struct WipeOnExit {
  // Held by reference, so a guard is declared after its string: locals go in reverse order, and
  // the wipe then runs while the string still exists.
  std::string& text;
  ~WipeOnExit() { Wipe(text); }
};

}  // namespace

VuruXray::VuruXray(stdfs::path binary, stdfs::path work_root, stdfs::path marker,
                   std::shared_ptr<VuruEngineProtection> protection)
    : binary_(std::move(binary)),
      work_root_(std::move(work_root)),
      marker_(std::move(marker)),
      protection_(std::move(protection)),
      cleanup_(UnwiredVuruEngineCleanup()),
      occupied_(vuruOccupiedIPv4Networks) {}

VuruXray::~VuruXray() {
  // The kill comes before the join, which would otherwise block for as long as the core runs. The
  // join in turn comes before the members go, since the waiter uses done_ and exited_.
  if (!done_.Fired()) KillCore();
  if (waiter_.joinable()) waiter_.join();
  Wipe(raw_);
}

Result<std::shared_ptr<VuruXray>> newVuruXrayEngine(
    std::string_view raw, const stdfs::path& engines_dir, const stdfs::path& work_dir,
    const stdfs::path& marker, std::shared_ptr<VuruEngineProtection> protection) {
  const stdfs::path binary = engine::EngineExecutablePath(engines_dir, engine::kXray);
  Result<std::string> normalized = normalizeVuruConfig(raw, work_dir.string());
  if (!normalized) return normalized.error();
  WipeOnExit wipe{*normalized};

  Result<vuruTunSettings> tun = parseVuruTun(*normalized);
  if (!tun) return tun.error();
  Result<std::vector<VuruEndpoint>> endpoints = vuruServerPermissions(*normalized);
  if (!endpoints) return endpoints.error();

  Result<std::string> record_text = engine::ReadBuildRecord(engines_dir, engine::kXray);
  if (!record_text) return record_text.error();
  Result<engine::BuildRecord> record = engine::DecodeBuildRecord(*record_text);
  // A record that was read but cannot be decoded, or that names another engine, version or
  // revision, is a binary failure; one that could not be read keeps its own error above.
  if (!record || record->id != engine::kXray || record->version != kVuruXrayVersion ||
      record->revision != kVuruXrayRevision) {
    return engine::ErrBinary;
  }
  // This runner is dropped on return. Making it lets a refusal by NewProcess surface here, before
  // an engine object exists; RunStages makes its own for the configuration test.
  Result<std::shared_ptr<engine::Process>> runner =
      engine::NewProcess(engine::kXray, binary, record->sha256, work_dir);
  if (!runner) return runner.error();

  auto x = std::make_shared<VuruXray>(binary, work_dir, marker, std::move(protection));
  // One spelling of the digest, as it serves as the expected hash for the executable, version and
  // configuration checks alike: "AB12" in a record would become "ab12".
  x->hash_ = strings::AsciiLower(record->sha256);
  // A copy, not a move: direct routing is still read from the normalized text below, and the guard
  // then wipes that string.
  x->raw_ = *normalized;
  x->tun_ = std::move(*tun);
  x->owner_.Name = x->tun_.Name;
  x->endpoints_ = std::move(*endpoints);
  x->direct_ = vuruHasDirectRouting(*normalized);
  return x;
}

// The work folder is the one that holds the marker, so the empty marker passed by the warm-up
// gives an empty folder. raw_ and hash_ stay empty, and Start on such an object ends with
// vuru_engine_already_started.
std::shared_ptr<VuruXray> recoveredVuruXrayEngine(
    const stdfs::path& engines_dir, const stdfs::path& marker, vuruOwner owner, bool owns_marker,
    std::shared_ptr<VuruEngineProtection> protection) {
  auto x = std::make_shared<VuruXray>(engine::EngineExecutablePath(engines_dir, engine::kXray),
                                      marker.parent_path(), marker, std::move(protection));
  x->owner_ = std::move(owner);
  x->tun_.Name = x->owner_.Name;
  x->ownsMarker_ = owns_marker;
  return x;
}

// Takes no lock, and RunStages reads the member without one, so the call belongs before Start.
// With no cache set, each check runs anew.
void VuruXray::SetValidationCache(std::shared_ptr<VuruValidationCache> cache) {
  validation_cache_ = std::move(cache);
}
void VuruXray::SetProbeRound(VuruProbeRound round) { probe_round_ = std::move(round); }
void VuruXray::SetRoutingTrace(std::shared_ptr<VuruRoutingTraceSink> trace) {
  routing_trace_ = std::move(trace);
}
void VuruXray::SetCleanup(std::shared_ptr<VuruEngineCleanup> cleanup) {
  cleanup_ = std::move(cleanup);
}
void VuruXray::SetCoexistence(VuruCoexistenceSource source) { coexistence_ = std::move(source); }
void VuruXray::SetSignalHelper(stdfs::path program) { signal_helper_ = std::move(program); }

// Called on the thread that runs Start, as each later stage is entered. The first stage,
// resource_absence, is not announced, because it is set without advance.
void VuruXray::SetStageObserver(std::function<void(std::string_view stage)> observer) {
  stage_observer_ = std::move(observer);
}

vuruOwner VuruXray::owner() const {
  std::lock_guard lock(mu_);
  return owner_;
}

bool VuruXray::ownsMarker() const {
  std::lock_guard lock(mu_);
  return ownsMarker_;
}

// False once Start has returned, after a success as well as a failure.
bool VuruXray::holdsConfig() const {
  std::lock_guard lock(mu_);
  return !raw_.empty();
}

// The waiter leaves launched_ set when the core exits, so done_ is what tells a running core from
// an ended one.
bool VuruXray::Running() const {
  std::lock_guard lock(mu_);
  return launched_ && !done_.Fired();
}

// Nothing before a launch; afterwards a context that is cancelled when the core ends, and that is
// already cancelled if it has ended.
std::optional<Context> VuruXray::Exited() const {
  std::lock_guard lock(mu_);
  if (!launched_) return std::nullopt;
  return exited_->ctx;
}

// The common base of the version run and the launch. Each then changes the streams it needs: the
// version run discards standard error, and a traced launch pipes standard output.
platform::SpawnOptions VuruXray::command(const std::vector<std::string>& args) const {
  platform::SpawnOptions o;
  o.exe = binary_;
  o.argv.push_back(binary_.string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.environment = engine::CoreEnvironment();
  o.working_dir = binary_.parent_path();
  o.hidden = true;
  o.new_console_group = true;
  o.stdout_spec.mode = platform::OutputMode::kDiscard;
  o.stderr_spec.mode = platform::OutputMode::kInherit;
  return o;
}

Status VuruXray::saveOwner() {
  bool created = false;
  Status saved = saveVuruOwner(marker_, owner(), &created);
  // Looked at before the save's outcome is returned: a marker that was created by a save that then
  // failed still belongs to this object.
  if (created) {
    std::lock_guard lock(mu_);
    ownsMarker_ = true;
  }
  return saved;
}

Status VuruXray::persistOwner(const Context& ctx) {
  return persistVuruOwner(ctx, marker_, owner());
}

// A failed cap is only logged, so it does not keep the core from starting.
void VuruXray::CapErrorLog() const {
  Status capped = logging::CapLogFile(work_root_ / logging::kXrayErrorLogName,
                                      logging::kLogCapMaxBytes, logging::kLogCapKeepBytes);
  if (!capped) vuruLogDebug("vuru error log cap failed: " + capped.error().Text());
}

void VuruXray::WipeConfig() {
  std::lock_guard lock(mu_);
  Wipe(raw_);
}

Status VuruXray::RunVersionCheck(const Context& ctx) const {
  platform::SpawnOptions o = command({"version"});
  o.stderr_spec.mode = platform::OutputMode::kDiscard;
  Result<platform::BoundedRun> run = platform::RunBounded(ctx, std::move(o), kVersionRunLimit);
  if (!run) {
    // A run cut short by the caller's context returns that error, so a cancelled connect is not
    // reported as an unsupported core.
    if (ctx.Done()) return run.error();
    return Error::WithCause("vuru_xray_version_unsupported", "vuru_xray_version_unsupported",
                            run.error());
  }
  if (run->timed_out || run->exit.exit_code != 0 || !vuruXrayVersionSupported(run->stdout_text)) {
    return Error("vuru_xray_version_unsupported");
  }
  return OkStatus();
}

Status VuruXray::CheckVersion(const Context& ctx) {
  // The qualifier is needed: inside this member, plain CheckVersion would find the member itself
  // and not the free function.
  return vuru::CheckVersion(validation_cache_.get(), ctx, hash_,
                            [this](const Context& c) { return RunVersionCheck(c); });
}

Status VuruXray::Start(const Context& ctx) {
  std::string stage = "resource_absence";
  Status result = RunStages(ctx, stage);
  // Wiped after a success too, since the core has been given its own copy. The empty raw_ also
  // makes a second Start fail.
  WipeConfig();
  if (!result) {
    // The failure's kind: its code, or "platform" for a bare operating-system error.
    const std::string_view code = result.error().Code();
    vuruLogDebug("vuru_start_failed phase=" + stage +
                 " type=" + std::string(code.empty() ? "platform" : code));
  }

  return result;
}

Status VuruXray::RunStages(const Context& ctx, std::string& stage) {
  SteadyTime stage_start = ctx.clock().Steady();
  // Logs the stage that ends before its name is overwritten, then restarts the clock, so each
  // timing line covers one stage.
  auto advance = [&](std::string next) {
    const SteadyTime now = ctx.clock().Steady();
    vuruConnectTiming(stage, now - stage_start);
    vuruLogDebug("vuru_phase_advance: " + stage + " -> " + next);
    stage = std::move(next);
    stage_start = now;
    if (stage_observer_) stage_observer_(stage);
  };
  // The last stage's timing line, on every way out.
  struct FinalTiming {
    // References, so the destructor sees what the latest advance left: a failure during
    // binary_version is timed under that name and from that stage's own start.
    const Context& ctx;
    const std::string& stage;
    const SteadyTime& start;
    ~FinalTiming() { vuruConnectTiming(stage, ctx.clock().Steady() - start); }
  } final_timing{ctx, stage, stage_start};

  {
    std::lock_guard lock(mu_);
    // An empty configuration marks an object whose Start has already run, failed or not, or one
    // made without a configuration.
    if (raw_.empty() || launched_) return Error("vuru_engine_already_started");
  }

  // A warm-up's version run is a core of this install: let it end before proving none runs.
  if (validation_cache_) {
    if (Status s = validation_cache_->AwaitWarmup(ctx); !s) return s;
  }
  if (Status s = verifyAbsent(ctx); !s) return s;
  Result<std::vector<netaddr::Prefix>> occupied = occupied_(ctx);
  // Networks that cannot be listed count as a conflict, so the start is refused rather than made
  // with an unchecked gateway.
  if (!occupied) {
    return Error::WithCause("vuru_tun_gateway_conflict", "vuru_tun_gateway_conflict",
                            occupied.error());
  }
  if (!vuruGatewayAvailable(tun_.Gateway, *occupied)) return Error("vuru_tun_gateway_conflict");

  advance("binary_hash");
  // The digest comes before the version check because that check executes the file: one that fails
  // here is not run.
  if (Status s = VerifyExecutable(validation_cache_.get(), ctx, binary_, hash_); !s) return s;

  advance("binary_version");
  if (Status s = CheckVersion(ctx); !s) return s;

  advance("native_validation");
  Result<std::shared_ptr<engine::Process>> runner =
      engine::NewProcess(engine::kXray, binary_, hash_, work_root_);
  if (!runner) return runner.error();
  std::string config;
  {
    // Copied under the lock and tested outside it, so the configuration test does not hold up
    // Running or owner.
    std::lock_guard lock(mu_);
    config = raw_;
  }
  WipeOnExit wipe_config{config};
  Status validated =
      CheckConfig(validation_cache_.get(), ctx, hash_, config, [&](const Context& c) -> Status {
        return (*runner)->Validate(c, {std::string(engine::kXray), config});
      });
  if (!validated) return validated;
  // A context that ended during the checks stops the start here, before a marker is written.
  if (Status s = ctx.Check(); !s) return s;
  // An unknown requirement counts as required. With protection not required the start goes on even
  // when it is inactive; without a protection object it is refused.
  if (!protection_ || (protection_->Required().value_or(true) && !protection_->Active())) {
    return Error("vuru_protection_required");
  }

  advance("owner_marker");
  // The marker is saved before the launch, and a failed save ends the start with no core running.
  if (Status s = saveOwner(); !s) return s;

  advance("process_launch");
  return Launch(ctx, advance);
}

std::string VuruXray::LaunchConfig(bool* traced) {
  std::string config;
  {
    std::lock_guard lock(mu_);
    config = raw_;
  }
  *traced = false;
  // With no sink, or when the text cannot be rewritten, the core gets the configuration unchanged
  // and traced stays false.
  if (!routing_trace_) return config;
  // The access log goes to standard output, where the routing trace reads it.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(config, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return config;
  // A log section that is absent or not an object is replaced, because setting a key on, say, a
  // string would throw, and this is outside the try below.
  if (!doc.contains("log") || !doc["log"].is_object())
    doc["log"] = nlohmann::ordered_json::object();
  doc["log"]["access"] = "";
  std::string traced_config;
  try {
    traced_config = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return config;  // text the encoder refuses: the core runs without the trace
  }
  // Wiped by hand, as the caller guards only the string it is given back.
  Wipe(config);
  *traced = true;
  return traced_config;
}

Status VuruXray::Launch(const Context& ctx, const std::function<void(std::string)>& advance) {
  (void)ctx;  // only Stop ends the core: it runs under no caller's context
  // The configuration travels on standard input, which keeps it out of the argument list.
  platform::SpawnOptions o = command({"run", "-config", "stdin:", "-format", "json"});
  bool traced = false;
  o.stdin_mode = platform::StdinMode::kBytes;
  o.stdin_bytes = LaunchConfig(&traced);
  WipeOnExit wipe_stdin{o.stdin_bytes};
  if (traced) {
    // The sink is reset with the configuration before the spawn, so it is ready when Feed hands it
    // the core's output.
    routing_trace_->Reset(o.stdin_bytes);
    o.stdout_spec.mode = platform::OutputMode::kPipe;
  }
  CapErrorLog();
  Result<platform::Child> child = platform::Spawn(Context::Background(), o);
  if (!child) return child.error();
  if (traced) routing_trace_->Feed(child->TakeStdout());

  advance("process_pin");
  // The child has not been waited for yet, so its process id cannot have passed to another
  // process.
  Result<platform::ProcessHandle> pin = platform::OpenProcess(child->Pid());
  if (!pin) {
    IgnoreError(child->Terminate());  // the open error below is what the caller needs
    IgnoreError(platform::Wait(*child, Context::Background()));  // reaped; its exit is moot
    return pin.error();
  }
  {
    // Set in one locked step, so Exited cannot find launched_ true with exited_ still empty, and
    // before the waiter starts, which uses exited_ without the lock.
    std::lock_guard lock(mu_);
    processPin_ = std::move(*pin);
    pid_ = child->Pid();
    launched_ = true;
    exited_.emplace(WithCancel(Context::Background()));
  }
  // The waiter is joined before this object goes away, so it may use its members.
  waiter_ = std::jthread([this, c = std::move(*child)]() mutable {
    Result<platform::ExitInfo> info = platform::Wait(c, Context::Background());
    // A core ended by a signal has no exit code (-1): the signal is what tells that end from a
    // wait that failed.
    if (!info) {
      vuruLogDebug("vuru_xray_exit code=-1 wait failed: " + info.error().Text());
    } else if (info->signal != 0) {
      vuruLogDebug("vuru_xray_exit code=-1 signal=" + std::to_string(info->signal));
    } else {
      vuruLogDebug("vuru_xray_exit code=" + std::to_string(info->exit_code));
    }
    // Fired before the cancel, so whoever is woken by the Exited context already finds Running
    // false.
    done_.Fire();
    exited_->cancel.Cancel();
  });
  // Success means that the process was started and pinned; a core that quits soon after shows in
  // Running and Exited, not here.
  return OkStatus();
}

}  // namespace vantora::vuru
