// A managed tunnel whose answers a test sets: healthy or degraded, owning its network changes or
// not, its system health passing or failing, ending by itself with a reason. Close ends it at
// once with the close result the test chose. Shared by the tests of the engine manager's tunnel
// side and the owned tunnel manager; no product code uses it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/tunnelview/managed_tunnel.h"

namespace vantora::testing {

class ScriptedTunnel final : public engine::ManagedTunnel, public engine::SystemHealthProbe {
 public:
  Status CheckRecoveryOwnership(const Context& ctx) override {
    ++ownership_checks;
    if (auto err = ctx.Err()) return *err;
    if (Done() || !owns.load()) return Error("tunnel_ownership_lost");
    return OkStatus();
  }
  Status Close(const Context&) override {
    ++closes;
    std::lock_guard lock(mu_);
    stopping_ = true;
    done_ = true;
    return close_result_;
  }
  bool Done() const override {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::optional<Error> Err() const override {
    std::lock_guard lock(mu_);
    return done_ ? end_reason_ : std::nullopt;
  }
  Status ProbeProxy(const Context& ctx) override {
    if (auto err = ctx.Err()) return *err;
    return healthy.load() ? OkStatus() : Status(Error("tunnel_probe_failed"));
  }
  bool ProxyHealthy() const override { return healthy.load(); }
  bool Stopping() const override {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  Status CheckSystemHealth(const Context& ctx) override {
    ++system_checks;
    if (auto err = ctx.Err()) return *err;
    return system_ok.load() ? OkStatus() : Status(Error("tunnel_probe_failed"));
  }

  // The tunnel ends by itself (its engine exited): with a reason it reads "tun_failed".
  void End(std::optional<Error> reason) {
    std::lock_guard lock(mu_);
    stopping_ = true;
    done_ = true;
    end_reason_ = std::move(reason);
  }
  // Only the teardown has begun.
  void BeginStopping() {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  void SetCloseResult(Status result) {
    std::lock_guard lock(mu_);
    close_result_ = std::move(result);
  }

  std::atomic<bool> healthy{true};
  std::atomic<bool> owns{true};
  std::atomic<bool> system_ok{true};
  std::atomic<int> closes{0};
  std::atomic<int> ownership_checks{0};
  std::atomic<int> system_checks{0};

 private:
  mutable std::mutex mu_;
  bool stopping_ = false;
  bool done_ = false;
  std::optional<Error> end_reason_;
  Status close_result_ = OkStatus();
};

// An ownership service that records what it was asked and refuses when told to.
class RecordingOwnership final : public engine::ManagedTunnelOwnership {
 public:
  Status ConfirmStopped(const Context&, std::string_view session_id) override {
    std::lock_guard lock(mu);
    confirmed.emplace_back(session_id);
    if (refuse_confirm) return Error("ownership_confirm_refused");
    return OkStatus();
  }
  Status ReserveSession(const Context&, std::string_view session_id) override {
    std::lock_guard lock(mu);
    reserved.emplace_back(session_id);
    if (refuse_reserve) return Error("ownership_reserve_refused");
    return OkStatus();
  }

  std::mutex mu;
  bool refuse_confirm = false;
  bool refuse_reserve = false;
  std::vector<std::string> confirmed;
  std::vector<std::string> reserved;
};

}  // namespace vantora::testing
