// The native managed start: the hook table every production table starts from (the machine's
// own preflight, admission, IPv6 and address checks, interface waits and snapshots, the leased
// profile routes, the egress health check and the data-plane probe), the loading of a single
// engine process after its build record, and StartManagedProfile for mihomo and sing-box.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/engine/core/runner.h"
#include "client/runtime/managedtun/pipeline.h"

namespace vantora::managedtun {

inline constexpr std::string_view kManagedTunSubnetOccupied = "managed_tun_subnet_occupied";

// What a start trusts besides the hook values: the roots the health checks and the data-plane
// probe verify their servers against. The host passes none (the system's roots); a test host
// passes the CA it made.
struct ManagedStartOptions {
  std::optional<std::string> trusted_roots_pem;
};

// A single engine process as the pipeline drives it.
class EngineProcess final : public ManagedProcess {
 public:
  explicit EngineProcess(std::shared_ptr<engine::Process> process)
      : process_(std::move(process)) {}
  Status Start(const Context& ctx, const engine::Config& config) override {
    return process_->Start(ctx, config);
  }
  engine::ProcessState State() const override { return process_->State(); }
  Status Stop(const Context& ctx) override { return process_->Stop(ctx); }
  const std::shared_ptr<engine::Process>& process() const { return process_; }

 private:
  std::shared_ptr<engine::Process> process_;
};

// The runner of "mihomo" or "sing-box" (engine_unavailable for another id) after its build
// record: a read error as it is, a record that does not decode or names another id
// engine_binary_verification_failed.
ProcessResult loadManagedProcessFor(const std::filesystem::path& engines,
                                    const std::filesystem::path& work_root,
                                    std::string_view engine_id);
// loadManagedProcessFor with "mihomo".
ProcessResult loadManagedProcess(const std::filesystem::path& engines,
                                 const std::filesystem::path& work_root);

// interface_identity_unavailable when an interface already bears `device`;
// managed_tun_subnet_occupied when an interface address overlaps `prefix`; a listing error as
// it is.
Status checkManagedAddressAvailable(std::string_view device, const netaddr::Prefix& prefix);

ManagedDependencies nativeManagedDependencies(const ManagedStartOptions& options = {});

// The pipeline with the native table, for mihomo and sing-box profiles; another engine fails
// at compile_config with engine_unavailable.
ManagedStart StartManagedProfile(const Context& ctx, const profile::Profile& profile,
                                 const netaddr::Address& endpoint, int64_t port,
                                 const std::filesystem::path& engines,
                                 const std::filesystem::path& work_root,
                                 const std::filesystem::path& journal_path,
                                 const ManagedStartOptions& options = {});

}  // namespace vantora::managedtun
