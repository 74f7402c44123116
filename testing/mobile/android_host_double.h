// The Android host application's side of the mobile UI's two channels, for tests on this
// machine: method handlers set per method (a value, no value, a host error with or without a
// message; a method without a handler answers as a host lacking it), every call recorded in
// order, state events pushed to the UI's listener, and deep links delivered as the host's own
// onDeepLink call.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mobile/core/channel.h"

namespace vantora::testing {

class AndroidHostDouble : public mobile::MobileMethodChannel, public mobile::MobileEventChannel {
 public:
  using Json = mobile::Json;
  using Handler = std::function<Result<Json>(const Json& arguments)>;

  struct Call {
    std::string method;
    Json arguments;
  };

  // The answer to `method`; replaces an earlier one.
  void Answer(const std::string& method, Handler handler) { handlers_[method] = std::move(handler); }
  void AnswerValue(const std::string& method, Json value) {
    Answer(method, [value](const Json&) -> Result<Json> { return value; });
  }
  // A host error; an empty message stands for an error without one.
  void AnswerError(const std::string& method, std::string message) {
    Answer(method, [message](const Json&) -> Result<Json> {
      if (message.empty()) return Error(mobile::kPlatformException);
      return Error::WithText(std::string(mobile::kPlatformException), message);
    });
  }
  // The event stream cannot be opened.
  void RefuseEventStream() { events_open_ = false; }

  // Host to UI.
  void Emit(const Json& event) {
    for (const auto& listener : listeners_) listener(event);
  }
  void DeliverDeepLink(const Json& argument) {
    if (ui_handler_) ui_handler_("onDeepLink", argument);
  }
  void CallUi(std::string_view method, const Json& argument) {
    if (ui_handler_) ui_handler_(method, argument);
  }

  const std::vector<Call>& Calls() const { return calls_; }
  size_t CallsOf(std::string_view method) const {
    size_t n = 0;
    for (const Call& call : calls_) n += call.method == method;
    return n;
  }

  Result<Json> invokeMethod(const Context& ctx, std::string_view method,
                            const Json& arguments) override {
    if (auto err = ctx.Err()) return *err;
    calls_.push_back({std::string(method), arguments});
    auto it = handlers_.find(std::string(method));
    if (it == handlers_.end()) return Error(mobile::kMissingPlugin);
    return it->second(arguments);
  }
  void setMethodCallHandler(CallHandler handler) override { ui_handler_ = std::move(handler); }
  Status receiveBroadcastStream(Listener listener) override {
    if (!events_open_) return Error("event_stream_unavailable");
    listeners_.push_back(std::move(listener));
    return OkStatus();
  }

 private:
  std::map<std::string, Handler> handlers_;
  std::vector<Call> calls_;
  std::vector<Listener> listeners_;
  CallHandler ui_handler_;
  bool events_open_ = true;
};

}  // namespace vantora::testing
