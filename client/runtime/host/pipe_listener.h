// The control pipe's server side: a Listener that makes the pipe instances with an access list
// admitting only the local system account and one user, waits for clients and, on a host that
// runs as the local system account, passes every client through the client check before the
// control server sees it. Checks run on threads of their own while the listener goes on
// waiting for clients, so a client that is slow to examine holds up nobody else.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/clientauth/client_authorizer.h"
#include "client/runtime/host/conn.h"
#include "client/runtime/host/task_group.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/platform/pipe/pipe_server.h"

namespace vantora::host {

// Decides whether the process at the other end of `instance` may use the control pipe, given the
// user it must run as; admits with the client's logon session id. A refusal's error is logged.
// `ctx` ends when the listener closes: a check still waiting then gives up.
using ClientCheck = std::function<Result<uint32_t>(
    const Context& ctx, const platform::PipeInstance& instance, std::string_view expected_sid)>;
using DenialLog = std::function<void(const Error& denial)>;

// How many instances a listener keeps ready by default: more than the clients that the user
// interface and its tools start at once.
inline constexpr size_t kReadyPipeInstances = 64;
// How many client checks a listener runs at once by default; further clients wait in the
// pipe's queue until one ends.
inline constexpr size_t kConcurrentClientChecks = 32;

struct PipeListenerOptions {
  std::string name;        // empty: the control pipe
  std::string caller_sid;  // a fixed expected client user; empty: chosen per Accept
  // None: on the local system account every client is refused.
  ClientCheck check_client;
  DenialLog log_denial;  // none: refusals are dropped silently
  // Run once, when the listener first waits for a client on the local system account (the
  // client check's slow signer verdicts start there, before the first client arrives).
  std::function<void()> prewarm;
  // Client-less instances kept ready beside the one Accept waits on: that many clients can open
  // the pipe at once while earlier ones are being examined, where fewer would be told that every
  // instance is busy. The pipe allows 255 instances in all.
  size_t ready_instances = kReadyPipeInstances;
  // Client checks running at once (at least one).
  size_t concurrent_checks = kConcurrentClientChecks;
};

// A user account SID: valid, its canonical text equal to `sid` byte for byte, beginning with
// "S-1-5-21-" and holding exactly seven "-". Anything else is "unauthorized".
Result<platform::Sid> parseAndValidateUserSID(std::string_view sid);

// The pipe's descriptor for a local-system host serving `caller_sid`:
// "D:P(A;;GA;;;SY)(A;;0x12019b;;;<caller>)". A process SID other than S-1-5-18 or a caller that
// fails parseAndValidateUserSID is "unauthorized".
Result<std::string> protectedPipeCallerDescriptor(std::string_view process_sid,
                                                  std::string_view caller_sid);

// The descriptor for this host and the client user it expects (empty when no check runs).
struct PipeSecurity {
  std::string sddl;
  std::string expected_sid;
  bool local_system = false;
};
// With a caller SID, the protected form; on a host that is not the local system account, its
// own account with full access; on the local system account, the user named by
// VANTORA_PIPE_USER_SID, which must pass parseAndValidateUserSID.
Result<PipeSecurity> ChoosePipeSecurity(const platform::Sid& process_sid,
                                        std::string_view caller_sid);

class PipeListener : public Listener {
 public:
  ~PipeListener() override;

  // Accepts the next admitted client: one whose check ended while an earlier call was waiting
  // comes first, else the next client whose check ends, in the order the checks end. Failures
  // to read the host's identity or to choose the descriptor end this call and leave the
  // listener open; a client that connects and fails before it is served is dropped and the
  // next one awaited; only repeated failure to create an instance closes the listener for good.
  Result<std::unique_ptr<Conn>> Accept() override;
  void Close() override;
  Addr Address() const override;

 private:
  friend Result<std::unique_ptr<PipeListener>> NewPipeListenerWithOptions(PipeListenerOptions);
  PipeListener(PipeListenerOptions options, ScopedContext stop);

  Result<platform::PipeInstance> NextInstance(const PipeSecurity& security);
  // Keeps a client-less instance for a later Accept, or closes it when enough are kept.
  void Recycle(platform::PipeInstance instance);
  // Makes instances until `ready_instances` wait beside the one in use; a failure is left for
  // the next Accept, which makes its own when none is ready.
  void TopUpLocked(const std::string& sddl);
  // Runs the client check of `instance`'s client on a thread of its own; an admitted client
  // joins admitted_ and wakes the waiting Accept, a refused one is logged and its instance
  // recycled.
  void StartCheck(platform::PipeInstance instance, std::string expected_sid);

  const PipeListenerOptions options_;
  const std::string name_;
  ScopedContext stop_;  // ends when Close runs, waking a waiting Accept

  std::mutex accept_mu_;
  std::once_flag prewarm_once_;
  std::mutex state_mu_;
  std::vector<platform::PipeInstance> ready_;
  bool started_ = false;
  bool closed_ = false;
  int creation_failures_ = 0;
  // Clients admitted and not yet handed out, and checks still running.
  std::deque<std::unique_ptr<Conn>> admitted_;
  size_t checking_ = 0;
  std::condition_variable check_ended_;
  // Ends the current Accept's wait for a client when a check ends; null between waits.
  const CancelScope* waiting_ = nullptr;
  TaskGroup checks_;  // last: joined before the rest goes
};

// Creates the listener and its first instance at once, with the first-instance flag: when
// another process serves the name it fails here (code 5), before the caller publishes anything.
Result<std::unique_ptr<PipeListener>> NewPipeListenerWithOptions(PipeListenerOptions options);
// The host's listener, as the host assembly makes it for either verb: the control pipe, no fixed
// caller, and, whenever the host runs as the local system account, every client put through
// authorizeClient over one ClientAuthorizer for the listener's life, with the signer check
// authenticodeTrusted (the build's pinned publisher) of the client programs in the running
// program's folder; refusals go to the authorizer's denial log, the signer checks start with the
// first wait for a client. On any other account the access list admits only that account and
// the local system account, and no check runs. `client_auth` replaces those parts only for a
// test host serving a test install folder.
Result<std::unique_ptr<PipeListener>> NewPipeListener(ClientAuthorizerOptions client_auth = {});
// The same for one fixed client user (`caller_sid` must pass parseAndValidateUserSID).
Result<std::unique_ptr<PipeListener>> NewPipeListenerWithCallerSID(
    std::string caller_sid, ClientAuthorizerOptions client_auth = {});

}  // namespace vantora::host
