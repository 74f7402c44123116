// DNS messages as the relay takes them: the shape a query must have to be forwarded, domain
// names decoded into exact comparison keys, and the check of an upstream answer against the
// question it answers. Every DNS packet is outside input: each reader stays inside the bytes it
// was given and refuses anything it does not fully understand with ErrMessage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::resolver {

// Message sizes: a query is 17 to 4096 bytes, an answer 17 to 65535.
inline constexpr size_t kMinMessage = 17;
inline constexpr size_t kMaxQuery = 4096;
inline constexpr size_t kMaxAnswer = 65535;
// The answer size a client takes over UDP without EDNS, and the bounds an EDNS size is held to.
inline constexpr size_t kClassicUdpSize = 512;
inline constexpr size_t kMaxUdpSize = 4096;

// A query that passed parseQuery.
struct Question {
  uint16_t id = 0;
  std::string name;  // the name key (see wireName)
  uint16_t kind = 0;
  uint16_t klass = 0;  // always 1 (IN)
  size_t end = 0;      // just past the question section
  size_t udpSize = kClassicUdpSize;
};

struct WireName {
  // Each label lower-cased (A-Z only), preceded by one character whose code is its length,
  // labels joined with "."; the root is empty. Two names are equal exactly when their keys are.
  std::string key;
  // Just past the name where it started: past its first pointer, or past its zero byte.
  size_t end = 0;
};

// Decodes the name at `offset`, following backward compression pointers only when
// `compressed`. At most 127 labels and pointers before the zero byte, labels of at most 63
// bytes, at most 255 bytes encoded (labels reached through pointers count).
Result<WireName> wireName(std::string_view message, size_t offset, bool compressed);

// A standard query of one IN question without compression, no answer or authority records,
// and at most one additional record, which must be an EDNS(0) OPT record without a client
// subnet option. QTYPE 0 and 249 to 252 (TKEY, TSIG, IXFR, AXFR) are refused.
Result<Question> parseQuery(std::string_view query);

// An answer to `question`: same id, a standard response, the same question (compression
// allowed), at most 512 records in all, laid out to exactly the end of the message. RCODE and
// RDATA are not examined.
Status validateResponse(std::string_view answer, const Question& question);

// The relay's own answer: the query's header and question only, RD and CD kept, RA set, and
// either RCODE 2 (SERVFAIL) or, when `truncated`, TC with RCODE 0.
std::string smallResponse(std::string_view query, const Question& question, bool truncated);

}  // namespace vantora::resolver
