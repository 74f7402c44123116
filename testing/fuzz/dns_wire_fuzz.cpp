// Fuzzes the relay's readers of outside bytes. The input is a query and an answer: a 2-byte
// big-endian length, that many bytes of query, the rest the answer. Any bytes either fail or
// give a question that stays inside the query, whose own small answers pass the answer check,
// and against which the answer check stays inside the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/runtime/resolver/wire.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace resolver = vantora::resolver;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 2) return 0;
  const size_t split = std::min<size_t>(
      input.size() - 2, static_cast<size_t>(data[0]) << 8 | static_cast<size_t>(data[1]));
  const std::string_view query = input.substr(2, split);
  const std::string_view answer = input.substr(2 + split);

  // Names anywhere in the answer decode or fail without reading past it.
  for (size_t offset = 0; offset < std::min<size_t>(answer.size(), 64); ++offset) {
    auto name = resolver::wireName(answer, offset, /*compressed=*/true);
    if (name) Require(name->end <= answer.size() && name->key.size() <= 254);
  }

  auto question = resolver::parseQuery(query);
  if (!question) return 0;
  Require(question->end <= query.size() && question->end >= 17);
  Require(question->udpSize >= 512 && question->udpSize <= 4096);
  Require(question->klass == 1);
  for (bool truncated : {false, true}) {
    const std::string small = resolver::smallResponse(query, *question, truncated);
    Require(small.size() == question->end);
    Require(static_cast<bool>(resolver::validateResponse(small, *question)));
  }
  if (resolver::validateResponse(answer, *question)) {
    Require(answer.size() >= 17 && answer.size() <= 65535);
  }
  return 0;
}
