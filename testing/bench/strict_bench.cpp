// Throughput of the strict scanner, side by side with simdjson doing the same job: parse the
// document and refuse an object with two keys that are equal after case folding. The documents
// are a few megabytes of journal-like JSON and the real configurations of the shared test data
// made into one document of about 1.5 MB (compact and indented).
//
// The wide-object benchmarks read one object of thousands of long keys, either random or made to
// share one value of the standard library's string hash, through each reader that indexes or
// compares keys: the ordered reader as the subscription readers call it, the strict test, the
// tree of ParseStrict and the ordered binder. Each runs at 4,096, 8,192 and 16,384 keys (16,384
// of 224 bytes are about 3.8 MB), so the growth shows beside the figure.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "client/runtime/internal/json/binder.h"
#include "client/runtime/internal/json/fold.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/strict.h"
#include "testing/support/hash_collisions.h"

namespace vantora::json {
namespace {

// Route and DNS records with ids, addresses, names in several scripts, escapes and numbers.
std::string MakeDocument(size_t target_bytes) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  std::string doc;
  for (int i = 0; doc.size() < target_bytes; ++i) {
    nlohmann::ordered_json r;
    r["schema"] = 1;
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
    if (i % 256 == 255) doc = records.dump();
  }
  nlohmann::ordered_json top;
  top["schema"] = 1;
  top["records"] = std::move(records);
  return top.dump();
}

const std::string& Journal() {
  static const std::string doc = MakeDocument(4 << 20);
  return doc;
}

const std::filesystem::path kExamples =
    std::filesystem::path(VANTORA_SHARED_TESTDATA) / "xray-examples";

// Every configuration of the examples that is JSON, repeated in one array until it holds about
// 1.5 MB; empty when the shared test data is absent.
std::string MakeExamples(int indent) {
  std::vector<nlohmann::ordered_json> configs;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kExamples, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (!config.is_discarded()) configs.push_back(std::move(config));
  }
  if (configs.empty()) return "";
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  size_t bytes = 0;
  for (size_t i = 0; bytes < (3 << 19); ++i) {
    const nlohmann::ordered_json& config = configs[i % configs.size()];
    bytes += config.dump(indent).size();
    all.push_back(config);
  }
  return all.dump(indent);
}

const std::string& Examples() {
  static const std::string doc = MakeExamples(-1);
  return doc;
}

const std::string& ExamplesIndented() {
  static const std::string doc = MakeExamples(2);
  return doc;
}

// simdjson's side of the job: after its parse, every object's keys folded as the strict test
// folds them (ASCII letters to capitals, anything else through the fold table) and compared,
// each against the others for a small object, by sorting for a large one.
class SimdjsonCheck {
 public:
  bool Check(const simdjson::padded_string& doc) {
    simdjson::dom::element root;
    if (parser_.parse(doc).get(root) != simdjson::SUCCESS) return false;
    return Walk(root, 0);
  }

 private:
  bool Walk(simdjson::dom::element e, int depth) {
    if (depth > kMaxDepth) return false;
    switch (e.type()) {
      case simdjson::dom::element_type::ARRAY:
        for (simdjson::dom::element child : simdjson::dom::array(e)) {
          if (!Walk(child, depth + 1)) return false;
        }
        return true;
      case simdjson::dom::element_type::OBJECT: {
        const size_t first = keys_.size();
        const size_t arena_begin = arena_.size();
        for (simdjson::dom::key_value_pair field : simdjson::dom::object(e)) {
          const size_t begin = arena_.size();
          const std::string_view key = field.key;
          if (std::all_of(key.begin(), key.end(), [](char c) { return c >= 0; })) {
            for (char c : key) arena_.push_back(c >= 'a' && c <= 'z' ? char(c - 32) : c);
          } else {
            AppendFoldedKey(key, arena_);
          }
          keys_.push_back({begin, arena_.size() - begin});
          if (keys_.size() - first <= 16) {
            const std::string_view folded = Bytes(keys_.back());
            for (size_t i = first; i + 1 < keys_.size(); ++i) {
              if (Bytes(keys_[i]) == folded) return false;
            }
          }
        }
        if (keys_.size() - first > 16) {
          std::vector<std::string_view> sorted;
          for (size_t i = first; i < keys_.size(); ++i) sorted.push_back(Bytes(keys_[i]));
          std::sort(sorted.begin(), sorted.end());
          if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
        }
        keys_.resize(first);
        arena_.resize(arena_begin);
        for (simdjson::dom::key_value_pair field : simdjson::dom::object(e)) {
          if (!Walk(field.value, depth + 1)) return false;
        }
        return true;
      }
      default:
        return true;
    }
  }

  struct Span {
    size_t begin;
    size_t size;
  };
  std::string_view Bytes(Span s) const { return std::string_view(arena_).substr(s.begin, s.size); }

  simdjson::dom::parser parser_;
  std::vector<Span> keys_;
  std::string arena_;
};

// The document a benchmark runs on, or a skip that says why there is none.
const std::string* DocumentOr(benchmark::State& state, const std::string& doc) {
  if (doc.empty()) {
    state.SkipWithError(("no documents: the shared test data " + kExamples.string() +
                         " is absent")
                            .c_str());
    return nullptr;
  }
  return &doc;
}

void StrictOn(benchmark::State& state, const std::string& source) {
  const std::string* doc = DocumentOr(state, source);
  if (doc == nullptr) return;
  for (auto _ : state) {
    Status s = CheckStrict(*doc);
    benchmark::DoNotOptimize(s);
    if (!s) state.SkipWithError(s.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->size()));
}

void SimdjsonOn(benchmark::State& state, const std::string& source) {
  const std::string* doc = DocumentOr(state, source);
  if (doc == nullptr) return;
  const simdjson::padded_string padded(*doc);
  SimdjsonCheck check;
  for (auto _ : state) {
    const bool ok = check.Check(padded);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("simdjson refused the document");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->size()));
}

void BM_CheckStrict(benchmark::State& state) { StrictOn(state, Journal()); }
void BM_SimdjsonCheck(benchmark::State& state) { SimdjsonOn(state, Journal()); }
void BM_CheckStrictExamples(benchmark::State& state) { StrictOn(state, Examples()); }
void BM_SimdjsonCheckExamples(benchmark::State& state) { SimdjsonOn(state, Examples()); }
void BM_CheckStrictExamplesIndented(benchmark::State& state) {
  StrictOn(state, ExamplesIndented());
}
void BM_SimdjsonCheckExamplesIndented(benchmark::State& state) {
  SimdjsonOn(state, ExamplesIndented());
}
BENCHMARK(BM_CheckStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckStrictExamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonCheckExamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckStrictExamplesIndented)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonCheckExamplesIndented)->Unit(benchmark::kMillisecond);

void BM_CheckStrictPretty(benchmark::State& state) {
  static const std::string doc = nlohmann::json::parse(Journal()).dump(2);
  for (auto _ : state) {
    Status s = CheckStrict(doc);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CheckStrictPretty)->Unit(benchmark::kMillisecond);

// For comparison: the strict test plus building the tree.
void BM_ParseStrict(benchmark::State& state) {
  const std::string& doc = Journal();
  for (auto _ : state) {
    auto v = ParseStrict(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseStrict)->Unit(benchmark::kMillisecond);

enum WideKeys { kRandomKeys = 0, kCollidingKeys = 1 };

// The keys of a wide object: `count` keys with one standard string hash, or as many random keys
// of the same length.
std::vector<std::string> WideKeys(int64_t kind, int64_t count) {
  std::vector<std::string> keys = test_keys::CollidingKeys(static_cast<size_t>(count));
  return kind == kCollidingKeys ? keys : test_keys::RandomKeysLike(keys);
}

// {"<key>":<n>,...} of `count` keys of the kind.
const std::string& WideObject(int64_t kind, int64_t count) {
  static std::map<std::pair<int64_t, int64_t>, std::string> made;
  std::string& doc = made[{kind, count}];
  if (doc.empty()) {
    doc = "{";
    int n = 0;
    for (const std::string& key : WideKeys(kind, count)) {
      doc += (n == 0 ? "\"" : ",\"") + key + "\":" + std::to_string(n);
      ++n;
    }
    doc += "}";
  }
  return doc;
}

void WideArgs(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {kRandomKeys, kCollidingKeys}) {
    for (int64_t count : {4096, 8192, 16384}) b->Args({kind, count});
  }
  b->ArgNames({"colliding", "keys"})->Unit(benchmark::kMillisecond);
}

template <typename Read>
void OnWideObject(benchmark::State& state, const Read& read) {
  const std::string& doc = WideObject(state.range(0), state.range(1));
  for (auto _ : state) {
    auto result = read(doc);
    if (!result) state.SkipWithError("the wide object was refused");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// The ordered reader with the options the subscription readers use (repeated keys allowed): the
// key index alone finds a repeated key.
void BM_ReadOrderedWide(benchmark::State& state) {
  OnWideObject(state, [](const std::string& doc) {
    return ReadOrdered(doc, kAllowDuplicateKeys | kSkipByteOrderMark | kRefuseNumberOverflow);
  });
}
BENCHMARK(BM_ReadOrderedWide)->Apply(WideArgs);

// The strict test's check of repeated keys (sorted by hash, then by bytes).
void BM_CheckStrictWide(benchmark::State& state) {
  OnWideObject(state, [](const std::string& doc) { return CheckStrict(doc); });
}
BENCHMARK(BM_CheckStrictWide)->Apply(WideArgs);

// The strict ordered reader: the strict test and the key index both.
void BM_ReadOrderedStrictWide(benchmark::State& state) {
  OnWideObject(state, [](const std::string& doc) { return ReadOrdered(doc); });
}
BENCHMARK(BM_ReadOrderedStrictWide)->Apply(WideArgs);

// ParseStrict's tree (an ordered map of its own).
void BM_ParseStrictWide(benchmark::State& state) {
  OnWideObject(state, [](const std::string& doc) { return ParseStrict(doc); });
}
BENCHMARK(BM_ParseStrictWide)->Apply(WideArgs);

// The lenient ordered binder over a read tree: its members sorted, one of them bound.
void BM_OrderedBinderWide(benchmark::State& state) {
  const std::string& doc = WideObject(state.range(0), state.range(1));
  Result<nlohmann::ordered_json> tree = ReadOrdered(doc, kAllowDuplicateKeys);
  if (!tree) return state.SkipWithError(tree.error().Text().c_str());
  const std::string first = tree->begin().key();
  for (auto _ : state) {
    OrderedBinder binder(*tree, {.last_duplicate_wins = true, .ignore_unknown = true});
    int64_t value = 0;
    binder.Required(first, &value);
    Status s = binder.Finish();
    if (!s) state.SkipWithError(s.error().Text().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_OrderedBinderWide)->Apply(WideArgs);

}  // namespace
}  // namespace vantora::json
