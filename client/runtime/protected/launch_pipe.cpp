#include "client/runtime/protected/launch_pipe.h"

#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/identity/sid.h"
#include "client/runtime/platform/identity/user_token.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/launch_names.h"

namespace vantora::protecteddeploy {
namespace {

bool CanonicalSid(std::string_view text) {
  Result<platform::Sid> sid = platform::ParseSid(text);
  return sid && sid->ToString() == text;
}

}  // namespace

std::string ProtectedPipeSddl(std::string_view owner) {
  const std::string o(owner);
  return "O:" + o + "G:" + o + "D:P(A;;FA;;;" + o + ")";
}

bool RunsAsLocalSystem() {
  Result<platform::UserToken> token = platform::ProcessToken(platform::CurrentProcessId());
  return token && token->user.ToString() == kLaunchPipeOwner;
}

bool ProtectedHandlePrivate(platform::HandleRef handle) {
  Result<bool> inheritable = platform::HandleInheritable(handle);
  return inheritable && !*inheritable;
}

bool TrustedProtectedPipeSD(const platform::SecurityDescriptor& sd, std::string_view owner) {
  if (!CanonicalSid(owner) || !sd.owner || sd.owner->ToString() != owner) return false;
  if (!sd.dacl || sd.dacl->is_null || !sd.dacl->is_protected || sd.dacl->aces.size() != 1) {
    return false;
  }
  const platform::Ace& ace = sd.dacl->aces.front();
  return ace.type == platform::AceType::kAllow && ace.flags == 0 && ace.sid.ToString() == owner &&
         (ace.mask == platform::kGenericAll || ace.mask == platform::kFileAllAccess);
}

Result<std::shared_ptr<ProtectedLaunchPeer>> ProtectedLaunchPeer::Pin(const Context& ctx,
                                                                      platform::ProcessId pid) {
  if (!ProtectedPipeContext(ctx)) return ErrProtectedPipe;
  Result<platform::ProcessHandle> process = platform::OpenProcess(pid);
  if (!process) return ErrProtectedPipe;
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
  peer->pid_ = own->Pid();
  peer->start_ticks_ = own->StartTicks();
  peer->process_ = std::move(*own);
  return peer;
}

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

bool ProtectedLaunchPeer::Is(const platform::PipePeerInfo& info) {
  std::lock_guard lock(mu_);
  return info.pid == pid_ && info.start_ticks == start_ticks_;
}

ProtectedLaunchConn::ProtectedLaunchConn(platform::PipeInstance server,
                                         std::shared_ptr<ProtectedLaunchPeer> peer)
    : server_(std::move(server)), peer_(std::move(peer)) {}

ProtectedLaunchConn::ProtectedLaunchConn(platform::PipeClient client,
                                         std::shared_ptr<ProtectedLaunchPeer> peer)
    : client_(std::move(client)), peer_(std::move(peer)) {}

Context ProtectedLaunchConn::Current() {
  std::lock_guard lock(mu_);
  return deadline_ ? deadline_->ctx : Context::Background();
}

Result<size_t> ProtectedLaunchConn::Read(std::span<uint8_t> out) {
  const Context ctx = Current();
  std::span<char> buffer(reinterpret_cast<char*>(out.data()), out.size());
  Result<size_t> n = server_ ? server_->Read(ctx, buffer) : client_->Read(ctx, buffer);
  // The other end closing is the end of the stream.
  if (!n && n.error().HasWinCode(109)) return size_t{0};
  return n;
}

Result<size_t> ProtectedLaunchConn::Write(std::span<const uint8_t> data) {
  const Context ctx = Current();
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  Status written = server_ ? server_->Write(ctx, bytes) : client_->Write(ctx, bytes);
  if (!written) return written.error();
  return data.size();
}

Status ProtectedLaunchConn::SetDeadline(SteadyTime deadline) {
  auto next = std::make_shared<ScopedContext>(WithDeadline(Context::Background(), deadline));
  std::shared_ptr<ScopedContext> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(deadline_, next);
  }
  if (previous) previous->cancel.Cancel();
  return OkStatus();
}

Status ProtectedLaunchConn::Close() {
  std::lock_guard lock(mu_);
  if (server_) server_->Close();
  if (client_) client_->Close();
  closed_ = true;
  return OkStatus();
}

Status ProtectedLaunchConn::Peer(const Context& ctx) {
  if (!peer_ || !peer_->Verify(ctx)) return ErrProtectedPipe;
  std::lock_guard lock(mu_);
  if (closed_) return OkStatus();
  Result<platform::PipePeerInfo> other =
      server_ ? server_->Client() : Result<platform::PipePeerInfo>(client_->Server());
  if (!other || !peer_->Is(*other)) return ErrProtectedPipe;
  // This end's handle must stay private: no child of this process may hold the channel.
  const platform::HandleRef own = server_ ? server_->Handle() : client_->Handle();
  if (!ProtectedHandlePrivate(own)) return ErrProtectedPipe;
  return OkStatus();
}

Result<std::unique_ptr<ProtectedLaunchListener>> ProtectedLaunchListener::Create(
    const Context& ctx, std::string_view name, std::string_view owner, std::string_view sddl) {
  if (!ProtectedPipeContext(ctx) || !ValidProtectedPipeName(name)) return ErrProtectedPipe;
  Result<platform::SecurityDescriptor> sd = platform::ParseSddl(sddl);
  if (!sd || !TrustedProtectedPipeSD(*sd, owner)) return ErrProtectedPipe;
  Result<platform::PipeInstance> instance = platform::CreatePipeInstance(
      name, {.security = std::string(sddl), .first_instance = true, .max_instances = 1});
  if (!instance) return ErrProtectedPipe;
  auto listener = std::make_unique<ProtectedLaunchListener>();
  listener->instance_ = std::move(*instance);
  listener->name_ = std::string(name);
  if (ctx.Done()) return ErrProtectedPipe;
  return listener;
}

Result<std::shared_ptr<ProtectedLaunchConn>> ProtectedLaunchListener::Accept(
    const Context& ctx, std::shared_ptr<ProtectedLaunchPeer> peer) {
  std::lock_guard lock(mu_);
  if (!ProtectedPipeContext(ctx) || !peer || !peer->Verify(ctx) || !instance_ ||
      accept_attempted_) {
    return ErrProtectedPipe;
  }
  accept_attempted_ = true;
  if (!instance_->Accept(ctx)) return ErrProtectedPipe;
  auto conn = std::make_shared<ProtectedLaunchConn>(std::move(*instance_), std::move(peer));
  instance_.reset();
  if (!conn->Peer(ctx)) {
    IgnoreError(conn->Close());
    return ErrProtectedPipe;
  }
  return conn;
}

Status ProtectedLaunchListener::Close() {
  std::lock_guard lock(mu_);
  if (instance_) {
    instance_->Close();
    instance_.reset();
  }
  return OkStatus();
}

Result<std::shared_ptr<ProtectedLaunchConn>> DialProtectedLaunchPipe(
    const Context& ctx, std::string_view name, std::string_view owner,
    std::shared_ptr<ProtectedLaunchPeer> peer, bool* absent) {
  if (absent) *absent = false;
  if (!ProtectedPipeContext(ctx) || !ValidProtectedPipeName(name) || !peer || !peer->Verify(ctx)) {
    return ErrProtectedPipe;
  }
  Result<platform::Sid> account = platform::ParseSid(owner);
  if (!account) return ErrProtectedPipe;
  // The server's program is not what proves it: the pinned process id and start time are.
  Result<platform::PipeClient> client = platform::OpenPipe(
      name,
      platform::PipeServerCheck{*account, [](const platform::PipePeerImage&) { return true; }});
  if (!client) {
    if (absent) *absent = client.error().HasWinCode(2) || client.error().HasWinCode(231);
    return ErrProtectedPipe;
  }
  auto conn = std::make_shared<ProtectedLaunchConn>(std::move(*client), std::move(peer));
  if (!conn->Peer(ctx)) {
    IgnoreError(conn->Close());
    return ErrProtectedPipe;
  }
  return conn;
}

}  // namespace vantora::protecteddeploy
