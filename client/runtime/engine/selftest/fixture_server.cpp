/*
 * Serves one connection at a time on a thread of its own. Start binds the listener and launches
 * the loop, which accepts and answers until the serving context is cancelled; Close cancels it and
 * waits for the thread.
 */
#include "client/runtime/engine/selftest/fixture_server.h"

#include <chrono>

namespace vantora::engine {
namespace {

constexpr auto kHeaderReadLimit = std::chrono::seconds(1);
constexpr auto kReplyLimit = std::chrono::seconds(5);
constexpr size_t kMaxHeaderBytes = 16384;

}  // namespace

Result<std::unique_ptr<FixtureServer>> FixtureServer::Start(std::string body) {
  std::unique_ptr<FixtureServer> s(new FixtureServer());
  s->body_ = std::move(body);
  Result<platform::net::Listener> listener = platform::net::ListenLoopback();
  if (!listener) return Error("fixture_listen_failed");
  s->listener_ = std::move(*listener);
  s->port_ = s->listener_.port;
  // Started last, since Serve reads the members set above without a lock. The raw pointer stays
  // valid because the destructor joins the thread.
  s->task_ = std::thread([raw = s.get()] { raw->Serve(); });
  return s;
}

FixtureServer::~FixtureServer() { Close(); }

void FixtureServer::Close() {
  serving_.cancel.Cancel();
  // The test lets Close run twice, or before a thread exists.
  if (task_.joinable()) task_.join();
}

void FixtureServer::Serve() {
  while (!serving_.ctx.Done()) {
    Result<platform::net::Socket> conn = platform::net::Accept(serving_.ctx, listener_);
    if (!conn) {
      if (serving_.ctx.Done()) return;
      continue;
    }
    Answer(*conn);
  }
}

void FixtureServer::Answer(const platform::net::Socket& conn) {
  const auto deadline = std::chrono::steady_clock::now() + kHeaderReadLimit;
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Tested before each read, so the header can reach 16384 + 2048 = 18432 bytes.
    if (head.size() > kMaxHeaderBytes) return;
    Result<size_t> n = platform::net::ReadSome(serving_.ctx, conn, buf, deadline);
    if (!n || *n == 0) return;
    head.append(buf, *n);
  }
  // Counted before the reply, so a client holding an answer is already included.
  ++count_;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
  (void)platform::net::SendAll(serving_.ctx, conn, reply,
                               std::chrono::steady_clock::now() + kReplyLimit);
}

}  // namespace vantora::engine
