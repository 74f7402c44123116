/*
 * Connects to a Unix socket in the pipe folder and hands out a client only when the serving
 * process passes the caller's check of account and program. OpenPipe does the finding, connecting
 * and checking on local handles and fills a ClientState last, so a client that has state has
 * passed. Read and Write then run inside the state's gate, which Close shuts before it drops the
 * handles. Facts and Handle instead look at the closed flag under the state's mutex.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/base/fault_points.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/identity/account_map.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "client/runtime/platform/pipe/pipe_client_state_linux.h"
#include "client/runtime/platform/pipe/pipe_folder_linux.h"
#include "client/runtime/platform/pipe/pipe_io_linux.h"
#include "client/runtime/platform/pipe/pipe_name.h"

namespace vantora::platform {
namespace pipe_internal {

namespace {

// The kernel keeps at most this many bytes of a process name (TASK_COMM_LEN - 1).
constexpr size_t kShortNameLength = 15;

// Only the file name is cut, since the kernel has already cut the short name: "vantora-launcher"
// has 16 bytes and is compared as "vantora-launche", while "vantora-core" has 12 and is compared
// whole.
bool SameShortName(std::string_view short_name, std::string_view file_name) {
  return SameImageName(short_name, file_name.substr(0, kShortNameLength));
}

// One code for every way a server can be absent: no folder, no socket at the name, nobody
// listening, or a server that exited during the open.
Error NotFound(std::string_view name, std::string_view why) {
  return Error::Win(win::kErrorFileNotFound,
                    "open pipe " + std::string(name) + ": " + std::string(why));
}

Error Untrusted(std::string_view name, const std::string& why) {
  return Error::WithText(std::string(kPipeServerUntrusted),
                         "pipe server not trusted: " + std::string(name) + ": " + why);
}

Error ConnectError(std::string_view name, int err) {
  switch (err) {
    // ECONNREFUSED means the socket file is there but nobody listens on it, as when a server died
    // without removing it. To the caller that is the same as no file.
    case ENOENT:
    case ECONNREFUSED:
      return NotFound(name, "no server");
    case EAGAIN:
      return Error::Win(win::kErrorPipeBusy,
                        "open pipe " + std::string(name) + ": all instances busy");
    case EACCES:
    case EPERM:
      return Error::Win(win::kErrorAccessDenied,
                        "open pipe " + std::string(name) + ": access denied");
    default:
      return Error::Win(win::kErrorInvalidParameter,
                        "open pipe " + std::string(name) + ": " + std::strerror(err));
  }
}

// Quotes mark the kernel's short name, shown when the path is hidden.
std::string Describe(const PipePeerImage& image) {
  return image.path ? image.path->string() : "\"" + image.name + "\"";
}

}  // namespace
}  // namespace pipe_internal

using pipe_internal::ClientState;
using pipe_internal::GateEntry;

PipeImageMatcher ImageAt(std::filesystem::path path) {
  // Normalised by text alone, so "/opt/x/../app" equals "/opt/app", but links are not resolved.
  path = path.lexically_normal();
  return [path](const PipePeerImage& image) {
    if (image.path) return image.path->lexically_normal() == path;
    return pipe_internal::SameShortName(image.name, path.filename().string());
  };
}

PipeImageMatcher ImageNamed(std::string file_name) {
  return [file_name](const PipePeerImage& image) {
    if (image.path) return SameImageName(image.path->filename().string(), file_name);
    return pipe_internal::SameShortName(image.name, file_name);
  };
}

PipeServerCheck PipeServerCheck::LocalSystem(PipeImageMatcher image) {
  return PipeServerCheck{LocalSystemSid(), std::move(image)};
}

PipeServerCheck PipeServerCheck::SameUser(PipeImageMatcher image) {
  return PipeServerCheck{ProcessUserSid(), std::move(image)};
}

// The order matters: name and matcher are vetted before the file system is touched, and the
// account and program after connecting but before a client exists. A failure on the way returns an
// error and no client.
Result<PipeClient> OpenPipe(std::string_view name, const PipeServerCheck& check) {
  if (Status s = AtFaultPoint("pipe.open", name); !s) return s.error();
  Result<std::string> leaf = PipeEndpointName(name);
  if (!leaf) return leaf.error();
  // Calling an empty std::function throws, so a missing matcher is refused here and not found out
  // after connecting.
  if (!check.image) {
    return Error::Win(win::kErrorInvalidParameter, "open pipe: no server image check given");
  }
  Result<FileHandle> dir = pipe_internal::OpenPipeFolder(/*create=*/false);
  if (!dir) {
    // A client does not create the folder; if it is missing, no server has set one up.
    if (dir.error().HasWinCode(win::kErrorFileNotFound))
      return pipe_internal::NotFound(name, "no server");
    return dir.error();
  }
  // The socket file is held while connecting, so the connection, its security and its record all
  // belong to the one pipe found under the name.
  FileHandle socket_file(openat(dir->fd(), leaf->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!socket_file.valid() || fstat(socket_file.fd(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    // Only a socket is a pipe; a link is never followed to one elsewhere.
    return pipe_internal::NotFound(name, "no server");
  }
  Result<pipe_internal::SocketAddress> address = pipe_internal::FileAddress(socket_file.fd());
  if (!address) return address.error();
  FileHandle conn(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!conn.valid()) return pipe_internal::ConnectError(name, errno);
  // Non-blocking: a full queue answers EAGAIN at once instead of waiting for an instance.
  if (connect(conn.fd(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) != 0) {
    return pipe_internal::ConnectError(name, errno);
  }

  // Nothing is written before the server has proven who it is.
  Result<pipe_internal::PinnedPeer> server = pipe_internal::PinSocketPeer(conn);
  if (!server) {
    if (server.error().HasWinCode(win::kErrorNoData)) {
      return pipe_internal::NotFound(name, "the server has exited");
    }
    return server.error();
  }
  if (server->info.sid != check.account) {
    return pipe_internal::Untrusted(name, "it runs as " + server->info.sid.ToString() +
                                              ", expected " + check.account.ToString());
  }
  Result<PipePeerImage> image = pipe_internal::PeerImage(*server);
  // Not being able to tell the program counts as a mismatch, never as a pass.
  if (!image) {
    return pipe_internal::Untrusted(name, "its program cannot be read: " + image.error().Text());
  }
  if (!check.image(*image)) {
    return pipe_internal::Untrusted(
        name, "its program " + pipe_internal::Describe(*image) + " is not the expected one");
  }
  PipeClient client;
  client.state_ = std::make_unique<ClientState>();
  // The server's account wrote the record of the pipe it serves.
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  // If the credentials cannot be read, max_instances keeps its initial error. The open still
  // succeeds and Facts reports that error later.
  if (getsockopt(conn.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0) {
    client.state_->max_instances = pipe_internal::ReadPipeRecord(dir->fd(), *leaf, cred.uid);
  }
  client.state_->conn = std::move(conn);
  client.state_->socket_file = std::move(socket_file);
  client.state_->server = std::move(*server);
  client.state_->name = std::string(name);
  return client;
}

PipeClient::PipeClient() = default;
PipeClient::PipeClient(PipeClient&&) noexcept = default;
// The old connection is closed first, so its running calls have returned before their state is
// freed. Without the self test, assigning a client to itself would close it. The source is left
// without state and answers as closed.
PipeClient& PipeClient::operator=(PipeClient&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
PipeClient::~PipeClient() { Close(); }

using pipe_internal::ClosedClient;

Result<size_t> PipeClient::Read(const Context& ctx, std::span<char> buffer) {
  constexpr std::string_view kWhat = "pipe read";
  if (!state_) return ClosedClient(kWhat);
  // The entry lasts until the function returns, and Close resets conn only after shutting the
  // gate, so the descriptor cannot be closed and reused under a running read. The mutex is not
  // taken, as a waiting read would then hold up Close.
  GateEntry entry(state_->gate);
  if (!entry) return ClosedClient(kWhat);
  return pipe_internal::ReadSome(state_->conn.fd(), state_->gate.WakeFd(), ctx, buffer, kWhat);
}

Status PipeClient::Write(const Context& ctx, std::string_view data) {
  constexpr std::string_view kWhat = "pipe write";
  if (!state_) return ClosedClient(kWhat);
  // Counted in the same gate as reads, so one Close wakes both.
  GateEntry entry(state_->gate);
  if (!entry) return ClosedClient(kWhat);
  return pipe_internal::WriteAll(state_->conn.fd(), state_->gate.WakeFd(), ctx, data, kWhat);
}

// Works in two locked steps. The flag goes up first, so Facts and Handle answer closed while the
// gate is still waiting for running calls; the handles go only after that wait. The state itself
// stays, which keeps Server usable.
void PipeClient::Close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
  }
  state_->gate.Shut();
  std::lock_guard lock(state_->mu);
  state_->conn.Reset();
  state_->socket_file.Reset();
}

Status PipeClient::Release() {
  if (state_) {
    // A failure injected here returns before Close, so the connection stays open and usable.
    if (Status f = AtFaultPoint("pipe.close", state_->name); !f) return f;
  }
  Close();
  return OkStatus();
}

Result<PipeHandleFacts> PipeClient::Facts() const {
  if (!state_) return ClosedClient("pipe facts");
  std::lock_guard lock(state_->mu);
  if (state_->closed) return ClosedClient("pipe facts");
  // The limit was read once at open; a failure from then comes back on each call.
  if (!state_->max_instances) return state_->max_instances.error();
  // Every pipe here is a byte pipe in blocking byte read mode.
  PipeHandleFacts facts;
  facts.pipe = true;
  facts.max_instances = *state_->max_instances;
  return facts;
}

// Needs no lock: the peer's details are set before OpenPipe returns the client, and Close leaves
// them alone. The static empty value gives a client without state something lasting to refer to.
const PipePeerInfo& PipeClient::Server() const {
  static const PipePeerInfo kNone;
  return state_ ? state_->server.info : kNone;
}

HandleRef PipeClient::Handle() const {
  if (!state_) return HandleRef();
  // The mutex covers only the making of the reference. It is released on return, so the caller
  // must keep Close from running while the handle is in use.
  std::lock_guard lock(state_->mu);
  if (state_->closed) return HandleRef();
  return state_->conn;
}

}  // namespace vantora::platform
