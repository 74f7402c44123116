#include "client/runtime/host/pipe_listener.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/pipe/pipe_codes.h"

namespace vantora::host {
namespace {

constexpr std::string_view kPipeUserSidEnv = "VANTORA_PIPE_USER_SID";
// Generic read and write with synchronise and read control, without the right to create
// instances of the pipe.
constexpr std::string_view kClientPipeRights = "0x12019b";
// Used when no user can be chosen yet: nobody but the local system account can connect.
constexpr std::string_view kSystemOnlySddl = "D:P(A;;GA;;;SY)";
// Instance creation is retried this often, with kRetryPause between, before the listener
// gives up for good.
constexpr int kCreateAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{100};

Error Unauthorized() { return Error(kUnauthorized); }
Error ClosedError() { return Error(kListenerClosed); }

// An accepted client: the pipe instance it connected to and its logon session.
class PipeConn : public Conn {
 public:
  PipeConn(platform::PipeInstance instance, uint32_t session)
      : instance_(std::move(instance)), session_(session) {}
  ~PipeConn() override { instance_.Close(); }

  Result<size_t> Read(const Context& ctx, std::span<char> buffer) override {
    Result<size_t> n = instance_.Read(ctx, buffer);
    if (!n) return Error::Context("vantora-control", n.error());
    return n;
  }
  Status Write(const Context& ctx, std::string_view data) override {
    Status s = instance_.Write(ctx, data);
    if (!s) return Error::Context("vantora-control", s.error());
    return s;
  }
  void Close() override { instance_.Close(); }
  std::optional<uint32_t> ClientSessionID() const override { return session_; }
  uintptr_t PipeHandle() const override { return platform::HandleToken(instance_.Handle()); }

 private:
  platform::PipeInstance instance_;
  const uint32_t session_;
};

Result<platform::PipeInstance> CreateInstance(const std::string& name, const std::string& sddl,
                                              bool first) {
  platform::PipeInstanceOptions options;
  options.security = sddl;
  options.first_instance = first;
  options.max_instances = platform::kPipeUnlimitedInstances;
  return platform::CreatePipeInstance(name, options);
}

}  // namespace

Result<platform::Sid> parseAndValidateUserSID(std::string_view sid) {
  Result<platform::Sid> parsed = platform::ParseSid(sid);
  if (!parsed || parsed->ToString() != sid || !sid.starts_with("S-1-5-21-") ||
      std::count(sid.begin(), sid.end(), '-') != 7) {
    return Unauthorized();
  }
  return parsed;
}

Result<std::string> protectedPipeCallerDescriptor(std::string_view process_sid,
                                                  std::string_view caller_sid) {
  if (process_sid != platform::LocalSystemSid().ToString()) return Unauthorized();
  if (Result<platform::Sid> caller = parseAndValidateUserSID(caller_sid); !caller) {
    return caller.error();
  }
  return "D:P(A;;GA;;;SY)(A;;" + std::string(kClientPipeRights) + ";;;" + std::string(caller_sid) +
         ")";
}

Result<PipeSecurity> ChoosePipeSecurity(const platform::Sid& process_sid,
                                        std::string_view caller_sid) {
  const std::string process = process_sid.ToString();
  const bool system = process_sid == platform::LocalSystemSid();
  if (!caller_sid.empty()) {
    Result<std::string> sddl = protectedPipeCallerDescriptor(process, caller_sid);
    if (!sddl) return sddl.error();
    return PipeSecurity{*sddl, std::string(caller_sid), system};
  }
  if (!system) return PipeSecurity{"D:P(A;;GA;;;SY)(A;;GA;;;" + process + ")", "", false};
  const char* env = std::getenv(std::string(kPipeUserSidEnv).c_str());
  const std::string user = env == nullptr ? "" : env;
  if (Result<platform::Sid> valid = parseAndValidateUserSID(user); !valid) return valid.error();
  return PipeSecurity{"D:P(A;;GA;;;SY)(A;;" + std::string(kClientPipeRights) + ";;;" + user + ")",
                      user, true};
}

PipeListener::PipeListener(PipeListenerOptions options, ScopedContext stop)
    : options_(std::move(options)),
      name_(options_.name.empty() ? std::string(kControlPipeName) : options_.name),
      stop_(std::move(stop)) {}

PipeListener::~PipeListener() { Close(); }

Result<std::unique_ptr<PipeListener>> NewPipeListenerWithOptions(PipeListenerOptions options) {
  if (!options.caller_sid.empty()) {
    if (Result<platform::Sid> caller = parseAndValidateUserSID(options.caller_sid); !caller) {
      return caller.error();
    }
  }
  std::unique_ptr<PipeListener> listener(
      new PipeListener(std::move(options), WithCancel(Context::Background())));
  // The instance's access list is the endpoint's for its whole life; when no user can be chosen
  // yet, nobody else may connect (Accept then reports why).
  Result<PipeSecurity> security =
      ChoosePipeSecurity(platform::ProcessUserSid(), listener->options_.caller_sid);
  const std::string sddl = security ? security->sddl : std::string(kSystemOnlySddl);
  Result<platform::PipeInstance> first = CreateInstance(listener->name_, sddl, /*first=*/true);
  if (!first) return first.error();
  std::lock_guard lock(listener->state_mu_);
  listener->ready_.push_back(std::move(*first));
  listener->started_ = true;
  listener->TopUpLocked(sddl);
  return listener;
}

namespace {

// The client check and its signer prewarm over one ClientAuthorizer. The listener calls them only
// on the local system account.
PipeListenerOptions AuthorizedOptions(ClientAuthorizerOptions client_auth) {
  // Held by both hooks, so it lives as long as the listener's options; the listener joins its
  // checks before they go.
  auto authorizer = std::make_shared<ClientAuthorizer>(std::move(client_auth));
  PipeListenerOptions options;
  options.check_client = [authorizer](const Context& ctx, const platform::PipeInstance& instance,
                                      std::string_view expected_sid) {
    return authorizer->Check(ctx, instance, expected_sid);
  };
  options.prewarm = [authorizer] { authorizer->PrewarmOnce(); };
  return options;
}

}  // namespace

Result<std::unique_ptr<PipeListener>> NewPipeListener(ClientAuthorizerOptions client_auth) {
  return NewPipeListenerWithOptions(AuthorizedOptions(std::move(client_auth)));
}

Result<std::unique_ptr<PipeListener>> NewPipeListenerWithCallerSID(
    std::string caller_sid, ClientAuthorizerOptions client_auth) {
  if (caller_sid.empty()) return Unauthorized();
  PipeListenerOptions options = AuthorizedOptions(std::move(client_auth));
  options.caller_sid = std::move(caller_sid);
  return NewPipeListenerWithOptions(std::move(options));
}

Result<platform::PipeInstance> PipeListener::NextInstance(const PipeSecurity& security) {
  {
    std::lock_guard lock(state_mu_);
    if (closed_) return ClosedError();
    if (!ready_.empty()) {
      platform::PipeInstance instance = std::move(ready_.back());
      ready_.pop_back();
      TopUpLocked(security.sddl);
      return instance;
    }
  }
  Error last = ClosedError();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (attempt > 0 && stop_.ctx.WaitFor(kRetryPause)) return ClosedError();
    Result<platform::PipeInstance> made = CreateInstance(name_, security.sddl, !started_);
    if (made) {
      std::lock_guard lock(state_mu_);
      started_ = true;
      if (closed_) {
        made->Close();
        return ClosedError();
      }
      return made;
    }
    last = made.error();
  }
  std::lock_guard lock(state_mu_);
  closed_ = true;
  return last;
}

void PipeListener::Recycle(platform::PipeInstance instance) {
  std::lock_guard lock(state_mu_);
  // Kept rather than closed while it can serve: closing the last instance would give the name
  // up until the next one is made.
  if (!closed_ && ready_.size() < std::max<size_t>(options_.ready_instances, 1)) {
    ready_.push_back(std::move(instance));
  } else {
    instance.Close();
  }
}

void PipeListener::TopUpLocked(const std::string& sddl) {
  while (!closed_ && ready_.size() < options_.ready_instances) {
    Result<platform::PipeInstance> made = CreateInstance(name_, sddl, /*first=*/false);
    if (!made) return;
    ready_.push_back(std::move(*made));
  }
}

Result<std::unique_ptr<Conn>> PipeListener::Accept() {
  std::lock_guard accept_lock(accept_mu_);
  const size_t check_limit = std::max<size_t>(options_.concurrent_checks, 1);
  for (;;) {
    {
      std::unique_lock lock(state_mu_);
      // With every check slot taken, the next client waits in the pipe's queue until a check
      // ends.
      check_ended_.wait(
          lock, [&] { return closed_ || !admitted_.empty() || checking_ < check_limit; });
      if (closed_) return ClosedError();
      if (!admitted_.empty()) {
        std::unique_ptr<Conn> conn = std::move(admitted_.front());
        admitted_.pop_front();
        return conn;
      }
    }
    const platform::Sid process_sid = platform::ProcessUserSid();
    if (options_.prewarm && process_sid == platform::LocalSystemSid()) {
      std::call_once(prewarm_once_, options_.prewarm);
    }
    Result<PipeSecurity> security = ChoosePipeSecurity(process_sid, options_.caller_sid);
    if (!security) return security.error();
    Result<platform::PipeInstance> instance = NextInstance(*security);
    if (!instance) return instance.error();

    // The ready instances share the name with this one, so clients that arrive while it waits
    // or while earlier clients are examined queue on them instead of finding the pipe busy. A
    // check that ends meanwhile ends the wait, so its client is handed out at once.
    ScopedContext wait = WithCancel(stop_.ctx);
    {
      std::lock_guard lock(state_mu_);
      waiting_ = &wait.cancel;
      if (!admitted_.empty()) wait.cancel.Cancel();
    }
    Status waited = instance->Accept(wait.ctx);
    {
      std::lock_guard lock(state_mu_);
      waiting_ = nullptr;
      if (closed_) {
        instance->Close();
        return ClosedError();
      }
    }
    if (!waited) {
      // A client that failed before it was served is dropped and the listener goes on with
      // the same instance, as it does when a check ended the wait; other failures pause
      // first, so a persistent one cannot spin.
      const bool go_on = waited.error().HasWinCode(win::kErrorNoData) || wait.ctx.Done();
      Recycle(std::move(*instance));
      if (!go_on && stop_.ctx.WaitFor(kRetryPause)) return ClosedError();
      continue;
    }
    if (!security->local_system) {
      return std::unique_ptr<Conn>(new PipeConn(std::move(*instance), 0));
    }
    StartCheck(std::move(*instance), security->expected_sid);
  }
}

void PipeListener::StartCheck(platform::PipeInstance instance, std::string expected_sid) {
  {
    std::lock_guard lock(state_mu_);
    ++checking_;
  }
  // Shared, as a task must be copyable; only the task touches it.
  auto client = std::make_shared<platform::PipeInstance>(std::move(instance));
  auto check = [this, client, expected = std::move(expected_sid)] {
    Result<uint32_t> admitted =
        GuardedCall("host.authorizeClient", "unauthorized", options_.check_client, stop_.ctx,
                    std::as_const(*client), std::string_view(expected));
    if (!admitted) {
      if (options_.log_denial) options_.log_denial(admitted.error());
      // The refusal is already logged; the instance is recycled either way.
      (void)client->Disconnect();
      Recycle(std::move(*client));
    }
    std::lock_guard lock(state_mu_);
    --checking_;
    if (admitted) {
      if (closed_) {
        client->Close();
      } else {
        admitted_.push_back(std::make_unique<PipeConn>(std::move(*client), *admitted));
        if (waiting_ != nullptr) waiting_->Cancel();
      }
    }
    check_ended_.notify_all();
  };
  try {
    checks_.Spawn(std::move(check));
  } catch (const std::system_error&) {
    // No thread for the check: the client is dropped, as one that left early would be.
    client->Close();
    std::lock_guard lock(state_mu_);
    --checking_;
    check_ended_.notify_all();
  }
}

void PipeListener::Close() {
  std::deque<std::unique_ptr<Conn>> unserved;
  {
    std::lock_guard lock(state_mu_);
    closed_ = true;
    for (platform::PipeInstance& instance : ready_) instance.Close();
    ready_.clear();
    unserved.swap(admitted_);
    // Wakes an Accept waiting for a client or for a check slot, and the running checks; the
    // Accept then sees the closed flag.
    stop_.cancel.Cancel();
    check_ended_.notify_all();
  }
}

Addr PipeListener::Address() const { return Addr{std::string(kPipeNetwork), name_}; }

}  // namespace vantora::host
