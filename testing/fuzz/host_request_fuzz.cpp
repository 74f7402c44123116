// Fuzzes the control request reader as the server runs it: the stream read whole, one byte per
// read and in reads of sizes taken from the input must all end the same way; a value handed out
// is one valid JSON value that the request decoder takes or refuses without fault, and a
// request it takes survives being written and read again.
//
// Seed corpus: fuzz_corpus/vantora_host_request_fuzz/ (scripts/fuzz runs it).
// Each input is the byte stream a client sends; its length and middle byte pick the read sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/host/message_io.h"
#include "client/runtime/host/protocol.h"
#include "client/runtime/host/wire_json.h"
#include "client/runtime/internal/strings/utf8.h"

namespace {

using vantora::Result;

void Require(bool condition) {
  if (!condition) std::abort();
}

// Reads of the given sizes in turn (repeating), then the end of the stream.
std::string ReadWith(std::string_view stream, const std::vector<size_t>& sizes) {
  size_t pos = 0;
  size_t turn = 0;
  Result<std::string> value = vantora::host::ReadFirstValue(
      [&](std::span<char> buffer) -> Result<size_t> {
        if (pos >= stream.size()) return size_t{0};
        size_t n = sizes[turn++ % sizes.size()];
        n = std::min({n, buffer.size(), stream.size() - pos});
        std::copy_n(stream.data() + pos, n, buffer.data());
        pos += n;
        return n;
      },
      vantora::host::kMaxMessageBytes);
  return value ? "+" + *value : "-" + value.error().Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantora::host;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const size_t seed = size * 131 + (size == 0 ? 0 : data[size / 2]);

  const std::string whole = ReadWith(stream, {stream.size() + 1});
  Require(ReadWith(stream, {1}) == whole);
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 8; ++i) sizes.push_back(1 + (seed * (i + 3) + i * i) % 23);
  Require(ReadWith(stream, sizes) == whole);

  // Whatever a general parser takes as one document (a trailing blank ends a bare number) is
  // read as exactly that value. The parser also skips a byte order mark, takes NUL for the end
  // and knows no nesting limit; the wire does none of that.
  const std::string padded = std::string(stream) + " ";
  const bool comparable = stream.find('\0') == std::string_view::npos &&
                          !stream.starts_with("\xEF\xBB\xBF") && padded.size() < wire::kMaxNesting;
  if (comparable && nlohmann::json::accept(padded.begin(), padded.end())) {
    const size_t first = padded.find_first_not_of(" \t\r\n");
    const size_t last = padded.find_last_not_of(" \t\r\n");
    Require(ReadWith(padded, {1}) == "+" + padded.substr(first, last - first + 1));
  }

  if (whole.empty() || whole[0] != '+') return 0;
  const std::string_view value = std::string_view(whole).substr(1);
  Require(wire::ValidDocument(value));
  Require(stream.find(value) != std::string_view::npos);
  // The scanner leaves encoding and escapes' meaning to the decoder: what a parser takes is
  // valid UTF-8 at least.
  if (nlohmann::json::accept(value.begin(), value.end())) {
    Require(vantora::strings::IsValidUtf8(value));
  }

  Result<Request> request = DecodeRequest(value);
  if (!request) return 0;
  if (!request->params.empty()) Require(wire::ValidDocument(request->params));
  Result<std::string> written = EncodeRequest(*request);
  if (!written) return 0;
  Result<Request> again = DecodeRequest(*written);
  Require(again.has_value());
  Require(again->schema == request->schema && again->token == request->token &&
          again->id == request->id && again->method == request->method &&
          again->host_epoch == request->host_epoch &&
          again->proxy_operation_id == request->proxy_operation_id &&
          wire::Compact(again->params) == wire::Compact(request->params));
  return 0;
}
