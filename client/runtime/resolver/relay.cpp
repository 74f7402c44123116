#include "client/runtime/resolver/relay.h"

#include <string>
#include <thread>
#include <utility>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/resolver/errors.h"

namespace vantora::resolver {
namespace {

constexpr std::string_view kRelayAddress = "127.0.0.1";

// The TCP reads' and writes' bound is a context on the relay's clock, not a real deadline.
const platform::net::RealDeadline kNoRealDeadline = platform::net::RealDeadline::max();

}  // namespace

struct Relay::Shared {
  std::shared_ptr<const DoH> upstream;
  Clock* clock = nullptr;

  std::mutex mu;  // guards the flags and the sockets' publication
  bool started = false;
  bool running = false;
  bool closing = false;
  std::optional<platform::net::Socket> udp;
  std::optional<platform::net::Listener> tcp;
  std::optional<ScopedContext> lifetime;
  DoneSignal done;

  // Live tasks: the two serving tasks, each UDP query and each TCP connection.
  ContextCondition tasks;
  size_t live = 0;  // guarded by tasks.mutex()

  std::atomic<size_t> slots_taken{0};

  bool TakeSlot() {
    size_t taken = slots_taken.load();
    do {
      if (taken >= kRelaySlots) return false;
    } while (!slots_taken.compare_exchange_weak(taken, taken + 1));
    return true;
  }
  void ReleaseSlot() { slots_taken.fetch_sub(1); }

  void TaskStarted() {
    std::lock_guard lock(tasks.mutex());
    ++live;
  }
  void TaskEnded() {
    {
      std::lock_guard lock(tasks.mutex());
      --live;
    }
    tasks.NotifyAll();
  }

  // Starts a counted task on a thread of its own.
  template <typename Fn>
  void Spawn(const std::shared_ptr<Shared>& self, Fn fn) {
    TaskStarted();
    std::thread([self, fn = std::move(fn)]() mutable {
      fn();
      self->TaskEnded();
    }).detach();
  }

  // Begins the shutdown once: no longer running, every exchange and wait ends, and a finishing
  // task closes the sockets once the last task has ended, then the client's idle connections.
  void BeginClose(const std::shared_ptr<Shared>& self) {
    std::lock_guard lock(mu);
    if (closing) return;
    running = false;
    closing = true;
    if (lifetime) lifetime->cancel.Cancel();
    std::thread([self] {
      {
        std::unique_lock lock(self->tasks.mutex());
        self->tasks.Wait(lock, [&] { return self->live == 0; });
      }
      {
        std::lock_guard state(self->mu);
        self->udp.reset();
        self->tcp.reset();
      }
      self->upstream->CloseIdleConnections();
      self->done.Fire();
    }).detach();
  }

  void ServeUDP(const std::shared_ptr<Shared>& self, const Context& ctx) {
    std::string buffer(kMaxQuery + 1, '\0');
    for (;;) {
      Result<platform::net::Datagram> d = platform::net::ReceiveFrom(ctx, *udp, buffer);
      if (!d) {
        if (d.error().HasWinCode(win::kWsaMessageSize)) continue;
        break;
      }
      if (d->truncated || d->size > kMaxQuery) continue;
      if (!d->from.address.IsLoopback()) continue;
      std::string query = buffer.substr(0, d->size);
      Result<Question> question = parseQuery(query);
      if (!question) continue;
      // All slots taken: the query is dropped and the client's own retry is the back-pressure.
      if (!TakeSlot()) continue;
      Spawn(self, [self, ctx, from = d->from, query = std::move(query), q = *question] {
        self->AnswerUDP(ctx, from, query, q);
        self->ReleaseSlot();
      });
    }
    BeginClose(self);
  }

  void AnswerUDP(const Context& lifetime_ctx, const platform::net::Peer& from,
                 const std::string& query, const Question& q) {
    ScopedContext exchange = WithTimeout(lifetime_ctx, kRelayExchangeTimeout);
    Result<std::string> answer = upstream->Exchange(exchange.ctx, query);
    std::string reply;
    if (!answer) {
      reply = smallResponse(query, q, /*truncated=*/false);
    } else if (answer->size() > q.udpSize) {
      reply = smallResponse(query, q, /*truncated=*/true);
    } else {
      reply = std::move(*answer);
    }
    // A query whose budget ran out, or a relay shutting down, answers nothing.
    if (exchange.ctx.Done()) return;
    IgnoreError(platform::net::SendTo(*udp, reply, from));  // the client retries
  }

  void ServeTCP(const std::shared_ptr<Shared>& self, const Context& ctx) {
    for (;;) {
      Result<platform::net::Socket> conn = platform::net::Accept(ctx, *tcp);
      if (!conn) break;
      Result<platform::net::Peer> peer = platform::net::PeerOf(*conn);
      if (!peer || !peer->address.IsLoopback()) continue;  // closed at once
      if (!TakeSlot()) continue;
      {
        std::lock_guard lock(mu);
        if (closing) {
          ReleaseSlot();
          break;
        }
        // Counted under the lock, so a shutdown that has begun never misses it.
        TaskStarted();
      }
      std::thread([self, ctx, socket = std::move(*conn)]() mutable {
        self->HandleTCP(ctx, socket);
        socket = platform::net::Socket();
        self->ReleaseSlot();
        self->TaskEnded();
      }).detach();
    }
    BeginClose(self);
  }

  void HandleTCP(const Context& ctx, const platform::net::Socket& conn) {
    for (int answered = 0; answered < kRelayQueriesPerConnection; ++answered) {
      // One bound covers the length prefix and the message.
      Result<std::string> query = [&]() -> Result<std::string> {
        ScopedContext read = WithTimeout(ctx, kRelayTcpIoTimeout);
        Result<std::string> prefix = platform::net::ReadExact(read.ctx, conn, 2, kNoRealDeadline);
        if (!prefix) return prefix.error();
        const size_t length =
            static_cast<uint8_t>((*prefix)[0]) << 8 | static_cast<uint8_t>((*prefix)[1]);
        if (length < kMinMessage || length > kMaxQuery) return ErrMessage;
        return platform::net::ReadExact(read.ctx, conn, length, kNoRealDeadline);
      }();
      if (!query) return;
      Result<Question> q = parseQuery(*query);
      if (!q) return;
      Result<std::string> answer = [&] {
        ScopedContext exchange = WithTimeout(ctx, kRelayExchangeTimeout);
        return upstream->Exchange(exchange.ctx, *query);
      }();
      // Never truncated over TCP; an answer is at most 65535 bytes and fits the prefix.
      std::string reply = answer ? std::move(*answer) : smallResponse(*query, *q, false);
      if (ctx.Done()) return;
      std::string framed;
      framed.push_back(static_cast<char>(reply.size() >> 8));
      framed.push_back(static_cast<char>(reply.size() & 0xFF));
      framed += reply;
      ScopedContext write = WithTimeout(ctx, kRelayTcpIoTimeout);
      if (!platform::net::SendAll(write.ctx, conn, framed, kNoRealDeadline)) return;
    }
  }
};

Relay::Relay(std::shared_ptr<const DoH> upstream, Clock& clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->upstream = std::move(upstream);
  shared_->clock = &clock;
}

Relay::~Relay() {
  shared_->BeginClose(shared_);
  shared_->done.Wait();
}

Status Relay::Start(const Context& ctx) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  if (s.started || s.closing) return ErrLifecycle;
  s.started = true;
  auto fail = [&]() -> Status {
    s.udp.reset();
    s.tcp.reset();
    s.closing = true;
    s.done.Fire();
    return ErrLifecycle;
  };
  Result<platform::net::Socket> udp = platform::net::BindUdp4(kRelayAddress, kRelayPort);
  if (!udp) return fail();
  s.udp = std::move(*udp);
  Result<platform::net::Listener> tcp = platform::net::ListenTcp4(kRelayAddress, kRelayPort);
  if (!tcp) return fail();
  s.tcp = std::move(*tcp);
  if (ctx.Done()) return fail();
  s.lifetime = WithCancel(Context::Background(*s.clock));
  s.running = true;
  const Context life = s.lifetime->ctx;
  s.Spawn(shared_, [self = shared_, life] { self->ServeUDP(self, life); });
  s.Spawn(shared_, [self = shared_, life] { self->ServeTCP(self, life); });
  return OkStatus();
}

bool Relay::RunningAt(const netaddr::Address& address) const {
  if (!address.Is4() || address.ToString() != kRelayAddress) return false;
  std::lock_guard lock(shared_->mu);
  return shared_->running && !shared_->closing;
}

Status Relay::Close(const Context& ctx) {
  shared_->BeginClose(shared_);
  return shared_->done.Wait(ctx);
}

Result<std::shared_ptr<Relay>> NewRelay(std::shared_ptr<const DoH> upstream, Clock& clock) {
  if (!upstream) return ErrConfiguration;
  return std::make_shared<Relay>(std::move(upstream), clock);
}

}  // namespace vantora::resolver
