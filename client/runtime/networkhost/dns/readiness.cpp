/*
 * Decides whether DNS servers may be used by asking each for a known name and comparing the
 * addresses it returns with the expected set. A lookup builds one A query, sends it over UDP,
 * repeats it over TCP if the reply is truncated, and parses the reply with bounds checks before
 * each read. The generic readiness wraps these probes between two calls of an admission function.
 * The relay readiness is that same generic one with a stricter admission, so the relay is checked
 * both before and after the probe.
 */
#include "client/runtime/networkhost/dns/readiness.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <set>

#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/platform/net/udp.h"

namespace vantora::networkhost::dns {
namespace {

using journal::ErrRecoveryInvalid;

// Shared by the answer check and the builder, so a list that is too long is refused when the
// readiness is built and not only at the first probe.
constexpr size_t kMaxProbeAnswers = 8;
constexpr int kDNSPort = 53;

// Reads two bytes in network order: 0x01 0x00 gives 256. The casts through uint8_t keep a byte
// above 0x7F from being sign-extended. There is no bounds check, so the caller must know that at +
// 1 lies inside the message.
uint16_t Word(std::string_view m, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(m[at]) << 8 | static_cast<uint8_t>(m[at + 1]));
}

// A host name of 1 to 253 bytes that is no IP literal, every label letters, digits and "-".
bool ValidProbeName(std::string_view name) {
  // An IP literal has to be refused by itself, since the digits of an IPv4 address would pass as
  // labels.
  if (name.empty() || name.size() > 253 || netaddr::Address::Parse(name)) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    // Without a further dot the count is npos, which takes the rest of the name. A leading,
    // doubled or trailing dot yields an empty label, which validProbeLabel refuses.
    if (!validProbeLabel(name.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Builds a 12-byte header and one question. The name "a.bc" becomes 1 'a' 2 'b' 'c' 0, so the
// whole query takes 12 + 6 + 4 = 22 bytes. The name must have passed ValidProbeName: a label above
// 63 bytes would not fit the length byte's format, where the two top bits mark a compression
// pointer.
std::string AQuery(uint16_t id, std::string_view name) {
  std::string q;
  auto put16 = [&](uint16_t v) {
    q.push_back(static_cast<char>(v >> 8));
    q.push_back(static_cast<char>(v & 0xFF));
  };
  put16(id);
  put16(0x0100);  // RD
  // One question; the answer, authority and additional counts are zero.
  put16(1), put16(0), put16(0), put16(0);
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.push_back('\0');
  put16(1);  // A
  put16(1);  // IN
  return q;
}

// Skips a (possibly compressed) name; the offset past it, or nothing when it runs out.
std::optional<size_t> SkipName(std::string_view m, size_t at) {
  // The loop steps over labels and never follows a pointer, so it cannot be led in circles. A
  // label that reaches past the end moves the offset out of range, which ends the loop with
  // nothing.
  for (int hops = 0; hops < 128 && at < m.size(); ++hops) {
    const uint8_t length = static_cast<uint8_t>(m[at]);
    if (length == 0) return at + 1;
    // A pointer ends the name and takes two bytes: one at offset 30 gives 32. This test must come
    // before the length limit, which would otherwise refuse every pointer.
    if ((length & 0xC0) == 0xC0) return at + 2 <= m.size() ? std::optional(at + 2) : std::nullopt;
    if (length > 63) return std::nullopt;
    at += 1 + length;
  }
  return std::nullopt;
}

struct Reply {
  bool truncated = false;
  std::vector<netaddr::Address> addresses;
};

// The A records of an answer to `query`; nothing for another id, an error RCODE, another
// question or a malformed message.
std::optional<Reply> ReadReply(std::string_view m, std::string_view query) {
  const size_t question_end = query.size();
  // A reply must be at least as long as the query. As the query has a full header, this also makes
  // the fixed header reads below safe from running past the end.
  if (m.size() < question_end || Word(m, 0) != Word(query, 0)) return std::nullopt;
  const uint16_t flags = Word(m, 2);
  // The message must be a response and its opcode a standard query.
  if ((flags & 0x8000) == 0 || (flags & 0x7800) != 0) return std::nullopt;
  Reply reply;
  reply.truncated = (flags & 0x0200) != 0;
  // Returned before the RCODE, the question and the records are looked at, because LookUp uses
  // nothing from a truncated reply but this flag.
  if (reply.truncated) return reply;
  if ((flags & 0x000F) != 0 || Word(m, 4) != 1) return std::nullopt;
  // The question as asked, compared without case.
  for (size_t i = 12; i < question_end; ++i) {
    // The loop also covers length bytes, type and class. Folding case cannot blur those, as label
    // lengths stop at 63, below 'A', and type and class are 0 and 1 bytes.
    const char a = m[i], b = query[i];
    if (a != b && !(std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b)))) {
      return std::nullopt;
    }
  }
  size_t at = question_end;
  for (uint16_t i = 0, n = Word(m, 6); i < n; ++i) {
    std::optional<size_t> next = SkipName(m, at);
    // After the name come type, class, a four-byte TTL and the data length, ten bytes in all; the
    // length stands at offset 8 of them.
    if (!next || *next + 10 > m.size()) return std::nullopt;
    const uint16_t type = Word(m, *next), klass = Word(m, *next + 2), length = Word(m, *next + 8);
    at = *next + 10;
    if (at + length > m.size()) return std::nullopt;
    // Other record types, such as a CNAME ahead of the addresses, are stepped over by their
    // length. A reply without A records is well formed and gives an empty list, which the caller's
    // set comparison then refuses.
    if (type == 1 && klass == 1) {
      if (length != 4) return std::nullopt;
      std::array<uint8_t, 4> bytes;
      std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(at), 4, bytes.begin());
      reply.addresses.push_back(netaddr::Address::FromV4(bytes));
    }
    at += length;
  }
  return reply;
}

// The transport's dial towards `server` in the server's own family ("udp4" or "udp6", "tcp4" or
// "tcp6").
Result<platform::net::Socket> Dial(const Context& ctx, bool stream,
                                   const netaddr::Address& server) {
  const std::string ip = server.ToString();
  if (server.Is4()) {
    return stream ? platform::net::DialTcp4(ctx, ip, kDNSPort, kDNSProbeDialTimeout)
                  : platform::net::DialUdp4(ctx, ip, kDNSPort, kDNSProbeDialTimeout);
  }
  return stream ? platform::net::DialTcp6(ctx, ip, kDNSPort, kDNSProbeDialTimeout)
                : platform::net::DialUdp6(ctx, ip, kDNSPort, kDNSProbeDialTimeout);
}

// One A lookup of `name` through `server`: UDP, then TCP when truncated. Counts connections.
std::optional<std::vector<netaddr::Address>> LookUp(const Context& ctx,
                                                    const netaddr::Address& server,
                                                    std::string_view name, int& dials) {
  uint8_t id_bytes[2];
  if (!ids::RandomBytes(id_bytes)) return std::nullopt;
  const std::string query = AQuery(static_cast<uint16_t>(id_bytes[0] << 8 | id_bytes[1]), name);
  // Worked out anew for each send and read from what the context has left, so the steps share one
  // time budget and do not each get a full one. The fallback applies only to a context without a
  // deadline.
  const auto deadline = [&] {
    const auto left = ctx.Remaining().value_or(kDNSProbeTimeout);
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  };
  {
    Result<platform::net::Socket> udp = Dial(ctx, /*stream=*/false, server);
    if (!udp) return std::nullopt;
    ++dials;
    if (!platform::net::SendAll(ctx, *udp, query, deadline())) return std::nullopt;
    std::string buffer(4096, '\0');
    // One datagram decides: a reply that ReadReply refuses ends the lookup, without waiting for
    // another and without trying TCP.
    Result<size_t> got = platform::net::ReadSome(ctx, *udp, buffer, deadline());
    if (!got) return std::nullopt;
    std::optional<Reply> reply = ReadReply(std::string_view(buffer).substr(0, *got), query);
    if (!reply) return std::nullopt;
    if (!reply->truncated) return reply->addresses;
  }
  Result<platform::net::Socket> tcp = Dial(ctx, /*stream=*/true, server);
  if (!tcp) return std::nullopt;
  ++dials;
  // DNS over TCP puts a two-byte length, high byte first, before each message: 22 bytes are
  // announced as 0x00 0x16. The same query with the same id is sent again, so ReadReply can
  // compare against it.
  std::string framed{static_cast<char>(query.size() >> 8), static_cast<char>(query.size() & 0xFF)};
  if (!platform::net::SendAll(ctx, *tcp, framed + query, deadline())) return std::nullopt;
  Result<std::string> prefix = platform::net::ReadExact(ctx, *tcp, 2, deadline());
  if (!prefix) return std::nullopt;
  Result<std::string> answer = platform::net::ReadExact(ctx, *tcp, Word(*prefix, 0), deadline());
  if (!answer) return std::nullopt;
  std::optional<Reply> reply = ReadReply(*answer, query);
  // There is no further transport to fall back to, so truncation over TCP is a failure.
  if (!reply || reply->truncated) return std::nullopt;
  return reply->addresses;
}

bool ValidFamily(const DNSFamily& family) {
  return family == kFamilyIPv4 || family == kFamilyIPv6;
}

}  // namespace

bool validProbeLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  // Explicit ASCII ranges keep the result independent of the locale, and leave out "_" and bytes
  // above 0x7F.
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool validProbeAnswers(const std::vector<netaddr::Address>& answers) {
  if (answers.empty() || answers.size() > kMaxProbeAnswers) return false;
  std::set<netaddr::Address> seen;
  for (const netaddr::Address& a : answers) {
    // Refusing duplicates is more than tidiness: the readiness check compares the size of this
    // list with the size of a set, and an address listed twice could never match.
    if (!a.Is4() || a.IsUnspecified() || a.IsMulticast() || !seen.insert(a).second) return false;
  }
  return true;
}

Status CheckDNSResolverReadiness(const Context& ctx, const netaddr::Address& server,
                                 const DNSResolverProbe& probe) {
  const std::vector<netaddr::Address> expected = probe.Answers;
  std::string_view name = probe.Name;
  // Only one dot is dropped: "example.com." becomes "example.com", while a second trailing dot
  // leaves an empty label and fails the name check.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (server.IsUnspecified() || server.IsMulticast() || server.Is4In6() || !server.zone().empty()) {
    return ErrDNSResolverNotReady;
  }
  if (!ValidProbeName(name) || !validProbeAnswers(expected)) return ErrDNSResolverNotReady;
  // The lookup runs under the caller's context with this limit added, so it ends at whichever
  // comes first.
  ScopedContext bounded = WithTimeout(ctx, kDNSProbeTimeout);
  int dials = 0;
  std::optional<std::vector<netaddr::Address>> found = LookUp(bounded.ctx, server, name, dials);
  // A context that has ended refuses even a complete answer, so a result that arrives too late
  // does not count.
  if (!found || dials == 0 || bounded.ctx.Done()) return ErrDNSResolverNotReady;
  std::set<netaddr::Address> got;
  // Two steps prove equal sets: every address found must be expected, and the number of distinct
  // ones must match. With A and B expected, the reply A, A, B passes with 2 of 2, A alone fails
  // with 1 of 2, and A, C fails at C.
  for (const netaddr::Address& a : *found) {
    const netaddr::Address plain = a.Unmap();
    if (std::find(expected.begin(), expected.end(), plain) == expected.end()) {
      return ErrDNSResolverNotReady;
    }
    got.insert(plain);
  }
  if (got.size() != expected.size()) return ErrDNSResolverNotReady;
  return OkStatus();
}

Result<DNSApplyReadiness> BuildDNSApplyReadiness(const DNSResolverProbe& probe,
                                                 DNSApplyReadiness admission) {
  // Only presence and count are checked here. A malformed name or an unusable answer address
  // passes the builder and is refused by CheckDNSResolverReadiness when the readiness runs.
  if (!admission || probe.Name.empty() || probe.Answers.empty() ||
      probe.Answers.size() > kMaxProbeAnswers) {
    return ErrRecoveryInvalid;
  }
  return DNSApplyReadiness(
      [probe, admission](const Context& ctx, const DNSRecoveryScope& scope,
                         const DNSFamily& family,
                         const std::vector<netaddr::Address>& servers) -> Status {
        if (!validDNSRecoveryScope(scope) || !ValidFamily(family) || servers.empty() ||
            servers.size() > kMaxDNSServers) {
          return ErrRecoveryInvalid;
        }
        // The admission gets copies, so it cannot change what is probed.
        if (Status s = admission(ctx, scope, family, std::vector(servers)); !s) return s;
        for (const netaddr::Address& server : servers) {
          // Gives the context's own error between servers instead of ErrDNSResolverNotReady. Each
          // probe has its own limit of 5 s, so two servers may take up to 10 s unless the context
          // ends sooner.
          if (Status live = ctx.Check(); !live) return live;
          if (Status s = CheckDNSResolverReadiness(ctx, server, probe); !s) return s;
        }
        // What was admitted may have changed while the probes ran, so the last word belongs to a
        // second admission.
        return admission(ctx, scope, family, std::vector(servers));
      });
}

Result<DNSApplyReadiness> BuildOwnedDNSRelayReadiness(const DNSRecoveryScope& scope,
                                                      std::shared_ptr<OwnedDNSResolver> relay,
                                                      const DNSResolverProbe& probe,
                                                      DNSApplyReadiness admission) {
  // The probe is not checked here; the generic builder at the end refuses an unusable one with the
  // same error.
  if (!relay || !admission || !validDNSRecoveryScope(scope)) return ErrRecoveryInvalid;
  const netaddr::Address loopback = *netaddr::Address::Parse("127.0.0.1");
  // The captured shared pointer keeps the relay object alive as long as the readiness exists, but
  // not running, which is why RunningAt is asked at each call.
  DNSApplyReadiness owned = [scope, relay, admission, loopback](
                                const Context& ctx, const DNSRecoveryScope& asked,
                                const DNSFamily& family,
                                const std::vector<netaddr::Address>& servers) -> Status {
    // Anything but the relay's own scope, family and single address is refused before the caller's
    // admission is run.
    if (asked != scope || family != kFamilyIPv4 || servers.size() != 1 ||
        servers.front() != loopback || !relay->RunningAt(loopback)) {
      return ErrDNSResolverNotReady;
    }
    if (Status s = admission(ctx, asked, family, servers); !s) return s;
    // The relay may stop while the caller's admission runs. The generic readiness calls this
    // function before and after the probe, so a successful run asks the relay four times.
    if (!relay->RunningAt(loopback)) return ErrDNSResolverNotReady;
    return ctx.Check();
  };
  return BuildDNSApplyReadiness(probe, std::move(owned));
}

}  // namespace vantora::networkhost::dns
