/*
 * Turns the engine's console output into a bounded list of routing decisions and renders it as
 * JSON and as a Russian summary. Reset reads the engine configuration, draws a new alias key and
 * sets ready_, without which lines are only counted as ignored. Feed starts a thread that passes
 * output to Write, which cuts it into lines; TakeLine parses a line, finds the owning process and
 * stores the event. Snapshot copies the recent events out. mu_ guards the capture, while
 * readers_mu_ separately guards the list of threads.
 */
#include "client/runtime/vuru/report/routing_trace.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/crypto/mac.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/stream/stream.h"

namespace vantora::vuru {
namespace {

// These texts spell out the capacity, the time window and the owner cache age, so they must change
// together with the constants that set them.
constexpr std::string_view kLimitations[] = {
    "Observed Xray routing decisions, not proof of remote delivery, game RTT, packet loss or all "
    "system traffic.",
    "Only the latest 2048 connection decisions within 10 minutes of this engine session; "
    "existing long-lived flows may be absent.",
    "Process names are best-effort socket snapshots cached for up to 100 ms (ownerObservedAt); "
    "UDP bindings do not prove remote peers; ambiguous owners remain unknown.",
    "Destinations are per-session keyed aliases of engine-masked addresses/domains; masked IP "
    "prefixes may share aliases. No payloads, URLs or full process paths.",
    "configuredRules lists policy order and condition types, not matched rule IDs; Xray access "
    "events expose only rule/default/override and selected outbound.",
};

// Outbound tags that may appear in a report as written. Other tags, unless listed in
// relay_channels_, are represented by their "outbound-N" alias alone.
constexpr std::string_view kFixedChannels[] = {"block", "direct", "blocked", "out-nl2",
                                               "out-main"};
constexpr std::string_view kTunnelProtocols[] = {"http",     "socks",     "vless",
                                                 "vmess",    "trojan",    "hysteria",
                                                 "hysteria2", "wireguard", "shadowsocks"};
// Only the presence of these keys is reported, in this order; the values behind them are not
// copied.
constexpr std::string_view kConditions[] = {"domain",  "ip",         "port",     "source",
                                            "sourcePort", "network", "inboundTag", "protocol",
                                            "attrs",   "user"};

// kind, recorded protocol.
std::pair<std::string, std::string> Classify(const nlohmann::json& outbound) {
  const nlohmann::json* protocol = outbound.contains("protocol") ? &outbound["protocol"] : nullptr;
  const std::string p = protocol && protocol->is_string() ? protocol->get<std::string>() : "";
  if (p == "dns") return {"dns", "dns"};
  if (p == "blackhole") return {"blocked", "blackhole"};
  if (p == "freedom") {
    // A freedom outbound that dials through another outbound does not leave directly, so it is
    // reported as "unknown". The presence of proxySettings is enough, but dialerProxy has to be a
    // non-empty string.
    bool chained = outbound.contains("proxySettings");
    const nlohmann::json* stream =
        outbound.contains("streamSettings") ? &outbound["streamSettings"] : nullptr;
    if (stream && stream->is_object() && stream->contains("sockopt") &&
        (*stream)["sockopt"].is_object()) {
      const nlohmann::json& sockopt = (*stream)["sockopt"];
      auto dialer = sockopt.find("dialerProxy");
      if (dialer != sockopt.end() && dialer->is_string() && !dialer->get<std::string>().empty()) {
        chained = true;
      }
    }
    return {chained ? "unknown" : "direct", "freedom"};
  }
  if (std::ranges::find(kTunnelProtocols, p) != std::end(kTunnelProtocols)) return {"tunnel", p};
  // Reached for a missing, non-string or unlisted protocol; the configured name itself does not
  // get into the report.
  return {"unknown", "other"};
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The words are views into the given text, which must outlive them. Runs of blanks give no empty
// words.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t begin = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > begin) words.push_back(text.substr(begin, i - begin));
  }
  return words;
}

std::string_view Trim(std::string_view s) { return strings::TrimAsciiWhitespace(s); }

// The ordered type keeps the keys in the order set here. An empty channel, a zero pid and an empty
// process are left out instead of being written as blanks.
nlohmann::ordered_json EventJson(const VuruRouteEvent& e) {
  nlohmann::ordered_json j;
  j["at"] = timefmt::FormatRFC3339Nano(e.at);
  j["network"] = e.network;
  j["destinationAlias"] = e.destination_alias;
  j["destinationPort"] = e.destination_port;
  j["sourcePort"] = e.source_port;
  j["output"] = e.output;
  if (!e.channel.empty()) j["channel"] = e.channel;
  j["route"] = e.route;
  j["decision"] = e.decision;
  j["status"] = e.status;
  if (e.pid != 0) j["pid"] = e.pid;
  if (!e.process.empty()) j["process"] = e.process;
  j["attribution"] = e.attribution;
  j["ownerObservedAt"] = timefmt::FormatRFC3339Nano(e.owner_observed_at);
  return j;
}

}  // namespace

nlohmann::ordered_json RoutingReportJson(const VuruRoutingReport& r) {
  nlohmann::ordered_json j;
  j["schema"] = 1;
  j["available"] = r.available;
  // No capture yet: the zero time of the record's readers.
  j["captureStarted"] = r.capture_started == WallTime{}
                            ? "0001-01-01T00:00:00Z"
                            : timefmt::FormatRFC3339Nano(r.capture_started);
  j["observedAt"] = timefmt::FormatRFC3339Nano(r.observed_at);
  j["engineState"] = r.engine_state;
  j["capacityEvictions"] = r.capacity_evictions;
  j["ignoredConsoleLines"] = r.ignored_console_lines;
  j["events"] = nlohmann::ordered_json::array();
  for (const VuruRouteEvent& e : r.events) j["events"].push_back(EventJson(e));
  // Without rules the key is an explicit null, not an empty array.
  if (r.configured_rules.empty()) {
    j["configuredRules"] = nullptr;
  } else {
    for (const VuruRouteRule& rule : r.configured_rules) {
      nlohmann::ordered_json o;
      o["index"] = rule.index;
      if (!rule.output.empty()) o["output"] = rule.output;
      if (rule.balancer) o["balancer"] = true;
      o["conditions"] = rule.conditions;
      // The first push_back meets a key that does not exist yet; nlohmann creates it as null and
      // turns it into an array.
      j["configuredRules"].push_back(std::move(o));
    }
  }
  j["limitations"] = kLimitations;
  return j;
}

std::string vuruRoutingSummary(const VuruRoutingReport& r) {
  std::string out = "МАРШРУТЫ ПРИЛОЖЕНИЙ — наблюдения Xray\n";
  out += "Состояние: " + r.engine_state + ". Записей за последние 10 минут: " +
         std::to_string(r.events.size()) +
         ". Вытеснено лимитом: " + std::to_string(r.capacity_evictions) + ".\n";
  if (!r.available || r.events.empty()) {
    out +=
        "Недостаточно данных для вывода о маршруте игры. Откройте игру при подключённом Vantora, "
        "воспроизведите проблему и отправьте новый отчёт.\n";
  }
  std::map<std::string, std::array<int, 4>> counts;  // byte order of names
  for (const VuruRouteEvent& e : r.events) {
    // A name seen for the first time starts with four zeros. The slots are direct, tunnel, blocked
    // and the remainder, so a "dns" route is counted under unknown.
    std::array<int, 4>& c = counts[e.process.empty() ? "[процесс не определён]" : e.process];
    if (e.route == "direct") ++c[0];
    else if (e.route == "tunnel") ++c[1];
    else if (e.route == "blocked") ++c[2];
    else ++c[3];
  }
  for (const auto& [name, c] : counts) {
    out += name + ": direct=" + std::to_string(c[0]) + ", tunnel=" + std::to_string(c[1]) +
           ", blocked=" + std::to_string(c[2]) + ", unknown=" + std::to_string(c[3]) + "\n";
  }
  out +=
      "\nЭто решения о новых соединениях, не объёмы трафика и не игровой ping. Привязка процесса "
      "по таблице сокетов приблизительная. Подробности и ограничения: application-routing.json.\n";
  return out;
}

VuruRoutingTrace::VuruRoutingTrace(Clock& clock, VuruRoutingLookups lookups,
                                   std::vector<std::string> relay_channels)
    : clock_(clock), lookups_(std::move(lookups)), relay_channels_(std::move(relay_channels)) {
  // A lookup left empty is replaced by the real one, so a test can supply either of them alone.
  if (!lookups_.owners) lookups_.owners = [] { return vuruRoutingSocketOwners(); };
  if (!lookups_.process_name) lookups_.process_name = vuruRoutingProcessName;
}

VuruRoutingTrace::~VuruRoutingTrace() {
  // Cancelling comes first so that a reader waiting for output can return; joining first could
  // wait as long as the engine keeps its output open. The threads use this object and must end
  // before its members go.
  life_.cancel.Cancel();
  std::lock_guard lock(readers_mu_);
  for (Reader& r : readers_) r.thread.join();
}

// Starts a new capture: everything from the previous session is dropped before the configuration
// is read. Outbounds are read before rules because a rule's output is looked up in outputs_.
void VuruRoutingTrace::Reset(std::string_view config) {
  std::lock_guard lock(mu_);
  partial_.clear();
  discard_line_ = false;
  events_.clear();
  next_ = 0;
  evicted_ = 0;
  ignored_ = 0;
  rules_.clear();
  owner_cache_.clear();
  owner_cache_err_.reset();
  owner_cache_at_.reset();
  process_cache_.clear();
  started_ = clock_.Now();
  // A new key for each session means the same host gets a different alias after a Reset. If no
  // random bytes can be had, the capture stays unavailable.
  ready_ = ids::RandomBytes(key_).has_value();
  outputs_.clear();
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // check catches.
  const nlohmann::json doc = nlohmann::json::parse(config, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    ready_ = false;
    return;
  }
  auto outbounds = doc.find("outbounds");
  if (outbounds != doc.end() && !outbounds->is_null()) {
    if (!outbounds->is_array()) {
      ready_ = false;
      return;
    }
    int position = 0;
    for (const nlohmann::json& o : *outbounds) {
      // Counts untagged outbounds too, so "outbound-3" is the third entry of the configuration.
      ++position;
      if (!o.is_object()) {
        // One malformed outbound makes the whole capture unavailable, whereas a malformed rule
        // further down is just skipped.
        ready_ = false;
        return;
      }
      auto tag = o.find("tag");
      const std::string t = tag != o.end() && tag->is_string() ? tag->get<std::string>() : "";
      auto [kind, protocol] = Classify(o);
      const bool fixed = std::ranges::find(kFixedChannels, t) != std::end(kFixedChannels) ||
                         std::ranges::find(relay_channels_, t) != relay_channels_.end();
      // Untagged outbounds all land under the empty key, and for a repeated tag the last entry
      // wins.
      outputs_[t] = Output{"outbound-" + std::to_string(position), kind, protocol,
                           fixed ? t : std::string()};
    }
  }
  auto routing = doc.find("routing");
  // Having no routing section is valid: ready_ keeps its value and the list of rules stays empty.
  if (routing == doc.end() || !routing->is_object()) return;
  auto rules = routing->find("rules");
  if (rules == routing->end() || !rules->is_array()) return;
  int index = 0;
  for (const nlohmann::json& r : *rules) {
    // Advanced before the skip, so the index still matches the configuration: in a list of a
    // number followed by an object, the object is rule 2.
    ++index;
    if (!r.is_object()) continue;
    VuruRouteRule rule;
    rule.index = index;
    auto tag = r.find("outboundTag");
    if (tag != r.end() && tag->is_string()) {
      auto out = outputs_.find(tag->get<std::string>());
      // A tag that matches no outbound leaves the output empty, and the JSON then omits it.
      if (out != outputs_.end()) rule.output = out->second.alias + " (" + out->second.kind + ")";
    }
    rule.balancer = r.contains("balancerTag");
    for (std::string_view c : kConditions) {
      if (r.contains(c)) rule.conditions.emplace_back(c);
    }
    rules_.push_back(std::move(rule));
  }
}

std::string VuruRoutingTrace::Alias(std::string_view text) const {
  const crypto::HmacSha256Tag tag = crypto::HmacSha256(key_, crypto::AsBytes(text));
  // Keeps the first 8 bytes of the tag, giving 16 hex digits. Because the hash is keyed, aliases
  // cannot be matched by hashing likely host names without the key.
  return ids::HexLower(std::span<const uint8_t>(tag.data(), 8));
}

// Reads lines of the form "from SRC accepted tcp:HOST:443 [in -> out-main]". Here the words are
// the source, the status, the destination with its network, and then the bracket, giving network
// "tcp", decision "routing_rule" and tag "out-main". Text before "from " is ignored, and a line
// that does not fit gives nullopt.
std::optional<VuruRoutingTrace::Parsed> VuruRoutingTrace::Parse(std::string_view line) const {
  const size_t from = line.find("from ");
  if (from == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(from + 5);
  std::vector<std::string_view> w = Words(rest);
  if (w.size() < 3 || (w[1] != "accepted" && w[1] != "rejected")) return std::nullopt;
  const size_t colon = w[2].find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view network = w[2].substr(0, colon);
  if (network != "tcp" && network != "udp") return std::nullopt;
  const RouteEndpoint dst = splitRouteEndpoint(w[2]);
  const RouteEndpoint src = splitRouteEndpoint(w[0]);
  if (!dst.valid || !src.valid) return std::nullopt;
  Parsed p;
  VuruRouteEvent& e = p.event;
  e.network = std::string(network);
  e.destination_port = dst.port;
  e.source_port = src.port;
  e.status = std::string(w[1]);
  // The event keeps just the alias of the host. The raw endpoints travel beside it in Parsed for
  // the owner lookup and are dropped when TakeLine returns.
  e.destination_alias = "endpoint-" + Alias(dst.host);
  // These defaults remain when the line has no usable bracket or names a tag the configuration
  // does not have.
  e.route = "unknown";
  e.output = "unknown";
  e.decision = "not_exposed";
  std::string tag;
  if (w.size() > 3 && w[3].starts_with("[")) {
    // The words from the fourth on, joined by single blanks, up to the first "]".
    std::string joined;
    // Splitting on blanks broke the bracket into "[in", "->" and "out-main]"; joining restores
    // "[in -> out-main]" so that the closing bracket can be found.
    for (size_t i = 3; i < w.size(); ++i) {
      if (i > 3) joined += ' ';
      joined += w[i];
    }
    std::string_view bracket = Trim(joined);
    bracket.remove_prefix(1);
    bracket = Trim(bracket);
    const size_t close = bracket.find(']');
    if (close != std::string_view::npos) {
      std::vector<std::string_view> parts = Words(bracket.substr(0, close));
      // A lone word is the outbound tag with no sign of how it was chosen, so the decision stays
      // "not_exposed".
      if (parts.size() == 1) {
        tag = std::string(parts[0]);
      } else if (parts.size() == 3) {
        // The tag is taken whatever the middle word is; an unfamiliar arrow affects the decision
        // alone.
        tag = std::string(parts[2]);
        if (parts[1] == "->") e.decision = "routing_rule";
        else if (parts[1] == ">>") e.decision = "default_outbound";
        else if (parts[1] == "==>") e.decision = "platform_override";
      }
    }
  }
  auto out = outputs_.find(tag);
  // The test for an empty tag matters because an untagged outbound is stored under the empty key
  // and would otherwise claim lines that name no outbound.
  if (!tag.empty() && out != outputs_.end()) {
    e.output = out->second.alias + " (" + out->second.protocol + ")";
    e.route = out->second.kind;
    e.channel = out->second.channel;
  }
  p.source = std::string(w[0]);
  p.destination = std::string(w[2]);
  return p;
}

// Handles the line gathered in partial_ and leaves that empty for the next one. The caller holds
// mu_. The flag is shared by the lines of one Write, so the owner table is read at most once per
// call.
void VuruRoutingTrace::TakeLine(bool& owners_read) {
  std::string line;
  line.swap(partial_);
  if (!ready_ || discard_line_) {
    // The end of an overlong line clears the flag, so that line counts once as ignored and the
    // next is read normally.
    discard_line_ = false;
    ++ignored_;
    return;
  }
  std::optional<Parsed> parsed = Parse(line);
  if (!parsed) {
    ++ignored_;
    return;
  }
  if (!owners_read) {
    owners_read = true;
    const SteadyTime now = clock_.Steady();
    // Uses the steady clock, so a change of the wall clock neither prolongs nor shortens the life
    // of the cache.
    if (!owner_cache_at_ || now - *owner_cache_at_ >= kRoutingOwnerCacheAge) {
      Result<std::vector<VuruSocketOwner>> owners = lookups_.owners();
      owner_cache_err_.reset();
      owner_cache_.clear();
      if (owners) {
        owner_cache_ = std::move(*owners);
      } else {
        // A failure is cached like a result: lines until the next refresh get this error instead
        // of repeating the lookup.
        owner_cache_err_ = owners.error();
      }
      owner_cache_at_ = now;
      owner_cache_wall_ = clock_.Now();
      // Names go together with the owners, since a pid may by now belong to another process.
      process_cache_.clear();
    }
  }
  VuruRouteEvent& e = parsed->event;
  VuruSocketMatch m = vuruMatchSocketOwner(owner_cache_, owner_cache_err_, e.network,
                                           parsed->source, parsed->destination);
  e.pid = m.pid;
  e.attribution = std::move(m.attribution);
  // The time of the socket table, which can be earlier than the event; a reader can judge the
  // attribution by the gap.
  e.owner_observed_at = owner_cache_wall_;
  if (e.pid != 0) {
    auto cached = process_cache_.find(e.pid);
    if (cached == process_cache_.end()) {
      cached = process_cache_.emplace(e.pid, lookups_.process_name(e.pid)).first;
    }
    e.process = cached->second;
  }
  // The moment the line was processed, not a time printed by the engine.
  e.at = clock_.Now();
  if (events_.size() < kRoutingTraceCapacity) {
    events_.push_back(std::move(e));
  } else {
    // Once full, next_ points at the oldest event. The first overflow replaces slot 0 and moves
    // next_ to 1, and after the last slot it wraps to 0.
    events_[next_] = std::move(e);
    next_ = (next_ + 1) % kRoutingTraceCapacity;
    ++evicted_;
  }
}

// A line may arrive in pieces: partial_ and discard_line_ persist between calls, so the split into
// chunks does not matter.
size_t VuruRoutingTrace::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  bool owners_read = false;
  for (char c : bytes) {
    if (c != '\n') {
      if (discard_line_) continue;
      // A line of exactly kRoutingTraceMaxLine bytes is still kept. One more byte drops what was
      // gathered, and the rest is skipped up to the newline.
      if (partial_.size() < kRoutingTraceMaxLine) {
        partial_ += c;
      } else {
        partial_.clear();
        discard_line_ = true;
      }
      continue;
    }
    TakeLine(owners_read);
  }
  // Reports the full size even when lines were ignored, so a writer does not see a short write.
  return bytes.size();
}

void VuruRoutingTrace::Feed(platform::FileHandle output) {
  std::lock_guard lock(readers_mu_);
  // Readers of earlier cores have seen their end of file by now or soon will; those done are
  // joined here so a long-lived host does not gather them.
  std::erase_if(readers_, [](Reader& r) {
    // The flag is the last thing a reader sets, so this join does not hold up the caller waiting
    // for output.
    if (!r.done->load()) return false;
    r.thread.join();
    return true;
  });
  // Shared by the thread and its Reader entry, so the flag stays valid while the entry moves about
  // within the vector.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, done, output = std::move(output)] {
    std::array<char, 16384> buffer;
    for (;;) {
      Result<size_t> n = platform::ReadSome(life_.ctx, output, buffer);
      // A read error, a cancellation and the end of the file all end the reader the same way.
      if (!n || *n == 0) break;
      Write(std::string_view(buffer.data(), *n));
    }
    done->store(true);
  });
  readers_.push_back(Reader{std::move(thread), std::move(done)});
}

// Without a trace the report carries just the time and the state, with the other fields at their
// defaults. Otherwise it is copied under the lock, so the counters and events belong to the same
// moment.
VuruRoutingReport VuruRoutingTrace::Snapshot(const VuruRoutingTrace* trace,
                                             std::string_view state, WallTime now) {
  VuruRoutingReport r;
  r.observed_at = now;
  r.engine_state = std::string(state);
  if (trace == nullptr) return r;
  std::lock_guard lock(trace->mu_);
  r.available = trace->ready_;
  r.capture_started = trace->started_;
  r.capacity_evictions = trace->evicted_;
  r.ignored_console_lines = trace->ignored_;
  r.configured_rules = trace->rules_;
  for (const VuruRouteEvent& e : trace->events_) {
    if (e.at >= now - kRoutingSnapshotWindow) r.events.push_back(e);
  }
  // After an overflow the storage order is no longer the time order: with slot 0 just replaced,
  // the newest event comes first. A stable sort keeps events of equal time in their stored order.
  std::ranges::stable_sort(r.events, {}, &VuruRouteEvent::at);
  return r;
}

}  // namespace vantora::vuru
