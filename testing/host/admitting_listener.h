// Test-only: a control pipe listener that admits every client its access list lets in, with
// session id 0, for tests and test hosts whose clients run in the test's own process or as root,
// which the service host's client check refuses.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/host/pipe_listener.h"

namespace vantora::host::testing {

// With `caller_sid`, the pipe's access list is the one for that fixed user.
inline Result<std::unique_ptr<PipeListener>> NewAdmittingPipeListener(
    std::string caller_sid = {}) {
  PipeListenerOptions options;
  options.check_client = [](const Context&, const platform::PipeInstance&,
                            std::string_view) -> Result<uint32_t> { return 0u; };
  options.caller_sid = std::move(caller_sid);
  return NewPipeListenerWithOptions(std::move(options));
}

}  // namespace vantora::host::testing
