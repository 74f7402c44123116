// What reading one control request costs the host when the client is slow: the request arrives
// one byte per read, at sizes up to the request cap. The cost per byte should stay flat as the
// request grows; a whole request in one read is shown beside it for scale.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "client/runtime/host/message_io.h"
#include "client/runtime/host/protocol.h"

namespace vantora::host {
namespace {

// A save_profile request of exactly `size` bytes (line feed included): nested outbounds with
// escapes and numbers, padded by a note string.
std::string MakeRequest(size_t size) {
  nlohmann::ordered_json params;
  params["id"] = "bench";
  params["outbounds"] = nlohmann::ordered_json::array();
  nlohmann::ordered_json request;
  request["schema"] = 1;
  request["token"] = std::string(64, 'a');
  request["id"] = "cli";
  request["method"] = "save_profile";
  request["params"] = params;
  auto text = [&] { return request.dump() + "\n"; };
  for (int i = 0; text().size() + 300 < size; ++i) {
    request["params"]["outbounds"].push_back(
        {{"tag", "out-" + std::to_string(i)},
         {"settings", {{"address", "198.51.100." + std::to_string(i % 250)}, {"port", 443 + i}}},
         {"alias", "\"Домашняя\" сеть\t\\"},
         {"weights", {0.5, -1e-3, true, nullptr}}});
  }
  request["params"]["note"] = "";
  const size_t base = text().size();
  request["params"]["note"] = std::string(size > base ? size - base : 0, 'n');
  return text();
}

// Hands out the request one byte per read, as a client writing byte by byte is read.
class OneBytePerRead {
 public:
  explicit OneBytePerRead(const std::string& data) : data_(data) {}
  Result<size_t> operator()(std::span<char> buffer) {
    if (pos_ >= data_.size()) return size_t{0};
    buffer[0] = data_[pos_++];
    return size_t{1};
  }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

void SetPerByte(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // Seconds per byte (printed with an SI prefix: "n" is nanoseconds).
  state.counters["per_byte"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_ReadRequestOneBytePerRead(benchmark::State& state) {
  const std::string request = MakeRequest(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    OneBytePerRead reader(request);
    Result<std::string> value = ReadFirstValue(std::ref(reader), kMaxMessageBytes);
    if (!value) state.SkipWithError(value.error().Text().c_str());
    benchmark::DoNotOptimize(value);
  }
  SetPerByte(state, request.size());
}
BENCHMARK(BM_ReadRequestOneBytePerRead)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->Arg(65536)
    ->Arg(kMaxMessageBytes)
    ->Unit(benchmark::kMicrosecond);

void BM_ReadRequestWhole(benchmark::State& state) {
  const std::string request = MakeRequest(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t pos = 0;
    Result<std::string> value = ReadFirstValue(
        [&](std::span<char> buffer) -> Result<size_t> {
          const size_t n = std::min(buffer.size(), request.size() - pos);
          std::copy_n(request.data() + pos, n, buffer.data());
          pos += n;
          return n;
        },
        kMaxMessageBytes);
    if (!value) state.SkipWithError(value.error().Text().c_str());
    benchmark::DoNotOptimize(value);
  }
  SetPerByte(state, request.size());
}
BENCHMARK(BM_ReadRequestWhole)->Arg(1024)->Arg(kMaxMessageBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantora::host
