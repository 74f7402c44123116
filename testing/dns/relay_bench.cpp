// Benchmark of the loopback DNS relay beside dnsmasq answering the same zone directly: in a
// network namespace of its own it starts the DNS peers and the relay, then sends the same
// bounded number of UDP queries to each from a few client threads, each thread keeping one query
// outstanding, and prints queries per second and the 50th and 99th latency percentiles. When
// Debian's dnsperf is installed its run over the same targets is printed too. Run by
// scripts/bench-dns-relay; never part of the test suite.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/platform/net/udp.h"
#include "client/runtime/resolver/doh.h"
#include "client/runtime/resolver/relay.h"
#include "testing/dns/dns_message.h"
#include "testing/dns/dns_peers.h"

namespace {

using namespace vantora;
using Clock = std::chrono::steady_clock;

struct Figures {
  double qps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int lost = 0;
};

Figures Load(int port, int threads, int per_thread) {
  std::vector<std::vector<double>> latencies(threads);
  std::atomic<int> lost{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto socket = platform::net::DialUdp4(Context::Background(), "127.0.0.1", port,
                                            std::chrono::seconds(5));
      if (!socket) {
        lost += per_thread;
        return;
      }
      std::string buffer(4096, '\0');
      for (int i = 0; i < per_thread; ++i) {
        const uint16_t id = static_cast<uint16_t>(t * per_thread + i);
        const std::string query = testing::dns::Query({.id = id});
        const auto sent = Clock::now();
        if (!platform::net::SendAll(Context::Background(), *socket, query,
                                    sent + std::chrono::seconds(2))) {
          ++lost;
          continue;
        }
        bool answered = false;
        while (!answered) {
          auto n = platform::net::ReadSome(Context::Background(), *socket, buffer,
                                           sent + std::chrono::seconds(2));
          if (!n) break;
          answered = *n >= 2 && static_cast<uint8_t>(buffer[0]) == (id >> 8) &&
                     static_cast<uint8_t>(buffer[1]) == (id & 0xFF);
        }
        if (!answered) {
          ++lost;
          continue;
        }
        latencies[t].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.lost = lost;
  if (all.empty()) return f;
  f.qps = static_cast<double>(all.size()) / seconds;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-28s %10.0f q/s   p50 %7.3f ms   p99 %7.3f ms   lost %d\n", name, f.qps, f.p50_ms,
              f.p99_ms, f.lost);
}

// dnsperf's own figure, when it is installed: its "Queries per second" line for `seconds` of
// load from 4 clients with 16 queries outstanding.
void Dnsperf(const char* name, const std::filesystem::path& queries, int port, int seconds) {
  const auto out =
      testing::dns::Run({"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d",
                         queries.string(), "-l", std::to_string(seconds), "-c", "4", "-q", "16"});
  for (size_t at = 0; at < out.out.size();) {
    const size_t end = out.out.find('\n', at);
    const std::string line = out.out.substr(at, end - at);
    if (line.find("Queries per second") != std::string::npos ||
        line.find("Average Latency") != std::string::npos) {
      std::printf("dnsperf %-20s %s\n", name, line.c_str());
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int per_thread = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (!testing::dns::PrivateNetworkWith({testing::dns::kBootstrap})) {
    std::fprintf(stderr, "needs root and a network namespace of its own\n");
    return 2;
  }
  auto peers = testing::dns::DnsPeers::Start();
  if (!peers) {
    std::fprintf(stderr, "%s\n", peers.error().Text().c_str());
    return 1;
  }
  auto doh = resolver::NewDoH(
      {(*peers)->DoHURL(), (*peers)->Bootstrap(), *netaddr::Address::Parse("127.0.0.1"),
       static_cast<uint16_t>((*peers)->ProxyPort()), testing::dns::kProxyUser,
       (*peers)->ProxyPassword()},
      {.trusted_ca_pem = (*peers)->Ca().CertificatePem()});
  if (!doh) return 1;
  auto relay = *resolver::NewRelay(*doh);
  if (!relay->Start(Context::Background())) {
    std::fprintf(stderr, "the relay did not start\n");
    return 1;
  }
  // One warm-up round each, so connections are pooled before counting.
  (void)Load(53, threads, 20);
  (void)Load((*peers)->DnsmasqPort(), threads, 20);
  std::printf("%d client threads x %d queries, one outstanding per thread\n", threads, per_thread);
  const Figures direct = Load((*peers)->DnsmasqPort(), threads, per_thread);
  const Figures relayed = Load(53, threads, per_thread);
  Print("dnsmasq directly (UDP)", direct);
  Print("relay (UDP -> DoH -> dnsmasq)", relayed);
  if (direct.qps > 0) {
    std::printf("relay / dnsmasq: %.3f of the queries per second, %.1fx the p99 latency\n",
                relayed.qps / direct.qps, relayed.p99_ms / direct.p99_ms);
  }
  if (std::filesystem::exists("/usr/bin/dnsperf")) {
    const std::filesystem::path queries = (*peers)->Folder() / "queries.txt";
    std::FILE* file = std::fopen(queries.c_str(), "w");
    if (file != nullptr) {
      std::fputs("probe.test A\n", file);
      std::fclose(file);
      Dnsperf("dnsmasq directly", queries, (*peers)->DnsmasqPort(), 5);
      Dnsperf("relay", queries, 53, 5);
    }
  }
  return relay->Close(Context::Background()) ? 0 : 1;
}
