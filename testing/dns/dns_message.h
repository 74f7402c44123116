// DNS messages written byte by byte for tests: queries with or without an EDNS record, answers
// of an exact size, and names of any shape (too long, compressed, odd bytes), so a test can show
// the one byte that makes a message right or wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::testing::dns {

// Appends a 16-bit big-endian value.
inline void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
inline void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
}

// "www.example.com" as length-prefixed labels with the zero byte; "" is the root.
inline std::string Name(std::string_view dotted) {
  std::string out;
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  out.push_back('\0');
  return out;
}

// An EDNS(0) OPT record: root owner, TYPE 41, payload size, extended RCODE, version, flags and
// the options given as (code, data).
struct Opt {
  uint16_t payload = 1232;
  uint8_t extended_rcode = 0;
  uint8_t version = 0;
  uint16_t flags = 0;
  std::vector<std::pair<uint16_t, std::string>> options{};
};

inline std::string OptRecord(const Opt& opt) {
  std::string rdata;
  for (const auto& [code, data] : opt.options) {
    Put16(rdata, code);
    Put16(rdata, static_cast<uint16_t>(data.size()));
    rdata += data;
  }
  std::string out(1, '\0');
  Put16(out, 41);
  Put16(out, opt.payload);
  out.push_back(static_cast<char>(opt.extended_rcode));
  out.push_back(static_cast<char>(opt.version));
  Put16(out, opt.flags);
  Put16(out, static_cast<uint16_t>(rdata.size()));
  return out + rdata;
}

struct QuerySpec {
  uint16_t id = 0x1234;
  uint16_t flags = 0x0100;                // RD
  std::string name = Name("probe.test");  // encoded
  uint16_t type = 1;
  uint16_t klass = 1;
  std::optional<Opt> opt{};
  uint16_t qdcount = 1, ancount = 0, nscount = 0;
  std::optional<uint16_t> arcount{};  // default: 1 with an OPT record, else 0
};

inline std::string Query(const QuerySpec& q) {
  std::string out;
  Put16(out, q.id);
  Put16(out, q.flags);
  Put16(out, q.qdcount);
  Put16(out, q.ancount);
  Put16(out, q.nscount);
  Put16(out, q.arcount.value_or(q.opt ? 1 : 0));
  out += q.name;
  Put16(out, q.type);
  Put16(out, q.klass);
  if (q.opt) out += OptRecord(*q.opt);
  return out;
}

// An answer to `query` (whose question ends at `question_end`) holding one TXT record whose
// owner points at the question and whose text pads the whole message to exactly `size` bytes
// (at least the header, question and a bare record: question_end + 12).
inline std::string PaddedAnswer(std::string_view query, size_t question_end, size_t size,
                                uint16_t rcode = 0) {
  std::string out(query.substr(0, question_end));
  out[2] = static_cast<char>(0x81);          // QR, RD
  out[3] = static_cast<char>(0x80 | rcode);  // RA
  out[6] = 0, out[7] = 1;                    // ANCOUNT 1
  for (size_t i = 8; i < 12; ++i) out[i] = 0;
  Put16(out, 0xC00C);  // the question's name
  Put16(out, 16);      // TXT
  Put16(out, 1);
  Put32(out, 60);
  const size_t rdlength = size - out.size() - 2;
  Put16(out, static_cast<uint16_t>(rdlength));
  // Character strings of at most 255 bytes each.
  for (size_t left = rdlength; left > 0;) {
    const size_t chunk = std::min<size_t>(left - 1, 255);
    out.push_back(static_cast<char>(chunk));
    out.append(chunk, 'x');
    left -= chunk + 1;
  }
  return out;
}

}  // namespace vantora::testing::dns
