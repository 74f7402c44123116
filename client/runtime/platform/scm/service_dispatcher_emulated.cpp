// The dispatcher of a service process started by the emulated manager: reads the channel named
// by VANTORA_SCM_CHANNEL, runs the handler and relays controls and status reports.
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/scm/scm_protocol.h"
#include "client/runtime/platform/scm/service_control.h"

namespace vantora::platform {
namespace {

using scm_internal::Decode;
using scm_internal::ReceiveMessage;
using scm_internal::SendMessage;

constexpr int kStartWaitMs = 10000;

// Each refusal before the handler runs carries this one code; only the text after the colon tells
// which step failed.
Error NotAService(std::string_view why) {
  return Error::Win(
      win::kErrorFailedServiceControllerConnect,
      "The service process could not connect to the service controller: " + std::string(why));
}

// Sends each status as one encoded message. The mutex is held for the whole send, so reports from
// several threads go out one after another. The descriptor is borrowed: RunServiceDispatcher
// closes it after the last report.
class ChannelReporter : public ServiceStatusReporter {
 public:
  explicit ChannelReporter(int fd) : fd_(fd) {}
  using ServiceStatusReporter::Report;
  Status Report(const Context& ctx, const ServiceStatus& status) override {
    std::lock_guard lock(mu_);
    return SendMessage(HandleRef(fd_), scm_internal::EncodeStatus(status), ctx);
  }

 private:
  std::mutex mu_;
  int fd_;
};

// The channel descriptor, taken out of the environment so children never see it.
Result<int> TakeChannel() {
  const char* text = std::getenv(kScmChannelEnv);
  if (text == nullptr || *text == '\0') return NotAService("no control channel");
  // The copy is made before unsetenv, which may invalidate the pointer that getenv returned.
  const std::string value(text);
  ::unsetenv(kScmChannelEnv);
  int fd = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  // The whole text must be a number, so "7x" is refused, and 0 to 2 are refused because they are
  // the standard streams.
  if (ec != std::errc() || end != value.data() + value.size() || fd < 3) {
    return NotAService("malformed control channel");
  }
  int type = 0;
  socklen_t len = sizeof type;
  // The query also fails for a closed descriptor or one that is no socket. The type matters
  // because SOCK_SEQPACKET keeps message boundaries, so one receive yields one message to decode.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    return NotAService("control channel is not a service channel");
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return NotAService("control channel unusable");
  return fd;
}

}  // namespace

// Execute runs on the calling thread while a second thread turns incoming messages into queued
// requests. The handler's exit code travels in the final status; the return value is an error only
// when the service never got started.
Status RunServiceDispatcher(std::string_view service_name, ServiceHandler& handler) {
  Result<int> channel = TakeChannel();
  if (!channel) return channel.error();
  const int fd = *channel;

  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, kStartWaitMs) != 1) {
    ::close(fd);
    return NotAService("no start request");
  }
  Result<std::optional<std::string>> first = ReceiveMessage(HandleRef(fd));
  std::optional<scm_internal::StartMessage> start;
  // A failed receive, a closed channel, undecodable text and a message of another kind all leave
  // start empty and end the same way below.
  if (first && *first) {
    if (Result<scm_internal::Message> m = Decode(**first); m && m->start) start = m->start;
  }
  if (!start) {
    ::close(fd);
    return NotAService("no start request");
  }
  // The sizes are compared first because strncasecmp looks only at service_name.size() characters:
  // without that, a start for "abcd" would pass as "abc".
  if (start->service.size() != service_name.size() ||
      ::strncasecmp(start->service.c_str(), std::string(service_name).c_str(),
                    service_name.size()) != 0) {
    ::close(fd);
    return NotAService("the manager started \"" + start->service + "\"");
  }

  // Declared before the reader thread, which holds a reference to it, so the queue outlives the
  // thread.
  ServiceRequestQueue requests;
  ChannelReporter reporter(fd);
  std::jthread reader([fd, &requests] {
    for (;;) {
      Result<std::optional<std::string>> text = ReceiveMessage(HandleRef(fd));
      if (!text || !*text) break;
      Result<scm_internal::Message> m = Decode(**text);
      // An undecodable message or one without a control is skipped; only a receive error or the
      // end of the channel leaves the loop.
      if (m && m->control) requests.Push(*m->control);
    }
    // Wakes a handler blocked in Next when the manager has gone, so it does not wait for requests
    // that cannot come.
    requests.Close();
  });

  const auto [service_specific, code] = handler.Execute(start->args, requests, reporter);
  ServiceStatus stopped;
  stopped.state = kServiceStopped;
  // A result of (true, 5) reports the service-specific code with 5 in service_exit_code; (false,
  // 5) reports 5 directly in win32_exit_code.
  if (service_specific) {
    stopped.win32_exit_code = win::kErrorServiceSpecificError;
    stopped.service_exit_code = code;
  } else {
    stopped.win32_exit_code = code;
  }
  // A manager that went away has nobody left to tell.
  IgnoreError(reporter.Report(stopped));
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown ends a receive the reader is blocked in, so the join returns. The close has to
  // come after it, or the reader could use a descriptor number that was already given to something
  // else.
  reader.join();
  ::close(fd);
  return OkStatus();
}

}  // namespace vantora::platform
