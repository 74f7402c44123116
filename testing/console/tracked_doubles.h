// Doubles of the tracked proxy client's two peers, for the client's and the facade's tests: a
// transport that answers each method from a queue the test fills (a reply object, or a failure
// code; the last answer of a method repeats) and records every request, and a resume store in
// memory that records its changes and fails when told. Replies can be held back until the test
// releases them, so a test can act while a request is in flight.
#pragma once

#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ui/console/proxy_resume.h"
#include "ui/console/tracked_transport.h"

namespace vantora::ui::console::testing {

inline constexpr char kEpochA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr char kEpochB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kOperation[] = "cccccccccccccccccccccccccccccccc";

// A control reply of the per-request client from the service run `epoch`.
inline nlohmann::json ServiceReply(const std::string& epoch, nlohmann::json fields = {}) {
  nlohmann::json reply = {{"schema", 1}, {"id", "cli"}, {"ok", true}, {"hostEpoch", epoch}};
  if (fields.is_object()) reply.update(fields);
  return reply;
}

inline nlohmann::json Capability(nlohmann::json changes = {}) {
  nlohmann::json capability = {{"schema", 1},
                               {"scope", "tracked_proxy_capability"},
                               {"available", true},
                               {"closureReceiptsAvailable", true},
                               {"closureKeyLookupAvailable", true},
                               {"crashRecoveryAvailable", true},
                               {"vpnVerified", false}};
  if (changes.is_object()) capability.update(changes);
  return capability;
}

inline nlohmann::json Identity(const std::string& epoch, nlohmann::json changes = {}) {
  return ServiceReply(epoch, {{"diagnostic", Capability(std::move(changes))}});
}

inline nlohmann::json Snapshot(const std::string& state, bool finished, nlohmann::json changes = {}) {
  nlohmann::json snapshot = {{"schema", 1},
                             {"scope", "connect_operation"},
                             {"operationId", kOperation},
                             {"state", state},
                             {"callbackFinished", finished},
                             {"cancellationRequested", false},
                             {"cleanupVerified", state == "closed"},
                             {"cleanupInProgress", false},
                             {"vpnVerified", false}};
  if (changes.is_object()) snapshot.update(changes);
  return snapshot;
}

inline nlohmann::json OperationReply(const std::string& epoch, nlohmann::json snapshot) {
  return ServiceReply(epoch, {{"diagnostic", std::move(snapshot)}});
}

class ScriptedTransport final : public TrackedProxyTransport {
 public:
  struct Scripted {
    std::optional<nlohmann::json> reply;  // else the failure
    std::string failure;
  };

  void Answer(const std::string& method, nlohmann::json reply) {
    answers_[method].push_back(Scripted{std::move(reply), {}});
  }
  void Fail(const std::string& method, std::string code) {
    answers_[method].push_back(Scripted{std::nullopt, std::move(code)});
  }
  // Requests of `method` wait until Release.
  void Hold(const std::string& method) { held_method_ = method; }
  void Release() {
    held_method_.reset();
    auto held = std::move(held_);
    held_.clear();
    for (auto& [source, answer] : held) Settle(source, answer);
  }
  size_t HeldCount() const { return held_.size(); }

  const std::vector<TrackedRequest>& requests() const { return requests_; }
  std::vector<std::string> Methods() const {
    std::vector<std::string> methods;
    for (const TrackedRequest& r : requests_) methods.push_back(r.method);
    return methods;
  }
  size_t Count(const std::string& method) const {
    size_t n = 0;
    for (const TrackedRequest& r : requests_) n += r.method == method;
    return n;
  }

  Task<nlohmann::json> request(const TrackedRequest& request) override {
    requests_.push_back(request);
    Scripted answer{std::nullopt, "operation_unavailable_in_script"};
    auto& queue = answers_[request.method];
    if (!queue.empty()) {
      answer = queue.front();
      if (queue.size() > 1) queue.pop_front();
    }
    TaskSource<nlohmann::json> source;
    if (held_method_ == request.method) {
      held_.emplace_back(source, answer);
    } else {
      Settle(source, answer);
    }
    return source.task();
  }

 private:
  static void Settle(const TaskSource<nlohmann::json>& source, const Scripted& answer) {
    if (answer.reply) {
      source.Settle(*answer.reply);
    } else {
      source.Settle(TrackedFailure(answer.failure));
    }
  }

  std::map<std::string, std::deque<Scripted>> answers_;
  std::vector<TrackedRequest> requests_;
  std::optional<std::string> held_method_;
  std::vector<std::pair<TaskSource<nlohmann::json>, Scripted>> held_;
};

class MemoryResumeStore final : public ProxyResumePersistence {
 public:
  std::optional<ProxyResumeHandle> slot;
  std::vector<std::string> changes;  // "save <json>" / "clear <json>"
  std::optional<std::string> fail_save;
  std::optional<std::string> fail_load;
  // Called with each change as it happens (to see it in order with the requests).
  std::function<void(const std::string&)> on_change;

  Task<std::optional<ProxyResumeHandle>> load() override {
    if (fail_load) return Task<std::optional<ProxyResumeHandle>>::Ready(TrackedFailure(*fail_load));
    return Task<std::optional<ProxyResumeHandle>>::Ready(slot);
  }
  Task<void> save(const ProxyResumeHandle& handle) override {
    Record("save " + handle.ToJson());
    if (fail_save) return Task<void>::Ready(TrackedFailure(*fail_save));
    slot = handle;
    return Task<void>::Ready({});
  }
  Task<void> clear(const ProxyResumeHandle& handle) override {
    Record("clear " + handle.ToJson());
    if (slot == handle) slot.reset();
    return Task<void>::Ready({});
  }

 private:
  void Record(std::string change) {
    if (on_change) on_change(change);
    changes.push_back(std::move(change));
  }
};

}  // namespace vantora::ui::console::testing
