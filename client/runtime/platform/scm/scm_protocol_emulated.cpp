/*
 * Turns the channel's three kinds of message into JSON text and back, and moves them over the
 * socket one packet at a time. The encoders build an object with a single member whose name tells
 * the kind, and Decode uses that name to choose which field of Message to fill. Sending and
 * receiving retry interrupted calls and report other socket failures as a broken pipe, except that
 * a reset while receiving counts as end of stream.
 */
#include "client/runtime/platform/scm/scm_protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/context/handle_wait.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform::scm_internal {
namespace {

using nlohmann::json;

// Throws the library's own exception type, so the one catch in Decode covers it. The range is
// tested on 64 bits because a plain conversion would wrap: 4294967296 would become 0. Negative
// numbers and fractions are refused as well.
uint32_t U32(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
    throw json::type_error::create(302, std::string("member ") + key, nullptr);
  }
  return it->get<uint32_t>();
}

}  // namespace

std::string EncodeStart(const StartMessage& start) {
  return json{{"start", {{"service", start.service}, {"args", start.args}}}}.dump();
}

std::string EncodeControl(const ServiceChangeRequest& request) {
  return json{{"control", {{"code", request.control}, {"eventType", request.event_type}}}}.dump();
}

std::string EncodeStatus(const ServiceStatus& s) {
  return json{{"status",
               {{"state", s.state},
                {"accepts", s.accepts},
                {"checkPoint", s.check_point},
                {"waitHint", s.wait_hint_ms},
                {"exitCode", s.win32_exit_code},
                {"serviceExitCode", s.service_exit_code}}}}
      .dump();
}

Result<Message> Decode(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  // Parsing does not throw here: bad text gives a discarded value, which is not an object. Exactly
  // one member is required, so an empty object is refused too.
  if (!j.is_object() || j.size() != 1) {
    return Error::Win(win::kErrorInvalidData, "scm channel: malformed message");
  }
  Message m;
  try {
    if (auto it = j.find("start"); it != j.end()) {
      StartMessage start;
      start.service = it->at("service").get<std::string>();
      start.args = it->at("args").get<std::vector<std::string>>();
      m.start = std::move(start);
    } else if (auto it = j.find("control"); it != j.end()) {
      m.control = ServiceChangeRequest{U32(*it, "code"), U32(*it, "eventType")};
    } else if (auto it = j.find("status"); it != j.end()) {
      // Filled by position, so the order must follow the fields of ServiceStatus.
      m.status =
          ServiceStatus{U32(*it, "state"),    U32(*it, "accepts"),  U32(*it, "checkPoint"),
                        U32(*it, "waitHint"), U32(*it, "exitCode"), U32(*it, "serviceExitCode")};
    } else {
      return Error::Win(win::kErrorInvalidData, "scm channel: unknown message");
    }
  } catch (const json::exception& e) {
    return Error::Win(win::kErrorInvalidData,
                      std::string("scm channel: malformed message: ") + e.what());
  }
  return m;
}

Status SendMessage(HandleRef channel, std::string_view text) {
  const int fd = channel.fd();
  for (;;) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n >= 0) return OkStatus();
    if (errno == EINTR) continue;
    return Error::Win(win::kErrorBrokenPipe,
                      std::string("scm channel send: ") + std::strerror(errno));
  }
}

Status SendMessage(HandleRef channel, std::string_view text, const Context& ctx) {
  const int fd = channel.fd();
  for (;;) {
    if (Status live = ctx.Check(); !live) return live;
    // Non-blocking for this call alone. When the channel is full, the loop waits for room or for
    // the context's end, then tries again, since another sender may have taken the room.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return OkStatus();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error::Win(win::kErrorBrokenPipe,
                        std::string("scm channel send: ") + std::strerror(errno));
    }
    // No room: the manager has not taken the earlier messages yet.
    const HandleWaitItem item{fd, HandleEvent::kWritable};
    Result<HandleWaitEnd> waited = WaitForHandles(ctx, std::span(&item, 1));
    if (!waited) return waited.error();
    if (waited->kind == HandleWaitEnd::Kind::kContext) return ctx.Check();
  }
}

Result<std::optional<std::string>> ReceiveMessage(HandleRef channel) {
  const int fd = channel.fd();
  // Sized for the largest message, because a packet longer than the buffer loses its tail.
  std::string buf(kMaxMessage, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      return std::optional<std::string>(std::move(buf));
    }
    if (n == 0) return std::optional<std::string>();
    if (errno == EINTR) continue;
    // Linux gives this when the peer closed with messages still unread, so it is treated like a
    // normal end.
    if (errno == ECONNRESET) return std::optional<std::string>();
    return Error::Win(win::kErrorBrokenPipe,
                      std::string("scm channel receive: ") + std::strerror(errno));
  }
}

}  // namespace vantora::platform::scm_internal
