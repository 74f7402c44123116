// Large subscription answers (every one under the 4 MiB the fetch reads) through each reader and
// generator that takes them: the phone's whole save over a loopback HTTPS gateway and its parts
// (the reader, the configuration generator), the desktop's subscription reader and TUN generator,
// and the desktop's profile compile on the largest profile it accepts.
//
// Each benchmark runs at a quarter, a half and the whole of its body, so the growth shows beside
// the figure: time that doubles with the body is linear, time that quadruples is not.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/engine/xraytun/generator.h"
#include "client/runtime/profile/compile/native.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/subscription/document.h"
#include "client/runtime/profile/subscription/link_policy.h"
#include "mobile/core/generator.h"
#include "mobile/core/subscription.h"
#include "testing/httpserver/http_server.h"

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

enum Body { kLinks = 0, kBareDocument = 1, kAddressedDocument = 2, kWideHosts = 3 };

// The body of kind `kind` at `eighths` of its full size: 16,000 links, or a 4 MiB document.
std::string MakeBody(int64_t kind, int64_t eighths) {
  if (kind == kLinks) return ShareLinks(16000 * eighths / 8);
  if (kind == kWideHosts) return WideHosts(kCap * eighths / 8 - 1);
  return Outbounds(kCap * eighths / 8 - 1, kind == kAddressedDocument);
}

void Args(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> kinds) {
  for (int64_t kind : kinds) {
    for (int64_t eighths : {2, 4, 8}) b->Args({kind, eighths});
  }
  b->ArgNames({"body", "eighths"})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

void Label(benchmark::State& state, const std::string& body) {
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

// The phone's whole save: the fetch from a loopback HTTPS gateway, the reader, the choice of
// node and the stored configuration.
void BM_MobileSave(benchmark::State& state) {
  const std::string body = MakeBody(state.range(0), state.range(1));
  Label(state, body);
  const std::string host = "sub." + std::string(profile::subscription::PrimaryServiceDomain());
  auto https = testing::HttpsTestServer::Start({host});
  if (!https) return state.SkipWithError(https.error().Text().c_str());
  https->server->Handle("GET", "/s/bench", testing::Reply::Text(200, body));
  mobile::MobileSubscriptionOptions options;
  options.trustedCaPem = https->ca.CertificatePem();
  options.connectTo = {host + ":443:127.0.0.1:" + std::to_string(https->server->port())};
  const std::string link = "https://" + host + "/s/bench";
  for (auto _ : state) {
    mobile::MobileSubscriptionManager manager(options);
    auto saved = manager.saveSubscription(Context::Background(), link);
    if (!saved) return state.SkipWithError(saved.error().Text().c_str());
    state.counters["nodes"] = static_cast<double>(saved->nodes.size());
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_MobileSave)->Apply([](auto* b) { Args(b, {kLinks, kBareDocument, kAddressedDocument, kWideHosts}); });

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
BENCHMARK(BM_MobileRead)->Apply([](auto* b) { Args(b, {kLinks, kBareDocument, kAddressedDocument, kWideHosts}); });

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
BENCHMARK(BM_MobileGenerate)->Apply([](auto* b) { Args(b, {kLinks, kBareDocument, kAddressedDocument, kWideHosts}); });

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
BENCHMARK(BM_DesktopRead)->Apply([](auto* b) { Args(b, {kLinks, kBareDocument, kAddressedDocument, kWideHosts}); });

// The desktop's TUN generator on the documents.
void BM_DesktopTunGenerate(benchmark::State& state) {
  const std::string body = MakeBody(state.range(0), state.range(1));
  Label(state, body);
  for (auto _ : state) {
    auto config = engine::CompileSubscriptionTun(body, {"203.0.113.0/24"}, nullptr);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_DesktopTunGenerate)->Apply([](auto* b) { Args(b, {kBareDocument, kAddressedDocument, kWideHosts}); });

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
