// The turnstile of one owner's network work: connect, stop and recover take turns through a
// single token, and a session registered by a connect admits only a stop until that stop clears
// it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::networkhost::ownership {

inline constexpr std::string_view kNetworkLifecycleBusy = "network_lifecycle_session_active";
inline constexpr std::string_view kNetworkLifecycleLeaseClosed = "network_lifecycle_lease_closed";

// A registered session admits only a "stop".
inline const Error ErrNetworkLifecycleBusy{kNetworkLifecycleBusy};
// The lease has given its token back.
inline const Error ErrNetworkLifecycleLeaseClosed{kNetworkLifecycleLeaseClosed};

// The three kinds of network work, spelled exactly.
inline constexpr std::string_view kLifecycleConnect = "connect";
inline constexpr std::string_view kLifecycleStop = "stop";
inline constexpr std::string_view kLifecycleRecover = "recover";

class NetworkLifecycleLease;

// One per owner of network work, shared by every component that must take turns with the others.
class NetworkLifecycle : public std::enable_shared_from_this<NetworkLifecycle> {
 public:
  NetworkLifecycle(const NetworkLifecycle&) = delete;
  NetworkLifecycle& operator=(const NetworkLifecycle&) = delete;

  // Waits for the token (or the end of `ctx`, whose error is then returned and no token kept).
  // An operation other than the three kinds is recovery_record_invalid. While a session is
  // registered only "stop" is admitted; other kinds give the token straight back and fail with
  // ErrNetworkLifecycleBusy.
  Result<std::unique_ptr<NetworkLifecycleLease>> Begin(const Context& ctx,
                                                       std::string_view operation);

  // The registered session, or the empty text.
  std::string ActiveSession() const;

 private:
  friend class NetworkLifecycleLease;
  friend std::shared_ptr<NetworkLifecycle> NewNetworkLifecycle();

  // Made by NewNetworkLifecycle only: leases keep their lifecycle alive through a shared pointer.
  NetworkLifecycle() = default;

  void PutTokenBack();

  // Guards `token_available_` and wakes waiters in Begin.
  ContextCondition token_;
  bool token_available_ = true;

  mutable std::mutex mu_;
  std::string active_;
};

// A new lifecycle: no session registered, its one token free.
std::shared_ptr<NetworkLifecycle> NewNetworkLifecycle();

// The registered session of `lifecycle`, or the empty text (also for no lifecycle).
std::string ActiveSession(const NetworkLifecycle* lifecycle);

// One turn of network work. Gives its token back on Release, or when destroyed unreleased.
class NetworkLifecycleLease {
 public:
  NetworkLifecycleLease(std::shared_ptr<NetworkLifecycle> owner, std::string operation);
  ~NetworkLifecycleLease();
  NetworkLifecycleLease(const NetworkLifecycleLease&) = delete;
  NetworkLifecycleLease& operator=(const NetworkLifecycleLease&) = delete;

  const std::string& operation() const { return operation_; }

  // A "connect" lease makes a valid recovery id the active session; ErrNetworkLifecycleBusy
  // when one is already registered (which is kept).
  Status RegisterSession(std::string_view id);
  // A "stop" lease clears the active session when it is exactly `id`; any other (or none) is
  // recovery_record_id_mismatch and changes nothing.
  Status ConfirmStopped(std::string_view id);
  // Gives the token back the first time; later calls do nothing.
  void Release();

 private:
  // Registers (`kind` "connect") or clears ("stop") the session `id`: the lease's mutex, then
  // the lifecycle's.
  Status ChangeSession(std::string_view kind, std::string_view id);

  std::mutex mu_;
  std::shared_ptr<NetworkLifecycle> owner_;
  const std::string operation_;
  bool released_ = false;
};

}  // namespace vantora::networkhost::ownership
