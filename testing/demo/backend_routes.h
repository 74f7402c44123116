// The service backend's answers in the demo service: what the window asks of the backend besides
// the subscription and the update (those are the gateway's and update_offer's). Never part of the
// product.
//   POST /api/vuru/feedback         a well-formed feedback form (a non-empty "text" part): 201
//   POST /api/vuru/support-report   a non-empty report: 200 {"ok": true, "id": <n>}, numbered;
//                                   or, when the backend is made refusing reports, that status
//                                   for every report (as a backend that is down, or asks to wait)
//   POST /api/vuru/crash            200 {"ok": true}
//   POST /api/app/login/start       a new login code and the bot's link
//   GET  /api/app/login/poll        "pending" for the first polls of a code, then "confirmed" with
//                                   a device token (as if the user allowed the login in the bot)
//   GET  /api/app/device/subscription   for a token a confirmed login gave: the demo subscription
// Each request is logged on standard error without its secrets (codes and tokens are not
// written).
#pragma once

#include <memory>
#include <string>

#include "testing/httpserver/http_server.h"

namespace vantora::testing::demo {

// Polls of a login code answered "pending" before it is confirmed.
inline constexpr int kPollsBeforeApproval = 3;

class DemoBackend {
 public:
  // `subscription_url`: the link the messenger login hands the window. `report_refusal`: an
  // HTTP status of 400 to 599 answered to every support report instead of taking it; 0 takes them.
  explicit DemoBackend(std::string subscription_url, int report_refusal = 0);
  ~DemoBackend();
  DemoBackend(const DemoBackend&) = delete;
  DemoBackend& operator=(const DemoBackend&) = delete;

  // Registers the routes on `server`; the backend must outlive it.
  void Install(HttpServer& server);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantora::testing::demo
