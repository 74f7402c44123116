/*
 * Keeps a ledger that maps each session id to whether its retirement was proven, next to at most
 * one active id. Connect enters an id as unretired and active before it asks for admission.
 * Reconcile and Shutdown turn that entry to retired once the engine manager reports no session and
 * the retirement authority agrees. Entries are not erased, which is what makes an id usable once.
 */
#include "client/runtime/engine/manager/owned_tunnel.h"

#include <utility>

#include "client/runtime/internal/guard/guarded_call.h"

namespace vantora::engine {

Status ownedTunAuthority(const Context& ctx, const OwnedTunAuthority& authority) {
  if (ctx.Done() || !authority) return Error(kOwnedTunAuthorityUnconfirmed);
  Status s = GuardedCall("ownedTunAuthority", kOwnedTunAuthorityUnconfirmed, authority, ctx);
  if (!s || ctx.Done()) return Error(kOwnedTunAuthorityUnconfirmed);
  return OkStatus();
}

Result<std::unique_ptr<OwnedTunnelManager>> OwnedTunnelManager::New(
    ManagerOptions options, ExperimentalOwnedTunnelConfiguration configuration,
    OwnedTunAuthority admit, OwnedTunAuthority retired) {
  if (!admit || !retired) return Error(kOwnedTunAuthorityRequired);
  auto manager = std::make_unique<Manager>(std::move(options));
  // The engine manager's own error is passed on here, unlike an authority's answer.
  if (Status s = manager->ConfigureExperimentalOwnedTunnel(std::move(configuration)); !s) {
    return s.error();
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<OwnedTunnelManager>(
      new OwnedTunnelManager(std::move(manager), std::move(admit), std::move(retired)));
}

Status OwnedTunnelManager::Connect(const Context& ctx, const EngineProfile& profile,
                                   const std::string& id) {
  std::lock_guard lock(mu_);
  // The record limit is tested before reuse: with 16 records even a known id gets the admission
  // code.
  if (ctx.Done() || !validProxyOwner(id) || !profile.tun_enabled || closed_ || !active_.empty() ||
      records_.size() >= kOwnedTunMaxRecords) {
    return Error(kOwnedTunAdmissionUnconfirmed);
  }
  if (records_.contains(id)) return Error(kOwnedTunOwnerReused);
  // Recorded before the authority is asked, so a refusal or a failed start leaves the id active
  // and blocks other ids until Reconcile.
  records_[id] = false;
  active_ = id;
  if (Status s = ownedTunAuthority(ctx, admit_); !s) return s;
  return manager_->ConnectOwnedTunnel(ctx, profile, id);
}

Status OwnedTunnelManager::Reconcile(const Context& ctx, const std::string& id) {
  std::lock_guard lock(mu_);
  if (ctx.Done() || !validProxyOwner(id) || closed_) return Error(kOwnedTunCleanupUnconfirmed);
  auto record = records_.find(id);
  // Comes before the owner check, so a retired id succeeds even while another is active.
  if (record != records_.end() && record->second) return OkStatus();
  if (!active_.empty() && active_ != id) return Error(kOwnedTunOwnerMismatch);
  std::string running = manager_->TunnelSessionID();
  if (record == records_.end()) {
    // An id this manager never admitted is taken on only while nothing else runs.
    if (records_.size() >= kOwnedTunMaxRecords || !running.empty()) {
      return Error(kOwnedTunCleanupUnconfirmed);
    }
    // A refused proof below leaves this id active, to be reconciled again.
    records_[id] = false;
    active_ = id;
  }
  if (!running.empty()) {
    if (running != id) return Error(kOwnedTunOwnerMismatch);
    if (Status s = manager_->StopTunnelSession(ctx, id); !s) {
      return Error(kOwnedTunCleanupUnconfirmed);
    }
  }
  // The session is looked up afresh after the stop; while one remains, the authority is not asked.
  if (!manager_->TunnelSessionID().empty() || !ownedTunAuthority(ctx, retired_)) {
    return Error(kOwnedTunCleanupUnconfirmed);
  }
  records_[id] = true;
  active_.clear();
  return OkStatus();
}

Status OwnedTunnelManager::AuditOperation(const Context& ctx, const std::string& id) {
  std::lock_guard lock(mu_);
  auto record = records_.find(id);
  // closed_ is not consulted, so audits still work after Shutdown.
  if (!validProxyOwner(id) || record == records_.end() || !record->second || active_ == id ||
      !manager_->TunnelSessionID().empty()) {
    return Error(kOwnedTunRetirementUnconfirmed);
  }
  return ownedTunAuthority(ctx, retired_);
}

Status OwnedTunnelManager::Health(const Context& ctx, const std::string& id) {
  std::lock_guard lock(mu_);
  auto record = records_.find(id);
  if (ctx.Done() || !validProxyOwner(id) || closed_ || id != active_ ||
      (record != records_.end() && record->second)) {
    return Error(kOwnedTunHealthUnconfirmed);
  }
  return ownedTunAuthority(
      ctx, [this, &id](const Context& c) { return manager_->CheckOwnedTunnelHealth(c, id); });
}

Status OwnedTunnelManager::Shutdown(const Context& ctx) {
  std::lock_guard lock(mu_);
  // Set before anything can fail: an unconfirmed shutdown still bars new work, and Shutdown may be
  // called again.
  closed_ = true;
  if (ctx.Done() || !manager_->Stop(ctx) || !manager_->TunnelSessionID().empty() ||
      !ownedTunAuthority(ctx, retired_)) {
    return Error(kOwnedTunShutdownUnconfirmed);
  }
  if (!active_.empty()) records_[active_] = true;
  active_.clear();
  return OkStatus();
}

}  // namespace vantora::engine
