// Test support: a private D-Bus session bus (its own dbus-daemon listening in a test folder,
// nothing activated on demand), for the desktop services a test plays itself.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "testing/xdisplay/test_child.h"

namespace vantora::testing::xdisplay {

class SessionBus {
 public:
  // Starts the daemon with its socket and configuration in `folder`; waits (bounded) for the
  // address it serves. Only the test's own account may connect, and `guest` besides when given
  // (a program the test runs as another account).
  explicit SessionBus(const std::filesystem::path& folder,
                      std::optional<uid_t> guest = std::nullopt);
  ~SessionBus();

  bool started() const { return !address_.empty(); }
  const std::string& error() const { return error_; }
  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<TestChild> daemon_;
  std::string address_;
  std::string error_;
};

}  // namespace vantora::testing::xdisplay
