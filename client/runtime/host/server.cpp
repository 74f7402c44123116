/*
 * Serves one request per connection: reads it, checks token, epoch and mode, passes it to its
 * method family and writes one reply. The factory runs the epoch initialisers before the Server
 * exists; Serve then accepts connections and spawns a ServeConn task for each. Closing takes one
 * of two paths, chosen by whether strict_ was created: the plain one closes the listener, the
 * session and the registry in turn, while the strict one also waits for Serve and the workers. The
 * root context reaches the session's operations, and conns_ lets the destructor close connections
 * that are still open.
 */
#include "client/runtime/host/server.h"

#include <chrono>
#include <utility>

#include "client/runtime/host/managed_tun_records.h"
#include "client/runtime/host/message_io.h"
#include "client/runtime/host/methods.h"
#include "client/runtime/host/proxy_records.h"
#include "client/runtime/host/reply_codes.h"
#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/internal/json/writer.h"

namespace vantora::host {
namespace {

using std::chrono::seconds;

// CloseContext spends these budgets one after another, so a tracked mode that also has a session
// may use 55 + 65 = 120 seconds.
constexpr seconds kSessionShutdownBudget{55};
constexpr seconds kManagedCloseBudget{90};
constexpr seconds kTrackedCloseBudget{65};
constexpr seconds kManagedInitializeBudget{90};
constexpr seconds kProxyInitializeBudget{15};
constexpr size_t kMinTokenLength = 32;
// An over-long request is still read (and dropped) up to this, so a client still writing it
// finishes its write and reads the "invalid_request" answer; the watchdog bounds the time.
constexpr size_t kOverlongReadThrough = size_t{16} << 20;

// The host part of "host:port" or "[host]:port".
std::string_view HostPart(std::string_view address) {
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    return close == std::string_view::npos ? address : address.substr(1, close - 1);
  }
  const size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

Status callProxyInitialize(const Context& ctx, const std::string& epoch,
                           const std::function<EpochSig>& fn) {
  return GuardedCall("callProxyInitialize", codes::kProxyRecoveryInitializationUnconfirmed, fn, ctx,
                     epoch);
}

}  // namespace

// Closes its connection when the method's allowance runs out; each raise restarts it from now.
class Server::Watchdog {
 public:
  Watchdog(Clock& clock, std::shared_ptr<Conn> conn) : clock_(clock), conn_(std::move(conn)) {}
  // Leaving the scope early, even by an exception, still cancels the timer.
  ~Watchdog() { Stop(); }

  void Arm(Duration allowance) {
    std::lock_guard lock(mu_);
    // Once stopped it stays stopped, so a late raise cannot start a timer that nobody would
    // cancel.
    if (stopped_) return;
    // The old timer goes first, or the shorter allowance would still close the connection.
    if (timer_) clock_.CancelTimer(*timer_);
    // The callback holds its own share of the connection and not the watchdog, so it stays valid
    // if it runs while the watchdog is being destroyed.
    timer_ = clock_.StartTimer(clock_.Steady() + allowance, [conn = conn_] { conn->Close(); });
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (timer_) clock_.CancelTimer(*timer_);
    timer_.reset();
  }

 private:
  // Held by reference, so the clock must outlive the watchdog.
  Clock& clock_;
  const std::shared_ptr<Conn> conn_;
  std::mutex mu_;
  std::optional<uint64_t> timer_;
  bool stopped_ = false;
};

// Checks the cheap values first, then makes the epoch and runs the initialisers, and builds the
// Server last. Each initialiser gets its own budget under the parent context.
Result<std::unique_ptr<Server>> Server::NewWithControllerContext(const Context& parent,
                                                                 std::string token,
                                                                 std::shared_ptr<Listener> listener,
                                                                 Controller controller,
                                                                 ServerOptions options) {
  // The mixes of functions a server can serve are the controller's types; what is left to check
  // here are the values.
  if (parent.Done()) return Error(codes::kHostInitializationUnconfirmed);
  if (token.size() < kMinTokenLength || !listener) return Error(kUnauthorized);
  const Addr addr = listener->Address();
  if (addr.network != kPipeNetwork) {
    const std::string_view host = HostPart(addr.text);
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
      return Error(codes::kLoopbackListenerRequired);
    }
  }
  Result<std::string> epoch = NewHostEpoch();
  if (!epoch) return epoch.error();
  // This pointer and the ones taken from it point into controller, so they must not be used after
  // controller is moved into the Server below.
  const auto* managed = std::get_if<ManagedTunnelMode>(&controller.Mode);
  const ManagedTunRecovery* managed_recovery = managed != nullptr && managed->ManagedTunnel.Recovery
                                                   ? &*managed->ManagedTunnel.Recovery
                                                   : nullptr;
  // The epoch initialisations run before the server exists, so a failed build leaves nothing
  // to close.
  if (managed_recovery != nullptr) {
    ScopedContext init = WithTimeout(parent, kManagedInitializeBudget);
    Status s = GuardedCall("tunAuthority", codes::kManagedTunInitializationUnconfirmed,
                           managed_recovery->InitializeEpoch.function(), init.ctx, *epoch);
    // A success that comes after the budget has run out counts as a failure, so the epoch is not
    // used on a late answer.
    if (!s || init.ctx.Done()) return Error(codes::kManagedTunInitializationUnconfirmed);
  }
  const auto* tracked = std::get_if<TrackedProxyMode>(&controller.Mode);
  if (tracked != nullptr && tracked->Closure && tracked->Closure->Recovery) {
    ScopedContext init = WithTimeout(parent, kProxyInitializeBudget);
    Status s = callProxyInitialize(init.ctx, *epoch,
                                   tracked->Closure->Recovery->InitializeProxyEpoch.function());
    if (!s || init.ctx.Done()) return Error(codes::kProxyRecoveryInitializationUnconfirmed);
  }
  // The initialisers may have taken long, so the parent is checked once more before a server is
  // handed out.
  if (parent.Done()) return Error(codes::kHostInitializationUnconfirmed);
  // Picked before options is moved from in the return statement.
  Clock& clock = options.clock != nullptr ? *options.clock : parent.clock();
  return std::unique_ptr<Server>(new Server(std::move(token), std::move(*epoch),
                                            std::move(listener), std::move(controller),
                                            std::move(options), clock));
}

// The parent made here has no deadline or cancel, so just the budgets of the initialisers limit
// the build.
Result<std::unique_ptr<Server>> Server::NewWithController(std::string token,
                                                          std::shared_ptr<Listener> listener,
                                                          Controller controller,
                                                          ServerOptions options) {
  Context parent =
      options.clock != nullptr ? Context::Background(*options.clock) : Context::Background();
  return NewWithControllerContext(parent, std::move(token), std::move(listener),
                                  std::move(controller), std::move(options));
}

// The root context starts from a background context and not from the one given to the factory, so
// ending that one later does not stop a built server.
Server::Server(std::string token, std::string epoch, std::shared_ptr<Listener> listener,
               Controller controller, ServerOptions options, Clock& clock)
    : token_(std::move(token)),
      epoch_(std::move(epoch)),
      listener_(std::move(listener)),
      controller_(std::move(controller)),
      options_(std::move(options)),
      clock_(clock),
      root_(WithCancel(Context::Background(clock))) {
  // Made in every mode, unlike connect_ops_, which stays null outside tracked mode.
  tunnel_ops_ = NewTunnelRegistry();
  if (const ManagedTunnelMode* managed = Managed();
      managed != nullptr && managed->ManagedTunnel.Recovery &&
      managed->ManagedTunnel.Recovery->StrictShutdown) {
    strict_ = std::make_unique<StrictHostShutdown>();
  }
  const TrackedProxyMode* tracked = Tracked();
  if (tracked == nullptr) return;
  // The registry records every admission and closure of this epoch through the stores.
  ConnectRecorders recorders;
  if (tracked->Closure) {
    const ProxyClosureReceipts& closure = *tracked->Closure;
    // Epoch and function are copied into the lambda, so the recorder does not depend on the
    // Server's members.
    recorders.closure = [epoch = epoch_, record = closure.RecordProxyClosure.function()](
                            const Context& ctx, const std::string& key,
                            const std::string& id) -> Status {
      ProxyClosureReceipt receipt;
      receipt.hostEpoch = epoch;
      receipt.requestKey = key;
      receipt.operationId = id;
      if (!valid(receipt)) return Error("operation_receipt_unconfirmed");
      return callClosureRecorder(ctx, receipt, record);
    };
    // Without Recovery the admission recorder stays empty, while closures are still recorded.
    if (closure.Recovery) {
      recorders.admission = [epoch = epoch_,
                             record = closure.Recovery->RecordProxyAdmission.function()](
                                const Context& ctx, const std::string& key,
                                const std::string& id) -> Status {
        ProxyAdmission admission;
        admission.hostEpoch = epoch;
        admission.requestKey = key;
        admission.operationId = id;
        return GuardedCall("callProxyAdmission", "proxy_admission_unconfirmed", record, ctx,
                           admission);
      };
    }
  }
  connect_ops_ = std::make_unique<ConnectOperations>(std::move(recorders));
}

Server::~Server() {
  // An owner that wanted the close result called Close first; later calls only repeat it.
  IgnoreError(Close());
  // The plain close path does not cancel the root, so it happens here, before the tasks are
  // joined.
  root_.cancel.Cancel();
  {
    // Closing the connections ends handlers that wait on them. The lock must be released before
    // Join, because each ServeConn task takes it to remove its connection and Join would otherwise
    // wait forever.
    std::lock_guard lock(conns_mu_);
    for (const std::shared_ptr<Conn>& conn : conns_) conn->Close();
  }
  tasks_.Join();
}

Addr Server::Address() const { return listener_->Address(); }

namespace {

// The two overloads let Guard treat a plain function and a Required one alike. Both return a
// reference, so the address Guard takes points into controller_ and not at a temporary.
template <typename Sig>
const std::function<Sig>& FunctionOf(const std::function<Sig>& fn) {
  return fn;
}
template <typename Sig>
const std::function<Sig>& FunctionOf(const Required<Sig>& fn) {
  return fn.function();
}

}  // namespace

// The accessors from here on return pointers into controller_, valid as long as the Server. Null
// means that the mode has no such part.
const ProfileEngine* Server::Engine() const {
  if (const auto* legacy = std::get_if<LegacyMode>(&controller_.Mode)) return &legacy->Engine;
  if (const auto* experiment = std::get_if<ManagedExperimentMode>(&controller_.Mode)) {
    return &experiment->Engine;
  }
  return nullptr;
}

const TunnelSession* Server::Tunnel() const {
  const auto* experiment = std::get_if<ManagedExperimentMode>(&controller_.Mode);
  return experiment != nullptr ? &experiment->Tunnel : nullptr;
}

VuruSession* Server::Session() const {
  return std::visit(
      [](const auto& mode) -> VuruSession* {
        // The test is made at compile time for each mode type, so a mode without the member gives
        // null with no entry here. A mode that has the member but holds no session gives null too.
        if constexpr (requires { mode.VuruVPN; }) {
          return mode.VuruVPN.get();
        } else {
          return nullptr;
        }
      },
      controller_.Mode);
}

// There is no fallback, so a new mode type without a Guard member does not compile.
const GuardFn* Server::Guard() const {
  return std::visit([](const auto& mode) { return &FunctionOf(mode.Guard); }, controller_.Mode);
}

const ProfileGuardFn* Server::HealthGuard() const {
  return std::visit(
      [](const auto& mode) -> const ProfileGuardFn* {
        // Null tells the caller that the mode has no such member; it says nothing about whether
        // the function in it is set.
        if constexpr (requires { mode.HealthGuard; }) {
          return &mode.HealthGuard;
        } else {
          return nullptr;
        }
      },
      controller_.Mode);
}

const ProfileOpFn* Server::Health() const {
  if (const ProfileEngine* engine = Engine()) return &engine->Health;
  return nullptr;
}

const std::function<std::string()>* Server::State() const {
  if (const ProfileEngine* engine = Engine()) return &engine->State;
  if (const TrackedProxyMode* tracked = Tracked()) return &tracked->State;
  return nullptr;
}

// Runs until the listener fails. That failure is a normal end if stopped_ is set, and is returned
// to the caller otherwise.
Status Server::Serve() {
  if (strict_ && !strict_->BeginServe()) return Error(codes::kStrictHostServeUnavailable);
  // Reports the end of serving on every way out of the loop, which the strict shutdown waits for.
  // It is created after BeginServe succeeded, so a refused call does not report an end.
  struct ServeEnd {
    StrictHostShutdown* strict;
    ~ServeEnd() {
      if (strict != nullptr) strict->FinishServe();
    }
  } serve_end{strict_.get()};
  for (;;) {
    Result<std::unique_ptr<Conn>> accepted = listener_->Accept();
    if (!accepted) {
      if (stopped_.load()) return OkStatus();
      return accepted.error();
    }
    std::shared_ptr<Conn> conn = std::move(*accepted);
    std::shared_ptr<StrictHostShutdown::Ticket> ticket;
    if (strict_) {
      // From its accept on, a connection is one the strict shutdown waits for; one accepted
      // after the shutdown began is closed unheard and ends the loop.
      ticket = strict_->Register(conn);
      if (!ticket) {
        if (!strict_->Reject(conn)) return Error(codes::kStrictHostShutdownUnconfirmed);
        return OkStatus();
      }
    }
    {
      // Added before the task starts, so the task's own removal cannot come first and leave a
      // finished connection in the set.
      std::lock_guard lock(conns_mu_);
      conns_.insert(conn);
    }
    // The task gets its own shares of the connection and the ticket, as the loop's variables go
    // away with this round.
    tasks_.Spawn([this, conn, ticket] { ServeConn(conn, ticket); });
  }
}

// The strict close gets one overall budget; in the plain close each step sets its own.
Status Server::Close() {
  if (strict_) {
    ScopedContext budget = WithTimeout(Context::Background(clock_), kManagedCloseBudget);
    return CloseContext(budget.ctx);
  }
  return CloseContext(Context::Background(clock_));
}

// Gives out the epoch just while a strict server is prepared and the caller knows the token.
Result<std::string> Server::PreparedIdentity(const Context& ctx, std::string_view token) const {
  // The comparison takes equal time wherever two tokens of the same length differ, so timing does
  // not show how much of a guess was right.
  if (!strict_ || !strict_->Prepared() || !crypto::ConstantTimeEqual(token, token_) ||
      ctx.Done()) {
    return Error(codes::kStrictHostShutdownUnconfirmed);
  }
  return epoch_;
}

// The first callback stops new work and cancels what is running. The second starts the shutdown as
// a task, which hands its result back through Done.
Status Server::StrictCloseContext(const Context& ctx) {
  return strict_->Close(
      ctx,
      [this] {
        stopped_.store(true);
        tunnel_ops_->SetStopping();
        // Every operation budget derives from the root: this ends them all.
        root_.cancel.Cancel();
      },
      [this, ctx](std::vector<std::shared_ptr<Conn>> connections) {
        tasks_.Spawn([this, ctx, connections = std::move(connections)] {
          // Starts as a failure, so if the shutdown faults, Done is still called and reports it
          // unconfirmed.
          Status result = Error(codes::kStrictHostShutdownUnconfirmed);
          HandlerOutcome<Status> ran = GuardConnectionHandler(
              "runStrictShutdown", [&] { return RunStrictShutdown(ctx, connections); });
          if (ran) result = std::move(*ran);
          strict_->Done(std::move(result));
        });
      });
}

// Closes the transport, waits for everything that might still use the tunnel, shuts the tunnel
// down and then records the closure. Each step needs the one before to be confirmed, so a recorded
// closure means that all of them succeeded.
Status Server::RunStrictShutdown(const Context& ctx,
                                 const std::vector<std::shared_ptr<Conn>>& connections) {
  ScopedContext budget = WithTimeout(ctx, kManagedCloseBudget);
  const Context& c = budget.ctx;
  const Error unconfirmed(codes::kStrictHostShutdownUnconfirmed);
  // A failed close is remembered and not returned at once, so the remaining connections are still
  // closed.
  bool close_failed = !closeStrictTransport([this] { listener_->Close(); });
  for (const std::shared_ptr<Conn>& conn : connections) {
    if (!closeStrictTransport([&] { conn->Close(); })) close_failed = true;
  }
  // Evaluated left to right: the first wait that fails skips the others. The close failures are
  // tested after the waits, so that work gets its chance to end even when a connection did not
  // close.
  if (!tunnel_ops_->CloseAndWait(c) || !strict_->WaitServeDone(c) ||
      !strict_->WaitWorkersDone(c) || close_failed || strict_->TransportFailed() || c.Done()) {
    return unconfirmed;
  }
  // Managed() cannot be null here, because strict_ is created just for a managed mode.
  const std::function<ShutdownSig>& shutdown = Managed()->ManagedTunnel.Shutdown.function();
  if (!tunAuthority([&] { return shutdown(c); }) || c.Done()) return unconfirmed;
  if (!tunnel_ops_->RecordJoinedShutdownClosure(c) || c.Done()) return unconfirmed;
  return OkStatus();
}

// The plain path runs once. A second caller waits for the lock and then gets the stored result,
// whatever context it brought.
Status Server::CloseContext(const Context& ctx) {
  if (strict_) return StrictCloseContext(ctx);
  std::lock_guard lock(close_mu_);
  if (close_result_) return *close_result_;
  // Set before the listener closes, so that Serve reads the failed accept as a normal end.
  stopped_.store(true);
  listener_->Close();

  // A session that fails to shut down does not stop the registry from being closed; both errors
  // are kept for the end.
  std::optional<Error> session_error;
  if (VuruSession* session = Session(); session != nullptr) {
    ScopedContext budget = WithTimeout(ctx, kSessionShutdownBudget);
    Status s = GuardedCall(
        "host.closeVuruVPN", "vuru_shutdown_unconfirmed",
        [&](const Context& c) { return session->Shutdown(c); }, budget.ctx);
    if (!s) session_error = s.error();
  }
  std::optional<Error> registry_error;
  if (const ManagedTunnelMode* managed = Managed(); managed != nullptr) {
    ScopedContext budget = WithTimeout(ctx, kManagedCloseBudget);
    if (Status s =
            CloseRegistry(budget.ctx, *tunnel_ops_, managed->ManagedTunnel.Shutdown.function());
        !s) {
      registry_error = s.error();
    }
  } else if (const TrackedProxyMode* tracked = Tracked(); tracked != nullptr) {
    ScopedContext budget = WithTimeout(ctx, kTrackedCloseBudget);
    if (Status s =
            CloseRegistry(budget.ctx, *connect_ops_, tracked->ShutdownTrackedProxy.function());
        !s) {
      registry_error = s.error();
    }
  }
  Status result = OkStatus();
  if (registry_error && session_error) {
    // When both fail the caller gets both, the registry's first.
    result = Error::Join(*registry_error, *session_error);
  } else if (registry_error) {
    result = *registry_error;
  } else if (session_error) {
    result = *session_error;
  }
  close_result_ = result;
  return result;
}

// Owns the connection from its first byte to its removal from conns_. The connection is closed
// here whether the handler replied, refused or faulted.
void Server::ServeConn(const std::shared_ptr<Conn>& conn,
                       const std::shared_ptr<StrictHostShutdown::Ticket>& ticket) {
  Watchdog watchdog(clock_, conn);
  watchdog.Arm(kDefaultWatchdog);
  // A fault anywhere in the handler closes this connection without a reply and is reported;
  // the server goes on serving others.
  GuardConnectionHandler("host.handleConn", [&] { HandleConn(*conn, watchdog); });
  conn->Close();
  // The ticket is finished in two stages: the handler's part once the connection is closed, the
  // rest after the watchdog's timer is cancelled.
  if (ticket) strict_->Finish(ticket, /*handler=*/true);
  watchdog.Stop();
  if (ticket) strict_->Finish(ticket, /*handler=*/false);
  std::lock_guard lock(conns_mu_);
  conns_.erase(conn);
}

// The checks run in a fixed order: shape, token, stopping, epoch and mode, then the method. Each
// refusal sends one reply and returns, so a request that fails one check does not reach the next.
void Server::HandleConn(Conn& conn, Watchdog& watchdog) {
  conn.SetDeadline(clock_.Steady() + kDefaultWatchdog);
  // A background context and not the root, so a reply such as "host_stopping" can still be written
  // after the root is cancelled. The deadline and the watchdog limit the time instead.
  const Context io = Context::Background(clock_);
  Response reply;
  // Captures reply by reference, so it sends whatever has been filled in when it is called.
  auto send = [&] {
    Result<std::string> line = EncodeResponse(reply);
    // A reply that cannot be encoded is not sent; the client sees the connection end.
    if (!line) return;
    line->push_back('\n');
    // A client that has gone cannot be told; the connection is closed next.
    (void)conn.Write(io, *line);
  };

  // An over-long request is answered as soon as it is known to be one, then read through.
  bool answered = false;
  auto refuse = [&] {
    reply.error = codes::kInvalidRequest;
    send();
    answered = true;
  };
  // refuse is also handed to the reader, which may call it in the middle of a read; answered then
  // prevents a second reply below.
  Result<std::string> message = ReadFirstValue(
      [&](std::span<char> buffer) { return conn.Read(io, buffer); }, kMaxMessageBytes,
      kOverlongReadThrough, refuse);
  Result<Request> decoded = message ? DecodeRequest(*message) : Result<Request>(message.error());
  if (!decoded || decoded->schema != kSchema || decoded->id.size() > kMaxRequestIdBytes ||
      decoded->method.size() > kMaxMethodBytes) {
    if (!answered) refuse();
    return;
  }
  const Request& request = *decoded;
  // Tested before host_epoch is put in the reply, so a caller with a wrong token does not learn
  // the epoch.
  if (!crypto::ConstantTimeEqual(request.token, token_)) {
    reply.id = request.id;
    reply.error = codes::kUnauthorized;
    send();
    return;
  }
  reply.id = request.id;
  reply.host_epoch = epoch_;
  if (strict_ && root_.ctx.Done()) {
    reply.error = codes::kHostStopping;
    send();
    return;
  }
  if (!PassesModeAndEpochRules(request, reply)) {
    send();
    return;
  }
  // Slow methods get more time, counted from now. The deadline and the watchdog must be raised
  // together, or the shorter one would still end the connection. A smaller allowance changes
  // nothing.
  const Duration allowance = RaisedWatchdog(request.method);
  if (allowance > kDefaultWatchdog) {
    conn.SetDeadline(clock_.Steady() + allowance);
    watchdog.Arm(allowance);
  }
  RequestInfo info;
  info.pipe_handle = conn.PipeHandle();
  // 0 stands for a connection that has no client session id.
  info.client_session_id = conn.ClientSessionID().value_or(0);
  Dispatch(request, info, reply);
  send();
}

// The mode rules come before the general epoch rule, so an older changing method in tracked or
// managed mode is told which lifecycle it needs, even if its epoch is stale as well.
bool Server::PassesModeAndEpochRules(const Request& request, Response& reply) const {
  const std::string& method = request.method;
  // Here a missing epoch is a mismatch too, whereas the general rule at the end lets most methods
  // leave it out.
  if (TrackedMode() && (method == "status" || method == "health_remote") &&
      request.host_epoch != epoch_) {
    reply.error = codes::kHostEpochMismatch;
    return false;
  }
  if (ManagedMode() && method == "status" && request.host_epoch != epoch_) {
    reply.error = codes::kHostEpochMismatch;
    return false;
  }
  if (TrackedMode() && trackedLegacyMutation(method)) {
    reply.error = codes::kTrackedLifecycleRequired;
    return false;
  }
  if (ManagedMode() && trackedLegacyMutation(method)) {
    reply.error = codes::kManagedTunLifecycleRequired;
    return false;
  }
  // An epoch is optional for other methods but must match once given: outside tracked and managed
  // mode "status" passes with none, and fails with the epoch of an earlier run.
  const bool needs_epoch = !request.host_epoch.empty() || method == "connect_tun_profile" ||
                           method == "stop_tun_session" || vuruVPNMethod(method);
  if (needs_epoch &&
      !(validConnectOperationID(request.host_epoch) && request.host_epoch == epoch_)) {
    reply.error = codes::kHostEpochMismatch;
    return false;
  }
  return true;
}

// Fills reply and leaves the sending to HandleConn. The family alone picks the handler, so a new
// method needs an entry in FamilyOf to be reachable.
void Server::Dispatch(const Request& request, const RequestInfo& info, Response& reply) {
  const std::optional<MethodFamily> family = FamilyOf(request.method);
  if (!family) {
    reply.error = codes::kMethodNotFound;
    return;
  }
  switch (*family) {
    case MethodFamily::kServer:
    case MethodFamily::kNetwork:
      RunServerMethod(request, info, reply);
      return;
    case MethodFamily::kVuruVPN:
      // Checked before the call, since not every mode has a session.
      if (Session() == nullptr) {
        reply.error = codes::kMethodNotFound;
        return;
      }
      // The session's operations never depend on the connection: closing it does not cancel
      // them.
      Session()->Dispatch(root_.ctx, info, request, reply);
      return;
    case MethodFamily::kTracked:
      DispatchTracked(request, reply);
      return;
    case MethodFamily::kManaged:
      DispatchManaged(request, reply);
      return;
  }
}

}  // namespace vantora::host
