// Fuzzes the TUN configuration generator: any bytes as the subscription's configuration, with
// options (flags, transport, user bypass entries) taken from the input's first bytes. The output
// must always be one valid JSON document, and text the reader passes through must be refused or
// written exactly as the tree it stands for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/runtime/engine/xraytun/generator.h"
#include "client/runtime/engine/xraytun/json_reader.h"
#include "client/runtime/engine/xraytun/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantora::engine;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  XrayTunOptions opts;
  if (!input.empty()) {
    const uint8_t flags = static_cast<uint8_t>(input[0]);
    input.remove_prefix(1);
    auto flag = [&](int bit) { return (flags >> bit & 1) != 0; };
    opts.BlockIPv6 = flag(0);
    opts.LanBypass = flag(1);
    opts.GameBypass = flag(2);
    opts.KeepExistingInbounds = flag(3);
    static const char* kTransports[] = {"auto", "xhttp", "hysteria2", " Hysteria "};
    opts.TransportProtocol = kTransports[flags >> 4 & 3];
    // An optional first line holds the user's bypass entries, separated by '|'.
    if (flag(6)) {
      const size_t line_end = input.find('\n');
      std::string_view line = input.substr(0, line_end);
      input = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
      size_t start = 0;
      while (start <= line.size()) {
        size_t bar = line.find('|', start);
        if (bar == std::string_view::npos) bar = line.size();
        opts.CustomBypassDomains.emplace_back(line.substr(start, bar - start));
        opts.ServerAddresses.emplace_back(line.substr(start, bar - start));
        start = bar + 1;
      }
    }
    if (flag(7)) opts.Gateway = {"geoip:private"};
  }
  auto decoded = ReadLenientJson(input);
  auto kept = ReadLenientJson(input, &kPassThroughShape);
  if (bool(decoded) != bool(kept)) std::abort();
  if (decoded) {
    auto want = WriteIndentedJson(*decoded), got = WriteIndentedJson(*kept);
    if (!want || !got || *want != *got) std::abort();
  } else if (decoded.error().Text() != kept.error().Text()) {
    std::abort();
  }
  XrayTunGeneration generation = GenerateXrayTunConfigWithWarnings(input, &opts);
  if (generation.status) {
    if (generation.text.empty()) std::abort();
    // Our own reader and an independent strict one both accept the output.
    if (!ReadLenientJson(generation.text)) std::abort();
    if (!nlohmann::json::accept(generation.text)) std::abort();
  } else if (!generation.text.empty()) {
    std::abort();
  }
  return 0;
}
