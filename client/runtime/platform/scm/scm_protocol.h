// Messages on the emulated manager's control channel (a SOCK_SEQPACKET socket pair, one JSON
// object per message): the manager sends "start" once and then "control" requests; the service
// sends "status" reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/scm/service_control.h"

namespace vantora::platform::scm_internal {

// Largest message either side sends.
inline constexpr size_t kMaxMessage = 64 * 1024;

struct StartMessage {
  std::string service;
  std::vector<std::string> args;
};

std::string EncodeStart(const StartMessage& start);
std::string EncodeControl(const ServiceChangeRequest& request);
std::string EncodeStatus(const ServiceStatus& status);

struct Message {
  std::optional<StartMessage> start;
  std::optional<ServiceChangeRequest> control;
  std::optional<ServiceStatus> status;
};
// Code 13 (invalid data) for anything that is not one of the three messages.
Result<Message> Decode(std::string_view text);

// Sends one message (no SIGPIPE); code 109 when the other side has gone.
Status SendMessage(HandleRef channel, std::string_view text);
// The same, waiting for room on the channel only until `ctx` ends (its error then); the channel
// itself may stay in blocking mode for other users.
Status SendMessage(HandleRef channel, std::string_view text, const Context& ctx);
// Receives one message; nothing at end of stream.
Result<std::optional<std::string>> ReceiveMessage(HandleRef channel);

}  // namespace vantora::platform::scm_internal
