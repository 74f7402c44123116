#include "client/runtime/engine/selftest/fixture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vantora::engine {
namespace {

constexpr auto kHeaderReadLimit = std::chrono::seconds(1);
constexpr size_t kMaxHeaderBytes = 16384;

}  // namespace

Result<std::unique_ptr<FixtureServer>> FixtureServer::Start(std::string body) {
  std::unique_ptr<FixtureServer> s(new FixtureServer());
  s->body_ = std::move(body);
  s->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  s->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->listener_ < 0 || s->stop_fd_ < 0) return Error("fixture_listen_failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(s->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(s->listener_, 16) != 0 ||
      ::getsockname(s->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error("fixture_listen_failed");
  }
  s->port_ = ntohs(addr.sin_port);
  s->task_ = std::thread([raw = s.get()] { raw->Serve(); });
  return s;
}

FixtureServer::~FixtureServer() {
  Close();
  if (listener_ >= 0) ::close(listener_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void FixtureServer::Close() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof(one));
  }
  if (task_.joinable()) task_.join();
}

void FixtureServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    Answer(conn);
    ::close(conn);
  }
}

void FixtureServer::Answer(int conn) {
  auto deadline = std::chrono::steady_clock::now() + kHeaderReadLimit;
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHeaderBytes) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{conn, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    if (fds[1].revents != 0) return;
    ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  ++count_;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
  std::string_view rest = reply;
  while (!rest.empty()) {
    ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd p{conn, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vantora::engine
