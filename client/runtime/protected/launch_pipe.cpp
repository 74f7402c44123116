/*
 * Builds both ends of a launch pipe and hands each out as a connection only after the process at
 * the other end has been checked. A caller first pins the other process, then either creates a
 * listener and accepts once, or dials; both paths finish in FirstPeerCheck. Accept drives its
 * connect through RunProtectedPipeConnect, whose joined and disposed flags later decide whether
 * the listener may close. A connection shares its End with reads and writes in progress, while its
 * own lock orders SetDeadline, Peer and Close. Failures on these paths collapse into
 * ErrProtectedPipe, so callers cannot tell the causes apart.
 */
#include "client/runtime/protected/launch_pipe.h"

#include <optional>
#include <utility>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/platform/identity/user_token.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"
#include "client/runtime/protected/launch_names.h"

namespace vantora::protecteddeploy {
namespace {

// Parses the text and prints it back: only the exact spelling ToString gives passes, so "s-1-5-18"
// is refused. The descriptor rule compares SIDs as text and needs that one spelling.
bool CanonicalSid(std::string_view text) {
  Result<platform::Sid> sid = platform::ParseSid(text);
  return sid && sid->ToString() == text;
}

}  // namespace

// For "S-1-5-18" this gives "O:S-1-5-18G:S-1-5-18D:P(A;;FA;;;S-1-5-18)". The P marks the list
// protected, which TrustedProtectedPipeSD requires. The owner is pasted in unchecked; a bad one is
// only found when the text is parsed.
std::string ProtectedPipeSddl(std::string_view owner) {
  const std::string o(owner);
  return "O:" + o + "G:" + o + "D:P(A;;FA;;;" + o + ")";
}

// A token that cannot be read counts as not LocalSystem.
bool RunsAsLocalSystem() {
  Result<platform::UserToken> token = platform::ProcessToken(platform::CurrentProcessId());
  return token && token->user.ToString() == kLaunchPipeOwner;
}

// A handle whose inheritance cannot be queried, such as a closed one, counts as not private.
bool ProtectedHandlePrivate(platform::HandleRef handle) {
  Result<bool> inheritable = platform::HandleInheritable(handle);
  return inheritable && !*inheritable;
}

bool TrustedProtectedPipeSD(const platform::SecurityDescriptor& sd, std::string_view owner) {
  if (!CanonicalSid(owner) || !sd.owner || sd.owner->ToString() != owner) return false;
  // A null list is refused by itself because Windows reads it as access for everyone. The size
  // test also covers the empty list, so front() below has an entry to return.
  if (!sd.dacl || sd.dacl->is_null || !sd.dacl->is_protected || sd.dacl->aces.size() != 1) {
    return false;
  }
  const platform::Ace& ace = sd.dacl->aces.front();
  // Flags must be 0, so an entry written with OI fails even for the right owner. Two masks pass
  // because a descriptor may spell full access as generic all (GA) or as the file rights it maps
  // to (FA).
  return ace.type == platform::AceType::kAllow && ace.flags == 0 && ace.sid.ToString() == owner &&
         (ace.mask == platform::kGenericAll || ace.mask == platform::kFileAllAccess);
}

Result<std::shared_ptr<ProtectedLaunchPeer>> ProtectedLaunchPeer::Pin(const Context& ctx,
                                                                      platform::ProcessId pid) {
  if (!ProtectedPipeContext(ctx)) return ErrProtectedPipe;
  Result<platform::ProcessHandle> process = platform::OpenProcess(pid);
  if (!process) return ErrProtectedPipe;
  // The handle opened here is only a source for the duplicate; PinProcess closes it on return.
  return PinProcess(ctx, std::move(*process));
}

Result<std::shared_ptr<ProtectedLaunchPeer>> ProtectedLaunchPeer::PinProcess(
    const Context& ctx, platform::ProcessHandle process) {
  if (!ProtectedPipeContext(ctx) || !process.valid() || !process.Running()) {
    return ErrProtectedPipe;
  }
  // The peer keeps a private handle of its own: the one given (an inherited one, for the
  // child) is closed with `process`, and no child of this process can ever hold the pin.
  Result<platform::ProcessHandle> own = process.DuplicatePrivate();
  if (!own) return ErrProtectedPipe;
  auto peer = std::make_shared<ProtectedLaunchPeer>();
  // Id and start time are read from the duplicate itself, so the pair describes the process the
  // peer holds. Verify and Is compare against this pair, which is not changed afterwards.
  peer->pid_ = own->Pid();
  peer->start_ticks_ = own->StartTicks();
  peer->process_ = std::move(*own);
  return peer;
}

// Checks the held handle first, then opens the id afresh and compares start times. The fresh
// handle lasts only for this call. An ended context fails before the lock is taken.
Status ProtectedLaunchPeer::Verify(const Context& ctx) {
  if (ctx.Done()) return ErrProtectedPipe;
  std::lock_guard lock(mu_);
  if (!process_.valid() || !ProtectedHandlePrivate(process_.handle()) || !process_.Running()) {
    return ErrProtectedPipe;
  }
  // The id must still name the very process pinned, not a later one that reused it.
  Result<platform::ProcessHandle> now = platform::OpenProcess(pid_);
  if (!now || now->StartTicks() != start_ticks_) return ErrProtectedPipe;
  return OkStatus();
}

// Compares identity only and says nothing about whether the process still runs; Peer therefore
// pairs it with Verify.
bool ProtectedLaunchPeer::Is(const platform::PipePeerInfo& info) {
  std::lock_guard lock(mu_);
  return info.pid == pid_ && info.start_ticks == start_ticks_;
}

ProtectedPipeEnd ProtectedPipeEndOf(const platform::PipeInstance& server) {
  return {server.InstanceHandle(), server.Facts(), server.Security()};
}

ProtectedPipeEnd ProtectedPipeEndOf(const platform::PipeClient& client) {
  return {client.Handle(), client.Facts(), client.Security()};
}

Status ValidateProtectedPipeHandle(const ProtectedPipeEnd& end, bool server,
                                   std::string_view owner) {
  // Facts and security may each hold an error instead of a value, so both are tested before they
  // are dereferenced below.
  if (!ProtectedHandlePrivate(end.handle) || !end.facts || !end.security) return ErrProtectedPipe;
  const platform::PipeHandleFacts& f = *end.facts;
  if (!f.pipe || f.message_type || f.server_end != server || f.max_instances != 1 || f.no_wait ||
      f.message_read) {
    return ErrProtectedPipe;
  }
  return TrustedProtectedPipeSD(*end.security, owner) ? OkStatus() : Status(ErrProtectedPipe);
}

namespace {

// A step that gives a state, run so that a fault inside it is a plain failure.
Result<uint8_t> GuardedState(const std::function<Result<uint8_t>()>& step) {
  // ProtectedCall passes back only a Status, so the state leaves the step through this local. It
  // is returned only when the call succeeded; the initial 0, which equals pending, is not reported
  // after a failure.
  uint8_t state = 0;
  Status ran = ProtectedCall(
      [&]() -> Status {
        Result<uint8_t> s = step();
        if (!s) return s.error();
        state = *s;
        return OkStatus();
      },
      ErrProtectedPipe);
  if (!ran) return ran.error();
  return state;
}

// A value outside the three known states, such as 7, is neither ended nor pending; the run below
// treats it as a failure that proves nothing about the operation.
bool Ended(uint8_t state) { return state == kPipeConnectConnected || state == kPipeConnectFailed; }

// The run up to the operation's end or its abandonment; the final step is the caller's.
Status RunConnectSteps(const Context& ctx, ProtectedPipeConnect& op, Duration join_budget) {
  if (!ProtectedPipeContext(ctx)) {
    op.joined = true;  // nothing was started
    return ErrProtectedPipe;
  }
  Result<uint8_t> begun = GuardedState(op.begin);
  // `joined` stays false here: a begin that failed does not show that the system let go of the
  // operation, so the caller retains it instead of disposing of it.
  if (!begun) return ErrProtectedPipe;
  if (Ended(*begun)) {
    op.joined = true;
    // A connect that completes at once still fails when the context has ended, but it is joined
    // and so gets disposed of.
    return *begun == kPipeConnectConnected && !ctx.Done() ? OkStatus() : Status(ErrProtectedPipe);
  }
  // An unknown state leaves `joined` false, with the same result as a failed begin: retained, not
  // disposed of.
  if (*begun != kPipeConnectPending) return ErrProtectedPipe;
  // Once set this is not cleared, so a later poll that reports connected can end the operation but
  // cannot make the run succeed.
  bool poll_failed = false;
  SteadyTime join_deadline{};
  for (;;) {
    if (ctx.Done() || poll_failed) {
      // Runs on the first pass after the context ends or a poll fails. The cancel's own result is
      // ignored because only a poll can show that the operation ended. With a 2 s budget and polls
      // of 100 ms, a cancel at 0.1 s sets the deadline to 2.1 s, and polls 2 to 21 run before the
      // run gives up.
      if (!op.cancel_attempted) {
        op.cancel_attempted = true;
        IgnoreError(ProtectedCall(op.cancel, ErrProtectedPipe));
        join_deadline = ctx.clock().Steady() + join_budget;
      }
      // Not shown ended in time: it is abandoned, never released.
      if (ctx.clock().Steady() >= join_deadline) return ErrProtectedPipe;
    }
    Result<uint8_t> polled = GuardedState(op.poll);
    if (!polled) {
      poll_failed = true;
      continue;
    }
    if (Ended(*polled)) {
      op.joined = true;
      // A client may connect between the cancel and this poll; that ends the operation but is
      // still a failure.
      const bool clean =
          *polled == kPipeConnectConnected && !poll_failed && !op.cancel_attempted && !ctx.Done();
      return clean ? OkStatus() : Status(ErrProtectedPipe);
    }
    // An unknown state is handled like a failed poll: the next pass cancels and keeps polling
    // until the operation ends or the budget runs out.
    if (*polled != kPipeConnectPending) poll_failed = true;
  }
}

}  // namespace

Status RunProtectedPipeConnect(const Context& ctx, const std::shared_ptr<ProtectedPipeConnect>& op,
                               Duration join_budget) {
  // Refusals here run no step and leave `attempted` as it was. A budget of 0 or of 2001 ms is
  // refused; 2000 ms is the most allowed.
  if (!op || op->attempted || !op->begin || !op->poll || !op->cancel || !op->dispose ||
      join_budget <= Duration::zero() || join_budget > kPipeConnectJoinBudget) {
    return ErrProtectedPipe;
  }
  // Set before the first step, so a second call is refused whatever this one gives.
  op->attempted = true;
  Status result = RunConnectSteps(ctx, *op, join_budget);
  // On every way out: an operation the system is done with is disposed of; one it may still
  // complete, or whose disposal failed, stays with the process.
  if (op->joined) {
    if (ProtectedCall(op->dispose, ErrProtectedPipe)) op->disposed = true;
  }
  // Reached both when the operation did not end and when its disposal failed. Either way the
  // result is failure, even if the pipe connected.
  if (!op->disposed) {
    // With it, what it holds: the pipe, its event and record.
    RetainForProcess(op);
    return ErrProtectedPipe;
  }
  // The context may have ended while disposal ran, so it is asked once more before a success is
  // passed on.
  if (ctx.Done()) return ErrProtectedPipe;
  return result;
}

// The pipe end a connection reads and writes, with the deadline its reads and writes end at.
// Either the server's instance or the client's handle: each call goes to the one it holds.
struct ProtectedLaunchConn::End {
  // Each constructor fills exactly one of the two optionals. The methods rely on this: without a
  // server they dereference `client` unchecked.
  explicit End(platform::PipeInstance instance) : server(std::move(instance)) {}
  explicit End(platform::PipeClient handle) : client(std::move(handle)) {}

  std::optional<platform::PipeInstance> server;
  std::optional<platform::PipeClient> client;
  // Guards `deadline` only. It is separate from the connection's lock so that a read can fetch its
  // context without holding off Close.
  std::mutex mu;
  std::shared_ptr<ScopedContext> deadline;

  // Returns a copy, so a later SetDeadline does not swap the context under a call that already
  // began. With no deadline set, the call is unbounded.
  Context Current() {
    std::lock_guard lock(mu);
    return deadline ? deadline->ctx : Context::Background();
  }
  Result<size_t> Read(const Context& ctx, std::span<char> buffer) {
    return server ? server->Read(ctx, buffer) : client->Read(ctx, buffer);
  }
  Status Write(const Context& ctx, std::string_view bytes) {
    return server ? server->Write(ctx, bytes) : client->Write(ctx, bytes);
  }
  Status Release() { return server ? server->Release() : client->Release(); }
  // The process at the other end of the pipe.
  Result<platform::PipePeerInfo> Other() const {
    return server ? server->Client() : Result<platform::PipePeerInfo>(client->Server());
  }
  // What the handle rule reads of this end.
  ProtectedPipeEnd Described() const {
    return server ? ProtectedPipeEndOf(*server) : ProtectedPipeEndOf(*client);
  }
};

namespace {

Error ClosedConnection() {
  return Error::Win(win::kErrorInvalidHandle, "the launch channel is closed");
}

}  // namespace

ProtectedLaunchConn::ProtectedLaunchConn(platform::PipeInstance server,
                                         std::shared_ptr<ProtectedLaunchPeer> peer,
                                         std::string owner)
    : ProtectedLaunchConn(std::make_shared<End>(std::move(server)), std::move(peer),
                          std::move(owner)) {}

ProtectedLaunchConn::ProtectedLaunchConn(platform::PipeClient client,
                                         std::shared_ptr<ProtectedLaunchPeer> peer,
                                         std::string owner)
    : ProtectedLaunchConn(std::make_shared<End>(std::move(client)), std::move(peer),
                          std::move(owner)) {}

ProtectedLaunchConn::ProtectedLaunchConn(std::shared_ptr<End> end,
                                         std::shared_ptr<ProtectedLaunchPeer> peer,
                                         std::string owner)
    : end_(std::move(end)), peer_(std::move(peer)), owner_(std::move(owner)) {}

ProtectedLaunchConn::~ProtectedLaunchConn() = default;

// The returned pointer keeps the End alive after the lock is dropped, so a Close that resets
// `end_` cannot destroy it under a running read or write.
Result<std::shared_ptr<ProtectedLaunchConn::End>> ProtectedLaunchConn::Borrow() {
  std::shared_lock lock(mu_);
  if (close_attempted_) return ClosedConnection();
  return end_;
}

Result<size_t> ProtectedLaunchConn::Read(std::span<uint8_t> out) {
  Result<std::shared_ptr<End>> end = Borrow();
  if (!end) return end.error();
  const Context ctx = (*end)->Current();
  std::span<char> buffer(reinterpret_cast<char*>(out.data()), out.size());
  Result<size_t> n = (*end)->Read(ctx, buffer);
  // The other end closing is the end of the stream.
  if (!n && n.error().HasWinCode(win::kErrorBrokenPipe)) return size_t{0};
  return n;
}

Result<size_t> ProtectedLaunchConn::Write(std::span<const uint8_t> data) {
  Result<std::shared_ptr<End>> end = Borrow();
  if (!end) return end.error();
  const Context ctx = (*end)->Current();
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  Status written = (*end)->Write(ctx, bytes);
  if (!written) return written.error();
  // The end reports only success or failure, so success counts as the whole of `data` written.
  return data.size();
}

Status ProtectedLaunchConn::SetDeadline(SteadyTime deadline) {
  // A shared lock is enough to keep Close out, so `end_` cannot be reset while it is used below.
  std::shared_lock lock(mu_);
  if (close_attempted_) return ClosedConnection();
  auto next = std::make_shared<ScopedContext>(WithDeadline(Context::Background(), deadline));
  std::shared_ptr<ScopedContext> previous;
  {
    std::lock_guard end_lock(end_->mu);
    // The new deadline is in place before the old one is cancelled, so a call woken by the cancel
    // and started again picks up the new one. The cancel itself runs after the end's lock is
    // released.
    previous = std::exchange(end_->deadline, next);
  }
  if (previous) previous->cancel.Cancel();
  return OkStatus();
}

Status ProtectedLaunchConn::Close() {
  std::unique_lock lock(mu_);
  // The two tests tell the outcomes apart: no end means an earlier close succeeded, while an end
  // still present after an attempt means that close failed.
  if (!end_) return OkStatus();  // closed
  if (close_attempted_) return ErrProtectedPipe;
  // Set before the release, so a failed close also leaves Read, Write and SetDeadline refusing.
  close_attempted_ = true;
  if (!ProtectedCall([&] { return end_->Release(); }, ErrProtectedPipe)) return ErrProtectedPipe;
  end_.reset();
  return OkStatus();
}

Status ProtectedLaunchConn::Peer(const Context& ctx) {
  if (!peer_) return ErrProtectedPipe;
  std::shared_lock lock(mu_);
  // The process is verified before and again after the pipe is examined, so it was running as
  // pinned on both sides of the check.
  if (!peer_->Verify(ctx)) return ErrProtectedPipe;
  // Closed: nothing is left to prove but the pinned process, once more.
  if (!end_) return peer_->Verify(ctx);
  // The end is still present although a close was tried: that close failed, and nothing is proven
  // about such a handle.
  if (close_attempted_) return ErrProtectedPipe;
  return AssemblyCheck(
      ctx,
      [&]() -> Status {
        Result<platform::PipePeerInfo> other = end_->Other();
        if (!other || !peer_->Is(*other)) return ErrProtectedPipe;
        if (!ValidateProtectedPipeHandle(end_->Described(), end_->server.has_value(), owner_)) {
          return ErrProtectedPipe;
        }
        return peer_->Verify(ctx);
      },
      ErrProtectedPipe);
}

namespace {

// A connection that failed its first peer check is closed; when even that fails it stays with
// the process.
void Discard(const std::shared_ptr<ProtectedLaunchConn>& conn) {
  if (!conn->Close()) RetainForProcess(conn);
}

// The first peer check of a new connection, its reads and writes bounded meanwhile.
Status FirstPeerCheck(const Context& ctx, ProtectedLaunchConn& conn) {
  // The one-second deadline stays on the connection after a successful check; a caller that needs
  // longer must set its own.
  if (!conn.SetDeadline(ctx.clock().Steady() + std::chrono::seconds(1))) return ErrProtectedPipe;
  return conn.Peer(ctx);
}

}  // namespace

Result<std::unique_ptr<ProtectedLaunchListener>> ProtectedLaunchListener::Create(
    const Context& ctx, std::string_view name, std::string_view owner, std::string_view sddl) {
  if (!ProtectedPipeContext(ctx) || !ValidProtectedPipeName(name)) return ErrProtectedPipe;
  // The text is checked before a pipe exists, and the finished handle is checked again below
  // against what the system reports for it.
  Result<platform::SecurityDescriptor> sd = platform::ParseSddl(sddl);
  if (!sd || !TrustedProtectedPipeSD(*sd, owner)) return ErrProtectedPipe;
  // With `first_instance` set, creation fails when the name already has a pipe, so a second
  // listener on the same name is refused.
  Result<platform::PipeInstance> instance = platform::CreatePipeInstance(
      name, {.security = std::string(sddl), .first_instance = true, .max_instances = 1});
  if (!instance) return ErrProtectedPipe;
  auto listener = std::make_unique<ProtectedLaunchListener>();
  listener->instance_ = std::make_shared<platform::PipeInstance>(std::move(*instance));
  listener->name_ = std::string(name);
  listener->owner_ = std::string(owner);
  if (!ValidateProtectedPipeHandle(ProtectedPipeEndOf(*listener->instance_), true, owner) ||
      ctx.Done()) {
    return ErrProtectedPipe;
  }
  return listener;
}

Result<std::shared_ptr<ProtectedLaunchConn>> ProtectedLaunchListener::Accept(
    const Context& ctx, std::shared_ptr<ProtectedLaunchPeer> peer) {
  std::lock_guard lock(mu_);
  // A refusal here does not use up the one accept, since the flag is set only afterwards. The lock
  // is held until Accept returns, so a Close from another thread waits for it.
  if (!ProtectedPipeContext(ctx) || !peer || !peer->Verify(ctx) || !instance_ || accept_attempted_ ||
      close_attempted_) {
    return ErrProtectedPipe;
  }
  accept_attempted_ = true;
  Result<std::unique_ptr<platform::PipeConnectOperation>> prepared = instance_->PrepareConnect();
  if (!prepared) return ErrProtectedPipe;
  // Shared because the four steps below each hold the operation, and std::function needs callables
  // that can be copied.
  std::shared_ptr<platform::PipeConnectOperation> op = std::move(*prepared);
  connect_ = std::make_shared<ProtectedPipeConnect>();
  // The casts here and in `poll` rely on the platform's connect states having the same numbers as
  // kPipeConnectPending, kPipeConnectConnected and kPipeConnectFailed.
  connect_->begin = [op]() -> Result<uint8_t> { return static_cast<uint8_t>(op->Begin()); };
  connect_->poll = [op]() -> Result<uint8_t> {
    Result<platform::PipeConnectState> state = op->Poll(std::chrono::milliseconds(10));
    if (!state) return state.error();
    return static_cast<uint8_t>(*state);
  };
  connect_->cancel = [op] { return op->Cancel(); };
  connect_->dispose = [op] { return op->Dispose(); };
  // The operation works on the pipe instance: a retained operation keeps it (its steps hold the
  // operation itself).
  connect_->owner = instance_;
  // On failure `connect_` stays set, and Close reads its flags to decide whether the pipe handle
  // may go.
  if (!RunProtectedPipeConnect(ctx, connect_, kPipeConnectJoinBudget)) return ErrProtectedPipe;
  if (!ValidateProtectedPipeHandle(ProtectedPipeEndOf(*instance_), true, owner_)) {
    return ErrProtectedPipe;
  }
  auto conn = std::make_shared<ProtectedLaunchConn>(std::move(*instance_), std::move(peer), owner_);
  // Close then finds no instance and releases nothing, which leaves the connection's handle open.
  instance_.reset();  // the connection's now
  if (!FirstPeerCheck(ctx, *conn)) {
    Discard(conn);
    return ErrProtectedPipe;
  }
  return conn;
}

Status ProtectedLaunchListener::Close(const Context& ctx) {
  // Nothing has changed yet, so the caller may try again with a live context.
  if (ctx.Done()) return ErrProtectedPipe;
  std::lock_guard lock(mu_);
  if (closed_) return OkStatus();
  if (close_attempted_) return ErrProtectedPipe;
  // The handle must outlive an operation the system may still complete.
  if (connect_ && !(connect_->joined && connect_->disposed)) return ErrProtectedPipe;
  close_attempted_ = true;
  if (instance_) {
    if (!ProtectedCall([&] { return instance_->Release(); }, ErrProtectedPipe)) {
      return ErrProtectedPipe;
    }
  }
  instance_.reset();
  closed_ = true;
  // If the context ended during the release this call fails, yet the listener is closed and a
  // later call with a live context succeeds.
  return ctx.Done() ? Status(ErrProtectedPipe) : OkStatus();
}

Result<std::shared_ptr<ProtectedLaunchConn>> DialProtectedLaunchPipe(
    const Context& ctx, std::string_view name, std::string_view owner,
    std::shared_ptr<ProtectedLaunchPeer> peer, bool* absent) {
  // Cleared first, so a refusal before the open is not mistaken for a pipe that is not there yet.
  if (absent) *absent = false;
  if (!ProtectedPipeContext(ctx) || !ValidProtectedPipeName(name) || !peer || !peer->Verify(ctx)) {
    return ErrProtectedPipe;
  }
  // Parsing accepts more spellings than the descriptor rule does; an owner not in canonical form
  // still fails in the first peer check.
  Result<platform::Sid> account = platform::ParseSid(owner);
  if (!account) return ErrProtectedPipe;
  // The server's program is not what proves it: the pinned process id and start time are.
  Result<platform::PipeClient> client = platform::OpenPipe(
      name,
      platform::PipeServerCheck{*account, [](const platform::PipePeerImage&) { return true; }});
  if (!client) {
    // Win32 code 2 is file not found and 231 is all pipe instances busy. Only these invite another
    // try; a failed peer check further down leaves `absent` false.
    if (absent) *absent = client.error().HasWinCode(2) || client.error().HasWinCode(231);
    return ErrProtectedPipe;
  }
  auto conn = std::make_shared<ProtectedLaunchConn>(std::move(*client), std::move(peer),
                                                    std::string(owner));
  if (!FirstPeerCheck(ctx, *conn)) {
    Discard(conn);
    return ErrProtectedPipe;
  }
  return conn;
}

}  // namespace vantora::protecteddeploy
