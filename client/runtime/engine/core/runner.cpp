/*
 * Drives one core executable through validation, launch, watching and shutdown. Start claims
 * active_ under mu_, runs Validate and then Prepare on its own copy of the configuration, and
 * spawns the child. A waiter thread then reaps the child, removes the private folder and calls
 * Finish, which makes the runner idle and fires the signal that Stop and the destructor wait for.
 * Cancelling the session's context is how a run is ended at each stage, so nothing may wait for a
 * session while holding mu_: Finish needs that lock.
 */
#include "client/runtime/engine/core/runner.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/nimbar.h"
#include "client/runtime/engine/core/session_dir.h"
#include "client/runtime/engine/core/stream_pump.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::engine {
namespace {

namespace stdfs = std::filesystem;

// Streams of a core are read for at most this long after it exited or was killed.
constexpr auto kStreamBound = std::chrono::seconds(2);

// The only variables a core ever sees, in this order, each only when the host has it.
constexpr std::array<std::string_view, 4> kCoreEnvironment = {"SystemRoot", "WINDIR", "TEMP",
                                                              "TMP"};

// Zeroes the current size() bytes in place and leaves the length alone, so it has to run before a
// string is cleared or shortened.
void Wipe(std::string& s) { crypto::SecureWipe(std::span<char>(s.data(), s.size())); }

// A string overwritten with zeros when it goes away.
class WipedString {
 public:
  WipedString() = default;
  explicit WipedString(std::string s) : s_(std::move(s)) {}
  // The language leaves the content of a moved-from string unspecified; clearing it makes the
  // source definitely empty.
  WipedString(WipedString&& other) noexcept : s_(std::move(other.s_)) { other.s_.clear(); }
  WipedString& operator=(WipedString&& other) noexcept {
    if (this != &other) {
      // The old value is zeroed first, because the move may free its buffer as it stands. The
      // self-assignment test above keeps this from wiping the value being kept.
      Wipe(s_);
      s_ = std::move(other.s_);
      other.s_.clear();
    }
    return *this;
  }
  ~WipedString() { Wipe(s_); }
  const std::string& get() const { return s_; }

 private:
  std::string s_;
};

// Removes a run's private folder once: the lease first, then the folder with everything in it.
class RunCleanup {
 public:
  explicit RunCleanup(stdfs::path dir) : dir_(std::move(dir)) {}
  ~RunCleanup() { Run(); }
  void SetLease(SecretSession lease) { lease_ = std::move(lease); }
  const stdfs::path& dir() const { return dir_; }
  // The lock is held through the removal, so a second caller returns only once the folder work is
  // over. An explicit call turns the destructor's call into a no-op.
  void Run() {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    lease_.Release();
    RemovePrivateSessionDir(dir_);
  }

 private:
  std::mutex mu_;
  stdfs::path dir_;
  SecretSession lease_;
  bool done_ = false;
};

// The engine must match this runner and the payload must hold 1 to 1,048,576 bytes, both ends
// included. accept() checks JSON syntax alone and returns false instead of throwing; what the
// members mean is left to the core or the Nimbar decoder.
bool PayloadRulesHold(const Config& config, std::string_view id) {
  if (config.Engine != id) return false;
  if (config.Payload.empty() || config.Payload.size() > kMaxPayloadBytes) return false;
  return nlohmann::json::accept(config.Payload);
}

// Failures are gathered in result instead of returned early, so the wipe of the encoded key at the
// end also covers a failed open or write.
Status WriteKeyFile(const stdfs::path& path, const crypto::Bytes& key) {
  std::string text = crypto::Base64Encode(key, crypto::kStdBase64);
  Result<platform::FileHandle> file = platform::OpenNoFollow(
      path,
      {.access = platform::FileAccess::kWrite, .create = platform::FileCreate::kCreateOrTruncate});
  Status result;
  if (!file) {
    result = file.error();
  } else if (!platform::WriteFile(*file, text)) {
    result = Error("key_file_write_failed");
  }
  Wipe(text);
  return result;
}

// Time is read through the context's clock, so measured durations follow a clock the caller
// supplies, such as the ManualClock of a test.
SteadyTime Now(const Context& ctx) { return ctx.clock().Steady(); }

}  // namespace

std::vector<std::string> CoreEnvironment() {
  std::vector<std::string> env;
  for (std::string_view name : kCoreEnvironment) {
    if (auto value = platform::GetEnvironmentVariable(name)) {
      env.push_back(std::string(name) + "=" + *value);
    }
  }
  return env;
}

bool IsEngineId(std::string_view id) {
  return id == kXray || id == kMihomo || id == kSingBox || id == kNimbar;
}

// ordered_json keeps insertion order where plain json would sort the keys. An idle state gives
// {"preparing":false,"running":false}; PID 42 gives {"preparing":false,"running":true,"pid":42}.
std::string ProcessStateJson(const ProcessState& state) {
  nlohmann::ordered_json j;
  j["preparing"] = state.Preparing;
  j["running"] = state.Running;
  if (state.PID != 0) j["pid"] = state.PID;
  return j.dump();
}

// One Start from its claim to Finish. It is shared by active_, the waiter thread and callers of
// Stop, so the done signal outlives the moment active_ is cleared. Its context derives from the
// caller's, so either side can end the run.
struct Process::Session {
  explicit Session(const Context& parent) : run(WithCancel(parent)) {}

  ScopedContext run;
  DoneSignal done;
  int pid = 0;  // set once the process exists (under Process::mu_)
};

// What Prepare hands to a launch. The cleanup is shared because its mutex makes it immovable and
// because the waiter thread keeps a reference for as long as the core runs.
struct Process::Prepared {
  platform::SpawnOptions options;
  WipedString stdin_bytes;
  std::shared_ptr<RunCleanup> cleanup;
};

Process::Process(ID id, stdfs::path binary, std::string hash, stdfs::path work_root)
    : id_(std::move(id)),
      binary_(std::move(binary)),
      hash_(std::move(hash)),
      work_root_(std::move(work_root)),
      command_([](const Context& ctx, platform::SpawnOptions options) {
        return platform::Spawn(ctx, std::move(options));
      }) {}

Process::~Process() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    session = active_;
  }
  // The wait happens outside mu_, since Finish takes that lock before it fires done.
  if (session) {
    session->run.cancel.Cancel();
    session->done.Wait();
  }
  // Joined even after done has fired: the thread may still be returning from Finish, and
  // destroying a joinable std::thread terminates the program.
  if (waiter_.joinable()) waiter_.join();
}

// Hashes the file anew on each call. A failed read and a wrong digest give the same error, so
// callers look at the context to tell a cancelled read apart.
Status Process::Verify(const Context& ctx) const {
  Result<crypto::Sha256Digest> digest = crypto::Sha256File(ctx, binary_);
  if (!digest) return ErrBinary;
  if (crypto::HexEncode(*digest) != hash_) return ErrBinary;
  return OkStatus();
}

// Repeats the payload and digest checks, so an executable changed since the validation is refused
// here. On success the caller takes over the folder through cleanup; on failure the folder has
// already been removed.
Result<Process::Prepared> Process::Prepare(const Context& ctx, const Config& config,
                                           bool validate) const {
  if (auto err = ctx.Err()) return *err;
  if (!PayloadRulesHold(config, id_)) return ErrInvalidConfig;
  if (Status s = Verify(ctx); !s) {
    // A stop while the digest is read is a cancelled start, not a damaged executable.
    if (ctx.Done()) return ValidationTimeoutError(ctx.Cause());
    return s.error();
  }
  if (!fs::MkdirAll(work_root_)) return ErrLaunch;
  Result<stdfs::path> dir = NewPrivateSessionDir(work_root_);
  if (!dir) return ErrLaunch;

  Prepared prepared;
  prepared.cleanup = std::make_shared<RunCleanup>(*dir);
  std::vector<std::string> args;
  if (id_ == kNimbar) {
    Result<SecretSession> lease = AcquireSecretSession(*dir);
    if (!lease) {
      prepared.cleanup->Run();
      return ErrLaunch;
    }
    prepared.cleanup->SetLease(std::move(*lease));
    Result<NimbarConfig> nimbar = DecodeNimbarConfig(config.Payload);
    // A run needs a socks port of at least 1, while a validation also accepts 0.
    if (!nimbar || !ValidateNimbarConfig(*nimbar, !validate)) {
      prepared.cleanup->Run();
      return ErrInvalidConfig;
    }
    stdfs::path key_file = *dir / kNimbarKeyFile;
    Status written = WriteKeyFile(key_file, nimbar->EncryptionKey);
    // Wiped before the write result is looked at, so both outcomes drop the decoded key. The
    // arguments below need only the path of the key file.
    nimbar->WipeKey();
    if (!written) {
      prepared.cleanup->Run();
      return ErrLaunch;
    }
    args = NimbarArguments(*nimbar, key_file);
  } else if (id_ == kXray) {
    // These cores read the configuration from standard input, which keeps the payload off the
    // command line.
    args = {"run", "-config", "stdin:", "-format", "json"};
    if (validate) args.push_back("-test");
  } else if (id_ == kMihomo) {
    args = {"-d", dir->string(), "-f", "-"};
    if (validate) args.push_back("-t");
  } else {  // sing-box
    args = {"-D", dir->string(), validate ? "check" : "run", "-c", "stdin"};
  }

  platform::SpawnOptions& o = prepared.options;
  o.exe = binary_;
  o.argv.push_back(binary_.string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.environment = CoreEnvironment();
  o.working_dir = *dir;
  o.hidden = true;
  // This is what makes Stop, a time limit or the caller's cancellation reach the core: each ends
  // the context, and the child dies with it.
  o.kill_on_context_end = true;
  if (id_ == kNimbar) {
    o.stdin_mode = platform::StdinMode::kNull;
  } else {
    o.stdin_mode = platform::StdinMode::kPipe;
    prepared.stdin_bytes = WipedString(config.Payload);
  }
  o.stdout_spec.mode = platform::OutputMode::kDiscard;
  o.stderr_spec.mode = platform::OutputMode::kDiscard;
  return prepared;
}

Status Process::Validate(const Context& ctx, const Config& config) {
  CommandFactory start_step;
  {
    std::lock_guard lock(mu_);
    // Copied so that mu_ is free during the validation; State and Stop must stay usable meanwhile.
    start_step = command_;
  }
  return ValidateWithLimits(ctx, config, kNativeValidationLimits, start_step).status;
}

// Runs the checks in order under one time budget, and each return goes through done, which removes
// the folder before the report is handed out.
ValidationReport Process::ValidateWithLimits(const Context& ctx, const Config& config,
                                             const ValidationLimits& limits,
                                             const CommandFactory& start_step) {
  ValidationBudget budget(ctx, limits);
  const Context& bctx = budget.ctx();
  ValidationProgressWriter writer;
  writer.Update([&](ValidationProgress& p) {
    p.PayloadBytes = static_cast<int64_t>(config.Payload.size());
    p.CreationLimitMilliseconds = WholeMilliseconds(limits.creation);
    p.ExecutionLimitMilliseconds = WholeMilliseconds(limits.execution);
    p.TotalLimitMilliseconds = WholeMilliseconds(limits.total);
  });
  std::shared_ptr<RunCleanup> cleanup;
  bool exited = false;
  auto done = [&](Status status, std::optional<Error> cause = std::nullopt) {
    if (cleanup) cleanup->Run();
    ValidationReport report{std::move(status), writer.Snapshot(exited), std::move(cause)};
    budget.Close();
    return report;
  };
  auto timeout = [&](std::string_view stage) {
    writer.Update([&](ValidationProgress& p) { p.Stage = std::string(stage); });
    std::optional<Error> cause = bctx.Cause();
    return done(ValidationTimeoutError(cause), cause);
  };

  if (auto err = bctx.Err()) return done(*err);
  if (!PayloadRulesHold(config, id_)) return done(ErrInvalidConfig);
  SteadyTime t = Now(bctx);
  if (Status s = Verify(bctx); !s) {
    // A stop or time-out while the digest is read is not a damaged executable.
    if (bctx.Done()) {
      std::optional<Error> cause = bctx.Cause();
      return done(ValidationTimeoutError(cause), cause);
    }
    return done(s);
  }
  writer.Update(
      [&](ValidationProgress& p) { p.VerifyMilliseconds = WholeMilliseconds(Now(bctx) - t); });

  // Nimbar is judged in this process: no folder is made and start_step is not called.
  if (id_ == kNimbar) {
    Result<NimbarConfig> nimbar = DecodeNimbarConfig(config.Payload);
    Status rules = nimbar ? ValidateNimbarConfig(*nimbar, false) : Status(ErrInvalidConfig);
    if (nimbar) nimbar->WipeKey();
    return done(rules ? OkStatus() : Status(ErrInvalidConfig));
  }

  t = Now(bctx);
  Result<Prepared> prepared = Prepare(bctx, config, true);
  writer.Update(
      [&](ValidationProgress& p) { p.PrepareMilliseconds = WholeMilliseconds(Now(bctx) - t); });
  if (!prepared) {
    if (bctx.Done()) return timeout("prepare");
    return done(prepared.error());
  }
  cleanup = prepared->cleanup;
  prepared->options.stdout_spec.mode = platform::OutputMode::kPipe;
  prepared->options.stderr_spec.mode = platform::OutputMode::kPipe;

  budget.BeginCreation();
  t = Now(bctx);
  Result<platform::Child> child = start_step(bctx, std::move(prepared->options));
  // One reading ends the start time and begins the wait time, so the two durations meet without a
  // gap.
  SteadyTime created = Now(bctx);
  writer.Update(
      [&](ValidationProgress& p) { p.StartMilliseconds = WholeMilliseconds(created - t); });
  if (!child) {
    if (bctx.Done()) return timeout("start");
    return done(ErrInvalidConfig);
  }
  StreamPump::Options streams;
  streams.stdin_pipe = child->TakeStdin();
  streams.stdin_bytes = prepared->stdin_bytes.get();
  streams.stdout_pipe = child->TakeStdout();
  streams.stderr_pipe = child->TakeStderr();
  streams.output = [&writer](std::string_view chunk) { writer.Write(chunk); };
  streams.stdin_written = [&writer](size_t n) { writer.AddStdin(n); };
  streams.stdin_eof = [&writer] { writer.SetStdinEof(); };
  StreamPump pump(std::move(streams));

  budget.BeginExecution();
  // Waits without a limit of its own. When the budget ends the child is killed and this returns,
  // so a timed-out core is still reaped and its exit recorded.
  Result<platform::ExitInfo> exit = platform::Wait(*child, Context::Background());
  // Something else holding the pipes open could delay their end, so reading is bounded. The pump
  // is finished or stopped before the snapshot is taken.
  if (!pump.WaitFinished(kStreamBound)) pump.Stop();
  exited = exit.has_value();
  writer.Update([&](ValidationProgress& p) {
    p.WaitMilliseconds = WholeMilliseconds(Now(bctx) - created);
    if (exit) {
      p.UserMilliseconds = WholeMilliseconds(exit->user_time);
      p.SystemMilliseconds = WholeMilliseconds(exit->kernel_time);
    }
    p.Stage = "wait";
  });
  // Tested before the exit code, because a core killed by the budget would otherwise read as an
  // invalid configuration.
  if (bctx.Done()) {
    std::optional<Error> cause = bctx.Cause();
    return done(ValidationTimeoutError(cause), cause);
  }
  if (exit && exit->exit_code == 0 && exit->signal == 0) return done(OkStatus());
  return done(ErrInvalidConfig);
}

Status Process::Start(const Context& ctx, const Config& config) {
  std::shared_ptr<Session> session;
  std::thread previous;
  CommandFactory command;
  {
    std::lock_guard lock(mu_);
    // The claim is made before any slow work, so a second Start is refused even while the first is
    // still validating.
    if (active_) return ErrAlreadyRunning;
    session = std::make_shared<Session>(ctx);
    active_ = session;
    previous = std::move(waiter_);
    command = command_;
  }
  // The earlier waiter has already cleared active_, so this is short. It leaves waiter_ free for
  // the assignment below.
  if (previous.joinable()) previous.join();

  Config copy{config.Engine, config.Payload};
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { Wipe(s); }
  } wipe_copy{copy.Payload};
  const Context& run = session->run.ctx;

  // From here each failure must call Finish; otherwise the runner would stay Preparing and Stop
  // would wait for a signal that does not come.
  if (Status s = Validate(run, copy); !s) {
    Finish(session);
    return s;
  }
  Result<Prepared> prepared = Prepare(run, copy, false);
  if (!prepared) {
    Finish(session);
    return prepared.error();
  }
  std::shared_ptr<RunCleanup> cleanup = prepared->cleanup;
  Result<platform::Child> child = command(run, std::move(prepared->options));
  if (!child) {
    // Read before Finish, which cancels this context and would make each launch failure look like
    // a cancellation.
    bool ended = run.Done();
    cleanup->Run();
    Finish(session);
    if (ended) return *run.Err();
    return ErrLaunch;
  }

  StreamPump::Options streams;
  streams.stdin_pipe = child->TakeStdin();
  streams.stdin_bytes = prepared->stdin_bytes.get();
  auto pump = std::make_unique<StreamPump>(std::move(streams));

  // Held while the pid and waiter_ are stored. A core that exits at once blocks in Finish until
  // both are set.
  std::lock_guard lock(mu_);
  session->pid = child->Pid();
  waiter_ = std::thread(
      [this, session, cleanup, pump = std::move(pump), child = std::move(*child)]() mutable {
        // Only reaps the child: its exit status is not reported from here.
        (void)platform::Wait(child, Context::Background());
        if (!pump->WaitFinished(kStreamBound)) pump->Stop();
        pump.reset();
        // The folder goes before Finish, so an idle state means that nothing of the run is left.
        cleanup->Run();
        Finish(session);
      });
  return OkStatus();
}

void Process::Finish(const std::shared_ptr<Session>& session) {
  session->run.cancel.Cancel();
  {
    std::lock_guard lock(mu_);
    if (active_ == session) active_.reset();
  }
  // Fired last, so whoever wakes finds active_ cleared and can start again.
  session->done.Fire();
}

ProcessState Process::State() const {
  std::lock_guard lock(mu_);
  ProcessState state;
  if (!active_) return state;
  // The pid stays 0 until the launch succeeds, and it stays set until Finish, so Running also
  // covers the clean-up after the core's exit.
  if (active_->pid == 0) {
    state.Preparing = true;
  } else {
    state.Running = true;
    state.PID = active_->pid;
  }
  return state;
}

Status Process::Stop(const Context& ctx) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    session = active_;
  }
  if (!session) return OkStatus();
  // Cancelled before waiting, so the run ends even when ctx has already ended and the wait fails
  // at once.
  session->run.cancel.Cancel();
  return session->done.Wait(ctx);
}

Result<std::shared_ptr<Process>> NewProcess(std::string_view id, const stdfs::path& binary,
                                            std::string_view digest, const stdfs::path& work_root) {
  if (!IsEngineId(id)) return ErrUnavailable;
  Result<crypto::Bytes> bytes = crypto::HexDecode(digest);
  if (!bytes || bytes->size() != 32) return ErrBinary;
  if (!binary.is_absolute() || !work_root.is_absolute()) return ErrBinary;
  // Encoding the decoded bytes again gives the digest the same letter case that Verify compares
  // with. Plain new is used because make_shared cannot reach the private constructor that this
  // friend can.
  return std::shared_ptr<Process>(
      new Process(std::string(id), binary, crypto::HexEncode(*bytes), work_root));
}

}  // namespace vantora::engine
