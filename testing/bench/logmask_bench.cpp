// The host's log masking (and its service-link pass alone) over texts of 1 and 4 MiB, so the growth
// shows beside the figure: an engine log of ASCII lines with links, the same lines in Russian,
// minified JSON without a blank, and texts made to make a scan go back and forth (the service's
// name over and over with "@",
// ":" and "//" between, runs of backslashes and of "%25", one long run of letters).
#include <benchmark/benchmark.h>

#include <string>

#include "client/runtime/logmask/sanitize.h"
#include "client/runtime/logmask/service_link.h"

namespace vantora::logmask {
namespace {

std::string Repeat(const std::string& piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

std::string Text(int kind, size_t bytes) {
  switch (kind) {
    case 0:
      return Repeat(
          "2024/05/01 12:00:00 [Info] fetch https://sub.vantora.app/s/AbCdEf123456 via "
          "vless://id@example.com:443 from 10.0.0.2:51234 accepted tcp:example.org:443 ok\n",
          bytes);
    case 1:
      return Repeat(
          "2024/05/01 12:00:00 [Инфо] подписка обновлена, сервер недоступен, повтор через "
          "пять секунд; ссылка https://sub.vantora.app/s/AbCdEf123456 сохранена\n",
          bytes);
    case 2:
      return Repeat(
          R"({"url":"https:\/\/sub.vantora.app\/s\/AbCdEf123456","tag":"proxy","port":443,)"
          R"("host":"example.com","path":"\/ws","body":"{\"a\":\"b\\\/c\"}"},)",
          bytes);
    case 3:
      return Repeat("a@vantora.app:1//vantora.app@", bytes);
    case 4:
      return Repeat("\\\\\\\\\\\\\\\\%25%25%25%25vantora.app", bytes);
    default:
      return std::string(bytes, 'a') + ".vantora.app/s/x";
  }
}

// One masking function over each text; the function by name, so the rows say which it is.
template <auto Mask>
void BM_Mask(benchmark::State& state) {
  const std::string text =
      Text(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(Mask(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Texts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "bytes"})
      ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1 << 20, 4 << 20}})
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Mask<sanitizeVuruLogText>)->Name("BM_SanitizeVuruLogText")->Apply(Texts);
// The service-link pass alone, which both maskers run.
BENCHMARK(BM_Mask<MaskServiceLinks>)->Name("BM_MaskServiceLinks")->Apply(Texts);

}  // namespace
}  // namespace vantora::logmask
