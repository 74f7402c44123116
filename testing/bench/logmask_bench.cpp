// Both log maskers over texts of 1 and 4 MiB, so the growth shows beside the figure: the host's
// (and its service-link pass alone) and the window's (its log and its crash-report masking). The
// texts: an engine log of ASCII lines with links, the same lines in Russian, minified JSON without
// a blank, texts made to make a scan go back and forth (the service's name over and over with
// "@", ":" and "//" between, runs of backslashes and of "%25", one long run of letters), and the
// shared table of secret-bearing lines over and over. A run of "a." (a dotted run, 16 to 256 KiB)
// with host names after it stresses the domain and address passes.
#include <benchmark/benchmark.h>

#include <QString>
#include <string>

#include "client/runtime/logmask/sanitize.h"
#include "client/runtime/logmask/service_link.h"
#include "testing/support/credential_lines.h"
#include "ui/support/log_sanitizer.h"

namespace vantora::logmask {
namespace {

std::string Repeat(const std::string& piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// The secret-bearing lines both maskers' tests share, one after another.
std::string CredentialTable() {
  std::string lines;
  for (const vantora::testing::CredentialLine& c : vantora::testing::CredentialLines()) {
    lines.append(c.line);
    lines += '\n';
  }
  return lines;
}

enum Kind { kEngineLog, kRussianLog, kJson, kServiceNames, kEscapes, kLetters, kTable, kDotted };

std::string Text(int kind, size_t bytes) {
  switch (kind) {
    case kEngineLog:
      return Repeat(
          "2024/05/01 12:00:00 [Info] fetch https://sub.vantora.app/s/AbCdEf123456 via "
          "vless://id@example.com:443 from 10.0.0.2:51234 accepted tcp:example.org:443 ok\n",
          bytes);
    case kRussianLog:
      return Repeat(
          "2024/05/01 12:00:00 [Инфо] подписка обновлена, сервер недоступен, повтор через "
          "пять секунд; ссылка https://sub.vantora.app/s/AbCdEf123456 сохранена\n",
          bytes);
    case kJson:
      return Repeat(
          R"({"url":"https:\/\/sub.vantora.app\/s\/AbCdEf123456","tag":"proxy","port":443,)"
          R"("host":"example.com","path":"\/ws","body":"{\"a\":\"b\\\/c\"}"},)",
          bytes);
    case kServiceNames:
      return Repeat("a@vantora.app:1//vantora.app@", bytes);
    case kEscapes:
      return Repeat("\\\\\\\\\\\\\\\\%25%25%25%25vantora.app", bytes);
    case kLetters:
      return std::string(bytes, 'a') + ".vantora.app/s/x";
    case kTable:
      return Repeat(CredentialTable(), bytes);
    default:
      return Repeat("a.", bytes) + " then api.example.com and https://sub.vantora.app/s/tok\n";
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

// The window's maskers take the text as the window holds it.
template <QString (*Mask)(const QString&)>
void BM_WindowMask(benchmark::State& state) {
  const std::string bytes =
      Text(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  const QString text = QString::fromStdString(bytes);
  for (auto _ : state) benchmark::DoNotOptimize(Mask(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void Texts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "bytes"})
      ->ArgsProduct({{kEngineLog, kRussianLog, kJson, kServiceNames, kEscapes, kLetters, kTable},
                     {1 << 20, 4 << 20}})
      ->ArgsProduct({{kDotted}, {16 << 10, 64 << 10, 96 << 10, 128 << 10, 256 << 10}})
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Mask<sanitizeVuruLogText>)->Name("BM_SanitizeVuruLogText")->Apply(Texts);
// The service-link pass alone, which both maskers run.
BENCHMARK(BM_Mask<MaskServiceLinks>)->Name("BM_MaskServiceLinks")->Apply(Texts);
BENCHMARK(BM_WindowMask<ui::support::LogSanitizer::sanitize>)
    ->Name("BM_LogSanitizerSanitize")
    ->Apply(Texts);
BENCHMARK(BM_WindowMask<ui::support::LogSanitizer::sanitizeCrashReport>)
    ->Name("BM_LogSanitizerSanitizeCrashReport")
    ->Apply(Texts);

}  // namespace
}  // namespace vantora::logmask
