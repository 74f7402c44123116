/*
 * Builds DNS address queries, sends them through the probe dialer and reads the replies. A lookup
 * goes over UDP first and repeats over TCP only when the reply is marked truncated; both ways
 * share the same builder and parser. The parser checks header, result code and question before it
 * collects records, then follows aliases among those records alone, without asking again. Whatever
 * goes wrong leaves the lookup as an error that carries a name-resolution code.
 */
#include "client/runtime/vuru/engine/probe_dns.h"

#include <array>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/strings/ascii.h"

namespace vantora::vuru {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kClassIn = 1;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameJumps = 16;
constexpr size_t kMaxCnameHops = 8;

Error Malformed(std::string_view what) {
  return Error::Win(win::kWsaNoRecovery, "dns: " + std::string(what));
}

// A failure of the lookup as a name-resolution error, the cause kept beside it.
Error LookupError(std::string_view host, std::string_view server, const Error& cause) {
  // An error that already has one of these three codes only gains the host and server as context.
  // Others, such as a failed dial, are joined to a "try again" error, so callers find a resolution
  // code and the cause.
  if (cause.HasWinCode(win::kWsaHostNotFound) || cause.HasWinCode(win::kWsaTryAgain) ||
      cause.HasWinCode(win::kWsaNoRecovery)) {
    return Error::Wrap("lookup " + std::string(host) + " on " + std::string(server) + ": ", cause);
  }
  return Error::Join(Error::Win(win::kWsaTryAgain, "lookup " + std::string(host) + " on " +
                                                       std::string(server) + " failed"),
                     cause);
}

class Reader {
 public:
  explicit Reader(std::string_view message) : m_(message) {}

  bool U16(size_t at, uint16_t& out) const {
    // Reads are bounds-checked and big-endian: the bytes 01 02 give 258. On failure `out` keeps
    // its old value.
    if (at + 2 > m_.size()) return false;
    out = static_cast<uint16_t>((static_cast<uint8_t>(m_[at]) << 8) |
                                static_cast<uint8_t>(m_[at + 1]));
    return true;
  }

  // The name at `at` in lower case, dotted; `next` is the offset after it in place.
  bool Name(size_t at, std::string& out, size_t& next) const {
    out.clear();
    size_t jumps = 0;
    bool jumped = false;
    for (;;) {
      if (at >= m_.size()) return false;
      const uint8_t len = static_cast<uint8_t>(m_[at]);
      // Two set top bits mark a compression pointer whose other 14 bits are an offset from the
      // start of the message: c0 0c leads to offset 12.
      if ((len & 0xc0) == 0xc0) {
        uint16_t pointer = 0;
        // The jump limit ends names whose pointers form a loop; the 17th pointer fails the read.
        if (!U16(at, pointer) || ++jumps > kMaxNameJumps) return false;
        // Only the first pointer fixes `next`: the record goes on right after those two bytes,
        // however far the name itself wanders.
        if (!jumped) next = at + 2;
        jumped = true;
        at = pointer & 0x3fff;
        continue;
      }
      // The patterns 01 and 10 in the top bits are not plain labels. Refusing them also keeps
      // `len` at 63 or less below.
      if ((len & 0xc0) != 0) return false;
      if (len == 0) {
        if (!jumped) next = at + 1;
        return out.size() <= 253;
      }
      if (at + 1 + len > m_.size()) return false;
      if (!out.empty()) out += '.';
      out += strings::AsciiLower(m_.substr(at + 1, len));
      at += 1 + len;
    }
  }

  std::string_view Slice(size_t at, size_t n) const { return m_.substr(at, n); }
  size_t size() const { return m_.size(); }

 private:
  std::string_view m_;
};

std::string Normalised(std::string_view host) {
  std::string name = strings::AsciiLower(host);
  if (name.ends_with('.')) name.pop_back();
  return name;
}

Result<ProbeDnsAnswer> Exchange(const Context& ctx, const VuruProbeDialer& dialer,
                                std::string_view server, std::string_view host, bool stream) {
  std::array<uint8_t, 2> id_bytes{};
  if (Status st = ids::RandomBytes(id_bytes); !st) return st.error();
  const uint16_t id = static_cast<uint16_t>((id_bytes[0] << 8) | id_bytes[1]);
  Result<std::string> query = BuildProbeDnsQuery(id, host);
  if (!query) return query.error();
  // The socket calls get no time limit of their own; ctx is what bounds them.
  const platform::net::RealDeadline no_deadline = platform::net::RealDeadline::max();

  if (stream) {
    Result<platform::net::Socket> s = dialer.DialTcp(ctx, server, 53);
    if (!s) return s.error();
    std::string framed;
    // Over TCP a message follows its own length in two big-endian bytes. A query for
    // "probe.example" is 31 bytes long, so it is preceded by 00 1f.
    framed += static_cast<char>(query->size() >> 8);
    framed += static_cast<char>(query->size() & 0xff);
    framed += *query;
    if (Status st = platform::net::SendAll(ctx, *s, framed, no_deadline); !st) return st.error();
    Result<std::string> length = platform::net::ReadExact(ctx, *s, 2, no_deadline);
    if (!length) return length.error();
    // The casts to uint8_t come first because a plain char may be signed, and a byte such as 0x80
    // would then widen to a huge length.
    const size_t n = (static_cast<size_t>(static_cast<uint8_t>((*length)[0])) << 8) |
                     static_cast<uint8_t>((*length)[1]);
    Result<std::string> message = platform::net::ReadExact(ctx, *s, n, no_deadline);
    if (!message) return message.error();
    return ParseProbeDnsAnswer(*message, id, host);
  }

  Result<platform::net::BoundDatagramSocket> s = dialer.DialUdp(ctx, server, 53);
  if (!s) return s.error();
  if (Status st = s->Send(ctx, *query, no_deadline); !st) return st.error();
  // Datagrams too short to hold an id are passed over as well. The loop ends at the first matching
  // id, even if that message then fails to parse, or when Receive fails.
  for (;;) {
    Result<std::string> message = s->Receive(ctx, no_deadline);
    if (!message) return message.error();
    uint16_t got_id = 0;
    // A datagram that answers another query (a late answer, a stray packet) is not ours.
    if (!Reader(*message).U16(0, got_id) || got_id != id) continue;
    return ParseProbeDnsAnswer(*message, id, host);
  }
}

}  // namespace

Result<std::string> BuildProbeDnsQuery(uint16_t id, std::string_view host) {
  const std::string name = Normalised(host);
  // The check comes after normalising, so a host of just "." counts as empty.
  if (name.empty() || name.size() > 253) {
    return Error::Win(win::kErrorInvalidParameter, "dns: bad host name");
  }
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  // The explicit length is needed because the literal contains zero bytes, at which a plain string
  // conversion would stop.
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  size_t start = 0;
  // `<=` lets a name that still ends in a dot reach the empty-label check. "a.." is normalised to
  // "a.", and the pass with start at 2 finds length 0 and refuses it.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t len = dot - start;
    if (len == 0 || len > 63) return Error::Win(win::kErrorInvalidParameter, "dns: bad host name");
    q += static_cast<char>(len);
    q.append(name, start, len);
    start = dot + 1;
  }
  q += '\0';
  q += std::string("\x00\x01\x00\x01", 4);  // A, IN
  return q;
}

Result<ProbeDnsAnswer> ParseProbeDnsAnswer(std::string_view message, uint16_t id,
                                           std::string_view host) {
  Reader r(message);
  uint16_t got_id = 0, flags = 0, qdcount = 0, ancount = 0;
  // The four reads reach only byte 8; the size check covers the rest of the 12-byte header.
  if (!r.U16(0, got_id) || !r.U16(2, flags) || !r.U16(4, qdcount) || !r.U16(6, ancount) ||
      message.size() < kHeaderSize) {
    return Malformed("short message");
  }
  // The top bit marks a response and the next four bits must be 0 for a standard query. The flags
  // 0x8180 pass; 0x0100 is itself a query and does not.
  if (got_id != id || (flags & 0x8000) == 0 || ((flags >> 11) & 0xf) != 0) {
    return Malformed("not the answer to the query");
  }
  ProbeDnsAnswer answer;
  answer.truncated = (flags & 0x0200) != 0;
  const int rcode = flags & 0xf;
  // The result code is judged before truncation and before the question is read, so an error reply
  // needs no intact question.
  if (rcode == 3) return Error::Win(win::kWsaHostNotFound, "dns: no such host");
  if (rcode == 2) return Error::Win(win::kWsaTryAgain, "dns: server failure");
  if (rcode != 0)
    return Malformed("server refused the query (rcode " + std::to_string(rcode) + ")");
  // Returns without addresses and without checking the question; the caller has to look at
  // `truncated` before it trusts an empty list.
  if (answer.truncated) return answer;

  const std::string wanted = Normalised(host);
  if (qdcount != 1) return Malformed("unexpected question count");
  std::string name;
  size_t at = kHeaderSize;
  uint16_t qtype = 0, qclass = 0;
  // `at` goes in by value and comes back through `next`, so the reads after it already start
  // behind the name.
  if (!r.Name(at, name, at) || !r.U16(at, qtype) || !r.U16(at + 2, qclass)) {
    return Malformed("bad question");
  }
  if (name != wanted || qtype != kTypeA || qclass != kClassIn) {
    return Malformed("answer to another question");
  }
  at += 4;

  struct Record {
    std::string owner;
    uint16_t type;
    std::string data;  // A: the address; CNAME: the target name
  };
  std::vector<Record> records;
  for (uint16_t i = 0; i < ancount; ++i) {
    std::string owner;
    uint16_t type = 0, klass = 0, rdlength = 0;
    // After the owner name come ten fixed bytes: type, class, a four-byte time to live that is not
    // read, and the data length at offset 8. The data must end within the message.
    if (!r.Name(at, owner, at) || !r.U16(at, type) || !r.U16(at + 2, klass) ||
        !r.U16(at + 8, rdlength) || at + 10 + rdlength > r.size()) {
      return Malformed("bad answer record");
    }
    const size_t rdata = at + 10;
    // Moved on before the record is judged, so records of another class or type are stepped over
    // by their length.
    at = rdata + rdlength;
    if (klass != kClassIn) continue;
    if (type == kTypeA) {
      if (rdlength != 4) return Malformed("bad address record");
      std::array<uint8_t, 4> bytes{};
      for (size_t b = 0; b < 4; ++b) bytes[b] = static_cast<uint8_t>(message[rdata + b]);
      records.push_back({owner, type, netaddr::Address::FromV4(bytes).ToString()});
    } else if (type == kTypeCname) {
      std::string target;
      size_t unused = 0;
      // Read from the whole message, not a slice of the record, because a compressed target may
      // point back to an earlier name.
      if (!r.Name(rdata, target, unused)) return Malformed("bad alias record");
      records.push_back({owner, type, target});
    }
  }

  // The host's own addresses, or those of the alias it leads to.
  std::string current = wanted;
  // Each pass gathers every address of the current name, so the order of alias and address records
  // does not matter. The first alias wins if a name has several. Nine passes allow eight aliases
  // to be followed; a longer chain or a loop ends with an empty list, not an error.
  for (size_t hop = 0; hop <= kMaxCnameHops; ++hop) {
    std::optional<std::string> alias;
    for (const Record& rec : records) {
      if (rec.owner != current) continue;
      if (rec.type == kTypeA) answer.addresses.push_back(rec.data);
      if (rec.type == kTypeCname && !alias) alias = rec.data;
    }
    if (!answer.addresses.empty() || !alias) break;
    current = *alias;
  }
  return answer;
}

Result<std::vector<std::string>> LookupProbeHost(const Context& ctx, const VuruProbeDialer& dialer,
                                                 std::string_view server, std::string_view host) {
  Result<ProbeDnsAnswer> answer = Exchange(ctx, dialer, server, host, /*stream=*/false);
  if (answer && answer->truncated) answer = Exchange(ctx, dialer, server, host, /*stream=*/true);
  // A reply cut short even over TCP becomes an error, since its empty list would otherwise read as
  // a host without addresses.
  if (answer && answer->truncated) answer = Malformed("truncated answer over TCP");
  if (!answer) return LookupError(host, server, answer.error());
  // An empty list is a success here: the server answered, but with no address for the host.
  return std::move(answer->addresses);
}

}  // namespace vantora::vuru
