// Throughput of the strict scanner over a few megabytes of journal-like JSON.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/strict.h"

namespace vantora::json {
namespace {

// Route and DNS records with ids, addresses, names in several scripts, escapes and numbers.
std::string MakeDocument(size_t target_bytes) {
  // ordered_json keeps members in insertion order, so the records are dumped with the keys as
  // assigned below.
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  std::string doc;
  // The condition looks at doc, which is refreshed only after every 256th record, so the size is
  // measured in steps of 256 records. Dumping after each record would make the set-up quadratic.
  for (int i = 0; doc.size() < target_bytes; ++i) {
    nlohmann::ordered_json r;
    r["schema"] = 1;
    // The ull factor widens the product: in 32-bit int it would already overflow at i = 3
    // (3000000021).
    r["id"] = "tx-" + std::to_string(1000000007ull * static_cast<unsigned>(i));
    r["state"] = i % 3 == 0 ? "applied" : "pending";
    r["prefix"] = "10." + std::to_string(i % 256) + "." + std::to_string(i / 256 % 256) + ".0/24";
    r["gateway"] = "fe80::" + std::to_string(i % 9999) + ":1";
    r["interface"] = {{"index", i % 64},
                      {"luid", 1234567890123ull + static_cast<unsigned>(i)},
                      {"alias", i % 2 ? "Ethernet \"Домашняя\" сеть" : "Wi-Fi\tüber 日本"}};
    r["metric"] = i % 500;
    r["weight"] = 0.125 * i;
    r["flags"] = {true, false, nullptr};
    r["servers"] = {"1.1.1.1", "2606:4700:4700::1111", "dns.example\\path"};
    records.push_back(std::move(r));
    // This dump only measures the size; the text returned is serialised again below with the
    // records wrapped in an object.
    if (i % 256 == 255) doc = records.dump();
  }
  nlohmann::ordered_json top;
  top["schema"] = 1;
  top["records"] = std::move(records);
  return top.dump();
}

const std::string& Document() {
  // Built once, on the first call, and then shared, so the returned reference stays good for later
  // benchmarks.
  static const std::string doc = MakeDocument(4 << 20);
  return doc;
}

void BM_CheckStrict(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    Status s = CheckStrict(doc);
    benchmark::DoNotOptimize(s);
    if (!s) state.SkipWithError(s.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CheckStrict)->Unit(benchmark::kMillisecond);

void BM_CheckStrictPretty(benchmark::State& state) {
  // Parsing into the plain json type sorts the keys, and dump(2) adds line breaks and indentation.
  // This text is therefore longer than Document(), and its rate counts the added white space as
  // bytes too.
  static const std::string doc = nlohmann::json::parse(Document()).dump(2);
  for (auto _ : state) {
    Status s = CheckStrict(doc);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CheckStrictPretty)->Unit(benchmark::kMillisecond);

// For comparison: the strict test plus building the tree.
void BM_ParseStrict(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = ParseStrict(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseStrict)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantora::json
