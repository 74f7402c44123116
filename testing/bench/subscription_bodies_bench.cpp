// Large subscription answers (every one under the 4 MiB the fetch reads) through each reader and
// generator that takes them: the phone's whole save over a loopback HTTPS gateway and its parts
// (the reader, the configuration generator), the desktop's subscription reader and TUN generator,
// and the desktop's profile compile on the largest profile it accepts.
//
// Each benchmark runs at a quarter, a half and the whole of its body, so the growth shows beside
// the figure: time that doubles with the body is linear, time that quadruples is not. The bodies:
// share links, documents of small outbounds (bare, or each with a server address), one of a wide
// DNS host table, and documents of outbounds with long tags, random or made to share one value
// of the standard library's string hash.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/engine/xraytun/generator.h"
#include "client/runtime/profile/compile/native.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/subscription/document.h"
#include "client/runtime/profile/subscription/link_policy.h"
#include "mobile/core/generator.h"
#include "mobile/core/subscription.h"
#include "testing/httpserver/http_server.h"
#include "testing/support/hash_collisions.h"

namespace vantora {
namespace {

constexpr size_t kCap = 4 << 20;  // the most a fetch reads

// Share links, one a line, alternating hysteria2 and vless, each with its own name (about 32
// bytes a link: 16,000 of them are about 500 KB).
std::string ShareLinks(size_t count) {
  std::string body;
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    body += i % 2 == 0 ? "hysteria2://p@h" + n + ".example#h" + n + "\n"
                       : "vless://u@v" + n + ".example?type=tcp#v" + n + "\n";
  }
  return body;
}

// One Xray document of `bytes` at the most, its outbounds as small as a server outbound gets
// (about 50 bytes each: 4 MiB holds about 82,000). With `addressed`, every outbound names its
// own server address, half of them numeric, so the generators have a bypass entry for each.
std::string Outbounds(size_t bytes, bool addressed) {
  std::string body = R"({"remarks":"bench","outbounds":[)";
  constexpr std::string_view kEnd = "]}";
  for (size_t i = 0;; ++i) {
    const std::string n = std::to_string(i);
    std::string settings = "{}";
    if (addressed) {
      settings = i % 2 == 0 ? R"({"address":"10.)" + std::to_string(i >> 16 & 255) + "." +
                                  std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + "\"}"
                            : R"({"address":"s)" + n + ".example\"}";
    }
    std::string item = std::string(i == 0 ? "" : ",") + R"({"tag":"n)" + n +
                       R"(","protocol":")" + (i % 3 == 0 ? "hysteria2" : "vless") +
                       R"(","settings":)" + settings + "}";
    if (body.size() + item.size() + kEnd.size() > bytes) break;
    body += item;
  }
  return body + std::string(kEnd);
}

// One Xray document of `bytes` at the most with two servers and one wide object: a DNS host
// table of one entry a name (about 30 bytes each: 4 MiB holds about 140,000 names).
std::string WideHosts(size_t bytes) {
  std::string body =
      R"({"outbounds":[{"tag":"hy","protocol":"hysteria2","settings":{"address":"203.0.113.1"}},)"
      R"({"tag":"vl","protocol":"vless","settings":{"vnext":[{"address":"198.51.100.1"}]}}],)"
      R"("dns":{"hosts":{)";
  constexpr std::string_view kEnd = "}}}";
  for (size_t i = 0;; ++i) {
    std::string item = std::string(i == 0 ? "" : ",") + "\"h" + std::to_string(i) +
                       ".example\":\"10.1." + std::to_string(i >> 8 & 255) + "." +
                       std::to_string(i & 255) + "\"";
    if (body.size() + item.size() + kEnd.size() > bytes) break;
    body += item;
  }
  return body + std::string(kEnd);
}

// One Xray document of `bytes` at the most whose outbounds have tags of 224 bytes (about 15,000
// outbounds in 4 MiB): random ones, or ones made to share one value of the standard library's
// string hash, as a server can make them offline.
std::string LongTags(size_t bytes, bool colliding) {
  static const std::vector<std::string> kColliding = test_keys::CollidingKeys(16384);
  static const std::vector<std::string> kRandom = test_keys::RandomKeysLike(kColliding);
  const std::vector<std::string>& tags = colliding ? kColliding : kRandom;
  std::string body = R"({"remarks":"bench","outbounds":[)";
  constexpr std::string_view kEnd = "]}";
  for (size_t i = 0; i < tags.size(); ++i) {
    std::string item = std::string(i == 0 ? "" : ",") + R"({"tag":")" + tags[i] +
                       R"(","protocol":")" + (i % 3 == 0 ? "hysteria2" : "vless") +
                       R"(","settings":{}})";
    if (body.size() + item.size() + kEnd.size() > bytes) break;
    body += item;
  }
  return body + std::string(kEnd);
}

enum Body {
  kLinks = 0,
  kBareDocument = 1,
  kAddressedDocument = 2,
  kWideHosts = 3,
  kLongTags = 4,
  kCollidingTags = 5,
};

// The body of kind `kind` at `eighths` of its full size: 16,000 links, or a 4 MiB document.
std::string MakeBody(int64_t kind, int64_t eighths) {
  if (kind == kLinks) return ShareLinks(16000 * eighths / 8);
  if (kind == kWideHosts) return WideHosts(kCap * eighths / 8 - 1);
  if (kind == kLongTags || kind == kCollidingTags) {
    return LongTags(kCap * eighths / 8 - 1, kind == kCollidingTags);
  }
  return Outbounds(kCap * eighths / 8 - 1, kind == kAddressedDocument);
}

void Args(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> kinds) {
  for (int64_t kind : kinds) {
    for (int64_t eighths : {2, 4, 8}) b->Args({kind, eighths});
  }
  b->ArgNames({"body", "eighths"})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

void AllBodies(benchmark::internal::Benchmark* b) {
  Args(b, {kLinks, kBareDocument, kAddressedDocument, kWideHosts, kLongTags, kCollidingTags});
}
// The desktop's TUN generator reads Xray documents only.
void Documents(benchmark::internal::Benchmark* b) {
  Args(b, {kBareDocument, kAddressedDocument, kWideHosts, kLongTags, kCollidingTags});
}

void Label(benchmark::State& state, const std::string& body) {
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

// A loopback HTTPS gateway under the service's name answering "/s/bench" with `body`, and the
// save options that reach it.
struct Gateway {
  std::unique_ptr<testing::HttpsTestServer> https;
  mobile::MobileSubscriptionOptions options;
  std::string link;
};

Result<Gateway> StartGateway(const std::string& body) {
  const std::string host = "sub." + std::string(profile::subscription::PrimaryServiceDomain());
  auto https = testing::HttpsTestServer::Start({host});
  if (!https) return https.error();
  Gateway gateway;
  gateway.https = std::make_unique<testing::HttpsTestServer>(std::move(*https));
  gateway.https->server->Handle("GET", "/s/bench", testing::Reply::Text(200, body));
  gateway.options.trustedCaPem = gateway.https->ca.CertificatePem();
  gateway.options.connectTo = {host + ":443:127.0.0.1:" +
                               std::to_string(gateway.https->server->port())};
  gateway.link = "https://" + host + "/s/bench";
  return gateway;
}

double MilliSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double ProcessCpuMilli() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

rusage Usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

// What one page fault costs on this machine now, in process CPU time as the saves are counted:
// 64 MiB fresh from the system, touched a page at a time. The first save's excess over the later
// ones is about its page faults at this price.
double FaultMicros() {
  constexpr size_t kBytes = 64 << 20, kPage = 4096;
  const double start = ProcessCpuMilli();
  std::unique_ptr<char[]> block(new char[kBytes]);
  for (size_t i = 0; i < kBytes; i += kPage) block[i] = 1;
  benchmark::DoNotOptimize(block.get());
  return (ProcessCpuMilli() - start) * 1000 / (kBytes / kPage);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The phone's save of the whole 4 MiB document (about 82,000 outbounds) as the process's first
// save, then as the saves after it in the same process: the first one takes its memory fresh
// from the system (heap growth and page faults), the later ones reuse what the earlier ones
// freed. Registered first, so that a run of the whole program, or of this benchmark alone,
// measures a cold first save. Each save is timed by itself (the manager made before and dropped
// after the clock), in wall and process CPU time, with the page faults it took; peak_rss_mib is
// the process's high-water mark of resident memory after the first save, and what the first
// save added to it; fault_us what one page fault costs here at the time.
void BM_MobileSaveFirstAndLater(benchmark::State& state) {
  const std::string body = MakeBody(kBareDocument, 8);
  Label(state, body);
  auto gateway = StartGateway(body);
  if (!gateway) return state.SkipWithError(gateway.error().Text().c_str());
  constexpr int kLater = 6;
  for (auto _ : state) {
    std::vector<double> wall, cpu, faults;
    double rss_before = 0, rss_first = 0;
    for (int i = 0; i <= kLater; ++i) {
      auto manager = std::make_unique<mobile::MobileSubscriptionManager>(gateway->options);
      const rusage before = Usage();
      if (i == 0) rss_before = static_cast<double>(before.ru_maxrss) / 1024;
      const double cpu_start = ProcessCpuMilli();
      const auto start = std::chrono::steady_clock::now();
      auto saved = manager->saveSubscription(Context::Background(), gateway->link);
      wall.push_back(MilliSince(start));
      cpu.push_back(ProcessCpuMilli() - cpu_start);
      const rusage after = Usage();
      faults.push_back(static_cast<double>(after.ru_minflt - before.ru_minflt));
      if (i == 0) rss_first = static_cast<double>(after.ru_maxrss) / 1024;
      if (!saved) return state.SkipWithError(saved.error().Text().c_str());
      state.counters["nodes"] = static_cast<double>(saved->nodes.size());
    }
    const std::vector<double> later_wall(wall.begin() + 1, wall.end());
    const std::vector<double> later_cpu(cpu.begin() + 1, cpu.end());
    const std::vector<double> later_faults(faults.begin() + 1, faults.end());
    state.counters["first_ms"] = wall[0];
    state.counters["later_ms"] = Median(later_wall);
    state.counters["first_cpu_ms"] = cpu[0];
    state.counters["later_cpu_ms"] = Median(later_cpu);
    state.counters["first_per_later"] = cpu[0] / Median(later_cpu);
    state.counters["first_faults"] = faults[0];
    state.counters["later_faults"] = Median(later_faults);
    state.counters["peak_rss_mib"] = rss_first;
    state.counters["first_added_mib"] = rss_first - rss_before;
    state.counters["fault_us"] = FaultMicros();
  }
}
BENCHMARK(BM_MobileSaveFirstAndLater)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The phone's whole save: the fetch from a loopback HTTPS gateway, the reader, the choice of
// node and the stored configuration.
void BM_MobileSave(benchmark::State& state) {
  const std::string body = MakeBody(state.range(0), state.range(1));
  Label(state, body);
  auto gateway = StartGateway(body);
  if (!gateway) return state.SkipWithError(gateway.error().Text().c_str());
  for (auto _ : state) {
    mobile::MobileSubscriptionManager manager(gateway->options);
    auto saved = manager.saveSubscription(Context::Background(), gateway->link);
    if (!saved) return state.SkipWithError(saved.error().Text().c_str());
    state.counters["nodes"] = static_cast<double>(saved->nodes.size());
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_MobileSave)->Apply(AllBodies);

// The phone's reader alone.
void BM_MobileRead(benchmark::State& state) {
  const std::string body = MakeBody(state.range(0), state.range(1));
  Label(state, body);
  mobile::MobileSubscriptionManager manager;
  for (auto _ : state) {
    auto profile = manager.parseSubscriptionPayload(body, {}, "https://sub.example/s/bench");
    if (!profile) return state.SkipWithError(profile.error().Text().c_str());
    benchmark::DoNotOptimize(profile);
  }
}
BENCHMARK(BM_MobileRead)->Apply(AllBodies);

// The phone's generator on the read profile, for its best node and for a connect with the
// user's choices on.
void BM_MobileGenerate(benchmark::State& state) {
  const std::string body = MakeBody(state.range(0), state.range(1));
  Label(state, body);
  mobile::MobileSubscriptionManager manager;
  auto profile = manager.parseSubscriptionPayload(body, {}, "https://sub.example/s/bench");
  if (!profile) return state.SkipWithError(profile.error().Text().c_str());
  const mobile::SocksCredentials socks{"bench", "bench-password"};
  mobile::GenerateOptions options;
  options.lanBypass = true;
  options.blockIpv6 = true;
  options.gameBypass = true;
  for (auto _ : state) {
    auto config = mobile::generateCleanXrayConfig(*profile, nullptr, socks, options);
    if (!config) return state.SkipWithError(config.error().Text().c_str());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_MobileGenerate)->Apply(AllBodies);

// The desktop's subscription reader (it reads Xray documents only: share links are refused).
void BM_DesktopRead(benchmark::State& state) {
  const std::string body = MakeBody(state.range(0), state.range(1));
  Label(state, body);
  const profile::subscription::ResponseHeaders headers;
  const WallTime now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto read = profile::subscription::parseAndValidateSubscription("https://sub.example/s/bench",
                                                                    headers, body, now);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_DesktopRead)->Apply(AllBodies);

// The desktop's TUN generator on the documents.
void BM_DesktopTunGenerate(benchmark::State& state) {
  const std::string body = MakeBody(state.range(0), state.range(1));
  Label(state, body);
  for (auto _ : state) {
    auto config = engine::CompileSubscriptionTun(body, {"203.0.113.0/24"}, nullptr);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_DesktopTunGenerate)->Apply(Documents);

// The desktop's profile parse and compile. A profile is at most 64 KiB with at most 256 domains
// and 256 address ranges, so the larger bodies are refused before anything is read; the growth
// is shown on profiles whose routing lists hold a quarter, a half and all of what is allowed.
void BM_ProfileCompile(benchmark::State& state) {
  nlohmann::ordered_json doc = {{"schema", 1},
                                {"id", "hy-1"},
                                {"engine", "xray"},
                                {"transport", "hysteria2"},
                                {"server", {{"host", "hy.example.com"}, {"port", 443}}},
                                {"auth", {{"password", "hy-secret"}}},
                                {"tls", {{"serverName", "hy.example.com"},
                                         {"certSha256", std::string(64, 'A')}}}};
  const int entries = 32 * static_cast<int>(state.range(0));
  nlohmann::ordered_json domains = nlohmann::ordered_json::array();
  nlohmann::ordered_json cidrs = nlohmann::ordered_json::array();
  for (int i = 0; i < entries; ++i) {
    domains.push_back("d" + std::to_string(i) + ".example.com");
    cidrs.push_back("10." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + ".0/24");
  }
  doc["routing"] = {{"mode", "direct_whitelist"}, {"domains", domains}, {"cidrs", cidrs}};
  const std::string text = doc.dump();
  Label(state, text);
  for (auto _ : state) {
    auto parsed = profile::Parse(text);
    if (!parsed) return state.SkipWithError(parsed.error().Text().c_str());
    auto config = profile::Compile(*parsed);
    if (!config) return state.SkipWithError(config.error().Text().c_str());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ProfileCompile)
    ->Arg(2)->Arg(4)->Arg(8)->ArgName("eighths")
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace vantora
