/*
 * One thread accepts clients and connects each to the target; each joined pair then gets a thread
 * that copies bytes and closes both sockets when it ends. These threads also poll the read end of
 * one pipe, which the destructor writes to. Finished pair threads stay in pairs_ until the
 * destructor joins them.
 */
#include "testing/leaklab/tcp_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace vantora::testing::leaklab {
namespace {

// Writes all of `data`; false when the peer is gone.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
    // process.
    const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int listener, const sockaddr_in& target) : listener_(listener), target_(target) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    ::close(listener_);
    // The destructor does not run after a throwing constructor, so the owned listener is closed
    // first.
    throw std::runtime_error("tcp relay: pipe");
  }
  acceptor_ = std::thread([this] { Accept(); });
}

TcpRelay::~TcpRelay() {
  // The byte stays unread, so every thread polling the pipe sees it.
  const char stop = 's';
  if (::write(stop_[1], &stop, 1) != 1) std::abort();  // the threads would never end
  // Joined before the pairs, as only this thread adds to pairs_.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (std::thread& t : pairs_) t.join();
  }
  ::close(listener_);
  for (int fd : stop_) ::close(fd);
}

void TcpRelay::Accept() {
  pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  while (::poll(fds, 2, -1) >= 0 && fds[1].revents == 0) {
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&target_), sizeof(target_)) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    pairs_.emplace_back([this, client, server] { Copy(client, server); });
  }
}

void TcpRelay::Copy(int a, int b) {
  pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  bool open = true;
  while (open && ::poll(fds, 3, -1) >= 0 && fds[2].revents == 0) {
    for (int k = 0; k < 2 && open; ++k) {
      // Hang-up and error events pass too; recv then returns 0 or less, which ends the pair.
      if (fds[k].revents == 0) continue;
      char buffer[16384];
      const ssize_t got = ::recv(fds[k].fd, buffer, sizeof(buffer), 0);
      // 1 - k is the other end: bytes read from a (k = 0) go to b (1).
      open = got > 0 && WriteAll(fds[1 - k].fd, buffer, static_cast<size_t>(got));
    }
  }
  ::close(a);
  ::close(b);
}

}  // namespace vantora::testing::leaklab
