/*
 * Serves the server end of local pipes over listening sockets that the instances of one name
 * share. CreatePipeInstance joins or creates an endpoint in a process-wide registry, and a client
 * is then taken either by the blocking Accept or by a PrepareConnect, Begin, Poll, Dispose
 * sequence, both ending in AcceptOnce. Calls that wait or use a descriptor hold a gate entry,
 * while the instance mutex is taken only for short field updates. Disconnect and Close first shut
 * the gate, which wakes those calls and waits for them, and only then drop the connection. Closing
 * the last instance removes the endpoint from the registry.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/base/fault_points.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/identity/sessions.h"
#include "client/runtime/platform/pipe/pipe_endpoint_linux.h"
#include "client/runtime/platform/pipe/pipe_folder_linux.h"
#include "client/runtime/platform/pipe/pipe_io_linux.h"
#include "client/runtime/platform/pipe/pipe_name.h"
#include "client/runtime/platform/pipe/pipe_server.h"

namespace vantora::platform {
namespace pipe_internal {

// State of one instance, kept on the heap so that its address survives a move of the PipeInstance.
// It also outlives Close, after which only the connection, peer and endpoint are gone.
struct InstanceState {
  std::string name;
  OpGate gate;
  // Guards the fields below. It must not be held while the gate is being shut, because the calls
  // that Shut waits for need it to finish.
  mutable std::mutex mu;
  std::shared_ptr<Endpoint> endpoint;  // null once closed
  // Set together with `peer` in AcceptOnce and cleared together with it in Disconnect and Close,
  // so a valid connection has a pinned peer.
  FileHandle conn;
  std::optional<PinnedPeer> peer;
  // The claim of a single waiter: Accept holds it for the length of the call, an overlapped
  // connect from PrepareConnect until Dispose.
  bool accepting = false;
  // Set before Close shuts the gate, so a Disconnect racing with Close never reopens it.
  bool closed = false;
};

// The emulated overlapped connect: the instance it works on (which outlives it) and its flags.
struct ConnectState {
  InstanceState* instance = nullptr;
  // Guards the three flags only. Poll releases it before it waits, so Cancel can run on another
  // thread meanwhile.
  std::mutex mu;
  bool begun = false;
  bool cancelled = false;
  bool disposed = false;
};

namespace {

// The endpoints this process serves, by endpoint name. Acquire and release run under one
// mutex, so an instance never joins an endpoint that its last instance is tearing down.
struct Registry {
  std::mutex mu;
  // Keyed by the result of PipeEndpointName, not by the caller's spelling, so two spellings that
  // give the same leaf share one endpoint.
  std::map<std::string, std::shared_ptr<Endpoint>> live;
};

Registry& Endpoints() {
  static Registry* registry = new Registry();  // never destroyed: instances may outlive main
  return *registry;
}

Result<std::shared_ptr<Endpoint>> AcquireEndpoint(std::string_view name,
                                                  const PipeInstanceOptions& options) {
  Result<std::string> leaf = PipeEndpointName(name);
  if (!leaf) return leaf.error();
  // 0 and 256 are refused here with 87, while 255 passes and means no limit. Limit and descriptor
  // are checked even when the instance then joins an existing endpoint, which ignores both.
  if (options.max_instances == 0 || options.max_instances > kPipeUnlimitedInstances) {
    return Error::Win(win::kErrorInvalidParameter, "pipe instance limit must be 1 to 255");
  }
  std::optional<SecurityDescriptor> security;
  if (!options.security.empty()) {
    Result<SecurityDescriptor> sd = ParseSddl(options.security);
    if (!sd) return Error::Context("pipe security", sd.error());
    security = std::move(*sd);
  }
  Registry& registry = Endpoints();
  std::lock_guard lock(registry.mu);
  if (auto it = registry.live.find(*leaf); it != registry.live.end()) {
    const std::shared_ptr<Endpoint>& ep = it->second;
    if (options.first_instance) {
      return Error::Win(win::kErrorAccessDenied,
                        "pipe " + std::string(name) + " is in use: this process serves it");
    }
    // The limit is the endpoint's, not the one in `options`. With a limit of 2 and two instances
    // alive, 2 >= 2 refuses the third with 231, whatever limit that one asked for.
    const uint32_t max = ep->max_instances();
    if (max != kPipeUnlimitedInstances && ep->instances() >= max) {
      return Error::Win(win::kErrorPipeBusy,
                        "pipe " + std::string(name) + " has all its instances");
    }
    // Counted under the same lock as the check above, so two threads creating instances cannot
    // both take the last place.
    ep->AddInstance();
    return ep;
  }
  Result<std::shared_ptr<Endpoint>> ep =
      Endpoint::Create(*leaf, std::string(name), security, options.max_instances);
  // A failed creation leaves no entry behind, so the next attempt at the name starts from nothing.
  if (!ep) return ep.error();
  (*ep)->AddInstance();
  registry.live.emplace(*leaf, *ep);
  return ep;
}

void ReleaseEndpoint(std::shared_ptr<Endpoint> ep, bool was_free) {
  Registry& registry = Endpoints();
  std::lock_guard lock(registry.mu);
  // `was_free` tells the endpoint whether this instance was without a client when it closed.
  ep->RemoveInstance(was_free);
  if (ep->instances() != 0) return;
  // Searched by pointer because the instance keeps only the name as the caller spelled it, while
  // the map is keyed by the endpoint name.
  for (auto it = registry.live.begin(); it != registry.live.end(); ++it) {
    if (it->second == ep) {
      registry.live.erase(it);
      break;
    }
  }
  // `ep` may be the last reference: the endpoint is torn down here, under the registry lock,
  // so a new first instance of the name waits until the name is really free.
  ep.reset();
}

Error ClosedInstance(std::string_view what) {
  return Error::Win(win::kErrorInvalidHandle, std::string(what) + ": the pipe instance is closed");
}

Error NoClient(std::string_view what) {
  return Error::Win(win::kErrorPipeNotConnected, std::string(what) + ": no client is connected");
}

// True when the client of a just-accepted connection has already closed its end.
bool ClientHungUp(int fd) {
  // No events are requested: poll reports POLLHUP and POLLERR regardless, and unread data alone
  // must not count as a hangup.
  pollfd pfd{fd, 0, 0};
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

// One attempt to take a waiting client from the listening socket the instances share: true once
// the instance holds it, false when none is waiting (or another instance took it first).
Result<bool> AcceptOnce(InstanceState& s, int listen_fd) {
  FileHandle conn(accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!conn.valid()) {
    // These all mean that no client was obtained this time, not that the socket is broken, so the
    // caller may wait and try again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return false;
    }
    return Error::Win(win::kErrorInvalidParameter,
                      std::string("pipe accept: ") + std::strerror(errno));
  }
  // On this and the next error the local `conn` closes the socket and the instance is left
  // unchanged, ready for another Accept. Anything the departed client had already written is
  // dropped with it.
  if (ClientHungUp(conn.fd())) {
    return Error::Win(win::kErrorNoData, "pipe accept: the client left before it was served");
  }
  Result<PinnedPeer> peer = PinSocketPeer(conn);
  if (!peer) return Error::Context("pipe accept", peer.error());
  // Locked only now, to publish connection and peer in one step. The endpoint is still there
  // because the callers hold a gate entry, and Close takes it away only after Shut has waited for
  // them.
  std::lock_guard lock(s.mu);
  s.conn = std::move(conn);
  s.peer = std::move(*peer);
  s.endpoint->InstanceConnected();
  return true;
}

// Where a connect on `s` stands before it waits: connected once the instance has its client,
// failed once it lost its pipe; otherwise nothing, with the listening socket in `listen_fd`.
std::optional<PipeConnectState> SettledConnect(InstanceState& s, int& listen_fd) {
  std::lock_guard lock(s.mu);
  if (s.conn.valid()) return PipeConnectState::kConnected;
  // `listen_fd` is written only when neither case applies, so callers must return the settled
  // state before using it.
  if (!s.endpoint) return PipeConnectState::kFailed;
  listen_fd = s.endpoint->listen_fd();
  return std::nullopt;
}

}  // namespace
}  // namespace pipe_internal

using pipe_internal::GateEntry;
using pipe_internal::InstanceState;

PipeInstance::PipeInstance() = default;
PipeInstance::PipeInstance(PipeInstance&&) noexcept = default;
// The old instance has to go through Close: merely replacing the state would leave its endpoint
// counted and registered. The self check keeps an instance from closing itself.
PipeInstance& PipeInstance::operator=(PipeInstance&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
PipeInstance::~PipeInstance() { Close(); }

Result<PipeInstance> CreatePipeInstance(std::string_view name, const PipeInstanceOptions& options) {
  if (Status s = AtFaultPoint("pipe.create", name); !s) return s.error();
  Result<std::shared_ptr<pipe_internal::Endpoint>> ep =
      pipe_internal::AcquireEndpoint(name, options);
  if (!ep) return ep.error();
  PipeInstance instance;
  instance.state_ = std::make_unique<InstanceState>();
  instance.state_->name = std::string(name);
  instance.state_->endpoint = std::move(*ep);
  return instance;
}

Status EnsurePipeFolder() {
  Result<FileHandle> dir = pipe_internal::OpenPipeFolder(/*create=*/true);
  if (!dir) return dir.error();
  return OkStatus();
}

Status PipeInstance::Accept(const Context& ctx) {
  constexpr std::string_view kWhat = "pipe accept";
  if (!state_) return pipe_internal::ClosedInstance(kWhat);
  InstanceState& s = *state_;
  GateEntry entry(s.gate);
  if (!entry) return pipe_internal::ClosedInstance(kWhat);
  int listen_fd = -1;
  {
    std::lock_guard lock(s.mu);
    if (s.conn.valid()) return OkStatus();
    if (s.accepting) {
      return Error::Win(win::kErrorInvalidParameter,
                        "pipe accept: already waiting on this instance");
    }
    s.accepting = true;
    // Used below without the mutex. The gate entry keeps the endpoint, and with it this
    // descriptor, open until Accept returns.
    listen_fd = s.endpoint->listen_fd();
  }
  // Declared after `entry`, so it is destroyed first: the claim is cleared before the gate entry
  // is given up. Once Disconnect has waited for the gate, the next Accept therefore does not find
  // the instance still marked as waiting.
  struct Done {
    InstanceState& s;
    ~Done() {
      std::lock_guard lock(s.mu);
      s.accepting = false;
    }
  } done{s};
  if (Status f = AtFaultPoint(ctx, "pipe.accept", s.name); !f) return f;

  for (;;) {
    Result<pipe_internal::WaitResult> waited =
        pipe_internal::WaitFor(listen_fd, POLLIN, s.gate.WakeFd(), ctx);
    if (!waited) return waited.error();
    // Either the gate was shut by Disconnect or Close, or the context ended; both become the
    // aborted error 995.
    if (*waited != pipe_internal::WaitResult::kReady) {
      return pipe_internal::AbortedError(kWhat, ctx, *waited);
    }
    // Instances share the listening socket: another one may take the client first.
    Result<bool> taken = pipe_internal::AcceptOnce(s, listen_fd);
    if (!taken) return taken.error();
    if (*taken) return OkStatus();
  }
}

Result<std::unique_ptr<PipeConnectOperation>> PipeInstance::PrepareConnect() {
  constexpr std::string_view kWhat = "pipe connect";
  if (!state_) return pipe_internal::ClosedInstance(kWhat);
  InstanceState& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closed || !s.endpoint) return pipe_internal::ClosedInstance(kWhat);
  if (s.accepting) {
    return Error::Win(win::kErrorInvalidParameter, "pipe connect: the instance is already waiting");
  }
  // Stays set after this call returns. Only Dispose clears it, not the operation's destructor, so
  // an operation must be disposed of before the instance can wait for a client again.
  s.accepting = true;
  // Plain new, since std::make_unique cannot reach the private constructor.
  std::unique_ptr<PipeConnectOperation> op(new PipeConnectOperation());
  op->state_ = std::make_unique<pipe_internal::ConnectState>();
  op->state_->instance = &s;
  return op;
}

PipeConnectOperation::~PipeConnectOperation() = default;

PipeConnectState PipeConnectOperation::Begin() {
  pipe_internal::ConnectState& c = *state_;
  {
    std::lock_guard lock(c.mu);
    if (c.begun || c.disposed) return PipeConnectState::kFailed;
    // Set before the fault point and the gate check, so a Begin that fails there has still used up
    // the operation.
    c.begun = true;
  }
  InstanceState& s = *c.instance;
  if (!AtFaultPoint("pipe.connect.begin", s.name)) return PipeConnectState::kFailed;
  GateEntry entry(s.gate);
  if (!entry) return PipeConnectState::kFailed;
  int listen_fd = -1;
  // A client already connected (535), or the instance lost its pipe.
  if (auto settled = pipe_internal::SettledConnect(s, listen_fd)) return *settled;
  Result<bool> taken = pipe_internal::AcceptOnce(s, listen_fd);
  // The return type has no room for an error, so a client that left early (232) shows up only as
  // failed. Poll passes the same error on with its code.
  if (!taken) return PipeConnectState::kFailed;
  return *taken ? PipeConnectState::kConnected : PipeConnectState::kPending;  // 997
}

Result<PipeConnectState> PipeConnectOperation::Poll(std::chrono::milliseconds wait) {
  constexpr std::string_view kWhat = "pipe connect";
  pipe_internal::ConnectState& c = *state_;
  auto cancelled = [&] {
    std::lock_guard lock(c.mu);
    return c.cancelled;
  };
  {
    std::lock_guard lock(c.mu);
    if (!c.begun || c.disposed) {
      return Error::Win(win::kErrorInvalidParameter, "pipe connect: no operation to poll");
    }
  }
  InstanceState& s = *c.instance;
  if (Status f = AtFaultPoint("pipe.connect.poll", s.name); !f) return f.error();
  if (cancelled()) return PipeConnectState::kFailed;  // 995
  // Held through the wait, so Disconnect and Close wake this call by the gate and do not drop the
  // socket under it.
  GateEntry entry(s.gate);
  if (!entry) return PipeConnectState::kFailed;  // the instance was closed under it: 995
  int listen_fd = -1;
  if (auto settled = pipe_internal::SettledConnect(s, listen_fd)) return *settled;
  {
    // The event's wait: a client arriving, the instance closing, or the bound.
    ScopedContext bounded = WithTimeout(Context::Background(), wait);
    Result<pipe_internal::WaitResult> waited =
        pipe_internal::WaitFor(listen_fd, POLLIN, s.gate.WakeFd(), bounded.ctx);
    if (!waited) return waited.error();
    // Running out of time is not singled out: it goes on to one accept attempt, which finds nobody
    // and gives pending. A Poll of 10 ms with no client thus returns kPending, not an error.
    if (*waited == pipe_internal::WaitResult::kGate) return PipeConnectState::kFailed;
  }
  // Asked again because Cancel may have come during the wait; a cancelled operation must not take
  // a client.
  if (cancelled()) return PipeConnectState::kFailed;
  Result<bool> taken = pipe_internal::AcceptOnce(s, listen_fd);
  if (!taken) return Error::Context(kWhat, taken.error());
  return *taken ? PipeConnectState::kConnected : PipeConnectState::kPending;  // 996
}

Status PipeConnectOperation::Cancel() {
  pipe_internal::ConnectState& c = *state_;
  if (Status f = AtFaultPoint("pipe.connect.cancel", c.instance->name); !f) return f;
  std::lock_guard lock(c.mu);
  if (!c.begun || c.disposed) {
    return Error::Win(win::kErrorNotFound, "pipe connect: no operation to cancel");
  }
  // Only a flag: it does not wake a Poll that is already waiting, which notices it when its wait
  // ends.
  c.cancelled = true;
  return OkStatus();
}

Status PipeConnectOperation::Dispose() {
  pipe_internal::ConnectState& c = *state_;
  if (Status f = AtFaultPoint("pipe.connect.dispose", c.instance->name); !f) return f;
  {
    std::lock_guard lock(c.mu);
    // A second call must stop here, before `accepting` is touched, or it could clear the claim of
    // a later Accept or connect.
    if (c.disposed) return Error::Win(win::kErrorInvalidHandle, "pipe connect: already disposed");
    c.disposed = true;
  }
  InstanceState& s = *c.instance;
  std::lock_guard lock(s.mu);
  s.accepting = false;
  return OkStatus();
}

Result<size_t> PipeInstance::Read(const Context& ctx, std::span<char> buffer) {
  constexpr std::string_view kWhat = "pipe read";
  if (!state_) return pipe_internal::ClosedInstance(kWhat);
  GateEntry entry(state_->gate);
  if (!entry) return pipe_internal::ClosedInstance(kWhat);
  // Read after entering the gate. In the other order a Disconnect could close the descriptor in
  // between, and its number could already belong to another file.
  const int fd = Handle().fd();
  if (fd < 0) return pipe_internal::NoClient(kWhat);
  return pipe_internal::ReadSome(fd, state_->gate.WakeFd(), ctx, buffer, kWhat);
}

Status PipeInstance::Write(const Context& ctx, std::string_view data) {
  constexpr std::string_view kWhat = "pipe write";
  if (!state_) return pipe_internal::ClosedInstance(kWhat);
  GateEntry entry(state_->gate);
  if (!entry) return pipe_internal::ClosedInstance(kWhat);
  const int fd = Handle().fd();
  if (fd < 0) return pipe_internal::NoClient(kWhat);
  return pipe_internal::WriteAll(fd, state_->gate.WakeFd(), ctx, data, kWhat);
}

Status PipeInstance::Disconnect() {
  if (!state_) return pipe_internal::ClosedInstance("pipe disconnect");
  InstanceState& s = *state_;
  // Shut before taking the mutex, since the calls it waits for lock it on their way out. This
  // happens without a client too, so Disconnect also ends a waiting Accept.
  s.gate.Shut();
  std::lock_guard lock(s.mu);
  if (s.closed) return pipe_internal::ClosedInstance("pipe disconnect");
  if (s.conn.valid()) {
    s.conn.Reset();
    s.peer.reset();
    s.endpoint->InstanceFreed();
  }
  // Still under the mutex: Close either set `closed` earlier and was seen above, or sets it later
  // and shuts the gate after this reopening.
  s.gate.Reopen();
  return OkStatus();
}

void PipeInstance::Close() {
  if (!state_) return;
  InstanceState& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // A second caller returns at once, possibly before the first has finished closing.
    if (s.closed) return;
    s.closed = true;
  }
  s.gate.Shut();
  std::shared_ptr<pipe_internal::Endpoint> ep;
  bool was_free = false;
  {
    std::lock_guard lock(s.mu);
    // Must be read before the reset below, after which the connection would look free in every
    // case.
    was_free = !s.conn.valid();
    s.conn.Reset();
    s.peer.reset();
    // Moved out so that the registry lock is taken without holding the instance mutex.
    ep = std::move(s.endpoint);
  }
  pipe_internal::ReleaseEndpoint(std::move(ep), was_free);
}

Status PipeInstance::Release() {
  if (state_) {
    if (Status f = AtFaultPoint("pipe.close", state_->name); !f) return f;
  }
  Close();
  return OkStatus();
}

bool PipeInstance::Connected() const { return Handle().valid(); }

HandleRef PipeInstance::InstanceHandle() const {
  if (!state_) return HandleRef();
  std::lock_guard lock(state_->mu);
  if (state_->closed || !state_->endpoint) return HandleRef();
  if (state_->conn.valid()) return HandleRef(state_->conn);
  return HandleRef(state_->endpoint->listen_fd());
}

Result<PipeHandleFacts> PipeInstance::Facts() const {
  if (!state_) return pipe_internal::ClosedInstance("pipe facts");
  std::lock_guard lock(state_->mu);
  if (state_->closed || !state_->endpoint) return pipe_internal::ClosedInstance("pipe facts");
  // Every pipe here is a byte pipe in blocking byte read mode.
  PipeHandleFacts facts;
  facts.pipe = true;
  facts.server_end = true;
  // An instance that asked for 5 but joined an endpoint made with 3 reports 3.
  facts.max_instances = state_->endpoint->max_instances();
  return facts;
}

Result<SecurityDescriptor> PipeInstance::Security() const {
  if (!state_) return pipe_internal::ClosedInstance("pipe security");
  std::shared_ptr<pipe_internal::Endpoint> ep;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed || !state_->endpoint) return pipe_internal::ClosedInstance("pipe security");
    // The copy keeps the endpoint alive while its security is read without the mutex, even if
    // Close runs meanwhile.
    ep = state_->endpoint;
  }
  return ReadSecurity(ep->socket_file());
}

const std::string& PipeInstance::Name() const {
  // Gives a moved-from instance something to return a reference to. A closed one still has its
  // state and returns its real name.
  static const std::string kNone;
  return state_ ? state_->name : kNone;
}

Result<PipePeerInfo> PipeInstance::Client() const {
  if (!state_) return pipe_internal::ClosedInstance("pipe client");
  std::lock_guard lock(state_->mu);
  if (!state_->peer) return pipe_internal::NoClient("pipe client");
  // Returned from the data pinned at accept, so it stays available after the client process exits,
  // until Disconnect or Close.
  return state_->peer->info;
}

Result<uint32_t> PipeInstance::ClientSessionId() const {
  Result<PipePeerInfo> client = Client();
  if (!client) return client.error();
  // Looked up before the identity check on purpose. If the client's pid passed to a new process
  // before this lookup, the start ticks differ and ReopenPeer refuses; checking first would leave
  // a gap in which the pid could change hands.
  Result<uint32_t> session = PidSessionId(client->pid);
  if (!session) return session.error();
  // The session belongs to the pid as it is now; it must still be the client.
  if (Result<ProcessHandle> same = pipe_internal::ReopenPeer(*client); !same) return same.error();
  return session;
}

Result<ProcessHandle> PipeInstance::OpenClientProcess() const {
  Result<PipePeerInfo> client = Client();
  if (!client) return client.error();
  return pipe_internal::ReopenPeer(*client);
}

HandleRef PipeInstance::Handle() const {
  if (!state_) return HandleRef();
  // The mutex is not recursive, so Handle, like Client, must not be called by a method that
  // already holds it.
  std::lock_guard lock(state_->mu);
  return state_->conn.valid() ? HandleRef(state_->conn) : HandleRef();
}

}  // namespace vantora::platform
