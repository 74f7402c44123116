#include "testing/xdisplay/session_bus.h"

#include <fstream>

namespace vantora::testing::xdisplay {
namespace {

constexpr char kDaemon[] = "/usr/bin/dbus-daemon";

// A session bus for one test: no service directories (nothing of the machine's is started on
// demand), every name and message allowed; only the test's own account may connect (the
// daemon's default), and the guest account when there is one.
std::string Configuration(const std::filesystem::path& folder, std::optional<uid_t> guest) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" +
         folder.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n" +
         (guest ? "    <allow user=\"" + std::to_string(*guest) + "\"/>\n" : std::string()) +
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

SessionBus::SessionBus(const std::filesystem::path& folder, std::optional<uid_t> guest) {
  std::filesystem::path config = folder / "session-bus.conf";
  {
    std::ofstream out(config);
    out << Configuration(folder, guest);
    if (!out) {
      error_ = "cannot write " + config.string();
      return;
    }
  }
  TestChild::Options options;
  options.argv = {kDaemon, "--config-file=" + config.string(), "--nofork", "--nopidfile"};
  options.environment = EnvironmentWith({}, {"DBUS_SESSION_BUS_ADDRESS"});
  options.log = folder / "session-bus.log";
  // The daemon prints its address once it listens.
  ReadyLine ready = StartWithReadyLine(
      options, [](int fd) { return "--print-address=" + std::to_string(fd); },
      std::chrono::seconds(30));
  daemon_ = std::move(ready.child);
  address_ = ready.line;
  error_ = ready.error;
}

SessionBus::~SessionBus() = default;

}  // namespace vantora::testing::xdisplay
