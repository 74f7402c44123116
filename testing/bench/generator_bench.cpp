// Compiling a subscription configuration of about 200 KB with the default options, and one whose
// server addresses are random or made to share one value of the standard string hash.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/engine/xraytun/generator.h"
#include "testing/support/hash_collisions.h"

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

// `count` vless outbounds, each to its own server address: random capital letters, or addresses
// that share one value of the standard string hash (as a server can make them offline), all of one
// length (16 bytes for each doubling of the count: 8,192 outbounds make 2.8 MB).
std::string AddressedOutbounds(size_t count, bool colliding) {
  std::vector<std::string> addresses = test_keys::CollidingKeys(count);
  if (!colliding) addresses = test_keys::RandomKeysLike(std::move(addresses));
  json outbounds = json::array();
  for (size_t i = 0; i < addresses.size(); ++i) {
    outbounds.push_back(
        {{"tag", "node-" + std::to_string(i)},
         {"protocol", "vless"},
         {"settings",
          {{"vnext",
            {{{"address", addresses[i]},
              {"port", 443},
              {"users", {{{"id", "5f1a7c3e-2b9d-4e8f-a6c1-0d3e4f5a6b7c"}}}}}}}}}});
  }
  return json{{"outbounds", std::move(outbounds)}}.dump();
}

enum Addresses { kRandomAddresses = 0, kCollidingAddresses = 1 };

void BM_CompileSubscriptionTunAddresses(benchmark::State& state) {
  const std::string input = AddressedOutbounds(static_cast<size_t>(state.range(1)),
                                               state.range(0) == kCollidingAddresses);
  state.counters["input_bytes"] = static_cast<double>(input.size());
  for (auto _ : state) {
    auto config = CompileSubscriptionTun(input, {"203.0.113.0/24"}, nullptr);
    if (!config) state.SkipWithError(config.error().Text().c_str());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_CompileSubscriptionTunAddresses)
    ->ArgNames({"colliding", "outbounds"})
    ->ArgsProduct({{kRandomAddresses, kCollidingAddresses}, {2048, 4096, 8192, 16384}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantora::engine
