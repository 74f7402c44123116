// The security of an open pipe client, in a source of its own: only programs that ask for it link
// the file security reader (the one-shot request program does not).
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "client/runtime/platform/pipe/pipe_client_state_linux.h"

namespace vantora::platform {

Result<SecurityDescriptor> PipeClient::Security() const {
  if (!state_) return pipe_internal::ClosedClient("pipe security");
  std::lock_guard lock(state_->mu);
  if (state_->closed) return pipe_internal::ClosedClient("pipe security");
  if (!state_->security) {
    Result<SecurityDescriptor> read = ReadSecurity(state_->socket_file);
    if (!read) return read.error();
    state_->security = std::move(*read);
  }
  return *state_->security;
}

}  // namespace vantora::platform
