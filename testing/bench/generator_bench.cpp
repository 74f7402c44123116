// Compiling a subscription configuration of about 200 KB with the default options.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/engine/xraytun/generator.h"

namespace vantora::engine {
namespace {

using nlohmann::json;

std::string LargeSubscription(size_t target_bytes) {
  json config = {{"log", {{"loglevel", "warning"}}},
                 {"dns", {{"servers", {"https://1.1.1.1/dns-query", "8.8.8.8"}}}},
                 {"inbounds", {{{"tag", "socks"}, {"protocol", "socks"}, {"port", 10808}}}}};
  json outbounds = json::array(), rules = json::array();
  auto size = [&] {
    json whole = config;
    whole["outbounds"] = outbounds;
    whole["routing"] = {{"domainStrategy", "IPIfNonMatch"}, {"rules", rules}};
    return whole.dump(2).size();
  };
  for (int i = 0; i % 25 != 0 || size() < target_bytes; ++i) {
    const std::string tag = "node-" + std::to_string(i);
    outbounds.push_back({{"tag", tag},
                         {"protocol", i % 4 == 0 ? "hysteria" : "vless"},
                         {"settings",
                          {{"vnext",
                            {{{"address", i % 2 == 0 ? "198.51." + std::to_string(i % 250) + ".10"
                                                     : "node" + std::to_string(i) + ".example.com"},
                              {"port", 443},
                              {"users",
                               {{{"id", "5f1a7c3e-2b9d-4e8f-a6c1-0d3e4f5a6b7c"},
                                 {"encryption", "none"},
                                 {"flow", "xtls-rprx-vision"}}}}}}}}},
                         {"streamSettings",
                          {{"network", "tcp"},
                           {"security", "reality"},
                           {"realitySettings",
                            {{"serverName", "www.example.org"},
                             {"fingerprint", "chrome"},
                             {"publicKey", "Zx3Lq0fFq8tJxkQm2W9a7R5c4B1d6E8g0H2j4K6m8N0"},
                             {"shortId", "a1b2c3d4"}}}}}});
    // A few geodata entries, as real subscriptions have: each one is a logged warning.
    json domains = {"domain:site" + std::to_string(i) + ".example",
                    "keyword:video" + std::to_string(i)};
    if (i % 50 == 0) domains.push_back("geosite:cn");
    rules.push_back({{"type", "field"}, {"domain", std::move(domains)}, {"outboundTag", tag}});
  }
  config["outbounds"] = std::move(outbounds);
  config["routing"] = {{"domainStrategy", "IPIfNonMatch"}, {"rules", std::move(rules)}};
  return config.dump(2);
}

void BM_CompileSubscriptionTun(benchmark::State& state) {
  const std::string input = LargeSubscription(200 * 1024);
  state.counters["input_bytes"] = static_cast<double>(input.size());
  for (auto _ : state) {
    auto config = CompileSubscriptionTun(input, {"203.0.113.0/24"}, nullptr);
    if (!config) state.SkipWithError(config.error().Text().c_str());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_CompileSubscriptionTun)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantora::engine
