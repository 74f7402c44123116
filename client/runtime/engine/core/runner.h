// The core process runner: one object per core executable that verifies the executable by its
// digest, validates a configuration with the core's own test mode, prepares a private working
// folder, builds the command line and environment, hands the configuration over, starts the
// core hidden, watches it until it exits, and stops it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/runtime/engine/core/validation.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/profileview/profile_view.h"

namespace vantora::engine {

// True for one of the engine ids of profile_view.h.
bool IsEngineId(std::string_view id);

// The environment of every core: SystemRoot, WINDIR, TEMP and TMP as "NAME=value", in that
// order, each only when this process has it.
std::vector<std::string> CoreEnvironment();

inline constexpr size_t kMaxPayloadBytes = size_t{1} << 20;

// At most one of Preparing and Running; both false is idle. PID is 0 unless Running.
struct ProcessState {
  bool Preparing = false;
  bool Running = false;
  int PID = 0;
};

// {"preparing":…,"running":…,"pid":…}, pid omitted when 0.
std::string ProcessStateJson(const ProcessState& state);

// Creates the child process of a prepared run; the child must die when `ctx` ends.
using CommandFactory =
    std::function<Result<platform::Child>(const Context& ctx, platform::SpawnOptions options)>;

// How the two-core chain drives a core.
class ChainChild {
 public:
  virtual ~ChainChild() = default;
  virtual const ID& Id() const = 0;
  virtual Status Start(const Context& ctx, const Config& config) = 0;
  virtual ProcessState State() const = 0;
  virtual Status Stop(const Context& ctx) = 0;
  virtual Status Validate(const Context& ctx, const Config& config) = 0;
};

class Process final : public ChainChild {
 public:
  ~Process() override;  // cancels a run in progress and waits for its end
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const ID& Id() const override { return id_; }
  const std::filesystem::path& Binary() const { return binary_; }
  const std::string& Hash() const { return hash_; }
  const std::filesystem::path& WorkRoot() const { return work_root_; }

  // A test run of the configuration that serves no traffic, under the native limits.
  Status Validate(const Context& ctx, const Config& config) override;
  // Validates, prepares and launches; returns once the process exists. The run lives until
  // `ctx` ends, Stop is called or the core exits.
  Status Start(const Context& ctx, const Config& config) override;
  ProcessState State() const override;
  // Ends the run and waits until it has ended completely (process gone, folder removed), or
  // until `ctx` ends (its error; the run still ends by itself).
  Status Stop(const Context& ctx) override;

  // Validate with given limits and start step, and the full report.
  ValidationReport ValidateWithLimits(const Context& ctx, const Config& config,
                                      const ValidationLimits& limits,
                                      const CommandFactory& start_step);

 private:
  friend Result<std::shared_ptr<Process>> NewProcess(std::string_view id,
                                                     const std::filesystem::path& binary,
                                                     std::string_view digest,
                                                     const std::filesystem::path& work_root);
  struct Session;
  struct Prepared;

  Process(ID id, std::filesystem::path binary, std::string hash, std::filesystem::path work_root);

  Status Verify(const Context& ctx) const;
  Result<Prepared> Prepare(const Context& ctx, const Config& config, bool validate) const;
  void Finish(const std::shared_ptr<Session>& session);

  const ID id_;
  const std::filesystem::path binary_;
  const std::string hash_;
  const std::filesystem::path work_root_;
  CommandFactory command_;

  mutable std::mutex mu_;
  std::shared_ptr<Session> active_;
  std::thread waiter_;  // the last run's waiter; joined before the next run and on destruction
};

// A runner for engine `id` (one of the four ids, else ErrUnavailable) with the executable at
// `binary`, its expected SHA-256 as 64 hexadecimal characters of either case and the folder
// under which runs get their private folders (ErrBinary for a bad digest or a relative path).
// Touches no file.
Result<std::shared_ptr<Process>> NewProcess(std::string_view id,
                                            const std::filesystem::path& binary,
                                            std::string_view digest,
                                            const std::filesystem::path& work_root);

}  // namespace vantora::engine
