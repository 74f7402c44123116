// A service program for the manager's tests. Run by the emulated manager it serves "TestSvc":
// handler arguments choose the behaviour:
//   (none)     report running (stop, shutdown, power events); Stop ends it with exit code 0
//   stop-only  the same, accepting Stop alone
//   pending    never report running; end when the manager goes away
//   vanish     end the process at once without reporting anything
// Power events are answered by a running status whose check point is the event type, and
// Interrogate by the current status again. Run any other way it prints the dispatcher's error
// code ("dispatcher 1063") and exits 1.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/scm/service_control.h"

namespace {

using namespace vantora::platform;

class TestService : public ServiceHandler {
 public:
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    ServiceRequestQueue& requests,
                                    ServiceStatusReporter& status) override {
    const std::string mode = args.empty() ? "" : args.front();
    if (mode == "vanish") _exit(3);
    ServiceStatus current;
    current.state = kServiceStartPending;
    IgnoreError(status.Report(current));
    if (mode != "pending") {
      current.state = kServiceRunning;
      current.accepts = mode == "stop-only" ? kServiceAcceptStop
                                            : kServiceAcceptStop | kServiceAcceptShutdown |
                                                  kServiceAcceptPowerEvent;
      IgnoreError(status.Report(current));
    }
    const vantora::Context ctx = vantora::Context::Background();
    for (;;) {
      auto next = requests.Next(ctx);
      if (!next || !*next) return {false, 1};
      const ServiceChangeRequest r = **next;
      if (r.control == kServiceControlStop || r.control == kServiceControlShutdown) {
        current.state = kServiceStopPending;
        current.accepts = 0;
        current.check_point = 1;
        current.wait_hint_ms = 5000;
        IgnoreError(status.Report(current));
        return {false, r.control == kServiceControlStop ? 0u : 7u};
      }
      if (r.control == kServiceControlPowerEvent) {
        current.check_point = r.event_type;
        IgnoreError(status.Report(current));
      } else if (r.control == kServiceControlInterrogate) {
        IgnoreError(status.Report(current));
      }
    }
  }
};

}  // namespace

int main() {
  TestService service;
  vantora::Status s = RunServiceDispatcher("TestSvc", service);
  if (!s) {
    std::printf("dispatcher %u\n", s.error().WinCode().value_or(0));
    return 1;
  }
  return 0;
}
