/*
 * Plays the far side of a tunnel for tests. It listens on a loopback port published for an
 * interface index, reads from each connection one line naming a destination, and answers as that
 * destination would: port 53 gets DNS answers from the host table, while TCP port 443 at a known
 * address is refused, left hanging or spliced to a local HTTPS server, as the host's ProbeAnswer
 * says. An acceptor thread starts a thread for each connection, and `mu` guards the table, the DNS
 * switches and the lists they share. Stop withdraws the port, cancels the root context and joins
 * the threads.
 */
#include "testing/engines/tun_responder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "testing/httpserver/http_server.h"

namespace vantora::testing {
// Named rather than anonymous: TunResponder::Impl holds these.
namespace tun_responder_detail {

// Held by shared_ptr from the table, from connection threads and from hosts that wait for its
// hang-up, so one that SetHost replaces lives on until its last user is done.
struct Host {
  std::vector<std::string> addresses;
  std::atomic<ProbeAnswer> answer{ProbeAnswer::kNoContent};
  // Counts requests to either server, since both get the same handler.
  std::atomic<size_t> requests{0};
  // Set once a client dropped a connection this host left hanging.
  std::mutex hang_mu;
  std::condition_variable hang_cv;
  // Guarded by `hang_mu` and never reset: after the first hang-up nobody waits for this host
  // again.
  bool hung_up = false;
  // When set, HTTPS answers wait for `after_hang_up_of` to have been hung up on.
  std::shared_ptr<Host> after_hang_up_of;
  std::unique_ptr<HttpServer> trusted;  // a certificate the test CA signed
  // A certificate of a CA nobody trusts: started when an answer first asks for it, since most
  // responders never give one and every server costs a key and a certificate.
  std::once_flag stranger_once;
  std::unique_ptr<HttpServer> stranger;
};

// Issues a certificate for `name` from `ca` and serves the probe path with it. The trusted and the
// stranger's server differ only in the CA passed here.
Result<std::unique_ptr<HttpServer>> StartHostServer(const TestCa& ca, const std::string& name,
                                                    const std::shared_ptr<Host>& host) {
  Result<ServerIdentity> identity = ca.Issue({name}, {});
  if (!identity) return identity.error();
  Result<std::unique_ptr<HttpServer>> server = HttpServer::Start({.tls = *identity});
  if (!server) return server.error();
  // The host owns the server and the server owns this handler; a strong pointer would close the
  // circle and neither would ever be freed.
  std::weak_ptr<Host> weak = host;
  (*server)->Handle("GET", "/generate_204", [weak](const RecordedRequest&) {
    std::shared_ptr<Host> h = weak.lock();
    if (!h) return Reply::Text(503, "");
    h->requests++;
    Reply reply;
    reply.status = 204;
    // Read at each request, so SetAnswer takes effect without a new server. Every answer other
    // than a redirect gives 204 here.
    if (h->answer.load() == ProbeAnswer::kRedirect) {
      reply = Reply::Redirect(301, "https://redirected.invalid/");
    }
    // Pairs with the atomic_store in SetAnswerAfterHangUp, which may run while a request is being
    // served. The request is already counted by now, so ProbeRequests includes those still
    // waiting.
    if (std::shared_ptr<Host> other = std::atomic_load(&h->after_hang_up_of)) {
      // Bounded only so that a client that never gives up cannot keep the server's thread.
      std::unique_lock lock(other->hang_mu);
      other->hang_cv.wait_for(lock, std::chrono::minutes(2), [&] { return other->hung_up; });
    }
    return reply;
  });
  return server;
}

}  // namespace tun_responder_detail

namespace {

namespace net = platform::net;
namespace relay = platform::tunnel_relay;

const net::RealDeadline kNoDeadline = net::RealDeadline::max();

// Big-endian; the caller makes sure that both bytes are there.
uint16_t U16At(std::string_view m, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(m[at]) << 8) |
                               static_cast<uint8_t>(m[at + 1]));
}

void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// The question of a query (no compression in questions): its lower-case name and where the
// question ends.
std::optional<std::pair<std::string, size_t>> Question(std::string_view q) {
  // A DNS header is 12 bytes long with the question count at offset 4; only messages with exactly
  // one question are taken.
  if (q.size() < 12 || U16At(q, 4) != 1) return std::nullopt;
  std::string name;
  size_t at = 12;
  while (at < q.size() && q[at] != 0) {
    const size_t len = static_cast<uint8_t>(q[at]);
    // A label holds at most 63 bytes; larger values include compression pointers, which are not
    // followed.
    if (len > 63 || at + 1 + len > q.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    name += strings::AsciiLower(q.substr(at + 1, len));
    at += 1 + len;
  }
  // `at` stands on the zero byte that ends the name; that byte, two of type and two of class make
  // 5.
  if (at + 5 > q.size()) return std::nullopt;
  return std::make_pair(name, at + 5);
}

}  // namespace

// Builds the whole reply from the query. Nothing comes back when the question cannot be read; a
// name that `lookup` does not know gets response code 3.
std::optional<std::string> AnswerDnsQuery(
    std::string_view query,
    const std::function<std::optional<std::vector<std::string>>(const std::string& name)>& lookup,
    bool truncate) {
  auto question = Question(query);
  if (!question) return std::nullopt;
  const auto& [name, end] = *question;
  std::string out;
  PutU16(out, U16At(query, 0));
  uint16_t flags = 0x8180;  // an answer, recursion desired and available
  std::vector<std::string> records;
  const std::optional<std::vector<std::string>> known = lookup(name);
  if (!known) {
    flags |= 3;  // no such name
  } else if (U16At(query, end - 4) == 1 && U16At(query, end - 2) == 1) {
    // Only type 1 (A) in class 1 (IN) gets records. Another type asked of a known name, such as
    // AAAA, is answered without an error and with no records.
    records = *known;
  }
  if (truncate) {
    // The truncation bit, which tells a client to ask again over TCP.
    flags |= 0x0200;
    records.clear();
  }
  PutU16(out, flags);
  PutU16(out, 1);
  PutU16(out, static_cast<uint16_t>(records.size()));
  PutU16(out, 0);
  PutU16(out, 0);
  // The question goes back byte for byte, so the letter case of the query is kept. It starts at
  // offset 12, which the records below rely on.
  out.append(query.substr(12, end - 12));
  for (const std::string& address : records) {
    Result<netaddr::Address> a = netaddr::Address::Parse(address);
    if (!a || !a->Is4()) continue;
    // A compression pointer: the two top bits mark it and the rest is offset 12, the name in the
    // question.
    PutU16(out, 0xc00c);
    PutU16(out, 1);
    PutU16(out, 1);
    // A lifetime of 60 seconds (0x3c). The explicit size is needed because the literal begins with
    // zero bytes, at which the string would otherwise end.
    out += std::string("\x00\x00\x00\x3c", 4);
    PutU16(out, 4);
    for (uint8_t b : a->Bytes()) out += static_cast<char>(b);
  }
  return out;
}

// Connection threads and the acceptor use this object by plain pointer, so it has to outlive them;
// the responder's destructor calls Stop, which joins them first.
struct TunResponder::Impl {
  using Host = tun_responder_detail::Host;

  uint32_t index = 0;
  TestCa ca;
  net::Listener listener;
  ScopedContext root = WithCancel(Context::Background());

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Host>, std::less<>> hosts;
  bool truncate_udp = false;
  bool dns_silent = false;
  bool stopped = false;
  std::vector<relay::Destination> destinations;
  // Threads that have finished stay here too, until Stop collects them.
  std::vector<std::jthread> connections;
  std::jthread acceptor;

  Impl(uint32_t i, TestCa c) : index(i), ca(std::move(c)) {}

  // The server of `host` that answers with the stranger's certificate (its CA is made once for
  // the responder); none when it cannot be started.
  HttpServer* StrangerOf(const std::string& name, const std::shared_ptr<Host>& host) {
    // The outer flag is per host and the inner one per responder. Threads that arrive together
    // wait for the one that starts the server; a failed start is not tried again, and later calls
    // get null as well.
    std::call_once(host->stranger_once, [&] {
      std::call_once(stranger_ca_once, [&] {
        if (Result<TestCa> made = TestCa::Create("Stranger CA")) stranger_ca = std::move(*made);
      });
      if (!stranger_ca) return;
      Result<std::unique_ptr<HttpServer>> server =
          tun_responder_detail::StartHostServer(*stranger_ca, name, host);
      if (server) host->stranger = std::move(*server);
    });
    return host->stranger.get();
  }

  std::once_flag stranger_ca_once;
  std::optional<TestCa> stranger_ca;

  // The host that `ip` belongs to, and its name.
  std::pair<std::string, std::shared_ptr<Host>> HostAt(const std::string& ip) const {
    // Addresses are compared as text, so a destination must be spelled as it was given to SetHost.
    // When two hosts share an address, the first by name wins. The returned pointer keeps the host
    // alive after the lock is released.
    std::lock_guard lock(mu);
    for (const auto& [name, host] : hosts) {
      if (std::ranges::find(host->addresses, ip) != host->addresses.end()) return {name, host};
    }
    return {"", nullptr};
  }

  // The answer to one DNS message, or nothing to stay silent.
  std::optional<std::string> AnswerDns(std::string_view query, bool udp) const {
    // Held while the answer is built, so the lookup below reads `hosts` without locking again.
    // Names match because both Question and SetHost turn them to lower case.
    std::lock_guard lock(mu);
    if (dns_silent) return std::nullopt;
    return AnswerDnsQuery(
        query,
        [&](const std::string& name) -> std::optional<std::vector<std::string>> {
          auto it = hosts.find(name);
          if (it == hosts.end()) return std::nullopt;
          return it->second->addresses;
        },
        udp&& truncate_udp);
  }

  // Queries of both transports arrive here with a two-byte length in front, as in DNS over TCP;
  // `udp` only decides whether truncation applies.
  void ServeDns(const Context& ctx, const net::Socket& conn, bool udp) {
    for (;;) {
      Result<std::string> length = net::ReadExact(ctx, conn, 2, kNoDeadline);
      if (!length) return;
      Result<std::string> query = net::ReadExact(ctx, conn, U16At(*length, 0), kNoDeadline);
      if (!query) return;
      std::optional<std::string> answer = AnswerDns(*query, udp);
      // Silence keeps the connection open and goes on reading, so the client sees a missing answer
      // and not a closed connection.
      if (!answer) continue;
      std::string framed;
      PutU16(framed, static_cast<uint16_t>(answer->size()));
      framed += *answer;
      if (!net::SendAll(ctx, conn, framed, kNoDeadline)) return;
    }
  }

  static void Copy(const Context& ctx, const net::Socket& from, const net::Socket& to) {
    char buffer[16384];
    for (;;) {
      Result<size_t> n = net::ReadSome(ctx, from, buffer, kNoDeadline);
      if (!n || *n == 0) return;
      if (!net::SendAll(ctx, to, std::string_view(buffer, *n), kNoDeadline)) return;
    }
  }

  // The server is dialled before "ok" is sent, so a client is told that it is connected only when
  // there is a server behind it.
  void Splice(const Context& ctx, const net::Socket& client, int port) {
    Result<net::Socket> server = net::DialTcp4(ctx, "127.0.0.1", port, std::chrono::seconds(5));
    if (!server) return;
    if (!net::SendAll(ctx, client, "ok\n", kNoDeadline)) return;
    // Whichever direction ends first cancels this context, which releases the other one. Without
    // the cancel after the second Copy, the destructor of `back` could wait forever for its
    // thread.
    ScopedContext both = WithCancel(ctx);
    std::jthread back([&] {
      Copy(both.ctx, *server, client);
      both.cancel.Cancel();
    });
    Copy(both.ctx, client, *server);
    both.cancel.Cancel();
  }

  void Serve(const Context& ctx, net::Socket conn) {
    Result<std::string> line =
        net::ReadLine(ctx, conn, relay::kMaxRequestLine, kNoDeadline, "tunnel relay");
    if (!line) return;
    Result<relay::Destination> d = relay::ParseRequest(*line);
    if (!d) return;
    {
      std::lock_guard lock(mu);
      // Recorded before any decision, so Destinations also lists what was refused or unreachable.
      destinations.push_back(*d);
    }
    auto reply = [&](std::string_view word) {
      // A peer that went away needs no answer.
      IgnoreError(net::SendAll(ctx, conn, std::string(word) + "\n", kNoDeadline));
    };
    // Checked before the host table: DNS is answered at any address.
    if (d->port == 53) {
      reply(relay::kReplyOk);
      ServeDns(ctx, conn, d->transport == relay::Transport::kUdp);
      return;
    }
    auto [name, host] = HostAt(d->ip);
    // UDP to port 443, TCP to other ports and addresses of no known host all end here.
    if (d->transport != relay::Transport::kTcp || d->port != 443 || !host) {
      reply(relay::kReplyUnreachable);
      return;
    }
    switch (host->answer.load()) {
      case ProbeAnswer::kRefuse:
        reply(relay::kReplyRefused);
        return;
      // The connection is accepted and whatever the client sends is dropped, until a read ends or
      // fails.
      case ProbeAnswer::kHang: {
        reply(relay::kReplyOk);
        char sink[4096];
        while (true) {
          Result<size_t> n = net::ReadSome(ctx, conn, sink, kNoDeadline);
          if (!n || *n == 0) break;
        }
        {
          // Changed under the mutex that the waiting handler holds while it checks the flag, so
          // the notification cannot fall between its check and its wait.
          std::lock_guard lock(host->hang_mu);
          host->hung_up = true;
        }
        host->hang_cv.notify_all();
        return;
      }
      case ProbeAnswer::kUnverified:
        if (HttpServer* stranger = StrangerOf(name, host)) {
          Splice(ctx, conn, stranger->port());
        } else {
          reply(relay::kReplyRefused);
        }
        return;
      // One server gives both answers; its handler chooses between 204 and 301.
      case ProbeAnswer::kNoContent:
      case ProbeAnswer::kRedirect:
        Splice(ctx, conn, host->trusted->port());
        return;
    }
  }

  void AcceptLoop() {
    for (;;) {
      Result<net::Socket> conn = net::Accept(root.ctx, listener);
      if (!conn) return;
      // Checking `stopped` and adding the thread under one lock means that no connection thread is
      // added once Stop has set the flag.
      std::lock_guard lock(mu);
      if (stopped) return;
      connections.emplace_back([this, c = std::make_shared<net::Socket>(std::move(
                                          *conn))]() mutable { Serve(root.ctx, std::move(*c)); });
    }
  }
};

Result<std::unique_ptr<TunResponder>> TunResponder::Start(uint32_t interface_index,
                                                          const TestCa& ca) {
  auto impl = std::make_unique<Impl>(interface_index, ca);
  Result<net::Listener> listener = net::ListenLoopback();
  if (!listener) return listener.error();
  impl->listener = std::move(*listener);
  // From here on an early return destroys the responder, whose destructor runs Stop.
  std::unique_ptr<TunResponder> responder(new TunResponder(std::move(impl)));
  responder->SetHost(std::string(vuru::kVuruPrimaryProbeHost), {kPrimaryProbeTestAddress},
                     ProbeAnswer::kNoContent);
  responder->SetHost(std::string(vuru::kVuruSecondaryProbeHost), {kSecondaryProbeTestAddress},
                     ProbeAnswer::kNoContent);
  Impl& i = *responder->impl_;
  // SetHost does not report a server that failed to start, so that is found here.
  for (const auto& [name, host] : i.hosts) {
    if (!host->trusted) return Error("tun_responder_failed");
  }
  // Accepting begins before the port is published, so the first dial already finds someone to take
  // it.
  i.acceptor = std::jthread([&i] { i.AcceptLoop(); });
  if (Status st = relay::Publish(i.root.ctx, interface_index, i.listener.port); !st) {
    return st.error();
  }
  return responder;
}

TunResponder::TunResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TunResponder::~TunResponder() { Stop(); }

// Replaces a host of the same name, with its request count back at zero. The server is started
// before the lock is taken, so connection threads are not held up by it. A host that waits for the
// replaced one's hang-up goes on waiting for the old object.
void TunResponder::SetHost(const std::string& host, std::vector<std::string> addresses,
                           ProbeAnswer answer) {
  auto h = std::make_shared<tun_responder_detail::Host>();
  h->addresses = std::move(addresses);
  h->answer = answer;
  const std::string name = strings::AsciiLower(host);
  Result<std::unique_ptr<HttpServer>> trusted =
      tun_responder_detail::StartHostServer(impl_->ca, name, h);
  if (trusted) h->trusted = std::move(*trusted);
  std::lock_guard lock(impl_->mu);
  impl_->hosts[name] = std::move(h);
}

// An unknown host is ignored. The new answer counts for later connections and requests; a
// connection already left hanging stays so.
void TunResponder::SetAnswer(const std::string& host, ProbeAnswer answer) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hosts.find(strings::AsciiLower(host));
  if (it != impl_->hosts.end()) it->second->answer = answer;
}

// Does nothing unless both hosts are known. If `hung_host` has been hung up on already, answers
// are not delayed.
void TunResponder::SetAnswerAfterHangUp(const std::string& host, const std::string& hung_host) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hosts.find(strings::AsciiLower(host));
  auto hung = impl_->hosts.find(strings::AsciiLower(hung_host));
  if (it != impl_->hosts.end() && hung != impl_->hosts.end()) {
    std::atomic_store(&it->second->after_hang_up_of, hung->second);
  }
}

void TunResponder::SetTruncateUdp(bool truncate) {
  std::lock_guard lock(impl_->mu);
  impl_->truncate_udp = truncate;
}

void TunResponder::SetDnsSilent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->dns_silent = silent;
}

// A copy in the order the requests were read, safe to keep while more arrive.
std::vector<platform::tunnel_relay::Destination> TunResponder::Destinations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->destinations;
}

size_t TunResponder::ProbeRequests(const std::string& host) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hosts.find(strings::AsciiLower(host));
  return it == impl_->hosts.end() ? 0 : it->second->requests.load();
}

uint32_t TunResponder::interface_index() const { return impl_->index; }

// Works once; later calls return at once.
void TunResponder::Stop() {
  std::vector<std::jthread> connections;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Moved out so that the joins below run without `mu`, which connection threads may still need
    // in order to finish.
    connections = std::move(impl_->connections);
  }
  // The relay row goes first, so no new dial is sent to a port that is about to close. A machine
  // root the test already removed has no row left to withdraw.
  IgnoreError(relay::Withdraw(Context::Background(), impl_->index, impl_->listener.port));
  // Cancelled before the joins, because the threads' reads have no deadline and would otherwise
  // keep them waiting.
  impl_->root.cancel.Cancel();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    for (auto& t : impl_->connections) connections.push_back(std::move(t));
    impl_->connections.clear();
  }
  // Destroying a jthread joins it, so no connection thread is left when Stop returns.
  connections.clear();
}

}  // namespace vantora::testing
