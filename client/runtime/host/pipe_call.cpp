/*
 * Sends one request as a line over a fresh pipe connection and decodes the first value that comes
 * back. The pipe is opened first, then one time limit covers both the write and the read.
 */
#include "client/runtime/host/pipe_call.h"

#include <utility>

#include "client/runtime/host/message_io.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::host {

Result<Response> PipeCall(const PipeTarget& target, std::string_view token, Request request,
                          Duration timeout) {
  return PipeCall(Context::Background(), target, token, std::move(request), timeout);
}

Result<Response> PipeCall(const Context& parent, const PipeTarget& target, std::string_view token,
                          Request request, Duration timeout) {
  // Refused before a pipe is opened, so a call without a token or without time sends nothing.
  if (token.empty() || timeout <= Duration::zero()) return Error(kUnauthorized);
  const std::string name = target.name.empty() ? std::string(kControlPipeName) : target.name;
  Result<platform::PipeClient> pipe = platform::OpenPipe(name, target.server);
  if (!pipe) return pipe.error();

  // With a timeout of 5 s, a write that takes 3 s leaves 2 s for the reply.
  ScopedContext call = WithTimeout(parent, timeout);
  // An operation cut short by the limit reports the limit, whatever the transport said.
  auto outcome = [&](const Error& err) -> Error {
    if (std::optional<Error> done = call.ctx.Err(); done) return *done;
    return Error::Context("vantora-control-client", err);
  };

  // Replaces whatever token the caller had put in the request.
  request.token = std::string(token);
  Result<std::string> line = EncodeRequest(request);
  if (!line) return line.error();
  line->push_back('\n');
  if (Status s = pipe->Write(call.ctx, *line); !s) {
    pipe->Close();
    return outcome(s.error());
  }
  Result<std::string> message = ReadFirstValue(
      [&](std::span<char> buffer) -> Result<size_t> {
        Result<size_t> n = pipe->Read(call.ctx, buffer);
        // The server closing its end after the reply reads as the end of the stream.
        if (!n && n.error().HasWinCode(win::kErrorBrokenPipe)) return size_t{0};
        // Other read errors go on to `outcome`, which prefers the context's own error.
        return n;
      },
      kMaxMessageBytes);
  pipe->Close();
  if (!message) return outcome(message.error());
  return DecodeResponse(*message);
}

}  // namespace vantora::host
