// The application routing trace: while the engine runs the VPN it reads the engine's access log
// (its standard output) and records which new connections the engine accepted or rejected and
// through which outbound, with a keyed alias in place of each destination and, where the socket
// tables show it, the owning process's name. The support report takes a snapshot of the last
// ten minutes. Memory is bounded: a ring of 2048 events, one partial line of at most 8192 bytes,
// one owner table and a process-name cache.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/vuru/engine/routing_trace.h"
#include "client/runtime/vuru/report/socket_owners.h"

namespace vantora::vuru {

inline constexpr size_t kRoutingTraceCapacity = 2048;
inline constexpr size_t kRoutingTraceMaxLine = 8192;
inline constexpr Duration kRoutingOwnerCacheAge = std::chrono::milliseconds(100);
inline constexpr Duration kRoutingSnapshotWindow = std::chrono::minutes(10);

struct VuruRouteRule {
  int index = 0;
  std::string output;
  bool balancer = false;
  std::vector<std::string> conditions;
};

struct VuruRouteEvent {
  WallTime at;
  std::string network;
  std::string destination_alias;
  uint16_t destination_port = 0;
  uint16_t source_port = 0;
  std::string output;
  std::string channel;
  std::string route;
  std::string decision;
  std::string status;
  uint32_t pid = 0;
  std::string process;
  std::string attribution;
  WallTime owner_observed_at;
};

struct VuruRoutingReport {
  bool available = false;
  WallTime capture_started;
  WallTime observed_at;
  std::string engine_state;
  uint64_t capacity_evictions = 0;
  uint64_t ignored_console_lines = 0;
  std::vector<VuruRouteEvent> events;
  std::vector<VuruRouteRule> configured_rules;
};

// The report as the archive stores it (members in the fixed order; events never null, rules
// null when there are none).
nlohmann::ordered_json RoutingReportJson(const VuruRoutingReport& report);

// The text digest of `application-routing.txt`.
std::string vuruRoutingSummary(const VuruRoutingReport& report);

// The owner-table and process-name lookups the trace uses (by default the system's).
struct VuruRoutingLookups {
  std::function<Result<std::vector<VuruSocketOwner>>()> owners;
  std::function<std::string(uint32_t pid)> process_name;
};

class VuruRoutingTrace final : public VuruRoutingTraceSink {
 public:
  // `relay_channels`: relay outbound tags of the service's configurations that count as
  // channels besides the fixed ones.
  explicit VuruRoutingTrace(Clock& clock = Clock::System(), VuruRoutingLookups lookups = {},
                            std::vector<std::string> relay_channels = {"out-relay",
                                                                       "out-relay2"});
  ~VuruRoutingTrace() override;
  VuruRoutingTrace(const VuruRoutingTrace&) = delete;
  VuruRoutingTrace& operator=(const VuruRoutingTrace&) = delete;

  // A new capture: new key, outbounds and rules from `config`, every event and cache dropped.
  void Reset(std::string_view config) override;
  // Reads the core's standard output on a thread of the trace's own until its end (or until the
  // trace goes away) and hands it to Write.
  void Feed(platform::FileHandle output) override;
  // Takes a block of the engine's output; never fails.
  size_t Write(std::string_view bytes);

  // The events of the last ten minutes, oldest first. Safe on a null trace.
  static VuruRoutingReport Snapshot(const VuruRoutingTrace* trace, std::string_view state,
                                    WallTime now);

 private:
  struct Output {
    std::string alias, kind, protocol, channel;
  };
  struct Parsed {
    VuruRouteEvent event;
    std::string source, destination;
  };
  std::optional<Parsed> Parse(std::string_view line) const;
  std::string Alias(std::string_view text) const;
  void TakeLine(bool& owners_read);

  Clock& clock_;
  VuruRoutingLookups lookups_;
  std::vector<std::string> relay_channels_;

  mutable std::mutex mu_;
  std::string partial_;
  bool discard_line_ = false;
  std::array<uint8_t, 32> key_{};
  bool ready_ = false;
  WallTime started_;
  std::vector<VuruRouteEvent> events_;
  size_t next_ = 0;
  uint64_t evicted_ = 0;
  uint64_t ignored_ = 0;
  std::map<std::string, Output> outputs_;
  std::vector<VuruRouteRule> rules_;
  std::vector<VuruSocketOwner> owner_cache_;
  std::optional<Error> owner_cache_err_;
  std::optional<SteadyTime> owner_cache_at_;
  WallTime owner_cache_wall_;
  std::map<uint32_t, std::string> process_cache_;

  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex readers_mu_;
  ScopedContext life_ = WithCancel(Context::Background());
  std::vector<Reader> readers_;
};

}  // namespace vantora::vuru
