// The desktop service's session as the mobile controller sees it, for tests: a stored
// subscription and status the test sets, answers or failures per call, every call recorded in
// order, and statuses pushed to the controller's listener as the service would publish them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mobile/core/desktop_session.h"

namespace vantora::testing {

class DesktopSessionDouble : public mobile::MobileDesktopSession {
 public:
  Status connect(const Context&) override { return Record("connect", connect_failure); }
  Status disconnect(const Context&) override { return Record("disconnect", disconnect_failure); }
  Result<mobile::DesktopSessionState> getStatus(const Context&) override {
    calls.push_back("getStatus");
    if (load_failure) return *load_failure;
    return status;
  }
  Result<std::optional<mobile::DesktopSubscription>> getSubscription(const Context&) override {
    calls.push_back("getSubscription");
    if (load_failure) return *load_failure;
    return stored;
  }
  Result<mobile::DesktopSubscription> saveSubscription(const Context&, std::string_view link) override {
    calls.push_back("saveSubscription " + std::string(link));
    if (save_failure) return *save_failure;
    stored = mobile::DesktopSubscription{.url = std::string(link), .expiresAt = save_expiry};
    return *stored;
  }
  void listenStatus(std::function<void(const mobile::DesktopSessionState&)> listener) override {
    listeners_.push_back(std::move(listener));
  }

  // The service publishes a new status.
  void Publish(const mobile::DesktopSessionState& next) {
    status = next;
    for (const auto& listener : listeners_) listener(next);
  }

  mobile::DesktopSessionState status;
  std::optional<mobile::DesktopSubscription> stored;
  std::optional<mobile::WallTime> save_expiry;
  std::optional<Error> connect_failure;
  std::optional<Error> disconnect_failure;
  std::optional<Error> save_failure;
  std::optional<Error> load_failure;
  std::vector<std::string> calls;

 private:
  Status Record(const char* call, const std::optional<Error>& failure) {
    calls.push_back(call);
    if (failure) return *failure;
    return {};
  }

  std::vector<std::function<void(const mobile::DesktopSessionState&)>> listeners_;
};

}  // namespace vantora::testing
